#include "netbill/bill_threads.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/ordered_pass.h"
#include "base/output.h"
#include "flowformat/flow_chunk.h"
#include "flowformat/flow_files.h"
#include "nets/flow_ends.h"
#include "nets/host_table.h"
#include "nets/nets6.h"
#include "nets/networks.h"
#include "nets/record_lookup.h"

// A flow's bytes that do not join the sums, by the flow's index in its
// chunk: a crossing flow without times, or what fell outside the window.
struct Aside {
  uint32_t flow;
  uint64_t in, out;
};

// A growing array of T.
template <class T>
struct Grown {
  T* at;
  size_t used, capacity;
  void push(const T& x) {
    if (used == capacity) {
      capacity = 2 * capacity + 64;
      T* grown = static_cast<T*>(realloc(at, capacity * sizeof(T)));
      if (!grown) fail_perror("netbill: memory for the flows read");
      at = grown;
    }
    at[used++] = x;
  }
};

// The first failure met in a chunk's flows, where one thread meets it.
struct BillFailure {
  bool set;
  uint32_t flow;
  BillStep step;
  BillStop stop;
  uint32_t row;
  int error;
  bool untimed;  // the bytes of the flows without times
};

static bool before(const BillFailure& a, const BillFailure& b) {
  return !b.set || a.flow < b.flow || (a.flow == b.flow && a.step < b.step);
}

static void keep_first(BillFailure* first, const BillFailure& f) {
  if (f.set && before(f, *first)) *first = f;
}

// One chunk in flight.
struct BillItem {
  FlowChunk chunk;
  FlowFileClaim claim;  // what was said since the chunk before
  int32_t (*slots)[2];
  size_t slots_capacity;
  // Its timed crossing flows in flow order, each with its index in the
  // chunk, and each owner's of them (indices into flows), owner by owner.
  Grown<BillFlow> flows;
  Grown<uint32_t> index;
  size_t crossing;  // how many, before a failure for memory cuts flows short
  uint32_t* list;
  uint16_t* owner_of;
  size_t list_capacity;
  uint32_t start[THREADS_MAX + 1];
  // What is counted rather than billed, and the span of the flows.
  uint64_t internal_flows, neither_flows;
  Grown<Aside> untimed;
  FlowSpan span;  // of its timed crossing flows
  bool ipv6;      // some of them are IPv6 flows
  BillFailure chunks_failure;  // the memory for a flow's intervals
  // Per owner: what fell outside the window, and its first failure here.
  Grown<Aside> clipped[THREADS_MAX];
  BillFailure failure[THREADS_MAX];
};

struct BillThreads {
  OrderedPass pass;
  bool open;
  uint32_t threads;
  BillTable* table;
  FlowInput* input;
  FlowFiles files;
  bool walking;  // the files of a walk, as one run; else one file
  BillItem item[PASS_WINDOW_MAX];
  NfDecoder* decoder[THREADS_MAX];
  // The chunks of the sums: made by a chunk's worker (writing), added to
  // by the owners (reading).
  pthread_rwlock_t chunks_lock;
  struct alignas(64) Owner {
    BillOwned owned;
    bool stopped;
  } owner[THREADS_MAX];
  // Summed in flow order, by the emission.
  uint64_t clipped_bytes;
  // What ended the reading (the bytes of flows without times), or a
  // damaged chunk; the first failure of the adding (a sum, the bytes
  // outside the period, memory for the sums).
  BillFailure failed;
  const BillItem* damaged;
  BillFailure adding;
  // Where the adding's failure is said, as one thread says it. One thread
  // hands the timed crossing flows to its adder in batches of FLOW_BATCH,
  // and learns of a failure once BILL_ADDER_SLOTS − 1 batches more are
  // handed over after the one that holds the failing flow: at the end of
  // the batch of flows read in which the last of them filled. What the
  // reading says before then is said, nothing after. Where the reading
  // ends first, the failure is said at its end.
  uint64_t crossing_emitted;  // timed crossing flows of the chunks emitted
  uint64_t learnt_at;         // the crossing flow at which one thread learns of it
};
static BillThreads bt;

static uint32_t owner_of_row(uint32_t row) {
  return uint32_t((uint64_t(row * 0x9E3779B1u) * bt.threads) >> 32);
}

