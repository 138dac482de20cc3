// A flow file read on several threads, chunk by chunk: a chunk is a run of
// our records (a buffer traded with the file's reader) or one nfdump data
// block with the flows decoded from it. Chunks are claimed from the flow
// input one at a time, in file order (base/ordered_pass.h); a block is
// decompressed and decoded by the thread that claimed it, unlocked. A
// layout-1 block, whose records need the extension maps of the blocks
// before it, is decoded at its claim instead. What ends the reading (a
// trailing piece of a record, a failed read, a damaged block) is kept in
// the input and said by flow_input_chunks_end once the chunks before it
// are out, so that the messages come where one thread would put them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/ordered_pass.h"
#include "flowformat/flow.h"
#include "flowformat/flow_input.h"
#include "flowformat/nfdump_file.h"

// What a chunk of an nfdump file is decoded into.
enum FlowChunkDecode : uint8_t {
  CHUNK_FLOWS,    // Flow and FlowAddresses6: the accounting's
  CHUNK_RECORDS,  // whole NfRecords: recdump's
};

struct FlowChunk {
  FlowFileKind kind;
  FlowFileRead* file;  // of a run of files: the one it is of
  uint8_t codec;       // of an nfdump file
  FlowChunkDecode decode;
  bool decode_records() const { return decode == CHUNK_RECORDS; }
  // Our records: `count` records at `records`, with the file's base time;
  // read in place (fd >= 0) by its worker from `offset`.
  uint8_t* records;  // FLOW_READ_CHUNK bytes, the chunk's own
  uint64_t base_time;
  int fd;
  uint64_t offset;
  int error;  // of a read in place that failed (status NF_READ_ERROR)
  size_t count;  // records, or flows decoded
  // An nfdump block: as read into the slot (its buffers the chunk's own),
  // then decoded, `count` flows or records.
  NfSlot slot;
  bool decoded;  // at the claim: a layout-1 block, or one that failed there
  Flow* flows;
  FlowAddresses6* v6;
  NfRecord* nf_records;
  size_t capacity;
  size_t v6_count;  // IPv6 flows among the flows
  NfCounts counts;
  // NF_READ_DATA, or NF_READ_DAMAGED when the block failed to decompress
  // or decode after its first `count` flows: the chunk's flows count, and
  // then the reading fails with `problem`.
  NfReadStatus status;
  NfProblem problem;
};

// The flows of a chunk, as the accounting takes them.
inline RecordRun chunk_records(const FlowChunk& c) { return {c.records, c.base_time}; }
inline FlowRun chunk_flows(const FlowChunk& c) { return {c.flows, c.v6}; }

// Readies the input, begun on a file (flow_input_begin), to be read in
// chunks; decode says into what nfdump blocks go.
void flow_input_chunks_start(FlowInput* in, FlowChunkDecode decode);

// The next chunk of the file into c, in file order: PASS_CLAIMED, or
// PASS_NO_MORE at the end or a failure (kept for flow_input_chunks_end).
// One caller at a time. Exits 1 when memory for the chunk's buffers cannot
// be had.
PassClaim flow_input_claim_chunk(FlowInput* in, FlowChunk* c);

// Decompresses and decodes a claimed nfdump chunk on the calling thread,
// with its own decoder (zero-filled at first; only layout-2 blocks, which
// need no maps, come here); our records need nothing.
void flow_chunk_decode(FlowChunk* c, NfDecoder* decoder);

// After a chunk is out, in file order: its counts join the file's.
void flow_input_chunk_done(FlowInput* in, const FlowChunk& c);

// A chunk whose block failed (status NF_READ_DAMAGED), once the flows
// before are out: says "PATH: block N at offset O: what" and exits 1; one
// whose read in place failed (NF_READ_ERROR), as a failed read of the
// file is said.
[[noreturn]] void flow_input_chunk_failed(FlowInput* in, const FlowChunk& c);

// Once every chunk is out: what ended the reading, said as the reading of
// one thread says it (a trailing piece of a record noted, a failed read or
// a damaged block reported with exit status 1).
void flow_input_chunks_end(FlowInput* in);
