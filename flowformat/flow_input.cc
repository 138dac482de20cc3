#include "flowformat/flow_input.h"

#include "flowformat/flow_chunk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/output.h"
#include "base/read_full.h"
#include "base/write_all.h"

// recdump's lines come out before what is said of them (records mode).
static void before_note(const FlowInput* in) {
  if (in->records_mode) out_flush();
}

// The perror report of a failed call in the reading of the file at path,
// then exit 1.
[[noreturn]] static void fail_reading_of(const FlowInput* in, const char* path, const char* what, int error) {
  before_note(in);
  const FlowInputWords& w = *in->words;
  errno = error;
  if (in->policy.labels == FLOW_LABEL_AND_PATH) fail_perrorf("%s%s %s", w.prefix, what, path);
  fail_perrorf("%s%s", w.prefix, what);
}
[[noreturn]] static void fail_reading(const FlowInput* in, const char* what, int error) {
  fail_reading_of(in, in->path, what, error);
}

// An nfdump file that cannot be read on: a failed read, or what is wrong
// with it ("PATH: what").
[[noreturn]] static void fail_nfdump_of(const FlowInput* in, const char* path, NfReadStatus st, const NfProblem& problem,
                                        int error) {
  if (st == NF_READ_ERROR) fail_reading_of(in, path, in->words->read_label, error);
  before_note(in);
  err_printf("%s%s: %s\n", in->words->prefix, path, problem.text);
  fail_exit();
}
[[noreturn]] static void fail_nfdump(const FlowInput* in, NfReadStatus st) {
  fail_nfdump_of(in, in->path, st, in->nfdump.problem, in->nfdump.error);
}

void flow_input_open(FlowInput* in, const FlowInputWords* words, FlowInputPolicy policy, uint32_t producers,
                     bool ipv6_accounted) {
  in->words = words;
  in->policy = policy;
  in->ipv6_accounted = ipv6_accounted;
  in->ipv6_flows = 0;
  nf_reader_open(&in->nfdump, producers);
}

void flow_input_open_records(FlowInput* in, const FlowInputWords* words, uint32_t producers) {
  // recdump's labels are its words alone; it notes no IPv6 flow.
  constexpr FlowInputPolicy RECORDS = {
      .labels = FLOW_LABEL_ALONE, .no_magic = FLOW_NO_MAGIC_ON_STDERR, .ipv6_left_out = FLOW_IPV6_SUMMED};
  flow_input_open(in, words, RECORDS, producers, true);
  in->records_mode = true;
}

// Records mode: the n bytes read already, then the rest of the descriptor,
// copied into an unnamed temporary file, which is read instead from its
// start.
static void read_from_copy(FlowInput* in, size_t n) {
  FILE* copy = tmpfile();
  if (!copy) fail_perror("Temporary file");
  int to = fileno(copy);
  static uint8_t chunk[65536];
  bool ok = write_all(to, reinterpret_cast<const char*>(in->header), n);
  for (ssize_t k; ok && (k = read_full(in->fd, chunk, sizeof chunk)) != 0;) {
    if (k < 0) fail_reading(in, in->words->read_label, errno);
    ok = write_all(to, reinterpret_cast<const char*>(chunk), size_t(k));
  }
  if (!ok) {
    err_printf("%s%s: cannot copy it to a temporary file: %s\n", in->words->prefix, in->path, strerror(errno));
    fail_exit();
  }
  close(in->fd);
  if (lseek(to, 0, SEEK_SET) < 0) fail_perror("Temporary file");
  in->fd = to;
  in->copy = copy;
}

