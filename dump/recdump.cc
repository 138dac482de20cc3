// recdump: prints one flow file in readable form on standard output: two
// summary lines from the header, then one line per record, in file order.
// An nfdump file is shown alike: the summary from its statistics, then a
// line per flow record. Only a failed open or read writes to standard
// error, with the notes on a short header or a trailing piece of a record,
// and on an nfdump file that is damaged or has records it does not know.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dump/print_record.h"
#include "flowformat/flow_file.h"
#include "flowformat/flow_format.h"
#include "flowformat/flow_reader.h"
#include "flowformat/nfdump_file.h"
#include "base/output.h"
#include "base/read_full.h"
#include "base/write_all.h"

// The readers of both formats: the run's state, a few MiB.
static FlowReader reader;
static NfReader nf_reader;
static ByteSource source;


// Where an nfdump file cannot be read on: its lines so far stay printed.
[[noreturn]] static void nf_failed(const char* path, const NfReader& r, NfReadStatus st) {
  out_flush();
  if (st == NF_READ_ERROR) {
    errno = r.error;
    fail_perror("Read File");
  }
  err_printf("%s: %s\n", path, r.problem.text);
  fail_exit();
}

// A descriptor that cannot be read at an offset (a pipe, a FIFO) is
// copied, the n bytes read already first, into an unnamed temporary file,
// and that is read instead. Returns the descriptor to read from the start.
static int seekable_copy(const char* path, int fd, const uint8_t* prefix, size_t n) {
  FILE* copy = tmpfile();
  if (!copy) fail_perror("Temporary file");
  int to = fileno(copy);
  static uint8_t chunk[65536];
  bool ok = write_all(to, reinterpret_cast<const char*>(prefix), n);
  for (ssize_t k; ok && (k = read_full(fd, chunk, sizeof chunk)) != 0;) {
    if (k < 0) fail_perror("Read File");
    ok = write_all(to, reinterpret_cast<const char*>(chunk), size_t(k));
  }
  if (!ok) {
    err_printf("%s: cannot copy it to a temporary file: %s\n", path, strerror(errno));
    fail_exit();
  }
  close(fd);
  if (lseek(to, 0, SEEK_SET) < 0) fail_perror("Temporary file");
  return to;
}

// An nfdump file whose first n bytes are read already: the summary from
// its own statistics, or, in a file without them, from its records; then
// every flow record.
[[noreturn]] static void dump_nfdump(const char* path, int fd, const uint8_t* prefix, size_t n) {
  // The statistics lie at the end of the file (its appendix), but come
  // first: they are read at their offset.
  if (lseek(fd, 0, SEEK_CUR) < 0) {
    fd = seekable_copy(path, fd, prefix, n);
    n = 0;
  }
  NfReader& r = nf_reader;
  byte_source_start(&source, fd, prefix, n, {});
  NfReadStatus st = nf_reader_start(&r, &source);
  if (st != NF_READ_DATA) nf_failed(path, r, st);
  NfSummary sum;
  bool found;
  st = nf_reader_summary(&r, &sum, &found);
  if (st != NF_READ_DATA) nf_failed(path, r, st);
  const NfRecord* records;
  size_t count;
  if (!found) {
    sum = {UINT64_MAX, 0, 0, 0, 0};
    while ((st = nf_reader_records(&r, &records, &count)) == NF_READ_DATA) {
      for (size_t i = 0; i < count; i++) {
        const Flow& f = records[i].flow;
        sum.first = f.start < sum.first ? f.start : sum.first;
        sum.last = f.end > sum.last ? f.end : sum.last;
        // Each sum is taken whether or not the one before wrapped.
        bool packets_wrap = __builtin_add_overflow(sum.packets, f.fwd_packets, &sum.packets);
        packets_wrap |= __builtin_add_overflow(sum.packets, f.rev_packets, &sum.packets);
        bool bytes_wrap = __builtin_add_overflow(sum.bytes, f.fwd_bytes, &sum.bytes);
        bytes_wrap |= __builtin_add_overflow(sum.bytes, f.rev_bytes, &sum.bytes);
        // A summary that wrapped would look like a small file's.
        if (packets_wrap || bytes_wrap) {
          err_printf("%s: the %s of its records add up past 2^64-1: no summary\n", path,
                     packets_wrap ? "packets" : "bytes");
          fail_exit();
        }
      }
      sum.flows += count;
    }
    if (st != NF_READ_END) nf_failed(path, r, st);
    if (sum.flows == 0) sum.first = 0;
    if (lseek(fd, 0, SEEK_SET) < 0) nf_failed(path, r, (r.error = errno, NF_READ_ERROR));
    byte_source_start(&source, fd, nullptr, 0, {});
    st = nf_reader_start(&r, &source);
    if (st != NF_READ_DATA) nf_failed(path, r, st);
  }

  out_printf("Start:%lu Stop:%lu\n", sum.first, sum.last);
  out_printf("Flows:%lu Pkts:%lu Bytes:%lu\n", sum.flows, sum.packets, sum.bytes);
  while ((st = nf_reader_records(&r, &records, &count)) == NF_READ_DATA)
    for (size_t i = 0; i < count; i++) print_nf_record(records[i]);
  if (st != NF_READ_END) nf_failed(path, r, st);
  if (r.counts.unknown_records > 0 || r.unknown_blocks > 0) {
    out_flush();
    if (r.counts.unknown_records > 0)
      err_printf("%s: %lu records of types unknown to this version passed over\n", path,
                 r.counts.unknown_records);
    if (r.unknown_blocks > 0)
      err_printf("%s: %lu blocks of types unknown to this version passed over\n", path, r.unknown_blocks);
  }
  close(fd);
  finish();
}

