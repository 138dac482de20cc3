#include "netbill/bill_table.h"

#include <sys/mman.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/output.h"
#include "bill/spread.h"
#include "flowformat/flow_format.h"
#include "nets/flow_ends.h"
#include "nets/host_table.h"
#include "nets/memory_limit.h"
#include "nets/nets6.h"
#include "nets/networks.h"
#include "nets/record_lookup.h"

static constexpr uint32_t NO_ROW = UINT32_MAX;

static constexpr const char* MEMORY_LABEL = "netbill: memory for the bill's intervals";

// The sums live in chunks of CHUNK_INTERVALS consecutive intervals, chunk
// c holding intervals c·CHUNK_INTERVALS .. and in it every row's sums for
// them: row r's part is CHUNK_INTERVALS pairs {in, out} from word
// r·CHUNK_ROW_SUMS. The files of a collector come in time order, so the
// records of one file add to one or two chunks, which the cache and the
// TLB hold, instead of to a line of every row's month; bill_row_sums
// gathers a row's intervals once the files are read.
static constexpr uint64_t CHUNK_INTERVALS = 64;
static constexpr uint64_t PERIOD_PAGE = uint64_t(2) << 20;
static constexpr uint64_t CHUNK_ROW_SUMS = 2 * CHUNK_INTERVALS;

// count zeroed elements of `size` bytes, or nullptr with errno set.
static void* zeroed_or_null(uint64_t count, uint64_t size) {
  if (count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  return calloc(size_t(count), size_t(size));
}

static bool stop(BillTable* t, BillStop kind, uint32_t row, int error) {
  t->stop = kind;
  t->stop_row = row;
  t->stop_errno = error;
  return false;
}

// The message of a stop, on the reading's thread, once the adder is done.
[[noreturn]] static void report_stop(const BillTable* t) {
  switch (t->stop) {
    case BILL_SUM_OVERFLOW:
      err_printf("netbill: the bytes of %s in one interval pass 2^64-1: no bill\n", t->rows[t->stop_row].name);
      break;
    case BILL_CLIPPED_OVERFLOW:
      err_printf("netbill: the bytes outside the period pass 2^64-1: no bill\n");
      break;
    case BILL_OVER_LIMIT:
      err_printf("netbill: the bill's %u rows of %u-second intervals over the flows' span need more than the %lu "
                 "bytes of memory this process may use: give a shorter period or a longer interval\n",
                 t->row_count, t->interval, t->memory_limit);
      break;
    case BILL_NO_MEMORY:
      errno = t->stop_errno;
      fail_perror(MEMORY_LABEL);
    case BILL_GOING:
      break;
  }
  fail_exit();
}

void bill_table_report_stop(const BillTable* t) { report_stop(t); }

static uint64_t chunk_words(const BillTable* t) { return uint64_t(t->row_count) * CHUNK_ROW_SUMS; }

// Without a period, each chunk is made when a flow first adds to it, and
// so is every chunk of IPv6 parts; nullptr when it cannot be (the stop
// recorded).
static uint64_t* chunk_for(BillTable* t, uint64_t** chunks, uint64_t c) {
  uint64_t*& chunk = chunks[c - t->chunk_first];
  if (chunk) return chunk;
  uint64_t bytes = chunk_words(t) * sizeof(uint64_t);
  if (bytes > t->memory_limit - std::min(t->memory_limit, t->chunk_bytes)) {
    stop(t, BILL_OVER_LIMIT, 0, 0);
    return nullptr;
  }
  // Mapped with its pages made now, not one by one as the spreading reads
  // and then writes them: a page read first is the shared zero page, and
  // writing it then costs a second fault and a flush of the other
  // processor's TLB, which the reading's thread shares.
  void* p = mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  chunk = p == MAP_FAILED ? nullptr : static_cast<uint64_t*>(p);
  if (!chunk) stop(t, BILL_NO_MEMORY, 0, errno);
  t->chunk_bytes += bytes;
  return chunk;
}

// With a period, the chunks of all its intervals are one mapping of zero
// pages, in huge pages where the system gives them: a month is hundreds of
// megabytes written all over, and a fault per 4 KiB page would cost more
// than the billing. It is checked against what the process may use
// before anything is written.
static void map_period_chunks(BillTable* t) {
  uint64_t words = chunk_words(t);
  uint64_t intervals = (t->window_last_k - t->window_first_k + 1);
  uint64_t bytes = t->chunk_count > UINT64_MAX / 8 / words ? UINT64_MAX : t->chunk_count * words * 8;
  MemoryAllowed allowed = memory_allowed();
  if (bytes > allowed.bytes || bytes > SIZE_MAX) {
    err_printf("netbill: the bill's %u rows of %lu intervals need %lu bytes of memory; %s %lu bytes\n",
               t->row_count, intervals, bytes, allowed.whose, allowed.bytes);
    fail_exit();
  }
  void* p = mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) fail_perror(MEMORY_LABEL);
  madvise(p, size_t(bytes), MADV_HUGEPAGE);  // a hint: without it the pages are small
  t->period_region = p;
  t->period_bytes = bytes;
  t->chunk_bytes = bytes;
  uint64_t* region = static_cast<uint64_t*>(p);
  t->chunks = static_cast<uint64_t**>(zeroed_or_null(t->chunk_count, sizeof(uint64_t*)));
  t->chunks6 = static_cast<uint64_t**>(zeroed_or_null(t->chunk_count, sizeof(uint64_t*)));
  if (!t->chunks || !t->chunks6) fail_perror(MEMORY_LABEL);
  for (uint64_t i = 0; i < t->chunk_count; i++) t->chunks[i] = region + i * words;
}

