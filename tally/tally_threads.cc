#include "tally/tally_threads.h"

#include <cstdlib>
#include <cstring>

#include "base/ordered_pass.h"
#include "base/output.h"
#include "base/run_array.h"
#include "flowformat/flow_chunk.h"
#include "flowformat/flow_files.h"
#include "nets/flow_ends.h"
#include "nets/host_table.h"
#include "nets/nets6.h"
#include "nets/record_lookup.h"
#include "tally/count.h"
#include "tally/report.h"
#include "tally/tally.h"

// How an owner changes an end of a flow: an entry of an owner's list is
// the flow's index in its chunk, shifted, and one of these.
enum EndCode : uint32_t {
  INTERNAL_SOURCE = 0,  // internal_bytes_out += fwd, internal_bytes_in += rev
  INTERNAL_DESTINATION = 1,  // internal_bytes_in += fwd, internal_bytes_out += rev
  CROSSING_SOURCE = 2,  // the source is ours
  CROSSING_DESTINATION = 3,  // the destination is ours
};
static constexpr uint32_t CODE_BITS = 2;

// Where in a flow a failure falls, as one thread would meet it: an
// internal flow finds its source, then its destination (IPv6), then adds
// to the source's two counters and to the destination's; a crossing
// flow finds its end, then adds.
enum Step : uint8_t {
  FIND_SOURCE = 0,
  FIND_DESTINATION = 1,
  SOURCE_OUT = 2,
  SOURCE_IN = 3,
  DESTINATION_IN = 4,
  DESTINATION_OUT = 5,
};
static constexpr uint8_t FIND_OWN = 0, ADD_OWN = 1;

// The first failure an owner met in a chunk: a counter that would wrap, or
// its table of IPv6 addresses that cannot grow.
struct Stop {
  bool set;
  uint64_t item;
  uint32_t flow;
  uint8_t step;
  bool ipv6;
  uint32_t address;  // IPv4
  Address6 address6;
  const char* counter;      // the counter that would wrap, or nullptr:
  const Host6Table* table;  // the table that cannot grow
};

// What an owner needs of one end of a flow, copied out by the chunk's
// worker while the flow is in its cache, in the owner's list order: the
// owner then reads one stream of 24-byte updates from the worker's
// processor, not the slots and the flows (57-byte records, 64-byte
// decoded flows) scattered among the other owners' flows. They hold the
// widths of our records: counters below 2^32, times within 65,535 s of
// the chunk's base time, in host order.
struct EndUpdate {
  int32_t slot;
  uint16_t start, end;  // offsets from the chunk's base time
  uint32_t fwd_packets, fwd_bytes, rev_packets, rev_bytes;
};
static_assert(sizeof(EndUpdate) == 24);

// The updates of a chunk read as a run of flows, update j as flow j, so
// that count_crossing adds them as it adds flows.
struct UpdateRun {
  const EndUpdate* updates;
  uint64_t base_time;
  uint64_t start(size_t j) const { return base_time + updates[j].start; }
  uint64_t end(size_t j) const { return base_time + updates[j].end; }
  uint64_t fwd_packets(size_t j) const { return updates[j].fwd_packets; }
  uint64_t fwd_bytes(size_t j) const { return updates[j].fwd_bytes; }
  uint64_t rev_packets(size_t j) const { return updates[j].rev_packets; }
  uint64_t rev_bytes(size_t j) const { return updates[j].rev_bytes; }
  static constexpr bool timed(size_t) { return true; }
};

// An owner's ends of a chunk, in flow order: each the flow's index in the
// chunk, shifted, and its EndCode; their updates beside them, where the
// chunk has them.
struct OwnerEnds {
  uint32_t* list;
  EndUpdate* updates;
  uint32_t used;
  uint32_t capacity;          // of list
  uint32_t updates_capacity;  // of updates, at most capacity
};