// ---- The work of a chunk ----

// Sorts the chunk's flows: crossing flows with times to their rows'
// owners, the others counted.
template <bool FIXED, bool MIXED, class Run>
static void sort_flows(BillItem* it, const Run& run, size_t count) {
  BillTable* t = bt.table;
  if (count > it->slots_capacity) {
    it->slots_capacity = count + count / 4;
    it->slots = static_cast<int32_t(*)[2]>(realloc(it->slots, it->slots_capacity * sizeof *it->slots));
    if (!it->slots) fail_perror("netbill: memory for the flows read");
  }
  bool ipv6 = nets6.any;
  for (size_t first = 0; first < count; first += LOOKUP_BATCH) {
    size_t n = count - first < LOOKUP_BATCH ? count - first : LOOKUP_BATCH;
    host_lookup_records<FIXED, false>(run, first, n, it->slots + first);
    // The owner of each crossing flow's own end fetched before the first
    // is sorted; for others slot 0's line, a select, not a branch.
    for (size_t j = 0; j < n; j++) {
      int32_t s = it->slots[first + j][0], d = it->slots[first + j][1];
      int32_t own = (s >= 0) != (d >= 0) ? (s >= 0 ? s : d) : 0;
      __builtin_prefetch(&host_table.owners[own]);
    }
    for (size_t j = 0; j < n; j++) {
      uint32_t i = uint32_t(first + j);
      FlowEnds ends = {};
      uint32_t row = 0;
      bool six = false;
      if (MIXED && run.family(i) == AddressFamily::IPV6) {
        if constexpr (MIXED) {
          if (!ipv6) continue;
          Address6 a = run.src6(i), b = run.dst6(i);
          ends = classify_ends(nets6_ours(a), nets6_ours(b));
          if (ends.kind == FlowClass::CROSSING)
            row = t->owner_rows[nets6_owner(ends.source_inside ? a : b, DEFAULT_OWNER)];
          six = true;
        }
      } else {
        int32_t s = it->slots[i][0], d = it->slots[i][1];
        ends = classify_ends(s >= 0, d >= 0);
        if (ends.kind == FlowClass::CROSSING) row = t->owner_rows[host_table.owners[ends.source_inside ? s : d]];
      }
      if (ends.kind == FlowClass::INTERNAL) {
        it->internal_flows++;
        continue;
      }
      if (ends.kind == FlowClass::NEITHER) {
        it->neither_flows++;
        continue;
      }
      uint64_t fwd = run.fwd_bytes(i), rev = run.rev_bytes(i);
      uint64_t in = ends.source_inside ? rev : fwd, out = ends.source_inside ? fwd : rev;
      if (!run.timed(i)) [[unlikely]] {
        it->untimed.push({i, in, out});
        continue;
      }
      BillFlow f = {run.start(i), run.end(i), in, out, row, six};
      flow_span_add(&it->span, f.start, f.end);
      it->ipv6 |= six;
      it->flows.push(f);
      it->index.push(i);
    }
  }
}

template <bool MIXED, class Run>
static void sort_flows_of(BillItem* it, const Run& run, size_t count) {
  if (host_table.fixed)
    sort_flows<true, MIXED>(it, run, count);
  else
    sort_flows<false, MIXED>(it, run, count);
}

// Each owner's flows, in flow order.
static void list_owners(BillItem* it) {
  size_t m = it->flows.used;
  if (m > it->list_capacity) {
    it->list_capacity = m + m / 4;
    it->list = static_cast<uint32_t*>(realloc(it->list, it->list_capacity * sizeof(uint32_t)));
    it->owner_of = static_cast<uint16_t*>(realloc(it->owner_of, it->list_capacity * sizeof(uint16_t)));
    if (!it->list || !it->owner_of) fail_perror("netbill: memory for the flows read");
  }
  uint32_t per_owner[THREADS_MAX + 1] = {};
  for (size_t j = 0; j < m; j++) {
    uint32_t o = owner_of_row(it->flows.at[j].row);
    it->owner_of[j] = uint16_t(o);
    per_owner[o]++;
  }
  uint32_t at = 0;
  for (uint32_t o = 0; o < bt.threads; o++) {
    it->start[o] = at;
    at += per_owner[o];
    per_owner[o] = it->start[o];
  }
  it->start[bt.threads] = at;
  for (size_t j = 0; j < m; j++) it->list[per_owner[it->owner_of[j]]++] = uint32_t(j);
}