// Whether some address of our networks is claimed by no customer: a slot
// held by DEFAULT that lookups find. The second copy of an address that
// two supernets share stays DEFAULT's, but is never found.
static bool default_holds_an_address() {
  for (uint32_t slot = 0; slot < host_table.size; slot++)
    if (host_table.owners[slot] == DEFAULT_OWNER && host_lookup(host_table.addresses[slot]) == int32_t(slot))
      return true;
  return false;
}

// The rows: one per distinct name of the customer file, DEFAULT when it
// holds an address, and the extra names, sorted by name; owner_rows maps
// each owner to its.
static void make_rows(BillTable* t, const char* const* extra_names, size_t extra_count) {
  // The custs entries are owners 2 .. count − 1, in file order; sorted by
  // name, equal names are neighbours and make one row. An extra name has
  // no owner.
  struct Named {
    const char* name;
    uint32_t owner;  // NO_ROW for an extra name
  };
  uint32_t owners = host_owner_count();
  size_t entries = owners > 2 ? owners - 2 : 0;
  Named* order = static_cast<Named*>(calloc(entries + extra_count + 1, sizeof(Named)));
  t->owner_rows = static_cast<uint32_t*>(calloc(size_t(owners) + 1, sizeof(uint32_t)));
  t->rows = static_cast<BillRow*>(calloc(entries + extra_count + 2, sizeof(BillRow)));
  if (!order || !t->owner_rows || !t->rows) fail_perror("netbill: memory for the customers");
  size_t n = 0;
  for (uint32_t i = 0; i < entries; i++) order[n++] = {host_owner_at(i + 2)->name, i + 2};
  // DEFAULT sorts in among the names like any other.
  if (default_holds_an_address() || nets6.default_holds)
    order[n++] = {host_owner_at(DEFAULT_OWNER)->name, DEFAULT_OWNER};
  for (size_t i = 0; i < extra_count; i++) order[n++] = {extra_names[i], NO_ROW};
  std::stable_sort(order, order + n, [](const Named& a, const Named& b) { return strcmp(a.name, b.name) < 0; });

  for (uint32_t i = 0; i < owners; i++) t->owner_rows[i] = NO_ROW;
  const char* default_name = host_owner_at(DEFAULT_OWNER)->name;
  for (size_t i = 0; i < n; i++) {
    const char* name = order[i].name;
    if (t->row_count == 0 || strcmp(t->rows[t->row_count - 1].name, name) != 0) {
      BillRow& row = t->rows[t->row_count++];
      row.name = name;
      row.name_length = strlen(name);
    }
    if (order[i].owner != NO_ROW) t->owner_rows[order[i].owner] = t->row_count - 1;
    if (strcmp(name, default_name) == 0) t->owner_rows[DEFAULT_OWNER] = t->row_count - 1;
  }
  free(order);
}

uint32_t bill_table_row(const BillTable* t, const char* name) {
  const BillRow* begin = t->rows;
  const BillRow* end = begin + t->row_count;
  const BillRow* r =
      std::lower_bound(begin, end, name, [](const BillRow& row, const char* n) { return strcmp(row.name, n) < 0; });
  return r != end && strcmp(r->name, name) == 0 ? uint32_t(r - t->rows) : NO_ROW;
}

static void* adder_loop(void* arg);

