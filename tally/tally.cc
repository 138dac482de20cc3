#include "tally/tally.h"

#include <cstddef>

#include "nets/host_table.h"
#include "base/output.h"
#include "nets/record_lookup.h"

// A counter of the entry at `slot` would pass 2^64-1: counters of 64 bits
// wrap only past what nfdump's 64-bit counts can add up to, and a report
// with a wrapped counter (an address dropped, or shown with a small
// number) would look complete.
[[noreturn, gnu::cold]] static void counter_overflow(int32_t slot, const char* counter) {
  uint32_t a = host_table.addresses[slot];
  err_printf("%u.%u.%u.%u: %s would pass 2^64-1: no report\n", a >> 24, a >> 16 & 0xFF, a >> 8 & 0xFF, a & 0xFF,
             counter);
  fail_exit();
}

// Adds x to counter, which must not wrap.
[[gnu::always_inline]] static inline bool wraps(uint64_t& counter, uint64_t x) {
  return __builtin_add_overflow(counter, x, &counter);
}

// Adds flow i of a run (a RecordRun or a FlowRun) whose ends the table
// holds at slots s and d (-1: not held). Inlined into the batch loops,
// which exist once per table size and kind of run.
template <class Run>
[[gnu::always_inline]] static inline void add_flow(const Run& run, size_t i, int32_t s, int32_t d) {
  uint64_t fwd_bytes = run.fwd_bytes(i);
  uint64_t rev_bytes = run.rev_bytes(i);

  if (s >= 0 && d >= 0) {
    // Internal. When both ends are one address, both additions go to it.
    HostEntry* entries = host_table.entries;
    if (wraps(entries[s].internal_bytes_out, fwd_bytes)) counter_overflow(s, "internal_bytes_out");
    if (wraps(entries[s].internal_bytes_in, rev_bytes)) counter_overflow(s, "internal_bytes_in");
    if (wraps(entries[d].internal_bytes_in, fwd_bytes)) counter_overflow(d, "internal_bytes_in");
    if (wraps(entries[d].internal_bytes_out, rev_bytes)) counter_overflow(d, "internal_bytes_out");
    return;
  }
  if (s < 0 && d < 0) {
    // "Strange...%u.%u.%u.%u->%u.%u.%u.%u\n", without printf's cost: a busy
    // border sends tens of thousands of these.
    uint32_t a = run.src_addr(i), b = run.dst_addr(i);
    char line[64] = "Strange...";
    char* q = put_dotted_quad(line + 10, uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a));
    *q++ = '-';
    *q++ = '>';
    q = put_dotted_quad(q, uint8_t(b >> 24), uint8_t(b >> 16), uint8_t(b >> 8), uint8_t(b));
    *q++ = '\n';
    err_write(line, size_t(q - line));
    return;
  }

  // Crossing: the one end inside gets the counts, seen from its side. Which
  // end that is follows no pattern, so it is chosen by selects, not
  // branches; likewise the times.
  bool source_inside = s >= 0;
  int32_t own = source_inside ? s : d;
  HostEntry& e = host_table.entries[own];
  uint64_t start = run.start(i);
  uint64_t end = run.end(i);
  uint64_t first = e.first_seen, last = e.last_seen;
  // A flow that carries no times counts, but says nothing of when.
  bool timed = run.timed(i);
  bool fresh = first == 0;
  e.first_seen = timed && (fresh || start < first) ? start : first;
  e.last_seen = timed && (fresh || end > last) ? end : last;
  uint64_t fwd_packets = run.fwd_packets(i);
  uint64_t rev_packets = run.rev_packets(i);
  bool wrapped = wraps(e.bytes_out, source_inside ? fwd_bytes : rev_bytes);
  wrapped |= wraps(e.packets_out, source_inside ? fwd_packets : rev_packets);
  wrapped |= wraps(e.bytes_in, source_inside ? rev_bytes : fwd_bytes);
  wrapped |= wraps(e.packets_in, source_inside ? rev_packets : fwd_packets);
  if (wrapped) [[unlikely]] {
    // Which one: the sums as they were tell.
    uint64_t out_bytes = source_inside ? fwd_bytes : rev_bytes, in_bytes = source_inside ? rev_bytes : fwd_bytes;
    counter_overflow(own, e.bytes_out < out_bytes     ? "bytes_out"
                          : e.packets_out < (source_inside ? fwd_packets : rev_packets) ? "packets_out"
                          : e.bytes_in < in_bytes ? "bytes_in"
                                                  : "packets_in");
  }
}

void tally_record(std::span<const uint8_t, FLOW_RECORD_SIZE> record, uint64_t base_time) {
  RecordRun run = {record.data(), base_time};
  int32_t s = host_lookup(run.src_addr(0));
  int32_t d = host_lookup(run.dst_addr(0));
  add_flow(run, 0, s, d);
}

// A batch goes in three passes: each end's lookup is started, then
// finished, fetching the entry that each flow will change
// (host_lookup_records), then the flows are added. The table's addresses
// do not change while flows are added, so every lookup of a batch can be
// made before its first flow is added, and the lines it fetched stay in
// the cache until it is.
template <bool FIXED, class Run>
static void tally_batches(const Run& run, size_t count) {
  static int32_t slots[LOOKUP_BATCH][2];
  for (size_t first = 0; first < count; first += LOOKUP_BATCH) {
    size_t n = count - first < LOOKUP_BATCH ? count - first : LOOKUP_BATCH;
    host_lookup_records<FIXED, true>(run, first, n, slots);
    for (size_t i = 0; i < n; i++) add_flow(run, first + i, slots[i][0], slots[i][1]);
  }
}

// Once per call: the fixed table's lookups go by rank, a made table's by
// home slot.
template <class Run>
static void tally_run(const Run& run, size_t count) {
  if (host_table.fixed)
    tally_batches<true>(run, count);
  else
    tally_batches<false>(run, count);
}

void tally_records(const uint8_t* records, size_t count, uint64_t base_time) {
  tally_run(RecordRun{records, base_time}, count);
}

void tally_flows(const Flow* flows, size_t count) { tally_run(FlowRun{flows}, count); }
