#include "nets/nets6.h"

#include <algorithm>
#include <cstdlib>

#include "base/output.h"
#include "base/run_array.h"
#include "nets/networks.h"

static Block6* supernets;
static size_t supernet_count, supernet_capacity;
static OwnerRange6* ranges;
static size_t range_count, range_capacity;
static Address6* range_lasts;  // each range's last address, for nets6_owner's search
static size_t range_lasts_capacity;
static void build_buckets();
static Customer6* entries;
static size_t entry_count, entry_capacity;
static Nets6 table;
const Nets6& nets6 = table;

static constexpr const char* GROW_LABEL = "memory for the IPv6 definitions";

void nets6_clear() {
  supernet_count = range_count = entry_count = 0;
  table = {};
}

void nets6_add_supernet(Block6 block) {
  table.any = true;
  if (block.first == 0) {
    if (block.last == 0) return;  // :: alone: no address of ours
    block.first = 1;
  }
  grow_run_array(&supernets, &supernet_capacity, supernet_count + 1, GROW_LABEL);
  supernets[supernet_count++] = block;
}

void nets6_add_customer(CustomerRecord* record, int entry, uint32_t owner) {
  grow_run_array(&entries, &entry_capacity, entry_count + 1, GROW_LABEL);
  Customer6& c = entries[entry_count++];
  c = {};
  c.record = record;
  c.entry = entry;
  c.owner = owner;
}

void nets6_set_owner(size_t entry, uint32_t owner) { entries[entry].owner = owner; }

// The addresses of ours in a block: its overlap with the merged supernets.
static Count6 held_in(Block6 b) {
  const Block6* s = supernets;
  const Block6* end = supernets + supernet_count;
  const Block6* at = std::lower_bound(s, end, b.first, [](const Block6& x, Address6 a) { return x.last < a; });
  Count6 held = {0, false};  // :: is never ours, so fewer than 2^128
  for (; at < end && at->first <= b.last; at++)
    held.value += count6_of({std::max(at->first, b.first), std::min(at->last, b.last)}).value;
  return held;
}

// The blocks of custs as a forest: a block's parent is the smallest block
// that holds it (blocks are prefixes: two overlap only when one holds the
// other), equal blocks the later below the earlier.
struct Node {
  size_t entry;     // index in entries
  bool duplicate;   // the block of an earlier entry again: outside the forest
  size_t parent;    // index in the sorted order, or NO_NODE
  size_t first_child, next_sibling;
  uint32_t earliest;  // the smallest entry number on its path from the root, itself included
};
static constexpr size_t NO_NODE = SIZE_MAX;

// The addresses of ours that entries before `before` hold inside node n's
// block: whole children of such entries, and deeper inside the others.
static Count6 held_by_earlier(const Node* nodes, size_t n, int before) {
  Count6 sum = {0, false};
  for (size_t c = nodes[n].first_child; c != NO_NODE; c = nodes[c].next_sibling) {
    const Customer6& child = entries[nodes[c].entry];
    sum.value += child.entry < before ? held_in(child.block).value : held_by_earlier(nodes, c, before).value;
  }
  return sum;
}

static void add_range(Address6 first, Address6 last, uint32_t entry) {
  if (range_count > 0 && ranges[range_count - 1].entry == entry && ranges[range_count - 1].last + 1 == first) {
    ranges[range_count - 1].last = last;
    return;
  }
  grow_run_array(&ranges, &range_capacity, range_count + 1, GROW_LABEL);
  ranges[range_count++] = {first, last, entry};
}

// The part of [first, last] that is ours, as ranges of `entry`.
static void add_ours(Address6 first, Address6 last, uint32_t entry) {
  const Block6* begin = supernets;
  const Block6* end = supernets + supernet_count;
  const Block6* at = std::lower_bound(begin, end, first, [](const Block6& x, Address6 a) { return x.last < a; });
  for (; at < end && at->first <= last; at++) {
    add_range(std::max(at->first, first), std::min(at->last, last), entry);
  }
}

// Node n's block less its children's, owned by the earliest entry on its
// path; then its children, in address order.
static void add_node_ranges(const Node* nodes, size_t n) {
  const Customer6& e = entries[nodes[n].entry];
  uint32_t owner = uint32_t(nodes[n].earliest);
  Address6 at = e.block.first;
  bool left = true;  // addresses of the block from `at` on are still to add
  for (size_t c = nodes[n].first_child; c != NO_NODE; c = nodes[c].next_sibling) {
    const Block6& child = entries[nodes[c].entry].block;
    if (left && child.first > at) add_ours(at, child.first - 1, owner);
    add_node_ranges(nodes, c);
    if (child.last == e.block.last) left = false;
    else at = std::max(at, child.last + 1);
  }
  if (left) add_ours(at, e.block.last, owner);
}

