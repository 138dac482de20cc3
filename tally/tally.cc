#include "tally/tally.h"

#include <cstddef>
#include <cstring>

#include "base/output.h"
#include "nets/address.h"
#include "nets/address6.h"
#include "nets/flow_ends.h"
#include "nets/host_table.h"
#include "nets/nets6.h"
#include "nets/record_lookup.h"
#include "tally/count.h"

Host6Table host6_tally;
static Host6Table* const ONE_TABLE[1] = {&host6_tally};
Host6Table* const* host6_tables = ONE_TABLE;
uint32_t host6_table_count = 1;

void host6_set_tables(Host6Table* const* tables, uint32_t count) {
  host6_tables = tables;
  host6_table_count = count;
}

// An internal flow: the source entry sent fwd_bytes and received
// rev_bytes, the destination the other way round. When both ends are one
// address, both additions go to it.
template <class End>
[[gnu::always_inline]] static inline void count_internal(HostCounters& src, End src_end, HostCounters& dst,
                                                          End dst_end, uint64_t fwd_bytes, uint64_t rev_bytes) {
  if (wraps(src.internal_bytes_out, fwd_bytes)) src_end.overflow("internal_bytes_out");
  if (wraps(src.internal_bytes_in, rev_bytes)) src_end.overflow("internal_bytes_in");
  if (wraps(dst.internal_bytes_in, fwd_bytes)) dst_end.overflow("internal_bytes_in");
  if (wraps(dst.internal_bytes_out, rev_bytes)) dst_end.overflow("internal_bytes_out");
}

// Adds flow i of a run (a RecordRun or a FlowRun) whose ends the table
// holds at slots s and d (-1: not held). Inlined into the batch loops,
// which exist once per table size and kind of run.
template <class Run>
[[gnu::always_inline]] static inline void add_flow(const Run& run, size_t i, int32_t s, int32_t d) {
  FlowEnds ends = classify_ends(s >= 0, d >= 0);
  if (ends.kind == FlowClass::INTERNAL) {
    HostEntry* entries = host_table.entries;
    count_internal(entries[s], End4{s}, entries[d], End4{d}, run.fwd_bytes(i), run.rev_bytes(i));
    return;
  }
  if (ends.kind == FlowClass::NEITHER) {
    report_strange(run.src_addr(i), run.dst_addr(i));
    return;
  }
  int32_t own = ends.source_inside ? s : d;
  count_crossing(run, i, host_table.entries[own], End4{own}, ends.source_inside);
}

void tally_record(std::span<const uint8_t, FLOW_RECORD_SIZE> record, uint64_t base_time) {
  RecordRun run = {record.data(), base_time};
  int32_t s = host_lookup(run.src_addr(0));
  int32_t d = host_lookup(run.dst_addr(0));
  add_flow(run, 0, s, d);
}

// ---- IPv6 ----

// An IPv6 flow i: its ends looked up, ours found or added. The lookups of
// a pass were started by tally_batches (the ends' hashes, their index
// lines, then the address and element of each home slot fetched), so that
// their cache misses overlap; the hints name the home slots' addresses.
template <class Run>
static void add_flow6(const Run& run, size_t i, const uint64_t (&hash)[2], const bool (&ours)[2],
                      const uint32_t (&hint)[2]) {
  Address6 a = run.src6(i), b = run.dst6(i);
  FlowEnds ends = classify_ends(ours[0], ours[1]);
  if (ends.kind == FlowClass::INTERNAL) {
    uint32_t s = host6_find_or_add(&host6_tally, a, hash[0], hint[0]);
    uint32_t d = host6_find_or_add(&host6_tally, b, hash[1], hint[1]);
    count_internal(host6_entry(s), End6{a}, host6_entry(d), End6{b}, run.fwd_bytes(i), run.rev_bytes(i));
    return;
  }
  if (ends.kind == FlowClass::NEITHER) {
    report_strange(a, b);
    return;
  }
  int e = ends.source_inside ? 0 : 1;
  Address6 own_address = ends.source_inside ? a : b;
  uint32_t own = host6_find_or_add(&host6_tally, own_address, hash[e], hint[e]);
  count_crossing(run, i, host6_entry(own), End6{own_address}, ends.source_inside);
}