// One chunk in flight and what its work leaves for the owners and the
// emission.
struct TallyItem {
  FlowChunk chunk;
  FlowFileClaim claim;  // what was said since the chunk before
  int32_t (*slots)[2];  // each flow's IPv4 ends, -1 for none
  size_t capacity;      // flows the slots hold
  OwnerEnds ends[THREADS_MAX];
  // Whether the owners add the chunk from the updates: a chunk of our
  // records, or of IPv4 flows each timed, within the updates' widths.
  bool updated;
  uint64_t base_time;  // of the updates' times
  // The "Strange" lines, and for each the flow it is of and where it ends.
  char* text;
  size_t text_used, text_capacity;
  uint32_t* line_flow;
  uint32_t* line_end;
  size_t lines, lines_capacity;
  // Each owner's first failure in this chunk, for the emission to choose
  // the first of.
  Stop failure[THREADS_MAX];
};

// Everything the accounting on threads keeps, for the run.
struct TallyThreads {
  OrderedPass pass;
  uint32_t threads;
  FlowInput* input;
  FlowFiles files;
  TallyItem item[PASS_WINDOW_MAX];
  // Per thread: its decoder of nfdump blocks, whether it met a failure.
  NfDecoder* decoder[THREADS_MAX];
  struct alignas(64) OwnerState {
    bool stopped;  // a failure ends this owner's adding
  } owner[THREADS_MAX];
  Host6Table* table6[THREADS_MAX];
  std::atomic<uint64_t> bytes6;
  // What ended a pass: a failure of an owner, or a damaged chunk.
  Stop stopped_by;
  const TallyItem* failed;
};
static TallyThreads tt;

static constexpr const char* MEMORY_LABEL = "memory for the flows read";

static void* memory_for(void* p, size_t bytes) {
  void* q = realloc(p, bytes);
  if (!q) fail_perror(MEMORY_LABEL);
  return q;
}

// ---- The work of a chunk, on the thread that claimed it ----

// The owner of an end among threads, by its IPv4 slot or IPv6 hash.
static uint32_t owner_of_slot(int32_t slot, uint32_t threads) {
  return uint32_t((uint64_t(uint32_t(slot) * 0x9E3779B1u) * threads) >> 32);
}
static uint32_t owner_of_hash(uint64_t hash, uint32_t threads) { return uint32_t(((hash >> 32) * threads) >> 32); }

static void item_room(TallyItem* it, size_t flows) {
  if (flows <= it->capacity) return;
  size_t n = flows + flows / 4;
  it->slots = static_cast<int32_t(*)[2]>(memory_for(it->slots, n * sizeof *it->slots));
  it->capacity = n;
}

// Room for more of an owner's ends, and their updates with UPDATES: both
// double from 64 (at many threads an owner has few ends of a chunk), so
// that the updates never hold more than the list.
template <bool UPDATES>
[[gnu::noinline]] static void owner_room(OwnerEnds* o) {
  grow_run_array(&o->list, &o->capacity, o->used + 1, MEMORY_LABEL);
  if (UPDATES) grow_run_array(&o->updates, &o->updates_capacity, o->used + 1, MEMORY_LABEL);
}

// Writes the update of the end of flow i that lies in slot, field by
// field (a struct returned whole went through the stack, and its copy
// waited on the stores of its parts): true when the flow fits one.
[[gnu::always_inline]] static inline bool put_update(EndUpdate* u, const RecordRun& run, uint32_t i, int32_t slot,
                                                    uint64_t) {
  const uint8_t* r = run.at(i);
  u->slot = slot;
  u->start = load_be16(r + REC_START_OFFSET);
  u->end = load_be16(r + REC_END_OFFSET);
  u->fwd_packets = load_be32(r + REC_FWD_PACKETS);
  u->fwd_bytes = load_be32(r + REC_FWD_BYTES);
  u->rev_packets = load_be32(r + REC_REV_PACKETS);
  u->rev_bytes = load_be32(r + REC_REV_BYTES);
  return true;
}
[[gnu::always_inline]] static inline bool put_update(EndUpdate* u, const FlowRun& run, uint32_t i, int32_t slot,
                                                    uint64_t base_time) {
  const Flow& f = run.flows[i];
  uint64_t start = f.start - base_time, end = f.end - base_time;  // wrap to far beyond when before
  u->slot = slot;
  u->start = uint16_t(start);
  u->end = uint16_t(end);
  u->fwd_packets = uint32_t(f.fwd_packets);
  u->fwd_bytes = uint32_t(f.fwd_bytes);
  u->rev_packets = uint32_t(f.rev_packets);
  u->rev_bytes = uint32_t(f.rev_bytes);
  return f.timed && (start | end) <= UINT16_MAX &&
         ((f.fwd_packets | f.fwd_bytes | f.rev_packets | f.rev_bytes) >> 32) == 0;
}

