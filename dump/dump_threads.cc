#include "dump/dump_threads.h"

#include <cstdlib>
#include <span>

#include "base/ordered_pass.h"
#include "base/output.h"
#include "dump/print_record.h"
#include "flowformat/flow_chunk.h"
#include "flowformat/flow_format.h"

// One chunk in flight: its lines, or its sums.
struct DumpItem {
  FlowChunk chunk;
  char* text;
  size_t text_used, text_capacity;
  // The sums of its records, 128 bits wide, and their earliest start and
  // latest end.
  unsigned __int128 packets, bytes;
  uint64_t first, last;
};

struct DumpThreads {
  OrderedPass pass;
  FlowInput* input;
  uint32_t start_time;  // of one of our files
  DumpItem item[PASS_WINDOW_MAX];
  // Per thread: its decoder of nfdump blocks and its times of day.
  NfDecoder* decoder[THREADS_MAX];
  TimeTextCache* times[THREADS_MAX];
  // The sums pass: the sums so far, in file order, and how it ended.
  DumpSums sums;
  const char* wrapped;
  const DumpItem* failed;
};
static DumpThreads dt;

static void* memory_for(void* p, size_t bytes) {
  void* q = realloc(p, bytes);
  if (!q) fail_perror("memory for the lines of the records");
  return q;
}

static PassClaim claim(void*, uint32_t, uint64_t k) {
  return flow_input_claim_chunk(dt.input, &dt.item[k % dt.pass.window].chunk);
}

static void decode(uint32_t thread, DumpItem* it) {
  // Zero-filled, as a decoder and a cache start; their pages are made as
  // they are used.
  if (!dt.decoder[thread]) dt.decoder[thread] = static_cast<NfDecoder*>(calloc(1, sizeof(NfDecoder)));
  if (!dt.times[thread]) dt.times[thread] = static_cast<TimeTextCache*>(calloc(1, sizeof(TimeTextCache)));
  if (!dt.decoder[thread] || !dt.times[thread]) fail_perror("memory for the lines of the records");
  flow_chunk_decode(&it->chunk, dt.decoder[thread]);
}

// Formats every record of the chunk into its text.
static void work_lines(void*, uint32_t thread, uint64_t k) {
  DumpItem* it = &dt.item[k % dt.pass.window];
  decode(thread, it);
  const FlowChunk& c = it->chunk;
  size_t need = c.count * RECORD_LINE_MAX;
  if (need > it->text_capacity) {
    it->text_capacity = need;
    it->text = static_cast<char*>(memory_for(it->text, need));
  }
  char* p = it->text;
  TimeTextCache* times = dt.times[thread];
  if (c.kind == FLOW_FILE_OURS) {
    for (size_t i = 0; i < c.count; i++) {
      std::span<const uint8_t, FLOW_RECORD_SIZE> rec(c.records + i * FLOW_RECORD_SIZE, FLOW_RECORD_SIZE);
      p += format_record_cached(p, decode_record(rec), dt.start_time, times);
    }
  } else {
    for (size_t i = 0; i < c.count; i++) p += format_nf_record(p, c.nf_records[i], times);
  }
  it->text_used = size_t(p - it->text);
}

static bool emit_lines(void*, uint64_t k) {
  const DumpItem* it = &dt.item[k % dt.pass.window];
  // A chunk of no records may have no text at all.
  if (it->text_used > 0) out_write(it->text, it->text_used);
  flow_input_chunk_done(dt.input, it->chunk);
  if (it->chunk.status != NF_READ_DATA) {
    dt.failed = it;
    return false;
  }
  return true;
}

