// Flow input of nettally: one flow file, of ours or of nfdump's, its
// header checked, its flows handed to the accounting in file order.
#pragma once

#include "flowformat/flow_file.h"

// Opens path (relative to the working directory; a regular file, a FIFO, a
// pipe or a device) as open_flow_file does for its origin: a named FIFO is
// waited for however long, a FIFO entry of a directory for
// FLOW_ENTRY_WAIT_SECONDS. The first bytes tell the format. Of our files:
// checks that the header is whole and starts with "KVRZ", and tallies
// every whole record with the header's start_time as base time; a
// trailing piece of a record is noted on standard error and skipped. Of
// nfdump's: tallies the IPv4 flows of every data block, and notes on
// standard error how many IPv6 flows, and records and blocks of unknown
// types, it passed over. Exits 1 when the file cannot be opened or read,
// its header is short, its magic is neither, or an nfdump file is
// damaged or needs a codec this build lacks ("PATH: what is wrong" on
// standard error).
void read_flow_file(const char* path, FlowFileOrigin origin);
