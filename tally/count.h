// The additions of a flow to the counters of an address of ours, and the
// texts of the accounting, shared by the accounting on one thread
// (tally.cc) and on several (tally_threads.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/output.h"
#include "nets/address.h"
#include "nets/address6.h"
#include "nets/host_table.h"

// A counter of an address would pass 2^64-1: counters of 64 bits wrap
// only past what nfdump's 64-bit counts can add up to, and a report with a
// wrapped counter (an address dropped, or shown with a small number) would
// look complete.
template <class Address>
[[noreturn, gnu::cold]] inline void counter_overflow(Address address, const char* counter) {
  char text[ADDRESS6_TEXT_MAX];
  *put_address_text(text, address) = '\0';
  err_printf("%s: %s would pass 2^64-1: no report\n", text, counter);
  fail_exit();
}

// The end whose counter would wrap: the IPv4 slot, whose address is read
// only then, or the IPv6 element's address.
struct End4 {
  int32_t slot;
  void overflow(const char* counter) const { counter_overflow(host_table.addresses[slot], counter); }
};
struct End6 {
  Address6 address;
  void overflow(const char* counter) const { counter_overflow(address, counter); }
};

// "Strange...SRC->DST\n" on standard error, for a flow with neither end
// ours, in either family's text; without printf's cost: a busy border
// sends tens of thousands of these.
constexpr size_t STRANGE_LINE_MAX = 10 + 2 * ADDRESS6_TEXT_MAX + 3;
template <class Address>
inline char* put_strange_line(char* line, Address src, Address dst) {
  memcpy(line, "Strange...", 10);
  char* q = put_address_text(line + 10, src);
  *q++ = '-';
  *q++ = '>';
  q = put_address_text(q, dst);
  *q++ = '\n';
  return q;
}
template <class Address>
inline void report_strange(Address src, Address dst) {
  char line[STRANGE_LINE_MAX];
  err_write(line, size_t(put_strange_line(line, src, dst) - line));
}

// Adds x to counter, which must not wrap.
[[gnu::always_inline]] inline bool wraps(uint64_t& counter, uint64_t x) {
  return __builtin_add_overflow(counter, x, &counter);
}

// A crossing flow i of a run, counted for its end inside, entry e, seen
// from its side. Which end that is follows no pattern, so it is chosen by
// selects, not branches; likewise the times. A flow that carries no
// times counts, but says nothing of when.
template <class Run, class End>
[[gnu::always_inline]] inline void count_crossing(const Run& run, size_t i, HostCounters& e, End end,
                                                  bool source_inside) {
  uint64_t fwd_bytes = run.fwd_bytes(i);
  uint64_t rev_bytes = run.rev_bytes(i);
  uint64_t start = run.start(i);
  uint64_t last_end = run.end(i);
  uint64_t first = e.first_seen, last = e.last_seen;
  bool timed = run.timed(i);
  bool fresh = first == 0;
  e.first_seen = timed && (fresh || start < first) ? start : first;
  e.last_seen = timed && (fresh || last_end > last) ? last_end : last;
  uint64_t fwd_packets = run.fwd_packets(i);
  uint64_t rev_packets = run.rev_packets(i);
  uint64_t out_bytes = source_inside ? fwd_bytes : rev_bytes, in_bytes = source_inside ? rev_bytes : fwd_bytes;
  uint64_t out_packets = source_inside ? fwd_packets : rev_packets;
  uint64_t in_packets = source_inside ? rev_packets : fwd_packets;
  bool wrapped = wraps(e.bytes_out, out_bytes);
  wrapped |= wraps(e.packets_out, out_packets);
  wrapped |= wraps(e.bytes_in, in_bytes);
  wrapped |= wraps(e.packets_in, in_packets);
  if (wrapped) [[unlikely]] {
    // Which one: a sum that wrapped is below what was added.
    end.overflow(e.bytes_out < out_bytes       ? "bytes_out"
                 : e.packets_out < out_packets ? "packets_out"
                 : e.bytes_in < in_bytes       ? "bytes_in"
                                               : "packets_in");
  }
}

