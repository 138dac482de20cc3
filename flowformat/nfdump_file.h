// Reading one nfdump file from a descriptor: its header, then its data
// blocks in file order, each read whole, decompressed and decoded into
// flows. The descriptor may be a pipe: the bytes the caller read already
// to tell the format are handed in and come first. The file is read only
// as far as its data blocks go; the appendix is read on request, and only
// from a file that can be read at any offset. One reader works at a time
// in a process: the blocks go through buffers of the reader's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flowformat/flow.h"
#include "flowformat/nfdump_format.h"

// Flows or records handed out at a time.
constexpr size_t NF_FLOW_BATCH = 4096;

enum NfReadStatus {
  NF_READ_DATA,     // *count >= 1 flows or records
  NF_READ_END,      // every data block has been read
  NF_READ_DAMAGED,  // the file is damaged or cannot be read; `problem` says why
  NF_READ_ERROR,    // a read failed; `error` holds its errno
};

struct NfReader {
  int fd;
  const uint8_t* prefix;  // the bytes read before, then the descriptor's
  size_t prefix_length;
  size_t prefix_used;
  uint64_t offset;  // bytes of the file consumed so far
  bool positioned;  // reads with pread at `offset` (the appendix)
  NfHeader header;
  uint32_t block;         // data blocks taken so far
  uint64_t block_offset;  // of the block being decoded
  bool in_block;
  NfBlock current;
  NfCounts counts;
  uint64_t unknown_blocks;  // blocks of types that hold no records known here
  NfProblem problem;        // on NF_READ_DAMAGED, without the file's name
  int error;                // on NF_READ_ERROR
};

// Starts reading an nfdump file from fd, whose first n bytes the caller
// has read already into prefix (n may be 0; the prefix must stay valid
// while the reader reads). Reads and checks the header: NF_READ_DATA when
// the blocks can be read; NF_READ_DAMAGED when the header is cut short,
// or says the file is encrypted or compressed with a codec unknown here
// or missing from this build; NF_READ_ERROR when a read fails.
NfReadStatus nf_reader_start(NfReader* r, int fd, const uint8_t* prefix, size_t n);

// The next IPv4 flows of the file, in file order, at most NF_FLOW_BATCH:
// *flows points at *count of them, valid until the next call. IPv6 flows
// and records and blocks of unknown types are counted in r. A damaged
// block (cut short, of an impossible size, whose data does not
// decompress, whose records or elements do not add up) ends the reading
// with NF_READ_DAMAGED: the file cannot be read whole.
NfReadStatus nf_reader_flows(NfReader* r, const Flow** flows, size_t* count);

// The same with every flow record whole, IPv6 too: recdump's.
NfReadStatus nf_reader_records(NfReader* r, const NfRecord** records, size_t* count);

// The file's own statistics: a layout-1 header's, or the appendix's of a
// layout-2 file, read with pread (fd must allow it). *found is false when
// the file has none. NF_READ_DAMAGED when the appendix cannot be read.
NfReadStatus nf_reader_summary(NfReader* r, NfSummary* s, bool* found);