FlowFileKind flow_input_begin(FlowInput* in, const char* path, FlowFileOrigin origin) {
  const FlowInputWords& w = *in->words;
  in->path = path;
  // What a short header does not fill is shown as zero (records mode).
  memset(in->header, 0, sizeof in->header);
  FlowFile file;
  FlowOpenStatus opened = open_flow_file(path, origin, in->header, &file);
  if (opened == FLOW_OPEN_FAILED) fail_reading(in, w.open_label, file.error);
  if (opened == FLOW_OPEN_READ_FAILED) fail_reading(in, w.header_label, file.error);
  in->fd = file.fd;
  // The first bytes tell the format: nfdump's magic and layout, else ours.
  if (nf_is_nfdump(in->header, file.header_bytes)) {
    in->kind = FLOW_FILE_NFDUMP;
    size_t first = file.header_bytes;
    if (in->records_mode && lseek(in->fd, 0, SEEK_CUR) < 0) {
      read_from_copy(in, first);
      first = 0;
    }
    byte_source_start(&in->source, in->fd, in->header, first, in->tap);
    NfReadStatus st = nf_reader_start(&in->nfdump, &in->source);
    if (st != NF_READ_DATA) fail_nfdump(in, st);
    return FLOW_FILE_NFDUMP;
  }
  byte_source_start(&in->source, file.fd, in->header, file.header_bytes, in->tap);
  in->kind = FLOW_FILE_OURS;
  in->base_time = load_be32(in->header + HDR_START_TIME);
  flow_reader_start(&in->records, &in->source);
  if (in->records_mode) {
    if (opened == FLOW_OPEN_SHORT)
      err_printf("%sShort header: %s has %zu of 272 bytes; the rest is shown as zero\n", w.prefix, path,
                 file.header_bytes);
    return FLOW_FILE_OURS;
  }
  NfProblem foreign;
  if (nf_foreign(in->header, file.header_bytes, &foreign)) err_printf("%s%s: %s\n", w.prefix, path, foreign.text);
  if (opened == FLOW_OPEN_SHORT) {
    err_printf("%sShort read header: %s has %zu of 272 bytes\n", w.prefix, path, file.header_bytes);
    fail_exit();
  }
  if (!header_has_magic(in->header)) {
    if (in->policy.no_magic == FLOW_NO_MAGIC_ON_STDOUT)
      out_puts("No KVRZ File");
    else
      err_printf("%sNo KVRZ File: %s\n", w.prefix, path);
    fail_exit();
  }
  return FLOW_FILE_OURS;
}

// The end of one of our files: a trailing piece of a record noted, a
// failed read reported.
static void end_records_of(const FlowInput* in, const char* path, FlowReadStatus st, size_t trailing, int error) {
  if (st == FLOW_READ_PARTIAL) {
    before_note(in);
    err_printf("%sPartial record: %s ends with %zu bytes after its last whole record\n", in->words->prefix, path,
               trailing);
  }
  if (st == FLOW_READ_ERROR) fail_reading_of(in, path, in->words->read_label, error);
}
static void end_records(FlowInput* in, FlowReadStatus st) {
  end_records_of(in, in->path, st, in->records.trailing, in->records.error);
}

bool flow_input_records(FlowInput* in, const uint8_t** records, size_t* count) {
  FlowReadStatus st = flow_reader_next(&in->records, records, count);
  if (st == FLOW_READ_RECORDS) return true;
  end_records(in, st);
  return false;
}

bool flow_input_flows(FlowInput* in, FlowBatch* batch) {
  NfReader& r = in->nfdump;
  NfReadStatus st = nf_reader_flows(&r, batch);
  if (st == NF_READ_DATA) return true;
  // A report or a bill that quietly lacks a block would look complete.
  if (st != NF_READ_END) fail_nfdump(in, st);
  return false;
}

bool flow_input_nf_records(FlowInput* in, const NfRecord** records, size_t* count) {
  NfReadStatus st = nf_reader_records(&in->nfdump, records, count);
  if (st == NF_READ_DATA) return true;
  if (st != NF_READ_END) fail_nfdump(in, st);
  return false;
}

bool flow_input_nf_summary(FlowInput* in, NfSummary* s) {
  bool found;
  NfReadStatus st = nf_reader_summary(&in->nfdump, s, &found);
  if (st != NF_READ_DATA) fail_nfdump(in, st);
  return found;
}

void flow_input_nf_again(FlowInput* in) {
  if (lseek(in->fd, 0, SEEK_SET) < 0) fail_reading(in, in->words->read_label, errno);
  byte_source_start(&in->source, in->fd, nullptr, 0, in->tap);
  NfReadStatus st = nf_reader_start(&in->nfdump, &in->source);
  if (st != NF_READ_DATA) fail_nfdump(in, st);
}