void bill_table_start(BillTable* t, uint32_t interval, bool given, Period period, bool adder_thread,
                      const char* const* extra_names, size_t extra_count) {
  t->interval = interval;
  t->fixed_period = given;
  t->period = period;
  t->stop = BILL_GOING;
  t->stopped = false;
  t->stopped_in = UINT64_MAX;
  t->handed = 0;
  make_rows(t, extra_names, extra_count);

  t->memory_limit = memory_allowed().bytes;
  t->interval_divisor = divisor_of(interval);
  t->window_first_k = 0;
  t->window_last_k = UINT64_MAX / interval - 1;  // (k + 1)·interval stays within 64 bits
  if (given) {
    uint64_t n = period_intervals(period, interval);
    t->window_first_k = period.from / interval;
    t->window_last_k = t->window_first_k + n - 1;
    t->chunk_first = t->window_first_k / CHUNK_INTERVALS;
    t->chunk_count = t->window_last_k / CHUNK_INTERVALS - t->chunk_first + 1;
    if (t->row_count > 0) map_period_chunks(t);
  }

  ring_init(&t->ring, BILL_ADDER_SLOTS);
  t->adder_thread = adder_thread;
  if (adder_thread) {
    int error = pthread_create(&t->thread, nullptr, adder_loop, t);
    if (error != 0) {
      errno = error;
      fail_perror("netbill: a thread to add the flows");
    }
    ring_claim(&t->ring, &t->filling);
  }
  t->batch = t->batches[t->filling % BILL_ADDER_SLOTS];
  t->filled = 0;
}

// Without a period: makes the chunks cover chunk numbers lo .. hi, at
// least doubling their number when they grow, so that a month of flows
// read in any order moves the list of chunks only a few times (the chunks
// themselves stay where they are). The room added lies on the side that
// grew. False, the stop recorded, when the memory cannot be had.
static bool cover_chunks(BillTable* t, uint64_t lo, uint64_t hi) {
  uint64_t first = t->chunk_first, count = t->chunk_count;
  if (count > 0 && lo >= first && hi < first + count) return true;
  uint64_t need_lo = count > 0 ? std::min(lo, first) : lo;
  uint64_t need_hi = count > 0 ? std::max(hi, first + count - 1) : hi;
  uint64_t need = need_hi - need_lo + 1;
  uint64_t grown = std::max<uint64_t>({need, count > UINT64_MAX / 2 ? UINT64_MAX : count * 2, 16});
  uint64_t new_first = need_lo;
  if (count > 0 && lo < first) new_first = need_hi + 1 >= grown ? need_hi + 1 - grown : 0;
  uint64_t c_max = t->window_last_k / CHUNK_INTERVALS;
  if (new_first + grown - 1 > c_max || new_first + grown < new_first) grown = c_max - new_first + 1;
  uint64_t** list = static_cast<uint64_t**>(zeroed_or_null(grown, sizeof(uint64_t*)));
  if (!list) return stop(t, BILL_NO_MEMORY, 0, errno);
  uint64_t** list6 = static_cast<uint64_t**>(zeroed_or_null(grown, sizeof(uint64_t*)));
  if (!list6) return stop(t, BILL_NO_MEMORY, 0, errno);
  if (count > 0) {
    memcpy(list + (first - new_first), t->chunks, size_t(count) * sizeof(uint64_t*));
    memcpy(list6 + (first - new_first), t->chunks6, size_t(count) * sizeof(uint64_t*));
  }
  free(t->chunks);
  free(t->chunks6);
  t->chunks = list;
  t->chunks6 = list6;
  t->chunk_first = new_first;
  t->chunk_count = grown;
  return true;
}

static bool add_clipped(BillTable* t, uint64_t bytes) {
  if (bytes > UINT64_MAX - t->clipped_bytes) return stop(t, BILL_CLIPPED_OVERFLOW, 0, 0);
  t->clipped_bytes += bytes;
  return true;
}

