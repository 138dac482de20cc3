/*
 * Reads one flow file and hands its flows to the accounting. The first header bytes decide the
 * format: an nfdump file goes through the static NfReader block by block to tally_flows, and any
 * other file must carry the KVRZ magic, after which its record batches go to tally_records with
 * the header's start time as base. Each reader is one static object shared by every call, so calls
 * must not overlap. Any open, read or damage error ends the program; flows and blocks that were
 * passed over are only noted on standard error.
 */
#include "tally/flow_input.h"

#include <unistd.h>

#include <cerrno>

#include "flowformat/flow_file.h"
#include "flowformat/flow_format.h"
#include "flowformat/flow_reader.h"
#include "flowformat/nfdump_file.h"
#include "base/output.h"
#include "tally/tally.h"

// The %lu in the notes below prints 64-bit counts, which is correct only where unsigned long is 64
// bits wide.
static_assert(sizeof(unsigned long) == sizeof(uint64_t), "%lu prints uint64_t");

static FlowReader reader;
static NfReader nf_reader;

// The flows of an nfdump file, whose first n bytes are read already.
static void read_nfdump_file(const char* path, int fd, const uint8_t* prefix, size_t n) {
  NfReader& r = nf_reader;
  NfReadStatus st = nf_reader_start(&r, fd, prefix, n);
  while (st == NF_READ_DATA) {
    const Flow* flows;
    size_t count;
    st = nf_reader_flows(&r, &flows, &count);
    if (st == NF_READ_DATA) tally_flows(flows, count);
  }
  if (st == NF_READ_ERROR) {
    // The reader's own error code goes into errno so that fail_perror prints its cause.
    errno = r.error;
    fail_perror("read flowfile");
  }
  // A report that quietly lacks a block would look complete.
  if (st == NF_READ_DAMAGED) {
    err_printf("%s: %s\n", path, r.problem.text);
    fail_exit();
  }
  // These notes come only after a clean read to the end, since a damaged or failed read has
  // already exited.
  if (r.counts.ipv6_flows > 0)
    err_printf("%s: %lu IPv6 flows not tallied: the table holds IPv4 addresses\n", path, r.counts.ipv6_flows);
  if (r.counts.unknown_records > 0)
    err_printf("%s: %lu records of types unknown to this version passed over\n", path, r.counts.unknown_records);
  if (r.unknown_blocks > 0)
    err_printf("%s: %lu blocks of types unknown to this version passed over\n", path, r.unknown_blocks);
  close(fd);
}

void read_flow_file(const char* path, FlowFileOrigin origin) {
  uint8_t header[FLOW_HEADER_SIZE];
  FlowFile file;
  FlowOpenStatus opened = open_flow_file(path, origin, header, &file);
  if (opened == FLOW_OPEN_FAILED) {
    errno = file.error;
    fail_perror("open flowfile");
  }
  if (opened == FLOW_OPEN_READ_FAILED) {
    errno = file.error;
    fail_perror("Short read header");
  }
  // The first bytes tell the format: nfdump's magic and layout, else ours.
  if (nf_is_nfdump(header, file.header_bytes)) {
    read_nfdump_file(path, file.fd, header, file.header_bytes);
    return;
  }
  NfProblem foreign;
  // This note is not fatal in itself: the short-header and magic checks below still decide whether
  // to stop.
  if (nf_foreign(header, file.header_bytes, &foreign)) err_printf("%s: %s\n", path, foreign.text);
  if (opened == FLOW_OPEN_SHORT) {
    err_printf("Short read header: %s has %zu of 272 bytes\n", path, file.header_bytes);
    fail_exit();
  }
  if (!header_has_magic(header)) {
    out_puts("No KVRZ File");
    fail_exit();
  }
  int fd = file.fd;
  // The start time is a big-endian 32-bit field, widened to serve as the base time of every
  // record.
  uint64_t base_time = load_be32(header + HDR_START_TIME);

  flow_reader_start(&reader, fd);
  const uint8_t* records;
  size_t count;
  for (;;) {
    FlowReadStatus st = flow_reader_next(&reader, &records, &count);
    if (st == FLOW_READ_RECORDS) {
      tally_records(records, count, base_time);
      continue;
    }
    // A trailing piece of a record is noted and the loop then ends, so the file still counts as
    // read.
    if (st == FLOW_READ_PARTIAL)
      err_printf("Partial record: %s ends with %zu bytes after its last whole record\n", path,
                 reader.trailing);
    if (st == FLOW_READ_ERROR) {
      errno = reader.error;
      fail_perror("read flowfile");
    }
    break;
  }
  close(fd);
}