// ---- Read in chunks ----

void flow_input_chunks_start(FlowInput* in, FlowChunkDecode decode) {
  in->chunk_decode = decode;
  in->chunks_over = false;
  in->records_end = FLOW_READ_END;
  in->nfdump_end = NF_READ_END;
  // A regular file's records are read where they lie, by the threads
  // that count them, rather than one after another: the copies from the
  // page cache are a fifth of the work. Bytes for a tap must come in
  // order, and a pipe has no place to read at.
  in->records_in_place = false;
  struct stat st;
  off_t at;
  if (in->kind == FLOW_FILE_OURS && !in->tap.add && fstat(in->fd, &st) == 0 && S_ISREG(st.st_mode) &&
      (at = lseek(in->fd, 0, SEEK_CUR)) >= 0 && st.st_size >= at) {
    uint64_t bytes = uint64_t(st.st_size - at);
    in->records_in_place = true;
    in->records_next = uint64_t(at);
    in->records_whole_end = uint64_t(at) + bytes / FLOW_RECORD_SIZE * FLOW_RECORD_SIZE;
    in->records_trailing = size_t(bytes % FLOW_RECORD_SIZE);
  }
}

// The next chunk of our records read in place: its place, for its worker.
static PassClaim claim_in_place(FlowInput* in, FlowChunk* c) {
  if (in->records_next >= in->records_whole_end) {
    in->records_end = in->records_trailing > 0 ? FLOW_READ_PARTIAL : FLOW_READ_END;
    in->records.trailing = in->records_trailing;
    in->chunks_over = true;
    return PASS_NO_MORE;
  }
  uint64_t n = std::min<uint64_t>(FLOW_READ_CHUNK, in->records_whole_end - in->records_next);
  c->fd = in->fd;
  c->offset = in->records_next;
  c->count = size_t(n / FLOW_RECORD_SIZE);
  c->base_time = in->base_time;
  in->records_next += n;
  return PASS_CLAIMED;
}

// Memory for a chunk: a failure to get it ends the run.
static void* chunk_memory(void* p, size_t bytes) {
  void* q = realloc(p, bytes);
  if (!q) fail_perror("memory for the flows read");
  return q;
}

// A decoded block's flows (or records) from the chunk's `count` on.
static void chunk_room(FlowChunk* c, size_t more) {
  if (c->count + more <= c->capacity) return;
  size_t capacity = c->count + more + c->capacity / 2;
  if (c->decode_records()) {
    c->nf_records = static_cast<NfRecord*>(chunk_memory(c->nf_records, capacity * sizeof(NfRecord)));
  } else {
    c->flows = static_cast<Flow*>(chunk_memory(c->flows, capacity * sizeof(Flow)));
    c->v6 = static_cast<FlowAddresses6*>(chunk_memory(c->v6, capacity * sizeof(FlowAddresses6)));
  }
  c->capacity = capacity;
}

__attribute__((format(printf, 2, 3))) static void put_chunk_problem(NfProblem* problem, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(problem->text, sizeof problem->text, fmt, ap);
  va_end(ap);
}

// Decodes the chunk's decompressed block whole, batch by batch as
// nf_reader_flows would hand it on: a batch in which a record is damaged
// is left out with the rest, the batches before it kept.
static void decode_block(FlowChunk* c, NfDecoder* decoder) {
  NfBlock b = {c->slot.payload, c->slot.length, c->slot.header.type, c->slot.header.records, 0, 0};
  c->count = 0;
  for (;;) {
    chunk_room(c, FLOW_BATCH);
    size_t n = 0;
    NfProblem why;
    NfDecodeStatus st;
    if (c->decode_records()) {
      st = nf_decode_records(&b, decoder, c->nf_records + c->count, FLOW_BATCH, &n, &c->counts, &why);
    } else {
      NfFlowOut out = {c->flows + c->count, c->v6 + c->count};
      st = nf_decode_flows(&b, decoder, &out, FLOW_BATCH, &n, &c->counts, &why);
    }
    if (st == NF_DECODE_BAD) {
      c->status = NF_READ_DAMAGED;
      put_chunk_problem(&c->problem, "block %u at offset %lu: %s", c->slot.index, c->slot.offset, why.text);
      break;
    }
    c->count += n;
    if (st == NF_DECODE_DONE) break;
  }
  c->v6_count = c->counts.ipv6_flows;
}