// Spreads one flow's bytes into row r of a set of chunks (the sums, or
// their IPv6 parts) over the intervals k .. last_k it lasts, within the
// window; what lands in none of them is returned in clipped. False when
// the bill cannot go on, the stop recorded.
[[gnu::always_inline]] static inline bool spread_into(BillTable* t, uint64_t** chunks, uint32_t r, uint64_t start,
                                                     uint64_t end, uint64_t k, uint64_t last_k, bool one_interval,
                                                     uint64_t in, uint64_t out, uint64_t (&clipped)[2],
                                                     bool record_stop = true) {
  clipped[0] = in;
  clipped[1] = out;
  if (one_interval && k >= t->window_first_k && k <= t->window_last_k) {
    uint64_t* chunk = chunk_for(t, chunks, k / CHUNK_INTERVALS);
    if (!chunk) return false;
    uint64_t* sums = chunk + uint64_t(r) * CHUNK_ROW_SUMS + 2 * (k % CHUNK_INTERVALS);
    bool in_wraps = __builtin_add_overflow(sums[0], in, &sums[0]);
    bool out_wraps = __builtin_add_overflow(sums[1], out, &sums[1]);
    if (in_wraps || out_wraps) return record_stop ? stop(t, BILL_SUM_OVERFLOW, r, 0) : false;
    clipped[0] = clipped[1] = 0;
    return true;
  }
  // Chunk by chunk over the intervals the flow shares with the window.
  uint64_t lo = std::max(k, t->window_first_k), hi = std::min(last_k, t->window_last_k);
  for (uint64_t c = lo / CHUNK_INTERVALS; lo <= hi && c <= hi / CHUNK_INTERVALS; c++) {
    uint64_t chunk_k = c * CHUNK_INTERVALS;
    SpreadWindow window = {t->interval_divisor, std::max(lo, chunk_k), std::min(hi, chunk_k + CHUNK_INTERVALS - 1)};
    uint64_t* chunk = chunk_for(t, chunks, c);
    if (!chunk) return false;
    uint64_t* sums = chunk + uint64_t(r) * CHUNK_ROW_SUMS + 2 * (window.first_k - chunk_k);
    SpreadResult spread =
        spread_flow(start, end, {in, out}, window, reinterpret_cast<uint64_t (*)[DIRECTIONS]>(sums));
    if (spread.overflow) return record_stop ? stop(t, BILL_SUM_OVERFLOW, r, 0) : false;
    clipped[0] -= in - spread.clipped[0];
    clipped[1] -= out - spread.clipped[1];
  }
  return true;
}

// Adds one flow to row r: spread over its intervals in the window, or, as
// almost every flow of a 5-minute file, all in one interval; an IPv6
// flow's bytes once more into the IPv6 parts. False when the bill cannot
// go on, the stop recorded.
static bool add_flow(BillTable* t, const BillFlow& f) {
  uint64_t interval = t->interval;
  uint64_t last = flow_last_second(f.start, f.end);
  uint64_t k = divide(t->interval_divisor, f.start);
  bool one_interval = last - k * interval < interval;
  uint64_t last_k = one_interval ? k : divide(t->interval_divisor, last);
  if (!t->fixed_period) {
    if (!t->any_crossing || f.start < t->earliest) t->earliest = f.start;
    if (!t->any_crossing || last > t->latest) t->latest = last;
    t->any_crossing = true;
    if (!cover_chunks(t, k / CHUNK_INTERVALS, last_k / CHUNK_INTERVALS)) return false;
  }
  if (std::max(k, t->window_first_k) <= std::min(last_k, t->window_last_k)) t->flows_in_period++;
  uint64_t clipped[2];
  if (!spread_into(t, t->chunks, f.row, f.start, f.end, k, last_k, one_interval, f.in, f.out, clipped)) return false;
  if (f.ipv6) [[unlikely]] {
    uint64_t clipped6[2];
    if (!spread_into(t, t->chunks6, f.row, f.start, f.end, k, last_k, one_interval, f.in, f.out, clipped6))
      return false;
  }
  if ((clipped[0] | clipped[1]) == 0) return true;
  return add_clipped(t, clipped[0]) && add_clipped(t, clipped[1]);
}

// Adds batch `number` of crossing flows, unless the adding has stopped:
// the flows after a stop are passed over.
static void add_batch(BillTable* t, const BillFlow* flows, size_t count, uint64_t number) {
  if (t->stopped.load(std::memory_order_relaxed)) return;
  for (size_t i = 0; i < count; i++) {
    if (!add_flow(t, flows[i])) {
      t->stopped.store(true, std::memory_order_relaxed);
      t->stopped_in.store(number, std::memory_order_relaxed);
      return;
    }
  }
}

// Whether the reading learns now that the adding stopped (see stopped_in).
static bool stop_learnt(const BillTable* t) {
  uint64_t in = t->stopped_in.load(std::memory_order_relaxed);
  return in != UINT64_MAX && bill_batches_to_learn(in) <= t->handed;
}

