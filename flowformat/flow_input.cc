#include "flowformat/flow_input.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/output.h"
#include "base/read_full.h"
#include "base/write_all.h"

// recdump's lines come out before what is said of them (records mode).
static void before_note(const FlowInput* in) {
  if (in->records_mode) out_flush();
}

// The perror report of a failed call in the file's reading, then exit 1.
[[noreturn]] static void fail_reading(const FlowInput* in, const char* what, int error) {
  before_note(in);
  const FlowInputWords& w = *in->words;
  errno = error;
  if (in->policy.labels == FLOW_LABEL_AND_PATH) fail_perrorf("%s%s %s", w.prefix, what, in->path);
  fail_perrorf("%s%s", w.prefix, what);
}

// An nfdump file that cannot be read on: a failed read, or what is wrong
// with it ("PATH: what").
[[noreturn]] static void fail_nfdump(const FlowInput* in, NfReadStatus st) {
  const NfReader& r = in->nfdump;
  if (st == NF_READ_ERROR) fail_reading(in, in->words->read_label, r.error);
  before_note(in);
  err_printf("%s%s: %s\n", in->words->prefix, in->path, r.problem.text);
  fail_exit();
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

bool flow_input_records(FlowInput* in, const uint8_t** records, size_t* count) {
  FlowReadStatus st = flow_reader_next(&in->records, records, count);
  if (st == FLOW_READ_RECORDS) return true;
  if (st == FLOW_READ_PARTIAL) {
    before_note(in);
    err_printf("%sPartial record: %s ends with %zu bytes after its last whole record\n", in->words->prefix, in->path,
               in->records.trailing);
  }
  if (st == FLOW_READ_ERROR) fail_reading(in, in->words->read_label, in->records.error);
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

void flow_input_end(FlowInput* in) {
  const FlowInputWords& w = *in->words;
  if (in->kind == FLOW_FILE_NFDUMP) {
    const NfReader& r = in->nfdump;
    bool per_file = in->policy.ipv6_left_out == FLOW_IPV6_NOTED_PER_FILE;
    if (!in->ipv6_accounted && per_file && r.counts.ipv6_flows > 0)
      err_printf("%s%s: %lu IPv6 flows not tallied: the table holds IPv4 addresses\n", w.prefix, in->path,
                 r.counts.ipv6_flows);
    if (!in->ipv6_accounted && !per_file) in->ipv6_flows += r.counts.ipv6_flows;
    if (r.counts.unknown_records > 0 || r.unknown_blocks > 0) before_note(in);
    if (r.counts.unknown_records > 0)
      err_printf("%s%s: %lu records of types unknown to this version passed over\n", w.prefix, in->path,
                 r.counts.unknown_records);
    if (r.unknown_blocks > 0)
      err_printf("%s%s: %lu blocks of types unknown to this version passed over\n", w.prefix, in->path,
                 r.unknown_blocks);
  }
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
