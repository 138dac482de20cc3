// Fuzz target: the customer file. The input is custs, read by next_customer
// and claimed by load_networks over a fixed our.nets whose supernets touch
// both ends of the address space (address 0 holds no slot, and a block
// ends at 255.255.255.255). After a run that got through, every address of
// those supernets must still be found in the table with a named owner, and
// the records that the run kept must be exactly the owners of those slots
// and the DEFAULT record, the first in the owner list, which stays there
// even when customers took every address: any other kept record that no
// slot points at is a leak. The IPv6 blocks claim ranges of fixed IPv6
// supernets (:: among them, and the last address): at the edges and the
// middle of every block, and at addresses the input names, the owner must
// be what a plain list of the blocks says: the first in file order that
// holds the address, else DEFAULT, for an address of ours.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "fuzz/fuzz_support.h"
#include "nets/address.h"
#include "nets/host_table.h"
#include "nets/nets6.h"
#include "nets/networks.h"

static constexpr char OUR_NETS[] =
    "192.0.2.0/24\n"
    "198.51.100.0/26\n"
    "203.0.113.77/32\n"
    "0.0.0.0/30\n"
    "255.255.255.248/29\n"
    "10.1.0.0/20\n"
    "2001:db8::/32\n"
    "::/96\n"
    "ffff:ffff::/32\n"
    "2001:db8:8000::/33\n";

struct Block {
  uint32_t address, prefix_length;
};
static constexpr Block SUPERNETS[] = {
    {0xC0000200, 24}, {0xC6336400, 26}, {0xCB00714D, 32},
    {0x00000000, 30}, {0xFFFFFFF8, 29}, {0x0A010000, 20},
};

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup();
  fuzz_write_file("our.nets", reinterpret_cast<const uint8_t*>(OUR_NETS), sizeof OUR_NETS - 1);
  return 0;
}

static void check_table() {
  std::set<const CustomerRecord*> owners;
  for (const Block& b : SUPERNETS) {
    AddressBlock block = address_block(b.address, b.prefix_length);
    for (uint64_t x = block.first; x <= block.last; x++) {
      int32_t i = host_lookup(uint32_t(x));
      if (x == 0) {
        if (i >= 0) abort();
        continue;
      }
      if (i < 0) abort();
      const CustomerRecord* owner = host_owner(uint32_t(i));
      if (!owner || memchr(owner->name, '\0', sizeof owner->name) == nullptr) abort();
      if (!is_held_record(owner)) abort();
      owners.insert(owner);
    }
  }
  const CustomerRecord* default_record = host_owner_at(1);
  if (!default_record || strcmp(default_record->name, "DEFAULT") != 0 || !is_held_record(default_record))
    abort();
  owners.insert(default_record);
  // An IPv6 entry is kept while it holds some address, as an owner.
  for (size_t i = 0; i < nets6.entry_count; i++) {
    const Customer6& c = nets6.entries[i];
    if (c.owns != (c.owner != 0)) abort();
    if (c.owns) {
      if (host_owner_at(c.owner) != c.record || !is_held_record(c.record)) abort();
      owners.insert(c.record);
    }
  }
  if (owners.size() != held_records()) abort();
}

static constexpr Block6 SUPERNETS6[] = {
    {Address6{0x20010db800000000} << 64, Address6{0x20010db8ffffffff} << 64 | ~uint64_t{0}},
    {0, (Address6{1} << 32) - 1},
    {Address6{0xffffffff00000000} << 64, ~Address6{0}},
};

static void check_owners6() {
  auto expect = [&](Address6 a) {
    bool ours = false;
    for (const Block6& b : SUPERNETS6) ours |= a != 0 && a >= b.first && a <= b.last;
    if (nets6_ours(a) != ours || !ours) return;
    uint32_t want = DEFAULT_OWNER;
    for (size_t i = 0; i < nets6.entry_count; i++) {
      const Block6& b = nets6.entries[i].block;
      if (a >= b.first && a <= b.last) {
        want = nets6.entries[i].owner;
        break;
      }
    }
    uint32_t got = nets6_owner(a, DEFAULT_OWNER);
    if (got != want || got == 0) abort();
  };
  for (size_t i = 0; i < nets6.entry_count; i++) {
    const Block6& b = nets6.entries[i].block;
    for (Address6 a : {b.first, b.last, b.first - 1, b.last + 1, b.first + (b.last - b.first) / 2}) expect(a);
  }
  for (const Block6& b : SUPERNETS6)
    for (Address6 a : {b.first, b.last, b.first + 1, b.last - 1}) expect(a);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_write_file("custs", data, size);
  int status = run_program(load_networks);
  if (status != -1 && status != 1) abort();
  if (status == -1) {
    check_table();
    check_owners6();
  }
  release_records();
  return 0;
}