// Makes the chunks of the sums that the chunk's flows add to, before any
// owner adds them; the first flow whose cannot be had is the chunk's
// failure.
static void make_chunks(BillItem* it) {
  BillTable* t = bt.table;
  pthread_rwlock_rdlock(&bt.chunks_lock);
  // A file's flows lie in a few intervals: one look at their span.
  bool there = bill_table_has_chunks_for(t, it->span, it->ipv6);
  pthread_rwlock_unlock(&bt.chunks_lock);
  if (there) return;
  pthread_rwlock_wrlock(&bt.chunks_lock);
  for (size_t j = 0; j < it->flows.used; j++) {
    const BillFlow& f = it->flows.at[j];
    if (bill_table_has_chunks(t, f) || bill_table_make_chunks(t, f)) continue;
    it->chunks_failure = {true, it->index.at[j], BILL_STEP_CHUNKS, t->stop, 0, t->stop_errno, false};
    t->stop = BILL_GOING;
    // The flows from this one on are not added.
    it->flows.used = j;
    break;
  }
  pthread_rwlock_unlock(&bt.chunks_lock);
}

static PassClaim claim(void*, uint32_t thread, uint64_t k) {
  BillItem* it = &bt.item[k % bt.pass.window];
  if (!bt.walking) return flow_input_claim_chunk(bt.input, &it->chunk);
  return flow_files_claim(&bt.files, thread, &it->chunk, &it->claim);
}

static void work(void*, uint32_t thread, uint64_t k) {
  BillItem* it = &bt.item[k % bt.pass.window];
  it->flows.used = it->index.used = it->untimed.used = 0;
  it->internal_flows = it->neither_flows = 0;
  it->span = {};
  it->ipv6 = false;
  it->chunks_failure = {};
  for (uint32_t o = 0; o < bt.threads; o++) {
    it->clipped[o].used = 0;
    it->failure[o] = {};
  }
  if (!bt.decoder[thread]) bt.decoder[thread] = static_cast<NfDecoder*>(calloc(1, sizeof(NfDecoder)));
  if (!bt.decoder[thread]) fail_perror("netbill: memory for the flows read");
  FlowChunk& c = it->chunk;
  flow_chunk_decode(&c, bt.decoder[thread]);
  if (c.kind == FLOW_FILE_OURS)
    sort_flows_of<false>(it, chunk_records(c), c.count);
  else if (c.v6_count == 0)
    sort_flows_of<false>(it, chunk_flows(c), c.count);
  else
    sort_flows_of<true>(it, chunk_flows(c), c.count);
  it->crossing = it->flows.used;
  make_chunks(it);
  list_owners(it);
}

// ---- The owners ----

static void apply(void*, uint32_t o, uint64_t k) {
  if (bt.owner[o].stopped) return;  // a failure ends this owner's adding
  BillItem* it = &bt.item[k % bt.pass.window];
  BillOwned* owned = &bt.owner[o].owned;
  pthread_rwlock_rdlock(&bt.chunks_lock);
  for (uint32_t j = it->start[o]; j < it->start[o + 1]; j++) {
    uint32_t m = it->list[j];
    const BillFlow& f = it->flows.at[m];
    if (!bill_table_add_owned(bt.table, f, owned)) {
      it->failure[o] = {true, it->index.at[m], owned->step, BILL_SUM_OVERFLOW, f.row, 0, false};
      bt.owner[o].stopped = true;
      break;
    }
    if ((owned->clipped[0] | owned->clipped[1]) != 0) it->clipped[o].push({it->index.at[m], owned->clipped[0], owned->clipped[1]});
  }
  pthread_rwlock_unlock(&bt.chunks_lock);
}

// ---- Emission, in flow order ----

// Adds the bytes set aside, in flow order, to a sum: false, with the
// flow where it would pass 2^64-1, when it would.
static bool add_aside(uint64_t* sum, const Aside& a) {
  return !__builtin_add_overflow(*sum, a.in, sum) && !__builtin_add_overflow(*sum, a.out, sum);
}