// The adder's thread: batch after batch in the order they were handed
// over, until the reading closes the ring.
static void* adder_loop(void* arg) {
  BillTable* t = static_cast<BillTable*>(arg);
  uint64_t k;
  while (ring_take(&t->ring, &k, false) == RING_TAKEN) {
    uint32_t slot = uint32_t(k % BILL_ADDER_SLOTS);
    add_batch(t, t->batches[slot], t->batch_count[slot], t->batch_number[slot]);
    ring_let_go(&t->ring);
  }
  return nullptr;
}

// Hands the batch being filled to the adder and starts the next: with no
// adder thread, adds it in place.
static void hand_over(BillTable* t) {
  uint64_t number = t->handed++;
  if (!t->adder_thread) {
    add_batch(t, t->batches[0], t->filled, number);
    t->filled = 0;
    return;
  }
  uint32_t slot = uint32_t(t->filling % BILL_ADDER_SLOTS);
  t->batch_count[slot] = t->filled;
  t->batch_number[slot] = number;
  ring_hand_over(&t->ring, t->filling);
  ring_claim(&t->ring, &t->filling);
  t->batch = t->batches[t->filling % BILL_ADDER_SLOTS];
  t->filled = 0;
}

// The last batch handed over, and every batch added.
static void finish_adding(BillTable* t) {
  if (!t->adder_thread) {
    hand_over(t);
    return;
  }
  uint32_t slot = uint32_t(t->filling % BILL_ADDER_SLOTS);
  t->batch_count[slot] = t->filled;
  t->batch_number[slot] = t->handed++;
  ring_close(&t->ring);
  ring_hand_over(&t->ring, t->filling);
  ring_wait_done(&t->ring);
  pthread_join(t->thread, nullptr);
  t->adder_thread = false;
  t->filled = 0;
}

// The own end of a record whose ends the table holds at slots s and d
// (-1: not held): the slot of a crossing flow's end in our networks, or
// -1 for an internal flow or one with neither end ours.
static inline int32_t own_end(int32_t s, int32_t d) {
  FlowEnds ends = classify_ends(s >= 0, d >= 0);
  int32_t own = ends.source_inside ? s : d;  // both taken: selects, not branches
  return ends.kind == FlowClass::CROSSING ? own : -1;
}

// Puts crossing flow i of a run in the batch for the adder, billed to
// row; source_inside says which end is ours. A flow without times is
// counted instead: it has no interval to be billed in, and none of the
// period's to shape.
template <class Run>
[[gnu::always_inline]] static inline void bill_crossing(BillTable* t, const Run& run, size_t i, bool source_inside,
                                                         uint32_t row, bool ipv6) {
  uint64_t fwd_bytes = run.fwd_bytes(i);
  uint64_t rev_bytes = run.rev_bytes(i);
  uint64_t in = source_inside ? rev_bytes : fwd_bytes;
  uint64_t out = source_inside ? fwd_bytes : rev_bytes;
  if (!run.timed(i)) [[unlikely]] {
    t->untimed_flows++;
    if (__builtin_add_overflow(t->untimed_bytes, in, &t->untimed_bytes) ||
        __builtin_add_overflow(t->untimed_bytes, out, &t->untimed_bytes)) {
      err_printf("netbill: the bytes of the flows without times pass 2^64-1: no bill\n");
      fail_exit();
    }
    return;
  }
  BillFlow& flow = t->batch[t->filled];
  flow.start = run.start(i);
  flow.end = run.end(i);
  if (t->span) [[unlikely]] flow_span_add(t->span, flow.start, flow.end);
  flow.in = in;
  flow.out = out;
  flow.row = row;
  flow.ipv6 = ipv6;
  if (++t->filled == FLOW_BATCH) hand_over(t);
}

// Counts a flow that is not billed for having both ends ours, or neither.
[[gnu::always_inline]] static inline void count_uncrossing(BillTable* t, FlowEnds ends) {
  if (ends.kind == FlowClass::INTERNAL)
    t->internal_flows++;
  else
    t->neither_flows++;
}

// Counts flow i of a run (a RecordRun or a FlowRun), whose ends the table
// holds at slots s and d, as internal or neither-end, or bills its
// crossing flow.
// Inlined whole: a flow that is not billed costs a test or two in the
// batch's loop rather than a call.
template <class Run>
[[gnu::always_inline]] static inline void bill_flow_of(BillTable* t, const Run& run, size_t i, int32_t s, int32_t d) {
  FlowEnds ends = classify_ends(s >= 0, d >= 0);
  if (ends.kind != FlowClass::CROSSING) {
    count_uncrossing(t, ends);
    return;
  }
  int32_t own = ends.source_inside ? s : d;
  bill_crossing(t, run, i, ends.source_inside, t->owner_rows[host_table.owners[own]], false);
}

