// recdump on several threads: a file's chunks (flowformat/flow_chunk.h)
// decoded and their lines formatted side by side, each thread with its own
// cache of times of day, and written in file order; what is said of the
// file (a trailing piece, a damaged block) comes after the lines before
// it, as on one thread.
#pragma once

#include <cstdint>

#include "flowformat/flow_input.h"

// Readies the printing for `threads` threads (2 to THREADS_MAX); the flow
// input must have been opened with no producers of its own.
void dump_threads_open(uint32_t threads);

// The lines of every record of one of our files, begun, whose header's
// start_time is given.
void dump_records_threaded(FlowInput* in, uint32_t start_time);

// The sums of an nfdump file's records, as recdump shows them when the
// file has no statistics of its own: false, with what wrapped ("packets"
// or "bytes", whichever the records in order pass 2^64-1 with first), when
// a sum would wrap.
struct DumpSums {
  uint64_t first, last, flows, packets, bytes;
};
bool dump_nf_sums_threaded(FlowInput* in, DumpSums* sums, const char** wrapped);

// The lines of every record of an nfdump file, begun.
void dump_nf_records_threaded(FlowInput* in);

// After the file: the threads end.
void dump_threads_close();
