#include "base/read_full.h"

#include <unistd.h>

#include <cerrno>

// The one loop: at `at` with pread when at is set, else from fd's position.
static ssize_t read_loop(int fd, uint8_t* buf, size_t least, size_t n, const uint64_t* at) {
  size_t got = 0;
  while (got < least) {
    ssize_t k = at ? pread(fd, buf + got, n - got, off_t(*at + got)) : read(fd, buf + got, n - got);
    if (k < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (k == 0) break;
    got += size_t(k);
  }
  return ssize_t(got);
}

ssize_t read_full(int fd, uint8_t* buf, size_t n) { return read_loop(fd, buf, n, n, nullptr); }

ssize_t read_least(int fd, uint8_t* buf, size_t least, size_t n) { return read_loop(fd, buf, least, n, nullptr); }

ssize_t pread_full(int fd, uint8_t* buf, size_t n, uint64_t at) { return read_loop(fd, buf, n, n, &at); }