// An IPv6 flow i: counted as internal or neither-end, or its crossing
// flow billed to the row of its own end's owner. IPv6 owners are ranges,
// found by a search that needs no memory per address.
template <class Run>
static void bill_flow6(BillTable* t, const Run& run, size_t i) {
  Address6 a = run.src6(i), b = run.dst6(i);
  FlowEnds ends = classify_ends(nets6_ours(a), nets6_ours(b));
  if (ends.kind != FlowClass::CROSSING) {
    count_uncrossing(t, ends);
    return;
  }
  uint32_t owner = nets6_owner(ends.source_inside ? a : b, DEFAULT_OWNER);
  bill_crossing(t, run, i, ends.source_inside, t->owner_rows[owner], true);
}

// Both ends of a batch of flows are looked up, and the owner of each
// crossing flow's own end fetched, before the first is billed, so that
// the table's cache misses overlap.
template <bool FIXED, bool MIXED, class Run>
static void bill_batches(BillTable* t, const Run& run, size_t count) {
  static int32_t slots[LOOKUP_BATCH][2];
  for (size_t first = 0; first < count; first += LOOKUP_BATCH) {
    size_t n = count - first < LOOKUP_BATCH ? count - first : LOOKUP_BATCH;
    host_lookup_records<FIXED, false>(run, first, n, slots);
    for (size_t i = 0; i < n; i++) {
      int32_t own = own_end(slots[i][0], slots[i][1]);
      // For -1, slot 0's line: a select, not a branch.
      __builtin_prefetch(&host_table.owners[uint32_t(own) & ~all_ones(own < 0)]);
    }
    for (size_t i = 0; i < n; i++) {
      if constexpr (MIXED) {
        if (run.family(first + i) == AddressFamily::IPV6) {
          if (nets6.any) bill_flow6(t, run, first + i);
          continue;
        }
      }
      bill_flow_of(t, run, first + i, slots[i][0], slots[i][1]);
    }
  }
}

template <bool MIXED, class Run>
static void bill_run(BillTable* t, const Run& run, size_t count) {
  if (host_table.fixed)
    bill_batches<true, MIXED>(t, run, count);
  else
    bill_batches<false, MIXED>(t, run, count);
  if (stop_learnt(t)) {
    finish_adding(t);
    report_stop(t);
  }
}

void bill_records(BillTable* t, const uint8_t* records, size_t count, uint64_t base_time) {
  bill_run<false>(t, RecordRun{records, base_time}, count);
}

void bill_flows(BillTable* t, const FlowBatch& batch) {
  FlowRun run = {batch.flows, batch.v6};
  if (batch.v6_count == 0)
    bill_run<false>(t, run, batch.count);
  else
    bill_run<true>(t, run, batch.count);
}

// ---- Adding on several threads ----

// The chunks that a flow from interval k to last_k adds to, c_lo .. c_hi
// within the window; false for none.
static bool flow_chunks(const BillTable* t, uint64_t k, uint64_t last_k, uint64_t* c_lo, uint64_t* c_hi) {
  uint64_t lo = std::max(k, t->window_first_k), hi = std::min(last_k, t->window_last_k);
  if (lo > hi) return false;
  *c_lo = lo / CHUNK_INTERVALS;
  *c_hi = hi / CHUNK_INTERVALS;
  return true;
}

// The intervals of a flow: its first, its last, and whether they are one.
static void flow_intervals(const BillTable* t, const BillFlow& f, uint64_t* k, uint64_t* last_k, bool* one) {
  uint64_t last = flow_last_second(f.start, f.end);
  *k = divide(t->interval_divisor, f.start);
  *one = last - *k * t->interval < t->interval;
  *last_k = *one ? *k : divide(t->interval_divisor, last);
}

static bool chunks_there(const BillTable* t, uint64_t** chunks, uint64_t c_lo, uint64_t c_hi) {
  if (t->chunk_count == 0 || c_lo < t->chunk_first || c_hi - t->chunk_first >= t->chunk_count) return false;
  for (uint64_t c = c_lo; c <= c_hi; c++)
    if (!chunks[c - t->chunk_first]) return false;
  return true;
}

bool bill_table_has_chunks(const BillTable* t, const BillFlow& f) {
  uint64_t k, last_k, c_lo, c_hi;
  bool one;
  flow_intervals(t, f, &k, &last_k, &one);
  if (!flow_chunks(t, k, last_k, &c_lo, &c_hi)) return true;
  return chunks_there(t, t->chunks, c_lo, c_hi) && (!f.ipv6 || chunks_there(t, t->chunks6, c_lo, c_hi));
}

