// The bytes of every customer in every interval of a bill: one row per
// customer name, two 8-byte sums (in, out) per row and interval, 16 bytes
// per customer-interval, and the accounting of flows into them. Rows come
// from the owners that load_networks_for(NETWORKS_OWNERS_EVERY_ENTRY) leaves;
// flows are looked up in the HostTable in batches, as nettally's, and
// their crossing flows handed to an adder (on a thread of its own where a
// second processor is) that spreads them over the intervals.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/ring.h"
#include "bill/divisor.h"
#include "bill/period.h"
#include "flowformat/flow.h"

struct BillRow {
  const char* name;  // NUL-terminated, 1..200 bytes
  size_t name_length;
};

// One crossing flow for the adder: the bill's row of its own end, its
// start and end (epoch seconds) and the bytes its own end received and
// sent.
struct BillFlow {
  uint64_t start;
  uint64_t end;
  uint64_t in;
  uint64_t out;
  uint32_t row;
  bool ipv6;  // its bytes count in the row's IPv6 part too
};

// Why the adding of flows stopped, for the reading's thread to say.
enum BillStop : uint8_t { BILL_GOING, BILL_SUM_OVERFLOW, BILL_CLIPPED_OVERFLOW, BILL_NO_MEMORY, BILL_OVER_LIMIT };

// Batches of crossing flows in the adder's ring: one being filled, the
// others waiting or being added.
constexpr uint32_t BILL_ADDER_SLOTS = 4;

// How many batches the reading has handed over when it learns that the
// adding stopped in batch `stopped_in`: the ring then makes it wait for
// that batch, whether an adder runs beside it or not (see stopped_in).
constexpr uint64_t bill_batches_to_learn(uint64_t stopped_in) { return stopped_in + BILL_ADDER_SLOTS; }

struct BillTable {
  BillRow* rows;  // sorted by the bytes of the name
  uint32_t row_count;
  uint32_t interval;  // seconds
  // After bill_table_finish, the period's intervals: first_k ..
  // first_k + intervals − 1. Without a given period the sums grow to cover
  // every crossing flow, and the period is taken from the flows at the end.
  uint64_t first_k;
  uint64_t intervals;
  bool fixed_period;
  Period period;  // the given period; without one, set by bill_table_finish

  // What the reading's thread counts, flow by flow, on cache lines of its
  // own: the adder's, below, would otherwise go back and forth between the
  // two processors with every flow. Not billed: flows with both ends ours,
  // with neither, crossing flows that carry no times (and their bytes).
  alignas(64) uint64_t internal_flows;
  uint64_t neither_flows;
  uint64_t untimed_flows;
  uint64_t untimed_bytes;
  // Where the caller asks for it (a store keeps each file's): the span of
  // the timed crossing flows read, as they are handed to the adder; nullptr
  // for none.
  FlowSpan* span;

  // What the adder counts, flow by flow. Without a period: the earliest
  // start and latest last second of the crossing flows
  // (flow_last_second), once any_crossing. The bytes outside the period.
  // Crossing flows billed in some interval of the period: none makes
  // every bill 0, which is worth a warning.
  alignas(64) uint64_t earliest;
  uint64_t latest;
  bool any_crossing;
  uint64_t clipped_bytes;
  uint64_t flows_in_period;

  // The row of each owner index of the HostTable; UINT32_MAX for none.
  alignas(64) uint32_t* owner_rows;
  // The sums, in chunks of consecutive intervals (bill_table.cc says how);
  // chunk chunk_first + i, nullptr until a flow adds to it. chunks6 holds
  // the IPv6 part of them alike, made when an IPv6 flow first adds to it.
  uint64_t** chunks;
  uint64_t** chunks6;
  uint64_t chunk_first;
  uint64_t chunk_count;
  uint64_t chunk_bytes;   // of the chunks made so far
  uint64_t memory_limit;  // what they may take: the machine's memory, or the control group's limit
  void* period_region;    // with a period, the one mapping of its chunks (of IPv4's sums)
  uint64_t period_bytes;  // its length; chunk_bytes grows past it as IPv6 chunks are made
  // The intervals a flow is billed in: the period's with one, else all
  // that 64 bits of seconds can end.
  uint64_t window_first_k, window_last_k;
  Divisor interval_divisor;

  // The adder: batches of crossing flows handed through a ring, added in
  // order. Only the adder writes the sums and the stop; only the reading's
  // thread reads the stop's details, once the adder is done.
  Ring ring;
  bool adder_thread;
  pthread_t thread;
  BillFlow batches[BILL_ADDER_SLOTS][FLOW_BATCH];
  size_t batch_count[BILL_ADDER_SLOTS];
  uint64_t filling;  // the ring's number of the batch being filled
  BillFlow* batch;   // that batch
  size_t filled;     // flows in it
  uint64_t handed;   // batches handed over so far
  uint64_t batch_number[BILL_ADDER_SLOTS];  // of the batch in each slot
  std::atomic<bool> stopped;
  // The number of the batch the adding stopped in, UINT64_MAX while it
  // goes on. The reading learns of a stop once that batch lies
  // BILL_ADDER_SLOTS batches behind the ones handed over: with an adder
  // the ring has then made the reading wait for it, so that the stop is
  // said at the same flow with an adder or without, on any machine, and
  // on every run.
  std::atomic<uint64_t> stopped_in;
  BillStop stop;
  uint32_t stop_row;
  int stop_errno;
};