// The base time of a chunk's updates: the first flow's start less half
// the updates' span, so that flows a little before it fit too.
static uint64_t updates_base(const RecordRun& run, size_t) { return run.base_time; }
static uint64_t updates_base(const FlowRun& run, size_t count) {
  uint64_t first = count > 0 ? run.flows[0].start : 0;
  return first - (first < UINT16_MAX / 2 ? first : UINT16_MAX / 2);
}

static void add_line(TallyItem* it, uint32_t flow, const char* line, size_t n) {
  if (it->text_used + n > it->text_capacity) {
    it->text_capacity = 2 * (it->text_used + n) + 4096;
    it->text = static_cast<char*>(memory_for(it->text, it->text_capacity));
  }
  if (it->lines == it->lines_capacity) {
    it->lines_capacity = 2 * it->lines_capacity + 256;
    it->line_flow = static_cast<uint32_t*>(memory_for(it->line_flow, it->lines_capacity * sizeof(uint32_t)));
    it->line_end = static_cast<uint32_t*>(memory_for(it->line_end, it->lines_capacity * sizeof(uint32_t)));
  }
  memcpy(it->text + it->text_used, line, n);
  it->text_used += n;
  it->line_flow[it->lines] = flow;
  it->line_end[it->lines] = uint32_t(it->text_used);
  it->lines++;
}

template <class Address>
static void strange(TallyItem* it, uint32_t flow, Address src, Address dst) {
  char line[STRANGE_LINE_MAX];
  add_line(it, flow, line, size_t(put_strange_line(line, src, dst) - line));
}

