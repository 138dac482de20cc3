// The IPv6 addresses of ours that flows name, kept as they come: an IPv6
// supernet has far too many addresses for a slot each. Each address gets
// the next index, its 16 bytes in an array of addresses and an element of
// the caller's size (zero at first) in an array of elements beside it,
// both in chunks of HOST6_CHUNK that never move, in huge pages; a hash
// index, split in HOST6_PARTS parts that grow one at a time, finds it
// again. The addresses lie apart from the elements so that a lookup, which
// compares addresses, touches one element only, its own. The table
// takes 16 bytes, the element and some 5 to 11 bytes of index per
// address, and growing never holds two copies of the whole index.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "flowformat/flow.h"
#include "nets/memory_limit.h"

constexpr uint32_t HOST6_CHUNK = 131072;
constexpr uint32_t HOST6_PARTS = 4096;
constexpr uint32_t HOST6_ABSENT = UINT32_MAX;

// One part of the index: open addressing, linear probing, at most
// three-quarters full; a slot holds an address's index + 1, 0 when empty.
struct Host6Part {
  uint32_t* slots;
  uint32_t mask;  // slots − 1; 0 before the first address
  uint32_t used;
};

struct Host6Table {
  size_t element_size;  // 1 to 64 bytes
  const char* prefix;   // before the message of a table that cannot grow
  Address6** addresses;  // chunk c holds the addresses of indices c·HOST6_CHUNK ..
  uint8_t** elements;    // likewise their elements
  uint32_t chunk_count, chunk_capacity;
  uint32_t count;
  uint64_t bytes;  // the memory the table holds
  MemoryAllowed allowed;
  // Tables of one set (one per thread, host6_join): the memory they hold
  // together, which the limit is checked against.
  std::atomic<uint64_t>* pool;
  // A table of a set does not end the run when it cannot grow: the add
  // returns HOST6_ABSENT with the message here, for the run to say once
  // the flows before are out.
  bool keep_failure;
  char failure[256];
  Host6Part parts[HOST6_PARTS];
};

// Readies t (zero-filled, as a static is) for elements of element_size
// bytes; prefix goes before its one message ("" or "netbill: ").
void host6_start(Host6Table* t, size_t element_size, const char* prefix);

// Makes t (started) one of a set of tables whose memory counts together
// against the limit; their adds return HOST6_ABSENT rather than end the
// run when the table cannot grow, the message left in t->failure.
void host6_join(Host6Table* t, std::atomic<uint64_t>* pool);

// Where an address goes in the index.
inline uint64_t host6_hash(Address6 a) {
  uint64_t x = uint64_t(a) ^ uint64_t(a >> 64) * 0x9E3779B97F4A7C15u;
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93u;
  return x ^ x >> 32;
}
inline const Host6Part& host6_part(const Host6Table* t, uint64_t hash) { return t->parts[hash >> 52]; }

// The address and the element of index i.
inline Address6 host6_address(const Host6Table* t, uint32_t i) {
  return t->addresses[i / HOST6_CHUNK][i % HOST6_CHUNK];
}
inline uint8_t* host6_element(const Host6Table* t, uint32_t i) {
  return t->elements[i / HOST6_CHUNK] + size_t(i % HOST6_CHUNK) * t->element_size;
}

// The index of the address, whose hash is given, or HOST6_ABSENT.
inline uint32_t host6_find(const Host6Table* t, Address6 a, uint64_t hash) {
  const Host6Part& p = host6_part(t, hash);
  if (p.mask == 0) return HOST6_ABSENT;
  for (uint32_t s = uint32_t(hash) & p.mask;; s = (s + 1) & p.mask) {
    uint32_t k = p.slots[s];
    if (k == 0) return HOST6_ABSENT;
    if (host6_address(t, k - 1) == a) return k - 1;
  }
}

// Fetches the index slot where the probe for this hash begins, for a
// caller that will find the address a little later (host6_fetch, then
// host6_find_or_add).
inline void host6_fetch_slot(const Host6Table* t, uint64_t hash) {
  const Host6Part& p = host6_part(t, hash);
  if (p.mask != 0) __builtin_prefetch(&p.slots[uint32_t(hash) & p.mask]);
}

// For a caller about to find the address of this hash, whose index slot it
// fetched a little before: fetches the addresses that the first slots of
// its probe name, and the element of the first, which is most often its
// own. Returns the first slot's entry (an index + 1, 0 for none), the hint
// of host6_find_or_add: a loop of prefetches alone gives nothing the
// compiler must keep, and would be dropped.
inline uint32_t host6_fetch(const Host6Table* t, uint64_t hash) {
  constexpr uint32_t CANDIDATES = 2;
  const Host6Part& p = host6_part(t, hash);
  if (p.mask == 0) return 0;
  uint32_t s = uint32_t(hash) & p.mask;
  uint32_t first = p.slots[s];
  for (uint32_t c = 0; c < CANDIDATES; c++, s = (s + 1) & p.mask) {
    uint32_t k = p.slots[s];
    if (k == 0) break;
    __builtin_prefetch(&t->addresses[(k - 1) / HOST6_CHUNK][(k - 1) % HOST6_CHUNK]);
    if (c == 0) __builtin_prefetch(host6_element(t, k - 1), 1);
  }
  return first;
}

// Adds the address, whose hash is given, with a zeroed element; its index
// (HOST6_ABSENT for a table of a set that cannot grow).
uint32_t host6_add(Host6Table* t, Address6 a, uint64_t hash);

// The index of the address, added with a zeroed element when absent. A
// hint from host6_fetch (0 for none) that names it saves the probe.
// Exits 1 with a message saying how many addresses the table holds and
// what it needs when it cannot grow: the memory cannot be had, or would
// pass the machine's or the control group's limit (a table of a set
// returns HOST6_ABSENT instead).
inline uint32_t host6_find_or_add(Host6Table* t, Address6 a, uint64_t hash, uint32_t hint = 0) {
  if (hint != 0 && hint <= t->count && host6_address(t, hint - 1) == a) return hint - 1;
  uint32_t found = host6_find(t, a, hash);
  return found != HOST6_ABSENT ? found : host6_add(t, a, hash);
}

// Gives the table's memory back, leaving it zero-filled.
void host6_free(Host6Table* t);
