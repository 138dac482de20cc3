// recdump: prints one flow file in readable form on standard output: two
// summary lines from the header, then one line per record, in file order.
// An nfdump file is shown alike: the summary from its statistics, then a
// line per flow record. The flow input (flowformat/flow_input.h), in its
// records mode, tells the formats apart and says in recdump's words what
// goes wrong: only a failed open or read writes to standard error, with
// the notes on a short header or a trailing piece of a record, and on an
// nfdump file that is damaged or has records it does not know.

#include <cstdint>
#include <span>

#include "base/output.h"
#include "base/threads.h"
#include "dump/dump_threads.h"
#include "dump/print_record.h"
#include "flowformat/flow_format.h"
#include "flowformat/flow_input.h"

// recdump's words for what goes wrong in reading the file.
static constexpr FlowInputWords RECDUMP_WORDS = {
    .prefix = "",
    .open_label = "Open File",
    .header_label = "Read File",
    .read_label = "Read File",
};

// The readers of both formats: the run's state, a few MiB.
static FlowInput input;

// An nfdump file: the summary from its own statistics, or, in a file
// without them, from its records, read once more to print them; then every
// flow record.
static uint32_t threads;

static void dump_nfdump(const char* path) {
  NfSummary sum;
  const NfRecord* records;
  size_t count;
  bool found = flow_input_nf_summary(&input, &sum);
  if (!found && threads > 1) {
    DumpSums sums;
    const char* wrapped;
    if (!dump_nf_sums_threaded(&input, &sums, &wrapped)) {
      err_printf("%s: the %s of its records add up past 2^64-1: no summary\n", path, wrapped);
      fail_exit();
    }
    sum = {sums.first, sums.last, sums.flows, sums.packets, sums.bytes};
    if (sum.flows == 0) sum.first = 0;
    flow_input_nf_again(&input);
  } else if (!found) {
    sum = {UINT64_MAX, 0, 0, 0, 0};
    while (flow_input_nf_records(&input, &records, &count)) {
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
    if (sum.flows == 0) sum.first = 0;
    flow_input_nf_again(&input);
  }

  out_printf("Start:%lu Stop:%lu\n", sum.first, sum.last);
  out_printf("Flows:%lu Pkts:%lu Bytes:%lu\n", sum.flows, sum.packets, sum.bytes);
  if (threads > 1) {
    dump_nf_records_threaded(&input);
    return;
  }
  while (flow_input_nf_records(&input, &records, &count))
    for (size_t i = 0; i < count; i++) print_nf_record(records[i]);
}

// One of our files: the header's summary (its missing bytes zero), then
// every whole record.
static void dump_ours() {
  FlowFileHeader h = decode_header(input.header);
  out_printf("Start:%lu Stop:%lu\n", uint64_t{h.start_time}, uint64_t{h.stop_time});
  out_printf("Flows:%lu Pkts:%lu Bytes:%lu\n", uint64_t{h.flow_count}, uint64_t{h.packet_count}, h.total_bytes);
  if (threads > 1) {
    dump_records_threaded(&input, h.start_time);
    return;
  }
  const uint8_t* records;
  size_t count;
  while (flow_input_records(&input, &records, &count))
    for (size_t i = 0; i < count; i++) {
      std::span<const uint8_t, FLOW_RECORD_SIZE> rec(records + i * FLOW_RECORD_SIZE, FLOW_RECORD_SIZE);
      print_record(decode_record(rec), h.start_time);
    }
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
  threads = threads_wanted("recdump: ");
  // On one thread the reading of nfdump's blocks has threads of its own;
  // on several, the threads that print read them too.
  flow_input_open_records(&input, &RECDUMP_WORDS, threads > 1 ? 0 : nf_producers_online());
  if (threads > 1) dump_threads_open(threads);
  const char* path = argv[1];
  if (flow_input_begin(&input, path, FLOW_NAMED_PATH) == FLOW_FILE_NFDUMP)
    dump_nfdump(path);
  else
    dump_ours();
  flow_input_end(&input);
  if (threads > 1) dump_threads_close();
  finish();
}