// Looks up both ends of every flow of the chunk and lists each end of
// ours for its owner, in flow order; the flows with neither end ours get
// their line.
template <bool FIXED, bool MIXED, class Run>
static void sort_ends(TallyItem* it, const Run& run, size_t count) {
  item_room(it, count);
  bool ipv6 = nets6.any;
  // A chunk of IPv4 ends has updates, unless a flow does not fit one.
  constexpr bool UPDATES = !MIXED;
  bool updated = UPDATES;
  uint64_t base_time = updates_base(run, count);
  // Held here: the stores below could change tt, for all the compiler knows.
  const uint32_t threads = tt.threads;
  // Each owner's place in its lists, held here and stored in the item at
  // the end: held there, each end's stores could change it for all the
  // compiler knows, and the next end would load it again.
  struct Place {
    uint32_t* list;
    EndUpdate* updates;
    uint32_t used, room;
  };
  Place place[THREADS_MAX];
  auto room_of = [](const OwnerEnds& o) { return UPDATES ? o.updates_capacity : o.capacity; };
  for (uint32_t t = 0; t < threads; t++) {
    const OwnerEnds& o = it->ends[t];
    place[t] = {o.list, o.updates, 0, room_of(o)};
  }
  auto put = [&](uint32_t owner, uint32_t i, uint32_t code, int32_t slot) {
    Place& p = place[owner];
    if (p.used == p.room) [[unlikely]] {
      OwnerEnds& o = it->ends[owner];
      o.used = p.used;
      owner_room<UPDATES>(&o);
      p = {o.list, o.updates, p.used, room_of(o)};
    }
    p.list[p.used] = i << CODE_BITS | code;
    if constexpr (UPDATES) updated &= put_update(&p.updates[p.used], run, i, slot, base_time);
    p.used++;
  };
  for (size_t first = 0; first < count; first += LOOKUP_BATCH) {
    size_t n = count - first < LOOKUP_BATCH ? count - first : LOOKUP_BATCH;
    host_lookup_records<FIXED, false>(run, first, n, it->slots + first);
    for (size_t j = 0; j < n; j++) {
      uint32_t i = uint32_t(first + j);
      if constexpr (MIXED) {
        if (run.family(i) == AddressFamily::IPV6) {
          if (!ipv6) continue;
          Address6 a = run.src6(i), b = run.dst6(i);
          FlowEnds ends = classify_ends(nets6_ours(a), nets6_ours(b));
          if (ends.kind == FlowClass::NEITHER) {
            strange(it, i, a, b);
          } else if (ends.kind == FlowClass::INTERNAL) {
            put(owner_of_hash(host6_hash(a), threads), i, INTERNAL_SOURCE, -1);
            put(owner_of_hash(host6_hash(b), threads), i, INTERNAL_DESTINATION, -1);
          } else {
            put(owner_of_hash(host6_hash(ends.source_inside ? a : b), threads), i,
                ends.source_inside ? CROSSING_SOURCE : CROSSING_DESTINATION, -1);
          }
          continue;
        }
      }
      int32_t s = it->slots[i][0], d = it->slots[i][1];
      FlowEnds ends = classify_ends(s >= 0, d >= 0);
      if (ends.kind == FlowClass::NEITHER) {
        strange(it, i, run.src_addr(i), run.dst_addr(i));
      } else if (ends.kind == FlowClass::INTERNAL) {
        put(owner_of_slot(s, threads), i, INTERNAL_SOURCE, s);
        put(owner_of_slot(d, threads), i, INTERNAL_DESTINATION, d);
      } else {
        int32_t own = ends.source_inside ? s : d;
        put(owner_of_slot(own, threads), i, ends.source_inside ? CROSSING_SOURCE : CROSSING_DESTINATION, own);
      }
    }
  }
  for (uint32_t t = 0; t < threads; t++) it->ends[t].used = place[t].used;
  it->updated = updated;
  it->base_time = base_time;
}

template <bool MIXED, class Run>
static void sort_ends_of(TallyItem* it, const Run& run, size_t count) {
  if (host_table.fixed)
    sort_ends<true, MIXED>(it, run, count);
  else
    sort_ends<false, MIXED>(it, run, count);
}

static PassClaim claim(void*, uint32_t thread, uint64_t k) {
  TallyItem* it = &tt.item[k % tt.pass.window];
  return flow_files_claim(&tt.files, thread, &it->chunk, &it->claim);
}

static void work(void*, uint32_t thread, uint64_t k) {
  TallyItem* it = &tt.item[k % tt.pass.window];
  FlowChunk& c = it->chunk;
  it->text_used = 0;
  it->lines = 0;
  for (uint32_t t = 0; t < tt.threads; t++) it->failure[t].set = false;
  if (!tt.decoder[thread]) tt.decoder[thread] = static_cast<NfDecoder*>(calloc(1, sizeof(NfDecoder)));
  if (!tt.decoder[thread]) fail_perror(MEMORY_LABEL);
  flow_chunk_decode(&c, tt.decoder[thread]);
  if (c.kind == FLOW_FILE_OURS)
    sort_ends_of<false>(it, chunk_records(c), c.count);
  else if (c.v6_count == 0)
    sort_ends_of<false>(it, chunk_flows(c), c.count);
  else
    sort_ends_of<true>(it, chunk_flows(c), c.count);
}

// ---- The owners ----

