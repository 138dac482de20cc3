// Reading one nfdump file from a descriptor: its header, then its data
// blocks in file order, each read whole, decompressed and decoded into
// flows. The descriptor may be a pipe: the bytes the caller read already
// to tell the format are handed in and come first. The file is read only
// as far as its data blocks go; the appendix is read on request, and only
// from a file that can be read at any offset.
//
// Where a second processor is online, the blocks are read and
// decompressed a few ahead on threads of the reader's own (one for each
// processor but the caller's, at most four), while the caller decodes and
// adds up the ones before, and reads and decompresses one itself rather
// than wait for the next; they are handed on in file
// order, and what goes wrong with one is said when its turn comes, so
// that the flows, the messages and their order are those of one thread.
// One reader works at a time in a process: the blocks go through buffers
// of the reader's own.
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
  NF_READ_ERROR,    // a read failed, or memory for the blocks; `error` holds its errno
};

// Where the reading of a file's bytes stands.
struct NfInput {
  int fd;
  const uint8_t* prefix;  // the bytes read before, then the descriptor's
  size_t prefix_length;
  size_t prefix_used;
  uint64_t offset;  // bytes of the file consumed so far
  bool positioned;  // reads with pread at `offset` (the appendix)
  uint32_t block;   // data blocks read so far
};

struct NfReader {
  NfInput input;
  NfHeader header;
  bool started;       // the data blocks are being read
  bool ended;         // the end, damage or a failed read was met: `end` says which
  NfReadStatus end;
  bool in_block;      // `current` holds records still to decode
  uint32_t block;     // the index of the current block
  uint64_t block_offset;
  NfBlock current;
  NfCounts counts;
  uint64_t unknown_blocks;  // blocks of types that hold no records known here
  NfProblem problem;        // on NF_READ_DAMAGED, without the file's name
  int error;                // on NF_READ_ERROR
};

// Whether blocks are read ahead on a thread: by default when a second
// processor is online. Holds from the next nf_reader_start on.
void nf_read_ahead(bool on_thread);

// Starts reading an nfdump file from fd, whose first n bytes the caller
// has read already into prefix (n may be 0; the prefix must stay valid
// while the reader reads). Reads and checks the header: NF_READ_DATA when
// the blocks can be read; NF_READ_DAMAGED when the header is cut short,
// or says the file is encrypted or compressed with a codec unknown here
// or missing from this build; NF_READ_ERROR when a read fails. A file
// started before and not read to its end is let go.
NfReadStatus nf_reader_start(NfReader* r, int fd, const uint8_t* prefix, size_t n);

// The next IPv4 flows of the file, in file order, at most NF_FLOW_BATCH:
// *flows points at *count of them, valid until the next call. IPv6 flows
// and records and blocks of unknown types are counted in r. A damaged
// block (cut short, of an impossible size, whose data does not
// decompress, whose records or elements do not add up) ends the reading
// with NF_READ_DAMAGED: the file cannot be read whole. Until it returns
// NF_READ_END, NF_READ_DAMAGED or NF_READ_ERROR, fd is the reader's; after
// that, every call returns the same.
NfReadStatus nf_reader_flows(NfReader* r, const Flow** flows, size_t* count);

// The same with every flow record whole, IPv6 too: recdump's.
NfReadStatus nf_reader_records(NfReader* r, const NfRecord** records, size_t* count);

// The file's own statistics: a layout-1 header's, or the appendix's of a
// layout-2 file, read with pread (fd must allow it), before the first
// flows or records. *found is false when the file has none.
// NF_READ_DAMAGED when the appendix cannot be read.
NfReadStatus nf_reader_summary(NfReader* r, NfSummary* s, bool* found);