void nets6_build() {
  // The supernets, merged.
  std::sort(supernets, supernets + supernet_count, [](const Block6& a, const Block6& b) { return a.first < b.first; });
  size_t merged = 0;
  for (size_t i = 0; i < supernet_count; i++) {
    if (merged > 0 && (supernets[i].first <= supernets[merged - 1].last ||
                       supernets[i].first == supernets[merged - 1].last + 1)) {
      supernets[merged - 1].last = std::max(supernets[merged - 1].last, supernets[i].last);
      continue;
    }
    supernets[merged++] = supernets[i];
  }
  supernet_count = merged;

  // The forest of the customers' blocks, in address order.
  for (size_t i = 0; i < entry_count; i++) {
    Customer6& c = entries[i];
    c.block = block6(c.record->network6, c.record->prefix_length);
  }
  size_t* order = static_cast<size_t*>(calloc(entry_count + 1, sizeof(size_t)));
  Node* nodes = static_cast<Node*>(calloc(entry_count + 1, sizeof(Node)));
  size_t* stack = static_cast<size_t*>(calloc(entry_count + 1, sizeof(size_t)));
  if (!order || !nodes || !stack) fail_perror(GROW_LABEL);
  for (size_t i = 0; i < entry_count; i++) order[i] = i;
  std::sort(order, order + entry_count, [](size_t a, size_t b) {
    const Block6 &x = entries[a].block, &y = entries[b].block;
    if (x.first != y.first) return x.first < y.first;
    if (x.last != y.last) return x.last > y.last;
    return entries[a].entry < entries[b].entry;
  });
  size_t depth = 0;
  size_t last_root = NO_NODE;
  size_t* last_child = static_cast<size_t*>(calloc(entry_count + 1, sizeof(size_t)));
  if (!last_child) fail_perror(GROW_LABEL);
  for (size_t k = 0; k < entry_count; k++) {
    const Block6& b = entries[order[k]].block;
    while (depth > 0 && entries[nodes[stack[depth - 1]].entry].block.last < b.first) depth--;
    Node& n = nodes[k];
    n = {order[k], false, depth > 0 ? stack[depth - 1] : NO_NODE, NO_NODE, NO_NODE, uint32_t(entries[order[k]].entry)};
    last_child[k] = NO_NODE;
    // A block given again holds nothing the first did not (the forest
    // stays as deep as prefixes nest, at most 129).
    if (n.parent != NO_NODE && entries[nodes[n.parent].entry].block.first == b.first &&
        entries[nodes[n.parent].entry].block.last == b.last) {
      n.duplicate = true;
      n.earliest = nodes[n.parent].earliest;
      continue;
    }
    if (n.parent != NO_NODE) {
      n.earliest = std::min(n.earliest, nodes[n.parent].earliest);
      if (last_child[n.parent] == NO_NODE) nodes[n.parent].first_child = k;
      else nodes[last_child[n.parent]].next_sibling = k;
      last_child[n.parent] = k;
    } else {
      if (last_root != NO_NODE) nodes[last_root].next_sibling = k;
      last_root = k;
    }
    stack[depth++] = k;
  }

  // What each entry's block holds of ours, and of that what earlier
  // entries hold: all of it when an earlier entry's block holds its block.
  for (size_t k = 0; k < entry_count; k++) {
    Customer6& c = entries[nodes[k].entry];
    Count6 held = held_in(c.block);
    c.outside = count6_minus(count6_of(c.block), held);
    bool under_earlier =
        nodes[k].duplicate || (nodes[k].parent != NO_NODE && int(nodes[nodes[k].parent].earliest) < c.entry);
    c.held_before = under_earlier ? held : held_by_earlier(nodes, k, c.entry);
  }

  // The ranges: every address of ours, in order, with the earliest entry
  // holding it; the gaps are DEFAULT's. `earliest` is an entry number:
  // ranges name entries by their index, found by number below.
  Address6 at = 0;
  bool left = true;
  size_t root = entry_count > 0 ? 0 : NO_NODE;
  for (; root != NO_NODE; root = nodes[root].next_sibling) {
    const Block6& b = entries[nodes[root].entry].block;
    if (left && b.first > at) add_ours(at, b.first - 1, NETS6_DEFAULT);
    add_node_ranges(nodes, root);
    if (b.last == ~Address6{0}) left = false;
    else at = std::max(at, b.last + 1);
  }
  if (left) add_ours(at, ~Address6{0}, NETS6_DEFAULT);
  // Entry numbers to indices: entries are in file order, numbers rising.
  for (size_t i = 0; i < range_count; i++) {
    if (ranges[i].entry == NETS6_DEFAULT) continue;
    int number = int(ranges[i].entry);
    const Customer6* e = std::lower_bound(entries, entries + entry_count, number,
                                          [](const Customer6& c, int n) { return c.entry < n; });
    ranges[i].entry = uint32_t(e - entries);
  }
  for (size_t i = 0; i < entry_count; i++) entries[i].owns = false;
  for (size_t i = 0; i < range_count; i++) {
    if (ranges[i].entry == NETS6_DEFAULT) table.default_holds = true;
    else entries[ranges[i].entry].owns = true;
  }
  free(order);
  free(nodes);
  free(stack);
  free(last_child);

  grow_run_array(&range_lasts, &range_lasts_capacity, range_count + 1, GROW_LABEL);
  for (size_t i = 0; i < range_count; i++) range_lasts[i] = ranges[i].last;
  build_buckets();

  table.supernets = supernets;
  table.supernet_count = supernet_count;
  table.ranges = ranges;
  table.range_count = range_count;
  table.entries = entries;
  table.entry_count = entry_count;
}