// The end whose counter would wrap, for an owner: the failure is kept,
// the first only, and the owner applies nothing more.
struct OwnerEnd {
  Stop* stop;
  uint64_t item;
  uint32_t flow;
  uint8_t step;
  bool ipv6;
  int32_t slot;  // IPv4: the address is read only on a failure
  Address6 address6;
  [[gnu::cold]] void fail(const char* counter, uint8_t at) const {
    if (stop->set) return;
    uint32_t address = ipv6 ? 0 : host_table.addresses[slot];
    *stop = {true, item, flow, at, ipv6, address, address6, counter, nullptr};
  }
  void overflow(const char* counter) const { fail(counter, step); }
};

// Adds the internal flow's bytes to one of its ends.
[[gnu::always_inline]] static inline void add_internal(HostCounters& e, const OwnerEnd& end, bool source,
                                                       uint64_t fwd, uint64_t rev) {
  if (source) {
    if (wraps(e.internal_bytes_out, fwd)) end.fail("internal_bytes_out", SOURCE_OUT);
    if (wraps(e.internal_bytes_in, rev)) end.fail("internal_bytes_in", SOURCE_IN);
  } else {
    if (wraps(e.internal_bytes_in, fwd)) end.fail("internal_bytes_in", DESTINATION_IN);
    if (wraps(e.internal_bytes_out, rev)) end.fail("internal_bytes_out", DESTINATION_OUT);
  }
}

// How many ends ahead an owner fetches the entry it will change: enough
// misses in flight to cover this machine's memory latency on each core.
static constexpr size_t ENTRY_AHEAD = 128;

// Where flow i of a run lies, to fetch it ahead.
static const void* flow_place(const FlowRun& run, size_t i) { return &run.flows[i]; }