// A thread's buffer for the blocks it decompresses, given back when the
// thread ends. A block's decompressed payload lives only while the thread
// that took it decodes it, so the chunks in flight need not hold one each
// (a few MiB more at every thread count).
struct ThreadBlock {
  uint8_t* data = nullptr;
  ~ThreadBlock() { free(data); }
};

static uint8_t* thread_block() {
  static thread_local ThreadBlock block;
  if (!block.data) block.data = static_cast<uint8_t*>(chunk_memory(nullptr, NF_BUFFER_SIZE));
  return block.data;
}

static void decompress_and_decode(FlowChunk* c, NfDecoder* decoder) {
  uint8_t* into = c->codec == NF_CODEC_NONE ? c->slot.data : thread_block();
  if (nf_slot_decompress(c->codec, &c->slot, into) != NF_READ_DATA) {
    c->status = NF_READ_DAMAGED;
    c->problem = c->slot.problem;
    c->count = 0;
    return;
  }
  decode_block(c, decoder);
}

PassClaim flow_input_claim_chunk(FlowInput* in, FlowChunk* c) {
  if (in->chunks_over) return PASS_NO_MORE;
  c->kind = in->kind;
  c->count = 0;
  c->v6_count = 0;
  c->counts = {};
  c->status = NF_READ_DATA;
  c->decoded = false;
  c->decode = FlowChunkDecode(in->chunk_decode);
  c->codec = in->kind == FLOW_FILE_NFDUMP ? in->nfdump.header.codec : 0;
  c->file = nullptr;
  c->fd = -1;
  if (in->kind == FLOW_FILE_OURS) {
    if (!c->records) c->records = static_cast<uint8_t*>(chunk_memory(nullptr, FLOW_READ_CHUNK));
    if (in->records_in_place) return claim_in_place(in, c);
    const uint8_t* records;
    size_t count;
    FlowReadStatus st = flow_reader_next(&in->records, &records, &count);
    if (st != FLOW_READ_RECORDS) {
      in->records_end = st;
      in->chunks_over = true;
      return PASS_NO_MORE;
    }
    c->records = flow_reader_trade(&in->records, c->records);
    c->count = count;
    c->base_time = in->base_time;
    return PASS_CLAIMED;
  }
  NfSlot& s = c->slot;
  // Pages of these that are never written cost nothing: a compressed
  // payload is decompressed into its worker's own buffer, not into data.
  if (!s.data) s.data = static_cast<uint8_t*>(chunk_memory(nullptr, NF_BUFFER_SIZE));
  if (!s.compressed) s.compressed = static_cast<uint8_t*>(chunk_memory(nullptr, NF_BUFFER_SIZE));
  NfReadStatus st = nf_reader_read_block(&in->nfdump, &s);
  if (st != NF_READ_DATA) {
    in->nfdump_end = st;
    in->chunks_over = true;
    return PASS_NO_MORE;
  }
  // A layout-1 block's records name the extension maps of the blocks
  // before it: decoded now, in file order, with the file's own maps.
  if (s.header.type == NF_BLOCK_V1) {
    decompress_and_decode(c, &in->nfdump.decoder);
    c->decoded = true;
  }
  // Nothing after a damaged block is read.
  if (c->status != NF_READ_DATA) in->chunks_over = true;
  return PASS_CLAIMED;
}

void flow_chunk_decode(FlowChunk* c, NfDecoder* decoder) {
  if (c->kind == FLOW_FILE_OURS && c->fd >= 0) {
    size_t n = c->count * FLOW_RECORD_SIZE;
    ssize_t got = pread_full(c->fd, c->records, n, c->offset);
    if (got != ssize_t(n)) {
      // A file cut short while it is read fails as a read does.
      c->error = got < 0 ? errno : EIO;
      c->status = NF_READ_ERROR;
      c->count = 0;
    }
    return;
  }
  if (c->kind != FLOW_FILE_NFDUMP || c->decoded) return;
  decompress_and_decode(c, decoder);
}