static constexpr const char* USAGE =
    "usage: recdump FILE\n"
    "  Prints a flow file (ours or nfdump's) in readable form: two summary lines, then\n"
    "  one line per flow with protocol, addresses and ports, counts, transfer rates,\n"
    "  local start time and duration. recdump(1) tells the rest.\n"
    "      --help     print this and exit\n"
    "      --version  print the version and exit\n";

int main(int argc, char** argv) {
  if (argc != 2) fail_exit();
  answer_help_or_version(argv[1], USAGE, "recdump", PROGRAM_VERSION);
  out_whole_blocks();
  nf_reader_open(&nf_reader, nf_producers_online());
  const char* path = argv[1];

  // Bytes that a short file does not fill are shown as zero.
  uint8_t header[FLOW_HEADER_SIZE] = {};
  FlowFile file;
  FlowOpenStatus opened = open_flow_file(path, FLOW_NAMED_PATH, header, &file);
  if (opened == FLOW_OPEN_FAILED) {
    errno = file.error;
    fail_perror("Open File");
  }
  if (opened == FLOW_OPEN_READ_FAILED) {
    errno = file.error;
    fail_perror("Read File");
  }
  if (nf_is_nfdump(header, file.header_bytes)) dump_nfdump(path, file.fd, header, file.header_bytes);
  if (opened == FLOW_OPEN_SHORT)
    err_printf("Short header: %s has %zu of 272 bytes; the rest is shown as zero\n", path, file.header_bytes);
  int fd = file.fd;

  FlowFileHeader h = decode_header(header);
  out_printf("Start:%lu Stop:%lu\n", uint64_t{h.start_time}, uint64_t{h.stop_time});
  out_printf("Flows:%lu Pkts:%lu Bytes:%lu\n", uint64_t{h.flow_count}, uint64_t{h.packet_count}, h.total_bytes);

  byte_source_start(&source, fd, nullptr, 0, {});
  flow_reader_start(&reader, &source);
  const uint8_t* records;
  size_t count;
  for (;;) {
    FlowReadStatus st = flow_reader_next(&reader, &records, &count);
    if (st == FLOW_READ_RECORDS) {
      for (size_t i = 0; i < count; i++) {
        std::span<const uint8_t, FLOW_RECORD_SIZE> rec(records + i * FLOW_RECORD_SIZE,
                                                       FLOW_RECORD_SIZE);
        print_record(decode_record(rec), h.start_time);
      }
      continue;
    }
    // A note on standard error comes after every line already printed.
    out_flush();
    if (st == FLOW_READ_PARTIAL)
      err_printf("Partial record: %s ends with %zu bytes after its last whole record\n", path, reader.trailing);
    if (st == FLOW_READ_ERROR) {
      errno = reader.error;
      fail_perror("Read File");
    }
    break;
  }
  close(fd);
  finish();
}