// Sums the chunk's records, wide enough never to wrap.
static void work_sums(void*, uint32_t thread, uint64_t k) {
  DumpItem* it = &dt.item[k % dt.pass.window];
  decode(thread, it);
  const FlowChunk& c = it->chunk;
  it->packets = it->bytes = 0;
  it->first = UINT64_MAX;
  it->last = 0;
  for (size_t i = 0; i < c.count; i++) {
    const Flow& f = c.nf_records[i].flow;
    it->first = f.start < it->first ? f.start : it->first;
    it->last = f.end > it->last ? f.end : it->last;
    it->packets += f.fwd_packets;
    it->packets += f.rev_packets;
    it->bytes += f.fwd_bytes;
    it->bytes += f.rev_bytes;
  }
}

// Adds a chunk's sums to the file's, in file order. Where they would wrap
// the records are added again one by one, as one thread adds them, to
// tell which sum wraps first.
static bool emit_sums(void*, uint64_t k) {
  const DumpItem* it = &dt.item[k % dt.pass.window];
  DumpSums& s = dt.sums;
  const FlowChunk& c = it->chunk;
  constexpr unsigned __int128 MAX = UINT64_MAX;
  if (s.packets + it->packets > MAX || s.bytes + it->bytes > MAX) {
    for (size_t i = 0; i < c.count; i++) {
      const Flow& f = c.nf_records[i].flow;
      bool packets_wrap = __builtin_add_overflow(s.packets, f.fwd_packets, &s.packets);
      packets_wrap |= __builtin_add_overflow(s.packets, f.rev_packets, &s.packets);
      bool bytes_wrap = __builtin_add_overflow(s.bytes, f.fwd_bytes, &s.bytes);
      bytes_wrap |= __builtin_add_overflow(s.bytes, f.rev_bytes, &s.bytes);
      if (packets_wrap || bytes_wrap) {
        dt.wrapped = packets_wrap ? "packets" : "bytes";
        return false;
      }
    }
  }
  s.packets += uint64_t(it->packets);
  s.bytes += uint64_t(it->bytes);
  s.first = it->first < s.first ? it->first : s.first;
  s.last = it->last > s.last ? it->last : s.last;
  s.flows += c.count;
  if (c.status != NF_READ_DATA) {
    dt.failed = it;
    return false;
  }
  return true;
}

static constexpr PassSteps LINE_STEPS = {claim, work_lines, nullptr, emit_lines};
static constexpr PassSteps SUM_STEPS = {claim, work_sums, nullptr, emit_sums};

void dump_threads_open(uint32_t threads) { ordered_pass_open(&dt.pass, threads, pass_window_for(threads)); }

void dump_threads_close() { ordered_pass_close(&dt.pass); }

// A chunk that failed, once the lines before it are out: the failure and
// exit 1.
static void end_pass(bool whole) {
  if (!whole) flow_input_chunk_failed(dt.input, dt.failed->chunk);
  flow_input_chunks_end(dt.input);
}

void dump_records_threaded(FlowInput* in, uint32_t start_time) {
  dt.input = in;
  dt.start_time = start_time;
  flow_input_chunks_start(in, CHUNK_RECORDS);
  end_pass(ordered_pass_run(&dt.pass, &LINE_STEPS, nullptr));
}

bool dump_nf_sums_threaded(FlowInput* in, DumpSums* sums, const char** wrapped) {
  dt.input = in;
  dt.sums = {UINT64_MAX, 0, 0, 0, 0};
  dt.wrapped = nullptr;
  dt.failed = nullptr;
  flow_input_chunks_start(in, CHUNK_RECORDS);
  bool whole = ordered_pass_run(&dt.pass, &SUM_STEPS, nullptr);
  if (dt.wrapped) {
    *wrapped = dt.wrapped;
    return false;
  }
  end_pass(whole);
  *sums = dt.sums;
  return true;
}

void dump_nf_records_threaded(FlowInput* in) {
  dt.input = in;
  dt.failed = nullptr;
  flow_input_chunks_start(in, CHUNK_RECORDS);
  end_pass(ordered_pass_run(&dt.pass, &LINE_STEPS, nullptr));
}
