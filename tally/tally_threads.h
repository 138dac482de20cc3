// nettally's accounting on several threads: the chunks of each flow file
// (flowformat/flow_chunk.h) decoded and looked up side by side, then the
// counters of every address of ours changed by the one thread that owns
// it, in the order of the flows, so that each counter sees exactly the
// additions one thread would make, in the same order (first and last seen
// depend on it where a start time is 0), and the first counter that would
// pass 2^64-1 is the one one thread would meet first. The "Strange" lines
// come out in the order of the flows, after the lines of the files
// before; the notes and failures of reading where one thread says them.
// The report is the same, byte for byte.
#pragma once

#include <cstdint>

#include "flowformat/flow_file.h"
#include "flowformat/flow_input.h"
#include "flowformat/flow_walk.h"
#include "nets/host6_table.h"

// Readies the accounting for `threads` threads (2 to THREADS_MAX), after
// the definitions are loaded (the table sealed). The flow input must have
// been opened with no producers of its own.
void tally_threads_open(uint32_t threads);

// Reads every flow file of the walk (started) into the table, as
// read_flow_file with TallyAccount does file after file on one thread,
// with the same output. Exits 1 where it does.
void tally_files_threaded(FlowInput* in, FlowWalk* walk);

// Prints the report as print_report does, on the same threads; then they
// end.
void tally_report_threaded();
