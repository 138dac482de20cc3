// IPv6 addresses inside the programs: 128-bit numbers (Address6,
// flowformat/flow.h), the first byte of the address in the most
// significant place, so that blocks are ranges and order is numeric; and
// their text, their blocks and counts of them, which can pass 2^64.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flowformat/flow.h"

// The longest text of an address (inet_ntop's INET6_ADDRSTRLEN, with its
// NUL).
constexpr size_t ADDRESS6_TEXT_MAX = 46;

// The address of 16 bytes in network order, and back.
constexpr Address6 address6_of(const uint8_t* bytes) {
  Address6 a = 0;
  for (int i = 0; i < 16; i++) a = a << 8 | bytes[i];
  return a;
}
void address6_bytes(Address6 a, uint8_t* bytes);

// Parses an address in any text form that inet_pton(AF_INET6) takes
// (compressed, full, either case, an IPv4 address in its last 32 bits);
// false for anything else, a zone index ("fe80::1%eth0") included.
bool parse_address6(const char* text, Address6* a);

// The address's RFC 5952 text ("2001:db8::1", "::ffff:192.0.2.1") into
// text (ADDRESS6_TEXT_MAX bytes, NUL-terminated); returns its length.
size_t put_address6(char* text, Address6 a);
// The same at p (ADDRESS6_TEXT_MAX bytes of room); returns the text's end,
// as put_address_text of an IPv4 address does (address.h).
inline char* put_address_text(char* p, Address6 a) { return p + put_address6(p, a); }

// The netmask of a prefix length 0..128: its top prefix_length bits set.
constexpr Address6 prefix_mask6(uint32_t prefix_length) {
  // A shift by 128 is undefined, so /0 is spelled out.
  return prefix_length == 0 ? 0 : ~Address6{0} << (128 - prefix_length);
}

// The first and last address of a block: a range, both ends included.
struct Block6 {
  Address6 first;
  Address6 last;
};
constexpr Block6 block6(Address6 a, uint32_t prefix_length) {
  Address6 mask = prefix_mask6(prefix_length);
  return {a & mask, (a & mask) | ~mask};
}

// A count of addresses: 0 to 2^128 (the whole space, which no 128-bit
// number holds).
struct Count6 {
  Address6 value;
  bool whole;  // 2^128; value is 0
};
// The addresses of a range.
constexpr Count6 count6_of(Block6 b) {
  return b.first == 0 && b.last == ~Address6{0} ? Count6{0, true} : Count6{b.last - b.first + 1, false};
}
// a - b, for b <= a.
Count6 count6_minus(Count6 a, Count6 b);
// The decimal text of a count (up to 39 digits) into text, NUL-terminated;
// returns its length.
constexpr size_t COUNT6_TEXT_MAX = 40;
size_t put_count6(char* text, Count6 c);