// Owner t's ends of a chunk, in flow order.
template <bool MIXED, class Run>
static void apply_run(uint32_t t, uint64_t k, TallyItem* it, const Run& run) {
  Stop* stop = &it->failure[t];
  HostEntry* entries = host_table.entries;
  const uint32_t* list = it->ends[t].list;
  size_t n = it->ends[t].used;
  // Each IPv4 end's slot is found and its entry fetched AHEAD ends before
  // it is changed; the slots found are kept for then, which also keeps
  // the compiler from dropping the fetches.
  constexpr size_t AHEAD = ENTRY_AHEAD;
  int32_t ahead[AHEAD];
  auto fetch = [&](size_t j) {
    uint32_t entry = list[j];
    uint32_t i = entry >> CODE_BITS;
    uint32_t code = entry & 3;
    int32_t slot = it->slots[i][code == INTERNAL_SOURCE || code == CROSSING_SOURCE ? 0 : 1];
    ahead[j % AHEAD] = slot;
    // An IPv6 flow's slots are -1: slot 0's line, a select, not a branch.
    __builtin_prefetch(&entries[uint32_t(slot) & ~all_ones(slot < 0)], 1);
    // The flow itself was decoded on another thread's processor, most
    // likely: fetched as well, and the list further on.
    __builtin_prefetch(flow_place(run, i));
    __builtin_prefetch(&list[j + 4 * AHEAD]);
  };
  // An IPv6 end's lookup goes in steps as in the one-thread accounting:
  // its index slot fetched SLOT_AHEAD ends before, then the address and
  // element that slot names ELEMENT_AHEAD ends before (the hint).
  constexpr size_t SLOT_AHEAD = 16, ELEMENT_AHEAD = 8;
  Host6Table* table = tt.table6[t];
  uint64_t hash6[SLOT_AHEAD];
  uint32_t hint6[SLOT_AHEAD];
  auto own6 = [&](size_t j) -> Address6 {
    if constexpr (MIXED) {
      uint32_t entry = list[j];
      uint32_t i = entry >> CODE_BITS;
      uint32_t code = entry & 3;
      return code == INTERNAL_SOURCE || code == CROSSING_SOURCE ? run.src6(i) : run.dst6(i);
    }
    return 0;
  };
  auto is6 = [&](size_t j) { return MIXED && run.family(list[j] >> CODE_BITS) == AddressFamily::IPV6; };
  auto start6 = [&](size_t j) {
    if constexpr (MIXED) {
      if (!is6(j)) return;
      uint64_t h = host6_hash(own6(j));
      hash6[j % SLOT_AHEAD] = h;
      host6_fetch_slot(table, h);
    }
  };
  auto fetch6 = [&](size_t j) {
    if (is6(j)) hint6[j % SLOT_AHEAD] = host6_fetch(table, hash6[j % SLOT_AHEAD]);
  };
  for (size_t j = 0; j < n && j < AHEAD; j++) fetch(j);
  if constexpr (MIXED) {
    for (size_t j = 0; j < n && j < SLOT_AHEAD; j++) start6(j);
    for (size_t j = 0; j < n && j < ELEMENT_AHEAD; j++) fetch6(j);
  }
  for (size_t j = 0; j < n; j++) {
    int32_t slot = ahead[j % AHEAD];
    if (j + AHEAD < n) fetch(j + AHEAD);
    uint64_t h = 0;
    uint32_t hint = 0;
    if constexpr (MIXED) {
      h = hash6[j % SLOT_AHEAD];
      hint = hint6[j % SLOT_AHEAD];
      if (j + ELEMENT_AHEAD < n) fetch6(j + ELEMENT_AHEAD);
      if (j + SLOT_AHEAD < n) start6(j + SLOT_AHEAD);
    }
    uint32_t entry = list[j];
    uint32_t i = entry >> CODE_BITS;
    uint32_t code = entry & 3;
    bool source = code == INTERNAL_SOURCE || code == CROSSING_SOURCE;
    OwnerEnd end = {stop, k, i, 0, false, 0, 0};
    HostCounters* e;
    if (MIXED && run.family(i) == AddressFamily::IPV6) {
      if constexpr (MIXED) {
        Address6 a = source ? run.src6(i) : run.dst6(i);
        end.ipv6 = true;
        end.address6 = a;
        uint32_t index = host6_find_or_add(table, a, h, hint);
        if (index == HOST6_ABSENT) {
          uint8_t step = code > INTERNAL_DESTINATION ? FIND_OWN : source ? uint8_t(FIND_SOURCE) : uint8_t(FIND_DESTINATION);
          *stop = {true, k, i, step, true, 0, a, nullptr, tt.table6[t]};
          tt.owner[t].stopped = true;
          return;
        }
        e = &host6_entry_in(tt.table6[t], index);
      }
    } else {
      end.slot = slot;
      e = &entries[slot];
    }
    if (code <= INTERNAL_DESTINATION) {
      add_internal(*e, end, source, run.fwd_bytes(i), run.rev_bytes(i));
    } else {
      end.step = ADD_OWN;
      count_crossing(run, i, *e, end, source);
    }
    if (stop->set) {
      tt.owner[t].stopped = true;
      return;
    }
  }
}

// Owner t's ends of a chunk, from their updates.
static void apply_updates(uint32_t t, uint64_t k, TallyItem* it, uint64_t base_time) {
  Stop* stop = &it->failure[t];
  HostEntry* entries = host_table.entries;
  const uint32_t* list = it->ends[t].list;
  const EndUpdate* updates = it->ends[t].updates;
  const UpdateRun run = {updates, base_time};
  size_t n = it->ends[t].used;
  // Each end's entry is fetched AHEAD ends before it is changed.
  constexpr size_t AHEAD = ENTRY_AHEAD;
  for (size_t j = 0; j < n && j < AHEAD; j++) __builtin_prefetch(&entries[updates[j].slot], 1);
  for (size_t j = 0; j < n; j++) {
    if (j + AHEAD < n) __builtin_prefetch(&entries[updates[j + AHEAD].slot], 1);
    uint32_t entry = list[j];
    uint32_t code = entry & 3;
    bool source = code == INTERNAL_SOURCE || code == CROSSING_SOURCE;
    int32_t slot = updates[j].slot;
    OwnerEnd end = {stop, k, entry >> CODE_BITS, 0, false, slot, 0};
    HostCounters& e = entries[slot];
    if (code <= INTERNAL_DESTINATION) {
      add_internal(e, end, source, run.fwd_bytes(j), run.rev_bytes(j));
    } else {
      end.step = ADD_OWN;
      count_crossing(run, j, e, end, source);
    }
    if (stop->set) {
      tt.owner[t].stopped = true;
      return;
    }
  }
}