bool bill_table_has_chunks_for(const BillTable* t, const FlowSpan& span, bool ipv6) {
  if (!span.any) return true;
  uint64_t c_lo, c_hi;
  if (!flow_chunks(t, divide(t->interval_divisor, span.first), divide(t->interval_divisor, span.last), &c_lo, &c_hi))
    return true;
  constexpr uint64_t FEW = 4;
  return c_hi - c_lo < FEW && chunks_there(t, t->chunks, c_lo, c_hi) &&
         (!ipv6 || chunks_there(t, t->chunks6, c_lo, c_hi));
}

bool bill_table_make_chunks(BillTable* t, const BillFlow& f) {
  uint64_t k, last_k, c_lo, c_hi;
  bool one;
  flow_intervals(t, f, &k, &last_k, &one);
  if (!t->fixed_period && !cover_chunks(t, k / CHUNK_INTERVALS, last_k / CHUNK_INTERVALS)) return false;
  if (!flow_chunks(t, k, last_k, &c_lo, &c_hi)) return true;
  for (uint64_t c = c_lo; c <= c_hi; c++) {
    if (!chunk_for(t, t->chunks, c)) return false;
    if (f.ipv6 && !chunk_for(t, t->chunks6, c)) return false;
  }
  return true;
}

bool bill_table_add_owned(BillTable* t, const BillFlow& f, BillOwned* o) {
  uint64_t k, last_k;
  bool one;
  flow_intervals(t, f, &k, &last_k, &one);
  if (!t->fixed_period) {
    uint64_t last = flow_last_second(f.start, f.end);
    if (!o->any_crossing || f.start < o->earliest) o->earliest = f.start;
    if (!o->any_crossing || last > o->latest) o->latest = last;
    o->any_crossing = true;
  }
  if (std::max(k, t->window_first_k) <= std::min(last_k, t->window_last_k)) o->flows_in_period++;
  if (!spread_into(t, t->chunks, f.row, f.start, f.end, k, last_k, one, f.in, f.out, o->clipped, false)) {
    o->step = BILL_STEP_SUMS;
    return false;
  }
  if (f.ipv6) [[unlikely]] {
    uint64_t clipped6[2];
    if (!spread_into(t, t->chunks6, f.row, f.start, f.end, k, last_k, one, f.in, f.out, clipped6, false)) {
      o->step = BILL_STEP_SUMS6;
      return false;
    }
  }
  return true;
}

uint64_t bill_table_pages(const BillTable* t) {
  return t->period_region ? (t->period_bytes + PERIOD_PAGE - 1) / PERIOD_PAGE : 0;
}

void bill_table_make_page(BillTable* t, uint64_t p) {
  uint64_t length = std::min(PERIOD_PAGE, t->period_bytes - p * PERIOD_PAGE);
  // A hint: where the kernel has it not, the owners make the pages.
  madvise(static_cast<uint8_t*>(t->period_region) + p * PERIOD_PAGE, size_t(length), MADV_POPULATE_WRITE);
}

void bill_table_add_span(BillTable* t, const BillOwned& o, uint64_t clipped_bytes) {
  if (!t->fixed_period && o.any_crossing) {
    if (!t->any_crossing || o.earliest < t->earliest) t->earliest = o.earliest;
    if (!t->any_crossing || o.latest > t->latest) t->latest = o.latest;
    t->any_crossing = true;
  }
  t->flows_in_period += o.flows_in_period;
  t->clipped_bytes = clipped_bytes;
}

uint64_t bill_table_finish(BillTable* t) {
  finish_adding(t);
  if (t->stopped.load(std::memory_order_relaxed)) report_stop(t);
  if (!t->fixed_period) {
    t->period = {0, 0};
    if (t->any_crossing && !period_of_flows(t->earliest, t->latest, t->interval, &t->period)) {
      err_printf("netbill: the flows end after 2^64-1 seconds: no bill\n");
      fail_exit();
    }
  }
  t->first_k = t->period.from / t->interval;
  t->intervals = period_intervals(t->period, t->interval);
  return t->intervals;
}

