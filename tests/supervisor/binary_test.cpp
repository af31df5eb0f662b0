// SPDX-License-Identifier: MIT
// The daemon is measured against a bare C program: it must not load the C++
// runtime. The dynamic section of the built executable lists what it needs.
#include <elf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Loads the built supervisor into memory, follows its ELF section headers to the dynamic section
// and collects the library name of each DT_NEEDED entry. The test then rejects the C++ runtime,
// the compiler's support library and the maths library. A file that cannot be read, or is shorter
// than an ELF header, gives an empty list.
std::vector<std::string> needed_libraries(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> needed;
  if (image.size() < sizeof(Elf64_Ehdr)) return needed;
  auto header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  auto sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNAMIC) continue;
    // For a dynamic section, sh_link is the index of the string table that its name offsets count
    // from.
    const char* strings = image.data() + sections[sections[i].sh_link].sh_offset;
    auto entries = reinterpret_cast<const Elf64_Dyn*>(image.data() + sections[i].sh_offset);
    for (size_t j = 0; j < sections[i].sh_size / sizeof(Elf64_Dyn); ++j)
      if (entries[j].d_tag == DT_NEEDED) needed.push_back(strings + entries[j].d_un.d_val);
  }
  return needed;
}

TEST(SupervisorBinary, NeedsNoCxxRuntime) {
#ifdef BRISKLET_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime brings its own dependencies";
#endif
  std::vector<std::string> needed = needed_libraries(BRISKLET_SUPERVISOR_PATH);
  // Without this check an empty list would pass, as the loop would have nothing to compare.
  ASSERT_FALSE(needed.empty()) << "no dynamic section found";
  for (const std::string& library : needed) {
    EXPECT_EQ(library.find("libstdc++"), std::string::npos) << library;
    EXPECT_EQ(library.find("libgcc_s"), std::string::npos) << library;
    // The dot keeps other libraries whose names merely begin with "libm" from matching.
    EXPECT_EQ(library.find("libm."), std::string::npos) << library;
  }
}

}  // namespace
