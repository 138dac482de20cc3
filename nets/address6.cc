#include "nets/address6.h"

#include <arpa/inet.h>

#include <cstring>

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
  uint8_t bytes[16];
  address6_bytes(a, bytes);
  inet_ntop(AF_INET6, bytes, text, ADDRESS6_TEXT_MAX);
  return strlen(text);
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
  char digits[COUNT6_TEXT_MAX];
  size_t n = 0;
  Address6 v = c.value;
  do {
    digits[n++] = char('0' + int(v % 10));
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; i++) text[i] = digits[n - 1 - i];
  text[n] = '\0';
  return n;
}