// Makes the rows of t (zero-filled, as a static is), after
// load_networks_for: one per distinct name of the customer file, plus
// DEFAULT when an address of ours is claimed by no customer, plus the
// extra names (a store's names with traffic; they must outlive the table);
// a custs entry named DEFAULT shares DEFAULT's row. With a period (given is true), maps
// the sums of every row and interval now, pages of zeros that cost memory
// once written, after checking them against the machine's memory and the
// control group's limit. With adder_thread, the flows are added to the
// sums on a second thread while the reading goes on; the bill is the same
// either way. Exits 1 with a message when the memory is beyond the limits
// or cannot be had, or the thread cannot be made.
void bill_table_start(BillTable* t, uint32_t interval, bool given, Period period, bool adder_thread,
                      const char* const* extra_names = nullptr, size_t extra_count = 0);

// The row of a name, or UINT32_MAX.
uint32_t bill_table_row(const BillTable* t, const char* name);

// Adds the sums of one interval k of the given period to row r, as a
// store holds them: in, out and their IPv6 parts. False when a sum would
// pass 2^64-1 (nothing is added then).
bool bill_table_put(BillTable* t, uint32_t r, uint64_t k, uint64_t in, uint64_t out, uint64_t in6, uint64_t out6);

// One row's sums of one interval.
struct BillSums {
  uint32_t row;
  uint64_t k;
  uint64_t in, out, in6, out6;
};
// After bill_table_finish: the next sums that are not all 0, at most cap
// of them into out, row by row and in each row its intervals in order;
// *cursor (0 at first) says where the next call goes on. 0 after the last.
size_t bill_table_next_sums(const BillTable* t, uint64_t* cursor, BillSums* out, size_t cap);

// Adds `count` consecutive 57-byte records of one file with the header's
// start_time as base_time: crossing flows (exactly one end ours) are spread
// over the intervals into the row of the own end's owner, in = what the
// own end received, out = what it sent; internal and neither-end flows are
// counted. Exits 1 with a message when a sum would pass 2^64−1, or when
// the intervals cannot grow, here or in bill_table_finish (the flows may
// be added a little later, on the adder's thread).
void bill_records(BillTable* t, const uint8_t* records, size_t count, uint64_t base_time);

// The same for a batch of flows decoded from an nfdump file: each IPv4
// flow billed exactly as a record of ours that holds the same flow; an
// IPv6 flow, where our.nets has IPv6 supernets, by the same rules, to the
// row of the first custs entry holding its own end, its bytes counted in
// the row's IPv6 part too; a crossing flow without times is counted, not
// billed. Exits 1 as bill_records does, and when the table of IPv6
// addresses cannot grow.
void bill_flows(BillTable* t, const FlowBatch& batch);

// ---- Adding on several threads (bill_threads.cc) ----
// Each row's sums are added by one owner thread, flow after flow in file
// order; the chunks a flow adds to are made before any owner adds it.

// Where in a flow its adding failed, as one thread meets it.
enum BillStep : uint8_t { BILL_STEP_CHUNKS, BILL_STEP_SUMS, BILL_STEP_SUMS6, BILL_STEP_CLIPPED };

// What an owner keeps of the flows it adds: the period's bounds without a
// given one, the flows billed in it, the last flow's bytes outside the
// window, and where it failed.
struct BillOwned {
  uint64_t earliest, latest;
  bool any_crossing;
  uint64_t flows_in_period;
  uint64_t clipped[2];
  BillStep step;
};

// Whether every chunk flow f adds to is made (the caller keeps the list
// from changing meanwhile).
bool bill_table_has_chunks(const BillTable* t, const BillFlow& f);
// Whether every chunk of the intervals of a span of flows is made, where
// they are a few (false for many: each flow's are to be looked at).
bool bill_table_has_chunks_for(const BillTable* t, const FlowSpan& span, bool ipv6);
// Makes them, and the list to cover them: false with the stop recorded
// when the memory is beyond the limit or cannot be had. One caller at a
// time, with no owner adding.
bool bill_table_make_chunks(BillTable* t, const BillFlow& f);
// Adds flow f to its row's sums, whose chunks are made: false when a sum
// would pass 2^64-1 (o->step says which, t->stop_row is not set), with
// what fell outside the window in o->clipped.
bool bill_table_add_owned(BillTable* t, const BillFlow& f, BillOwned* o);
// With a period: the number of huge pages of its sums, and page p of them
// made now (zeroed by the kernel, ready to be written): done by a few
// threads side by side before the flows are added, rather than by the
// owners as they first write, where two threads that first write to one
// page at once each have the kernel zero one.
uint64_t bill_table_pages(const BillTable* t);
void bill_table_make_page(BillTable* t, uint64_t p);
// After the owners: what they kept, and the bytes outside the period.
void bill_table_add_span(BillTable* t, const BillOwned& o, uint64_t clipped_bytes);
// The message of the stop recorded in t, and exit 1.
[[noreturn]] void bill_table_report_stop(const BillTable* t);

// Waits until every flow has been added, then settles the period of a
// run without one (period_of_flows, or the empty period [0, 0) when no
// crossing flow was read). Returns the number of intervals N of the
// period.
uint64_t bill_table_finish(BillTable* t);

// After bill_table_finish: row r's bytes of the period's N intervals into
// in[0 .. N−1] and out[0 .. N−1], interval first_k + i at i; with ipv6,
// their IPv6 part.
void bill_row_sums(const BillTable* t, uint32_t r, uint64_t* in, uint64_t* out, bool ipv6 = false);

// Gives back the memory of a table whose adding is finished, leaving it
// zero-filled for another bill_table_start.
void bill_table_free(BillTable* t);
