#include "flowformat/flow_input.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/output.h"

// The perror report of a failed call in the file's reading, then exit 1.
[[noreturn]] static void fail_reading(const FlowInput* in, const char* what, int error) {
  const FlowInputWords& w = *in->words;
  errno = error;
  if (in->policy.labels == FLOW_LABEL_AND_PATH) fail_perrorf("%s%s %s", w.prefix, what, in->path);
  fail_perrorf("%s%s", w.prefix, what);
}

void flow_input_open(FlowInput* in, const FlowInputWords* words, FlowInputPolicy policy, uint32_t producers,
                     bool ipv6_accounted) {
  in->words = words;
  in->policy = policy;
  in->ipv6_accounted = ipv6_accounted;
  in->ipv6_flows = 0;
  nf_reader_open(&in->nfdump, producers);
}

FlowFileKind flow_input_begin(FlowInput* in, const char* path, FlowFileOrigin origin) {
  const FlowInputWords& w = *in->words;
  in->path = path;
  FlowFile file;
  FlowOpenStatus opened = open_flow_file(path, origin, in->header, &file);
  if (opened == FLOW_OPEN_FAILED) fail_reading(in, w.open_label, file.error);
  if (opened == FLOW_OPEN_READ_FAILED) fail_reading(in, w.header_label, file.error);
  in->fd = file.fd;
  byte_source_start(&in->source, file.fd, in->header, file.header_bytes, in->tap);
  // The first bytes tell the format: nfdump's magic and layout, else ours.
  if (nf_is_nfdump(in->header, file.header_bytes)) {
    in->kind = FLOW_FILE_NFDUMP;
    NfReadStatus st = nf_reader_start(&in->nfdump, &in->source);
    if (st == NF_READ_ERROR) fail_reading(in, w.read_label, in->nfdump.error);
    if (st == NF_READ_DAMAGED) {
      err_printf("%s%s: %s\n", w.prefix, path, in->nfdump.problem.text);
      fail_exit();
    }
    return FLOW_FILE_NFDUMP;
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
  in->kind = FLOW_FILE_OURS;
  in->base_time = load_be32(in->header + HDR_START_TIME);
  flow_reader_start(&in->records, &in->source);
  return FLOW_FILE_OURS;
}

bool flow_input_records(FlowInput* in, const uint8_t** records, size_t* count) {
  FlowReadStatus st = flow_reader_next(&in->records, records, count);
  if (st == FLOW_READ_RECORDS) return true;
  if (st == FLOW_READ_PARTIAL)
    err_printf("%sPartial record: %s ends with %zu bytes after its last whole record\n", in->words->prefix, in->path,
               in->records.trailing);
  if (st == FLOW_READ_ERROR) fail_reading(in, in->words->read_label, in->records.error);
  return false;
}

bool flow_input_flows(FlowInput* in, FlowBatch* batch) {
  NfReader& r = in->nfdump;
  NfReadStatus st = nf_reader_flows(&r, batch);
  if (st == NF_READ_DATA) return true;
  if (st == NF_READ_ERROR) fail_reading(in, in->words->read_label, r.error);
  // A report or a bill that quietly lacks a block would look complete.
  if (st == NF_READ_DAMAGED) {
    err_printf("%s%s: %s\n", in->words->prefix, in->path, r.problem.text);
    fail_exit();
  }
  return false;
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
  close(in->fd);
}