static void apply(void*, uint32_t t, uint64_t k) {
  if (tt.owner[t].stopped) return;  // a failure ends this owner's adding
  TallyItem* it = &tt.item[k % tt.pass.window];
  const FlowChunk& c = it->chunk;
  if (it->updated)  // as every chunk of our records
    apply_updates(t, k, it, it->base_time);
  else if (c.v6_count == 0)
    apply_run<false>(t, k, it, chunk_flows(c));
  else
    apply_run<true>(t, k, it, chunk_flows(c));
}

// ---- Emission, in flow order ----

// Whether failure a comes before b in the flows.
static bool before(const Stop& a, const Stop& b) {
  if (a.item != b.item) return a.item < b.item;
  if (a.flow != b.flow) return a.flow < b.flow;
  return a.step < b.step;
}

static bool emit(void*, uint64_t k) {
  const TallyItem* it = &tt.item[k % tt.pass.window];
  flow_files_say(&tt.files, &it->claim.prelude);
  // The first failure of the owners within this chunk, if any: the
  // owners stop at their first, and every owner has applied this chunk.
  const Stop* first = nullptr;
  for (uint32_t t = 0; t < tt.threads; t++) {
    const Stop& s = it->failure[t];
    if (s.set && (!first || before(s, *first))) first = &s;
  }
  size_t lines = it->lines;
  if (first)
    for (lines = 0; lines < it->lines && it->line_flow[lines] < first->flow;) lines++;
  if (lines > 0) err_write(it->text, it->line_end[lines - 1]);
  if (first) {
    tt.stopped_by = *first;
    return false;
  }
  flow_input_chunk_done(tt.input, it->chunk);
  if (it->chunk.status != NF_READ_DATA) {
    tt.failed = it;
    return false;
  }
  return true;
}

static constexpr PassSteps TALLY_STEPS = {claim, work, apply, emit};

void tally_threads_open(uint32_t threads) {
  ordered_pass_open(&tt.pass, threads, pass_window_for(threads));
  tt.threads = tt.pass.threads;
  for (uint32_t t = 0; t < tt.threads; t++) {
    Host6Table* table = t == 0 ? &host6_tally : static_cast<Host6Table*>(calloc(1, sizeof(Host6Table)));
    if (!table) fail_perror("memory for the tables of IPv6 addresses");
    tt.table6[t] = table;
  }
  host6_set_tables(tt.table6, tt.threads);
}

// Says the failure that ended the pass, and exits 1.
[[noreturn]] static void report_stop() {
  if (tt.failed) flow_input_chunk_failed(tt.input, tt.failed->chunk);
  const Stop& s = tt.stopped_by;
  if (!s.counter) {
    err_printf("%s", s.table->failure);
    fail_exit();
  }
  if (s.ipv6) counter_overflow(s.address6, s.counter);
  counter_overflow(s.address, s.counter);
}

void tally_files_threaded(FlowInput* in, FlowWalk* walk) {
  tt.input = in;
  if (nets6.any) {
    for (uint32_t t = 0; t < tt.threads; t++) {
      host6_start(tt.table6[t], sizeof(Host6Entry), "");
      host6_join(tt.table6[t], &tt.bytes6);
    }
  }
  flow_files_start(&tt.files, in, walk, CHUNK_FLOWS, &tt.pass, report_stop);
  if (!ordered_pass_run(&tt.pass, &TALLY_STEPS, nullptr)) report_stop();
}

void tally_report_threaded() {
  print_report_on(&tt.pass);
  ordered_pass_close(&tt.pass);
}
