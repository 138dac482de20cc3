// Whether bytes are UTF-8 text: what a PostgreSQL database of that
// encoding takes, so that a name is refused before a store is written
// rather than by the engine in the middle of an add.
#pragma once

#include <cstddef>
#include <cstdint>

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past
// U+10FFFF; *bad is the offset of the first byte that is not.
constexpr bool is_utf8(const uint8_t* p, size_t n, size_t* bad) {
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    size_t more = 0;
    uint32_t least = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      i++;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1, least = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, least = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, least = 0x10000, code = c & 0x07;
    } else {
      *bad = i;
      return false;
    }
    if (n - i <= more) {
      *bad = i;
      return false;
    }
    for (size_t k = 1; k <= more; k++) {
      if ((p[i + k] & 0xC0) != 0x80) {
        *bad = i;
        return false;
      }
      code = code << 6 | (p[i + k] & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      *bad = i;
      return false;
    }
    i += more + 1;
  }
  return true;
}
