// SPDX-License-Identifier: MIT
#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <memory>

#include "text/parse.h"
#include "text_bench.h"

namespace {

// The decimal texts of a seeded value set, each NUL-terminated, one after
// the other in one buffer.
struct Texts {
  // For the values 7 and -12 this holds "7\0-12\0", with starts 0 and 2 and lengths 1 and 3.
  std::vector<char> bytes;
  // Offsets rather than pointers, because bytes reallocates while it grows.
  std::vector<size_t> starts;
  // Without the NUL; only from_chars is given the end that this yields.
  std::vector<size_t> lengths;
};

template <typename T>
Texts seeded_texts(Spread spread) {
  Texts texts;
  for (T v : seeded_values<T>(spread, 777)) {
    char buffer[32];
    size_t length = static_cast<size_t>(std::to_chars(buffer, buffer + sizeof buffer, v).ptr - buffer);
    texts.starts.push_back(texts.bytes.size());
    texts.lengths.push_back(length);
    texts.bytes.insert(texts.bytes.end(), buffer, buffer + length);
    // to_chars does not terminate its text, and the contenders other than plain from_chars find
    // the end by the NUL.
    texts.bytes.push_back('\0');
  }
  return texts;
}

template <typename T, typename Parse>
void run(benchmark::State& state, const Texts& texts, Parse parse) {
  const char* base = texts.bytes.data();
  for (auto _ : state) {
    T total = 0;
    for (size_t i = 0; i < texts.starts.size(); ++i) {
      total = static_cast<T>(total + parse(base + texts.starts[i], texts.lengths[i]));
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.starts.size()));
}

// Each contender is wrapped to the same shape, text and length in, value out, so that one timed
// loop serves them all. Those that rely on the NUL ignore the length.
template <typename T, typename Brisklet, typename Strto>
void compare(const char* name, Brisklet brisklet, Strto strto, const char* strto_name) {
  const char* spreads[] = {"mixed", "full"};
  for (Spread spread : {Spread::mixed, Spread::full}) {
    std::string comparison = std::string(name) + "/" + spreads[static_cast<int>(spread)];
    auto texts = std::make_shared<Texts>(seeded_texts<T>(spread));
    register_contender(comparison, "brisklet", [texts, brisklet](benchmark::State& state) {
      run<T>(state, *texts, [brisklet](const char* text, size_t) {
        T v;
        // The result is not checked: every text was written by to_chars from a T, so it is a
        // well-formed number within range.
        brisklet(text, &v);
        return v;
      });
    });
    register_contender(comparison, "from_chars", [texts](benchmark::State& state) {
      run<T>(state, *texts, [](const char* text, size_t length) {
        T v = 0;
        std::from_chars(text, text + length, v);
        return v;
      });
    });
    // from_chars is handed each text's end above, which a caller holding
    // NUL-terminated text has to find first; shown for information.
    register_contender(comparison, "strlen+from_chars", [texts](benchmark::State& state) {
      run<T>(state, *texts, [](const char* text, size_t) {
        T v = 0;
        std::from_chars(text, text + strlen(text), v);
        return v;
      });
    });
    register_contender(comparison, strto_name, [texts, strto](benchmark::State& state) {
      // strtol returns long, which may be wider than T; the cast loses nothing, since the text
      // came from a T.
      run<T>(state, *texts, [strto](const char* text, size_t) { return static_cast<T>(strto(text, nullptr, 10)); });
    });
    // The only baseline with a target; the others get a "-" in the target column of the ratio
    // table.
    set_target(comparison, "from_chars", 1.0);
  }
}

// The strto function is paired with the type by width and sign: its return type must hold every T.
const int registered = [] {
  compare<int32_t>("parse_int32", parse_int32, strtol, "strtol");
  compare<int64_t>("parse_int64", parse_int64, strtoll, "strtoll");
  compare<uint64_t>("parse_uint64", parse_uint64, strtoull, "strtoull");
  return 0;
}();

}  // namespace