// The flows of a chunk that one thread has read when it learns of the
// adding's failure, where it learns of it in this chunk, else all of them:
// up to the end of the batch read that holds the crossing flow at
// learnt_at. A run of our records is read in batches of its chunks' size;
// an nfdump block's flows come in batches of FLOW_BATCH.
static size_t read_before_stop(const BillItem* it, uint64_t crossing_before) {
  if (!bt.adding.set || bt.learnt_at >= crossing_before + it->crossing) return SIZE_MAX;
  const FlowChunk& c = it->chunk;
  if (c.kind == FLOW_FILE_OURS) return c.count;
  size_t learning = it->index.at[bt.learnt_at - crossing_before];
  return std::min(c.count, (learning / FLOW_BATCH + 1) * FLOW_BATCH);
}

static bool emit(void*, uint64_t k) {
  BillItem* it = &bt.item[k % bt.pass.window];
  BillTable* t = bt.table;
  if (bt.walking) flow_files_say(&bt.files, &it->claim.prelude);
  uint64_t crossing_before = bt.crossing_emitted;
  bt.crossing_emitted += it->crossing;
  if (!bt.adding.set) {
    BillFailure first = it->chunks_failure;
    for (uint32_t o = 0; o < bt.threads; o++) keep_first(&first, it->failure[o]);
    // The bytes outside the window, in flow order over the owners.
    uint64_t clipped = bt.clipped_bytes;
    size_t at[THREADS_MAX] = {};
    for (;;) {
      uint32_t next = UINT32_MAX;
      for (uint32_t o = 0; o < bt.threads; o++)
        if (at[o] < it->clipped[o].used &&
            (next == UINT32_MAX || it->clipped[o].at[at[o]].flow < it->clipped[next].at[at[next]].flow))
          next = o;
      if (next == UINT32_MAX) break;
      const Aside& a = it->clipped[next].at[at[next]++];
      if (first.set && a.flow > first.flow) break;
      if (!add_aside(&clipped, a)) {
        keep_first(&first, {true, a.flow, BILL_STEP_CLIPPED, BILL_CLIPPED_OVERFLOW, 0, 0, false});
        break;
      }
    }
    bt.clipped_bytes = clipped;
    bt.adding = first;
    if (first.set) {
      // The last flow of the batch whose handing over tells one thread.
      const uint32_t* index = it->index.at;
      uint64_t position = crossing_before + uint64_t(std::lower_bound(index, index + it->index.used, first.flow) -
                                                     index);
      bt.learnt_at = bill_batches_to_learn(position / FLOW_BATCH) * FLOW_BATCH - 1;
    }
  }
  size_t read = read_before_stop(it, crossing_before);
  // The bytes of the flows without times, flow by flow, of the flows read.
  uint64_t untimed = t->untimed_bytes;
  for (size_t j = 0; j < it->untimed.used && it->untimed.at[j].flow < read; j++) {
    const Aside& a = it->untimed.at[j];
    if (!add_aside(&untimed, a)) {
      bt.failed = {true, a.flow, BILL_STEP_CHUNKS, BILL_GOING, 0, 0, true};
      return false;
    }
  }
  if (read != SIZE_MAX) {
    bt.failed = bt.adding;
    return false;
  }
  t->untimed_bytes = untimed;
  t->untimed_flows += it->untimed.used;
  t->internal_flows += it->internal_flows;
  t->neither_flows += it->neither_flows;
  if (t->span) flow_span_join(t->span, it->span);
  flow_input_chunk_done(bt.input, it->chunk);
  if (it->chunk.status != NF_READ_DATA) {
    bt.damaged = it;
    return false;
  }
  return true;
}

static constexpr PassSteps BILL_STEPS = {claim, work, apply, emit};

// The pages of a period's sums, made side by side: a page an item.
static PassClaim claim_page(void*, uint32_t, uint64_t k) {
  return k < bill_table_pages(bt.table) ? PASS_CLAIMED : PASS_NO_MORE;
}
static void make_page(void*, uint32_t, uint64_t k) { bill_table_make_page(bt.table, k); }
static bool page_made(void*, uint64_t) { return true; }
static constexpr PassSteps PAGE_STEPS = {claim_page, make_page, nullptr, page_made};

