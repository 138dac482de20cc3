#include "nets/address6.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/number_text.h"

void address6_bytes(Address6 a, uint8_t* bytes) {
  for (int i = 15; i >= 0; i--, a >>= 8) bytes[i] = uint8_t(a);
}

bool parse_address6(const char* text, Address6* a) {
  uint8_t bytes[16];
  if (inet_pton(AF_INET6, text, bytes) != 1) return false;
  *a = address6_of(bytes);
  return true;
}

size_t put_address6(char* text, Address6 a) {
  // By hand, as the report writes hundreds of thousands: the groups in
  // lower-case hex without leading zeros; the longest run of two or more
  // zero groups, the first of equal ones, as "::"; the last 32 bits as a
  // dotted quad after 96 zero bits (::a.b.c.d, not :: or ::1 or ::x where
  // the seventh group is 0) or after ::ffff: (IPv4-mapped), as
  // inet_ntop writes them.
  uint16_t words[8];
  for (int i = 7; i >= 0; i--, a >>= 16) words[i] = uint16_t(a);
  int best = -1, best_length = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) j++;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j;
  }
  if (best_length < 2) best = -1;
  static constexpr char HEX[] = "0123456789abcdef";
  char* p = text;
  for (int i = 0; i < 8; i++) {
    if (best >= 0 && i >= best && i < best + best_length) {
      if (i == best) *p++ = ':';
      continue;
    }
    if (i != 0) *p++ = ':';
    if (i == 6 && best == 0 && (best_length == 6 || (best_length == 5 && words[5] == 0xffff))) {
      p = put_dotted_quad(p, uint8_t(words[6] >> 8), uint8_t(words[6]), uint8_t(words[7] >> 8), uint8_t(words[7]));
      break;
    }
    uint16_t w = words[i];
    int shift = w >= 0x1000 ? 12 : w >= 0x100 ? 8 : w >= 0x10 ? 4 : 0;
    for (; shift >= 0; shift -= 4) *p++ = HEX[(w >> shift) & 0xF];
  }
  if (best >= 0 && best + best_length == 8) *p++ = ':';
  *p = '\0';
  return size_t(p - text);
}

Count6 count6_minus(Count6 a, Count6 b) {
  if (b.whole) return {0, false};
  if (a.whole) return {Address6{0} - b.value, b.value == 0};  // 2^128 - b
  return {a.value - b.value, false};
}

size_t put_count6(char* text, Count6 c) {
  if (c.whole) {
    static constexpr char TWO_TO_128[] = "340282366920938463463374607431768211456";
    memcpy(text, TWO_TO_128, sizeof TWO_TO_128);
    return sizeof TWO_TO_128 - 1;
  }
  return put_decimal128(text, c.value);
}
