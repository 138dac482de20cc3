// nettally: tallies, for every single address of our supernets, the
// traffic it exchanged with outside addresses and internally, over one flow
// file or every "flow." and "nfcapd." file of a directory, and reports the
// busy ones with their customers. A run is one pass: definitions, flow
// input, report. Any error ends it at once with exit status 1, and no
// report; so does a directory from which no flow file was read.

#include "base/output.h"
#include "base/threads.h"
#include "flowformat/flow_input.h"
#include "flowformat/flow_walk.h"
#include "nets/nets6.h"
#include "nets/networks.h"
#include "tally/nettally_input.h"
#include "tally/report.h"
#include "tally/tally.h"
#include "tally/tally_threads.h"

static constexpr const char* USAGE =
    "usage: nettally PATH\n"
    "  Tallies, for every address of the supernets in our.nets, the bytes and packets it\n"
    "  exchanged with outside addresses and internally, and prints one line per address\n"
    "  that sent and received more than 4096 bytes across the border, with the customer\n"
    "  of custs that holds it. our.nets and custs are read from the directory nettally\n"
    "  is started in.\n"
    "  PATH is a flow file (ours or nfdump's), or a directory whose flow.* and nfcapd.*\n"
    "  files are read. nettally(1) tells the rest.\n"
    "      --help     print this and exit\n"
    "      --version  print the version and exit\n";

// The readers of both formats and the walk: the run's state, a few MiB.
static FlowInput input;
static FlowWalk walk;

int main(int argc, char** argv) {
  if (argc != 2) {
    out_printf("%s: nettally <flowfile>\n", argc > 0 && argv[0] ? argv[0] : "nettally");
    fail_exit();
  }
  answer_help_or_version(argv[1], USAGE, "nettally", PROGRAM_VERSION);

  uint32_t threads = threads_wanted("nettally: ");
  load_networks();

  // On one thread the reading of nfdump's blocks has threads of its own;
  // on several, the threads that count read them too.
  flow_input_open(&input, &NETTALLY_WORDS, NETTALLY_INPUT_POLICY, threads > 1 ? 0 : nf_producers_online(),
                  nets6.any);
  if (threads > 1) tally_threads_open(threads);
  flow_walk_start(&walk, FLOW_WALK_ENTERED, "nettally: ", argv + 1, 1);
  TallyAccount account;
  const char* path;
  FlowFileOrigin origin;
  if (threads > 1)
    tally_files_threaded(&input, &walk);
  else
    while (flow_walk_next(&walk, &path, &origin)) read_flow_file(&input, path, origin, account);

  if (threads > 1)
    tally_report_threaded();
  else
    print_report();
  finish();
}