// A batch goes in three passes: each end's lookup is started, then
// finished, fetching the entry that each flow will change
// (host_lookup_records), then the flows are added. The table's addresses
// do not change while flows are added, so every lookup of a batch can be
// made before its first flow is added, and the lines it fetched stay in
// the cache until it is. IPv6 flows, told by their family (the IPv4 ends
// looked up for them find nothing), are found in their own table as they
// come, which grows meanwhile:
// their lookups run a few flows ahead of the adding instead, the index
// slot fetched SLOT_AHEAD flows ahead, the element it names ELEMENT_AHEAD
// flows ahead, so that a few cache misses are always under way. Without
// IPv6 supernets they are left out, counted by the flow input.
template <bool FIXED, bool MIXED, class Run>
static void tally_batches(const Run& run, size_t count) {
  static int32_t slots[LOOKUP_BATCH][2];
  static uint64_t hash6[LOOKUP_BATCH][2];
  static bool ours6[LOOKUP_BATCH][2];
  static uint32_t hint6[LOOKUP_BATCH][2];
  constexpr size_t SLOT_AHEAD = 16, ELEMENT_AHEAD = 8;
  for (size_t first = 0; first < count; first += LOOKUP_BATCH) {
    size_t n = count - first < LOOKUP_BATCH ? count - first : LOOKUP_BATCH;
    host_lookup_records<FIXED, true>(run, first, n, slots);
    if constexpr (MIXED) {
      bool ipv6 = nets6.any;
      auto start6 = [&](size_t i) {
        if (!ipv6 || run.family(first + i) != AddressFamily::IPV6) return;
        Address6 ends[2] = {run.src6(first + i), run.dst6(first + i)};
        for (int e = 0; e < 2; e++) {
          ours6[i][e] = nets6_ours(ends[e]);
          hash6[i][e] = host6_hash(ends[e]);
          if (ours6[i][e]) host6_fetch_slot(&host6_tally, hash6[i][e]);
        }
      };
      auto fetch6 = [&](size_t i) {
        if (!ipv6 || run.family(first + i) != AddressFamily::IPV6) return;
        for (int e = 0; e < 2; e++)
          hint6[i][e] = ours6[i][e] ? host6_fetch(&host6_tally, hash6[i][e]) : 0;
      };
      for (size_t i = 0; i < n && i < SLOT_AHEAD; i++) start6(i);
      for (size_t i = 0; i < n && i < ELEMENT_AHEAD; i++) fetch6(i);
      for (size_t i = 0; i < n; i++) {
        if (i + SLOT_AHEAD < n) start6(i + SLOT_AHEAD);
        if (i + ELEMENT_AHEAD < n) fetch6(i + ELEMENT_AHEAD);
        if (run.family(first + i) == AddressFamily::IPV6) {
          if (ipv6) add_flow6(run, first + i, hash6[i], ours6[i], hint6[i]);
          continue;
        }
        add_flow(run, first + i, slots[i][0], slots[i][1]);
      }
    } else {
      for (size_t i = 0; i < n; i++) add_flow(run, first + i, slots[i][0], slots[i][1]);
    }
  }
}

// Once per call: the fixed table's lookups go by rank, a made table's by
// home slot.
template <bool MIXED, class Run>
static void tally_run(const Run& run, size_t count) {
  if (host_table.fixed)
    tally_batches<true, MIXED>(run, count);
  else
    tally_batches<false, MIXED>(run, count);
}

void tally_records(const uint8_t* records, size_t count, uint64_t base_time) {
  tally_run<false>(RecordRun{records, base_time}, count);
}

void tally_flows(const FlowBatch& batch) {
  FlowRun run = {batch.flows, batch.v6};
  // A batch of IPv4 flows goes the way of our records.
  if (batch.v6_count == 0) {
    tally_run<false>(run, batch.count);
    return;
  }
  if (host6_tally.element_size == 0) host6_start(&host6_tally, sizeof(Host6Entry), "");
  tally_run<true>(run, batch.count);
}
