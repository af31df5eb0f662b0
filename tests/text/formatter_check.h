// SPDX-License-Identifier: MIT
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

#include "text/format.h"

// Runs formatter on value for every capacity from 0 to a few bytes past the
// expected text, into a buffer full of a guard byte, and reports the first
// breach of the contract: a wrong result, a stored text that is not the
// expected prefix, or any byte written past it. Capacity 0 is also tried with
// a null destination. Returns an empty string when all is well.
std::string check_formatter(Formatter formatter, const void* value, std::string_view expected);

// The same for the engine: the result is the text's length plus one at every
// capacity, the buffer holds the longest prefix that fits with its NUL, and
// nothing past that NUL is touched.
std::string check_engine(const char* pattern, const FormatPair* pairs, uint32_t count, std::string_view expected);

// Printable form of bytes, for failure messages.
std::string hex_bytes(std::string_view bytes);