void flow_input_chunk_done(FlowInput* in, const FlowChunk& c) {
  if (c.kind != FLOW_FILE_NFDUMP) return;
  NfCounts& counts = c.file ? c.file->counts : in->nfdump.counts;
  counts.ipv6_flows += c.counts.ipv6_flows;
  counts.unknown_records += c.counts.unknown_records;
}

void flow_input_chunk_failed(FlowInput* in, const FlowChunk& c) {
  const char* path = c.file ? c.file->path : in->path;
  if (c.status == NF_READ_ERROR) fail_reading_of(in, path, in->words->read_label, c.error);
  fail_nfdump_of(in, path, NF_READ_DAMAGED, c.problem, 0);
}

void flow_input_chunks_end(FlowInput* in) {
  if (in->kind == FLOW_FILE_OURS) {
    end_records(in, in->records_end);
    return;
  }
  if (in->nfdump_end != NF_READ_END) fail_nfdump(in, in->nfdump_end);
}

// The notes on what an nfdump file's flows held that no accounting takes.
static void note_left_out(FlowInput* in, const char* path, const NfCounts& counts, uint64_t unknown_blocks) {
  const FlowInputWords& w = *in->words;
  bool per_file = in->policy.ipv6_left_out == FLOW_IPV6_NOTED_PER_FILE;
  if (!in->ipv6_accounted && per_file && counts.ipv6_flows > 0)
    err_printf("%s%s: %lu IPv6 flows not tallied: the table holds IPv4 addresses\n", w.prefix, path,
               counts.ipv6_flows);
  if (!in->ipv6_accounted && !per_file) in->ipv6_flows += counts.ipv6_flows;
  if (counts.unknown_records > 0 || unknown_blocks > 0) before_note(in);
  if (counts.unknown_records > 0)
    err_printf("%s%s: %lu records of types unknown to this version passed over\n", w.prefix, path,
               counts.unknown_records);
  if (unknown_blocks > 0)
    err_printf("%s%s: %lu blocks of types unknown to this version passed over\n", w.prefix, path, unknown_blocks);
}

// ---- Files read one after another as one run of chunks ----

FlowFileRead* flow_input_file_read(const FlowInput* in) {
  FlowFileRead* f = static_cast<FlowFileRead*>(calloc(1, sizeof(FlowFileRead)));
  char* path = strdup(in->path);
  if (!f || !path) fail_perror("memory for the list of files read");
  f->path = path;
  f->kind = in->kind;
  return f;
}

void flow_input_file_left(FlowInput* in, FlowFileRead* f) {
  f->records_end = in->records_end;
  f->trailing = in->records.trailing;
  f->nfdump_end = in->nfdump_end;
  f->problem = in->nfdump.problem;
  f->error = in->kind == FLOW_FILE_OURS ? in->records.error : in->nfdump.error;
  f->unknown_blocks = in->nfdump.unknown_blocks;
  f->fd = in->fd;
}

void flow_input_say_read(FlowInput* in, FlowFileRead* f) {
  if (f->kind == FLOW_FILE_OURS) {
    end_records_of(in, f->path, f->records_end, f->trailing, f->error);
  } else {
    if (f->nfdump_end != NF_READ_END) fail_nfdump_of(in, f->path, f->nfdump_end, f->problem, f->error);
    note_left_out(in, f->path, f->counts, f->unknown_blocks);
  }
  close(f->fd);
  free(f->path);
  free(f);
}

void flow_input_end(FlowInput* in) {
  const FlowInputWords& w = *in->words;
  if (in->kind == FLOW_FILE_NFDUMP) note_left_out(in, in->path, in->nfdump.counts, in->nfdump.unknown_blocks);
  // What the flows did not need (an nfdump file's appendix) is the
  // file's too.
  if (in->tap.add && !byte_source_rest(&in->source)) fail_reading(in, w.read_label, errno);
  if (in->copy) {
    fclose(in->copy);
    in->copy = nullptr;
  } else {
    close(in->fd);
  }
}