// The first range whose last address is not below a, among ranges
// [lo, lo + n] (the answer lies there): a search without branches, as
// netbill asks it of every flow, and a mispredicted branch per step would
// be most of its cost.
static size_t first_range_reaching(Address6 a, size_t lo, size_t n) {
  const Address6* base = range_lasts + lo;
  while (n > 0) {
    size_t half = (n + 1) / 2;
    base += half * size_t(base[half - 1] < a);  // a product, which compilers leave without a branch
    n -= half;
  }
  return size_t(base - range_lasts);
}

// Bucket b of the span of the ranges holds the addresses from
// bucket_base + (b << bucket_shift); bucket_first[b] is the first range
// that reaches that address. A lookup searches one bucket's few ranges.
static constexpr int BUCKET_BITS = 16;
static uint32_t* bucket_first;
static size_t bucket_first_capacity;
static Address6 bucket_base, bucket_top;
static int bucket_shift;

static int bit_length(Address6 v) {
  uint64_t hi = uint64_t(v >> 64), lo = uint64_t(v);
  return hi != 0 ? 128 - __builtin_clzll(hi) : lo != 0 ? 64 - __builtin_clzll(lo) : 0;
}

static void build_buckets() {
  grow_run_array(&bucket_first, &bucket_first_capacity, (size_t(1) << BUCKET_BITS) + 1, GROW_LABEL);
  if (range_count == 0) return;
  bucket_base = ranges[0].first;
  bucket_top = ranges[range_count - 1].last;
  bucket_shift = std::max(0, bit_length(bucket_top - bucket_base) - BUCKET_BITS);
  // The span's last bucket is below 2^BUCKET_BITS; those past it, and the
  // one after the last, begin beyond the ranges: the last range.
  Address6 last_bucket = (bucket_top - bucket_base) >> bucket_shift;
  size_t r = 0;
  for (size_t b = 0; b <= (size_t(1) << BUCKET_BITS); b++) {
    if (Address6(b) > last_bucket) {
      bucket_first[b] = uint32_t(range_count - 1);
      continue;
    }
    Address6 start = bucket_base + (Address6(b) << bucket_shift);
    while (r + 1 < range_count && range_lasts[r] < start) r++;
    bucket_first[b] = uint32_t(r);
  }
}

uint32_t nets6_owner(Address6 a, uint32_t default_owner) {
  if (range_count == 0 || a < bucket_base || a > bucket_top) return default_owner;
  size_t b = size_t((a - bucket_base) >> bucket_shift);
  size_t lo = bucket_first[b], hi = bucket_first[b + 1];
  size_t i = first_range_reaching(a, lo, hi - lo);
  if (ranges[i].first > a || ranges[i].entry == NETS6_DEFAULT) return default_owner;
  return entries[ranges[i].entry].owner;
}
