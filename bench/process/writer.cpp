// SPDX-License-Identifier: MIT
// The child of the throughput benchmark: writes the given number of MiB to
// its standard output in 64 KiB blocks, then exits.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  static char block[65536];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<char>('a' + i % 26);
  long long remaining = (argc > 1 ? atoll(argv[1]) : 256) * 1024 * 1024;
  while (remaining > 0) {
    size_t size = remaining < static_cast<long long>(sizeof block) ? static_cast<size_t>(remaining) : sizeof block;
    ssize_t written = write(1, block, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    remaining -= written;
  }
  return 0;
}
