// Complete flow records from a file's byte source, read in large chunks.
// The programs read our flow files only through here: a pipe or a slow
// disk that returns short reads still yields whole records, in file order,
// and the memory used stays one chunk whatever the size of the file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "flowformat/byte_source.h"
#include "flowformat/flow.h"
#include "flowformat/flow_format.h"

// A whole number of records per read, so that a regular file never leaves a
// piece of a record behind between two reads.
constexpr size_t FLOW_READ_CHUNK = FLOW_RECORD_SIZE * FLOW_BATCH;

enum FlowReadStatus {
  FLOW_READ_RECORDS,  // *records holds *count >= 1 whole records
  FLOW_READ_END,      // end of file right after a whole record
  FLOW_READ_PARTIAL,  // end of file after `trailing` (1..56) extra bytes
  FLOW_READ_ERROR,    // read failed; `error` holds its errno
};

struct FlowReader {
  ByteSource* source;
  size_t have;      // bytes in buf
  size_t used;      // bytes of buf already handed out as records
  bool done;        // end, partial or error has been reported
  size_t trailing;  // length of the trailing piece, on FLOW_READ_PARTIAL
  int error;        // errno, on FLOW_READ_ERROR
  // The chunk being read: `own` at first; flow_reader_trade puts a
  // caller's in its place.
  uint8_t* buf;
  uint8_t own[FLOW_READ_CHUNK];
};

// Prepares r to read records from source, whose descriptor is positioned
// at the first one. The source must stay while r reads.
void flow_reader_start(FlowReader* r, ByteSource* source);

// The next run of whole records. On FLOW_READ_RECORDS, *records points at
// *count consecutive 57-byte records inside r, valid until the next call.
// After END, PARTIAL or ERROR every further call returns FLOW_READ_END.
FlowReadStatus flow_reader_next(FlowReader* r, const uint8_t** records,
                                size_t* count);

// For a caller that keeps the records of the last flow_reader_next while
// the next are read (on another thread): hands r the caller's `fresh`
// buffer of FLOW_READ_CHUNK bytes, with the piece of a record not yet
// handed out moved to its front, and returns r's buffer, whose first bytes
// are those records.
uint8_t* flow_reader_trade(FlowReader* r, uint8_t* fresh);
