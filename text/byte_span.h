// SPDX-License-Identifier: MIT
#pragma once

#include <stdint.h>

// A counted run of bytes that needs no terminator; zero bytes are data.
struct ByteSpan {
  const uint8_t* bytes;
  uint32_t count;
};
