// netbill's accounting on several threads: the chunks of each flow file
// (flowformat/flow_chunk.h) decoded, looked up and sorted into crossing
// flows side by side, and every row's sums added to by the one thread that
// owns the row, in the order of the flows. The bill is the same, byte for
// byte, and a failure (a sum past 2^64-1, memory for the intervals) is the
// first the flows in file order meet.
#pragma once

#include <cstdint>

#include "flowformat/flow_file.h"
#include "flowformat/flow_input.h"
#include "flowformat/flow_walk.h"
#include "netbill/bill_table.h"

// Readies the accounting of t (started without an adder thread) for
// `threads` threads (2 to THREADS_MAX). The flow input must have been
// opened with no producers of its own.
void bill_threads_open(BillTable* t, uint32_t threads);

// Reads every flow file of the walk (started) into the table, as
// read_flow_file with netbill's accounting does file after file on one
// thread. Exits 1 where it does.
void bill_files_threaded(FlowInput* in, FlowWalk* walk);

// Reads one flow file whole into the table (a store's run, which takes
// each file's flows apart). Exits 1 where it does.
void bill_file_threaded(FlowInput* in, const char* path, FlowFileOrigin origin);

// After the last file, before bill_table_finish: what the owners kept
// goes into the table.
void bill_threads_finish();

// each(context, thread, first, end) over ranges [first, end) that cover
// the rows [0, rows), side by side on the run's threads (thread is below
// their number, and each thread's calls come one after another); on the
// calling thread alone when bill_threads_open was not called.
void bill_threads_rows(uint32_t rows, void (*each)(void* context, uint32_t thread, uint32_t first, uint32_t end),
                       void* context);

// The threads end; nothing when there are none.
void bill_threads_close();
