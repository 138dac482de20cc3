// nettally: tallies, for every single address of our supernets, the
// traffic it exchanged with outside addresses and internally, over one flow
// file or every "flow." and "nfcapd." file of a directory, and reports the
// busy ones with their customers. A run is one pass: definitions, flow
// input, report. Any error ends it at once with exit status 1, and no
// report.

#include "base/output.h"
#include "flowformat/flow_input.h"
#include "flowformat/flow_walk.h"
#include "nets/networks.h"
#include "tally/report.h"
#include "tally/tally.h"

// The readers of both formats and the walk: the run's state, a few MiB.
static FlowInput input;
static FlowWalk walk;

int main(int argc, char** argv) {
  if (argc != 2) {
    out_printf("%s: nettally <flowfile>\n", argc > 0 && argv[0] ? argv[0] : "nettally");
    fail_exit();
  }

  load_networks();

  flow_input_open(&input, &NETTALLY_WORDS, nf_producers_online());
  flow_walk_start(&walk, FLOW_WALK_ENTERED, "", argv + 1, 1);
  TallyAccount account;
  const char* path;
  FlowFileOrigin origin;
  while (flow_walk_next(&walk, &path, &origin)) read_flow_file(&input, path, origin, account);

  print_report();
  finish();
}
