// Reading one nfdump file from its byte source (byte_source.h): its
// header, then its data blocks in file order, each read whole,
// decompressed and decoded into flows. The descriptor may be a pipe: the
// bytes the caller read already to tell the format are the source's first
// and come first. The file is read only as far as its data blocks go; the
// appendix is read on request, and only from a file that can be read at
// any offset.
//
// An NfReader owns everything one reading needs: its producer threads,
// the ring of blocks they fill (base/ring.h), the batches it hands out and
// the decoder's maps. Its producers read and decompress blocks a few ahead
// of the caller, who decodes and adds up the ones before, and reads and
// decompresses one itself rather than wait for the next; blocks are handed
// on in file order, and what goes wrong with one is said when its turn
// comes, so that the flows, the messages and their order are those of one
// thread. A reader reads one file at a time; readers are independent.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "base/ring.h"
#include "flowformat/byte_source.h"
#include "flowformat/flow.h"
#include "flowformat/nfdump_format.h"

// Producer threads at most: more than the processors only take turns.
constexpr uint32_t NF_PRODUCERS_MAX = 4;
// A slot for each producer's block, the one the caller decodes, and one
// the caller may read itself.
constexpr uint32_t NF_SLOTS_MAX = NF_PRODUCERS_MAX + 2;
static_assert(NF_SLOTS_MAX <= RING_SLOTS_MAX);

enum NfReadStatus {
  NF_READ_DATA,     // *count >= 1 flows or records
  NF_READ_END,      // every data block has been read
  NF_READ_DAMAGED,  // the file is damaged or cannot be read; `problem` says why
  NF_READ_ERROR,    // a read failed, or memory for the blocks; `error` holds its errno
};

// Where the reading of a file's bytes stands.
struct NfInput {
  ByteSource* source;
  const uint8_t* prefix;  // the source's first bytes, then the descriptor's
  size_t prefix_length;
  size_t prefix_used;
  uint64_t offset;  // bytes of the file consumed so far
  bool positioned;  // reads with pread at `offset` (the appendix)
  uint32_t block;   // data blocks read so far
};

// A block as the caller takes it: read, decompressed, or what went wrong
// where it should have been.
struct NfSlot {
  NfReadStatus status;  // NF_READ_DATA: a block; else the end or a failure
  NfBlockHeader header;
  uint32_t index;
  uint64_t offset;
  const uint8_t* payload;
  size_t length;
  uint64_t unknown_blocks;  // blocks of unknown types passed over before it
  NfProblem problem;
  int error;
  uint8_t* data;        // NF_BUFFER_SIZE bytes: the payload, as stored or (but for a chunk's) decompressed
  uint8_t* compressed;  // NF_BUFFER_SIZE bytes: a compressed payload as read
};

struct NfReader {
  // The reading of the file, as the caller sees it.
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

  // The blocks, read ahead into the ring's slots: slot k % slots holds
  // the k-th block. The producers and a caller that claims a slot take
  // from `job`, the file's input, only while they hold the ring's turn.
  uint32_t producers;        // threads wanted; 0: the caller does it all
  uint32_t threads;          // threads made
  bool pipeline_made;        // slots, ring and threads are there
  Ring ring;
  NfSlot slot[NF_SLOTS_MAX];
  NfInput job;
  pthread_t thread[NF_PRODUCERS_MAX];

  Flow flow_batch[FLOW_BATCH];
  FlowAddresses6 flow_addresses6[FLOW_BATCH];
  NfRecord record_batch[FLOW_BATCH];
  NfDecoder decoder;
};

// The producers a reader should have on this machine: one for each
// processor online but the caller's, at most NF_PRODUCERS_MAX; none on a
// single processor.
uint32_t nf_producers_online();

// Readies r (zero-filled, as a static is) to read files with `producers`
// threads of its own (at most NF_PRODUCERS_MAX). The threads, the slots'
// memory and the ring are made at the first nf_reader_start.
void nf_reader_open(NfReader* r, uint32_t producers);

// Stops the producers and waits for them, and gives the slots' memory
// back: the reader is then as nf_reader_open left it.
void nf_reader_close(NfReader* r);

// Starts reading an nfdump file from source, whose first bytes (which may
// be none) the caller has read already; the source must stay until the
// reader is started on another file or closed, since its producers may
// read ahead through it. Reads and checks the header: NF_READ_DATA when
// the blocks can be read; NF_READ_DAMAGED when the header is cut short,
// or says the file is encrypted or compressed with a codec unknown here
// or missing from this build; NF_READ_ERROR when a read fails, or when
// memory for the blocks cannot be had. A file started before and not read
// to its end is let go.
NfReadStatus nf_reader_start(NfReader* r, ByteSource* source);

// The next flows of the file, of both families, in file order, at most
// FLOW_BATCH: *batch points into r, valid until the next call. IPv6 flows
// (also counted in r) and records and blocks of unknown types are counted
// in r. A damaged block (cut short, of an impossible size, whose data does
// not decompress, whose records or elements do not add up) ends the
// reading with NF_READ_DAMAGED: the file cannot be read whole. Until it
// returns NF_READ_END, NF_READ_DAMAGED or NF_READ_ERROR, the source is the
// reader's; after that, every call returns the same.
NfReadStatus nf_reader_flows(NfReader* r, FlowBatch* batch);

// The same with every flow record whole, IPv6 too: recdump's.
NfReadStatus nf_reader_records(NfReader* r, const NfRecord** records, size_t* count);

// For a caller that reads a file's blocks on threads of its own (a reader
// opened with no producers, started): the next data block that holds
// records, read into slot, whose data and compressed buffers
// (NF_BUFFER_SIZE bytes each) are the caller's, and not yet decompressed.
// One caller at a time, in file order. NF_READ_DATA; NF_READ_END after
// the last; or the failure, with r->problem or r->error set as
// nf_reader_flows sets them. Blocks of other types passed over are
// counted in r.
NfReadStatus nf_reader_read_block(NfReader* r, NfSlot* slot);

// Decompresses a block that nf_reader_read_block read from a file of
// `codec` (its header's), on any thread, into `into` (NF_BUFFER_SIZE
// bytes), where slot->payload then points: NF_READ_DATA, or
// NF_READ_DAMAGED with slot->problem. A stored block's payload stays in
// slot->data.
NfReadStatus nf_slot_decompress(uint8_t codec, NfSlot* slot, uint8_t* into);

// The file's own statistics: a layout-1 header's, or the appendix's of a
// layout-2 file, read at its offset (the descriptor must allow it), before the first
// flows or records. *found is false when the file has none.
// NF_READ_DAMAGED when the appendix cannot be read.
NfReadStatus nf_reader_summary(NfReader* r, NfSummary* s, bool* found);