void bill_row_sums(const BillTable* t, uint32_t r, uint64_t* in, uint64_t* out, bool ipv6) {
  uint64_t** chunks = ipv6 ? t->chunks6 : t->chunks;
  const uint64_t first_k = t->first_k, n = t->intervals;
  for (uint64_t i = 0; i < n;) {
    uint64_t k = first_k + i;
    uint64_t c = k / CHUNK_INTERVALS;
    uint64_t at = k % CHUNK_INTERVALS;
    uint64_t run = std::min(CHUNK_INTERVALS - at, n - i);
    const uint64_t* chunk =
        c >= t->chunk_first && c - t->chunk_first < t->chunk_count ? chunks[c - t->chunk_first] : nullptr;
    if (!chunk) {
      memset(in + i, 0, size_t(run) * sizeof(uint64_t));
      memset(out + i, 0, size_t(run) * sizeof(uint64_t));
    } else {
      const uint64_t* pairs = chunk + uint64_t(r) * CHUNK_ROW_SUMS + 2 * at;
      for (uint64_t j = 0; j < run; j++) {
        in[i + j] = pairs[2 * j];
        out[i + j] = pairs[2 * j + 1];
      }
    }
    i += run;
  }
}

bool bill_table_put(BillTable* t, uint32_t r, uint64_t k, uint64_t in, uint64_t out, uint64_t in6, uint64_t out6) {
  uint64_t c = k / CHUNK_INTERVALS;
  uint64_t* chunk = chunk_for(t, t->chunks, c);
  uint64_t* chunk6 = in6 || out6 ? chunk_for(t, t->chunks6, c) : nullptr;
  if (!chunk || ((in6 || out6) && !chunk6)) report_stop(t);
  size_t at = size_t(uint64_t(r) * CHUNK_ROW_SUMS + 2 * (k % CHUNK_INTERVALS));
  uint64_t sums[4] = {chunk[at], chunk[at + 1], chunk6 ? chunk6[at] : 0, chunk6 ? chunk6[at + 1] : 0};
  if (__builtin_add_overflow(sums[0], in, &sums[0]) || __builtin_add_overflow(sums[1], out, &sums[1]) ||
      __builtin_add_overflow(sums[2], in6, &sums[2]) || __builtin_add_overflow(sums[3], out6, &sums[3]))
    return false;
  chunk[at] = sums[0];
  chunk[at + 1] = sums[1];
  if (chunk6) {
    chunk6[at] = sums[2];
    chunk6[at + 1] = sums[3];
  }
  return true;
}

size_t bill_table_next_sums(const BillTable* t, uint64_t* cursor, BillSums* out, size_t cap) {
  // The cursor counts (row, chunk, interval in the chunk) as one number:
  // row by row, so that a store takes each customer's intervals in order.
  const uint64_t per_row = t->chunk_count * CHUNK_INTERVALS;
  size_t n = 0;
  while (n < cap && per_row > 0 && *cursor / per_row < t->row_count) {
    uint32_t r = uint32_t(*cursor / per_row);
    uint64_t at = *cursor % per_row;
    uint64_t i = at / CHUNK_INTERVALS;
    const uint64_t* chunk = t->chunks[i];
    const uint64_t* chunk6 = t->chunks6 ? t->chunks6[i] : nullptr;
    if (!chunk && !chunk6) {
      *cursor = uint64_t(r) * per_row + (i + 1) * CHUNK_INTERVALS;
      continue;
    }
    uint64_t j = at % CHUNK_INTERVALS;
    size_t word = size_t(uint64_t(r) * CHUNK_ROW_SUMS + 2 * j);
    BillSums s = {r, (t->chunk_first + i) * CHUNK_INTERVALS + j, chunk ? chunk[word] : 0, chunk ? chunk[word + 1] : 0,
                  chunk6 ? chunk6[word] : 0, chunk6 ? chunk6[word + 1] : 0};
    if (s.in || s.out || s.in6 || s.out6) out[n++] = s;
    (*cursor)++;
  }
  return n;
}

static void free_chunk(const BillTable* t, uint64_t* chunk) {
  if (chunk) munmap(chunk, size_t(chunk_words(t) * sizeof(uint64_t)));
}

void bill_table_free(BillTable* t) {
  if (t->period_region) {
    munmap(t->period_region, size_t(t->period_bytes));
  } else {
    for (uint64_t i = 0; i < t->chunk_count; i++) free_chunk(t, t->chunks[i]);
  }
  for (uint64_t i = 0; t->chunks6 && i < t->chunk_count; i++) free_chunk(t, t->chunks6[i]);
  free(t->chunks);
  free(t->chunks6);
  free(t->rows);
  free(t->owner_rows);
  // The ring's mutex and condition are plain data once no thread uses them.
  memset(static_cast<void*>(t), 0, sizeof *t);
}
