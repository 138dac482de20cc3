// The IPv6 side of the definitions: the supernets of our.nets that are
// IPv6 blocks, and the IPv6 blocks of custs. An address is ours when a
// supernet holds it (:: never is); its owner is the first entry of custs,
// in file order, whose block holds it, else DEFAULT. No memory is taken
// per address: the supernets and the blocks become sorted ranges of
// addresses, each with its owner, looked up by binary search. Filled by
// load_networks_for (nets/networks.h); only nets6.cc writes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nets/address6.h"

struct CustomerRecord;

// A run of our addresses with one owner.
struct OwnerRange6 {
  Address6 first;
  Address6 last;
  uint32_t entry;  // the index of the owning entry in Nets6::entries, or NETS6_DEFAULT
};
constexpr uint32_t NETS6_DEFAULT = UINT32_MAX;

// An IPv6 entry of custs, and what it claimed.
struct Customer6 {
  CustomerRecord* record;
  int entry;          // its number among all entries of custs, from 1
  Block6 block;
  uint32_t owner;     // its index in the owner list, 0 while it has none
  Count6 held_before; // addresses of ours in its block that earlier entries hold
  Count6 outside;     // addresses of its block that are not ours
  bool owns;          // it holds some address
};

struct Nets6 {
  bool any;  // our.nets has an IPv6 entry: IPv6 flows are accounted
  const Block6* supernets;  // merged, sorted, disjoint; :: left out
  size_t supernet_count;
  const OwnerRange6* ranges;  // sorted, disjoint: exactly the supernets
  size_t range_count;
  const Customer6* entries;  // in file order
  size_t entry_count;
  bool default_holds;  // some address of ours is no customer's
};
extern const Nets6& nets6;

// Forgets every supernet and entry.
void nets6_clear();
// An IPv6 supernet of our.nets, and a customer entry of custs, in file
// order; owner is the entry's index in the owner list, or 0 for one that
// gets an index only if it holds an address. Exit 1 with a perror report
// when the lists cannot grow.
void nets6_add_supernet(Block6 block);
void nets6_add_customer(CustomerRecord* record, int entry, uint32_t owner);
// Settles the ranges and what each entry holds, after the last entry.
void nets6_build();
// The owner index of an entry that holds addresses, once it has one.
void nets6_set_owner(size_t entry, uint32_t owner);

// Whether a supernet holds the address (never ::).
inline bool nets6_ours(Address6 a) {
  const Block6* s = nets6.supernets;
  for (size_t i = 0, n = nets6.supernet_count; i < n; i++)
    if (a >= s[i].first && a <= s[i].last) return true;
  return false;
}

// The owner index of an address of ours, DEFAULT's when no entry holds it.
uint32_t nets6_owner(Address6 a, uint32_t default_owner);