void bill_threads_open(BillTable* t, uint32_t threads) {
  bt.table = t;
  ordered_pass_open(&bt.pass, threads, pass_window_for(threads));
  bt.open = true;
  bt.threads = bt.pass.threads;
  pthread_rwlock_init(&bt.chunks_lock, nullptr);
  ordered_pass_run(&bt.pass, &PAGE_STEPS, nullptr);
}

// Says the failure that ended the pass, and exits 1.
[[noreturn]] static void report_failure() {
  if (bt.damaged) flow_input_chunk_failed(bt.input, bt.damaged->chunk);
  const BillFailure& f = bt.failed;
  if (f.untimed) {
    err_printf("netbill: the bytes of the flows without times pass 2^64-1: no bill\n");
    fail_exit();
  }
  BillTable* t = bt.table;
  t->stop = f.stop;
  t->stop_row = f.row;
  t->stop_errno = f.error;
  bill_table_report_stop(t);
}

void bill_files_threaded(FlowInput* in, FlowWalk* walk) {
  bt.input = in;
  bt.walking = true;
  flow_files_start(&bt.files, in, walk, CHUNK_FLOWS, &bt.pass, report_failure);
  if (!ordered_pass_run(&bt.pass, &BILL_STEPS, nullptr)) report_failure();
  bt.walking = false;
}

void bill_file_threaded(FlowInput* in, const char* path, FlowFileOrigin origin) {
  bt.input = in;
  flow_input_begin(in, path, origin);
  flow_input_chunks_start(in, CHUNK_FLOWS);
  if (!ordered_pass_run(&bt.pass, &BILL_STEPS, nullptr)) report_failure();
  flow_input_chunks_end(in);
  flow_input_end(in);
}

void bill_threads_finish() {
  if (bt.adding.set) {
    bt.failed = bt.adding;
    report_failure();
  }
  BillOwned all = {};
  for (uint32_t o = 0; o < bt.threads; o++) {
    const BillOwned& w = bt.owner[o].owned;
    if (w.any_crossing) {
      all.earliest = !all.any_crossing || w.earliest < all.earliest ? w.earliest : all.earliest;
      all.latest = !all.any_crossing || w.latest > all.latest ? w.latest : all.latest;
      all.any_crossing = true;
    }
    all.flows_in_period += w.flows_in_period;
  }
  bill_table_add_span(bt.table, all, bt.clipped_bytes);
}

// Rows side by side: a range of ROWS_AN_ITEM rows an item, enough to
// outweigh the claim's lock (a row of a month of 5-minute intervals
// takes tens of microseconds).
static constexpr uint32_t ROWS_AN_ITEM = 16;

struct RowsJob {
  uint32_t rows;
  void (*each)(void*, uint32_t, uint32_t, uint32_t);
  void* context;
};

static PassClaim claim_rows(void* job, uint32_t, uint64_t k) {
  return k < (static_cast<RowsJob*>(job)->rows + uint64_t(ROWS_AN_ITEM) - 1) / ROWS_AN_ITEM ? PASS_CLAIMED
                                                                                               : PASS_NO_MORE;
}
static void work_rows(void* job, uint32_t thread, uint64_t k) {
  const RowsJob* j = static_cast<RowsJob*>(job);
  uint32_t first = uint32_t(k) * ROWS_AN_ITEM;
  j->each(j->context, thread, first, j->rows - first < ROWS_AN_ITEM ? j->rows : first + ROWS_AN_ITEM);
}
static bool rows_done(void*, uint64_t) { return true; }
static constexpr PassSteps ROW_STEPS = {claim_rows, work_rows, nullptr, rows_done};

void bill_threads_rows(uint32_t rows, void (*each)(void*, uint32_t, uint32_t, uint32_t), void* context) {
  if (!bt.open) {
    if (rows > 0) each(context, 0, 0, rows);
    return;
  }
  RowsJob job = {rows, each, context};
  ordered_pass_run(&bt.pass, &ROW_STEPS, &job);
}

void bill_threads_close() {
  if (!bt.open) return;
  ordered_pass_close(&bt.pass);
  bt.open = false;
}
