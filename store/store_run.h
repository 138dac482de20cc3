// A run of adds: the files of one run that adds to a store, each content
// once. Before a file is read, whether to read it: passed over when the
// store or the run holds its content already, refused when the store holds
// other content under its full path; after the read, the file with the
// content the reader took and the span of the crossing flows the
// accounting took, checked against what was seen before the read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bill/period.h"
#include "store/content_hash.h"
#include "store/store.h"

struct StoreRun {
  Store* store;
  StoreFile* files;  // the files read, to add: each path allocated, living to the end of the run
  size_t count, capacity;
  size_t refused;  // files at a path the store holds other content under
  // The file begun, filled as it is read: its content by the reader (the
  // flow input's hash), the span of its crossing flows by the accounting
  // (the bill's table's span).
  ContentHash hash;
  FlowSpan span;
  // The file begun, as seen before its read.
  const char* path;  // as the walk gave it
  char* kept;        // its full path, which means the same from any directory
  uint64_t size;
  bool known_size;     // a file of its size is in the store or the run: its content was taken first
  ContentHash before;  // that content
};

// Starts the run's one transaction (store_begin_adding): from here to the
// commit, no other run adds to the store, so that what it holds cannot
// change under the run's checks.
void store_run_start(StoreRun* r, Store* s);

// Begins the file at path: true when it is to be read (then once, with
// r->hash and r->span taking its content and flows, and ended with
// store_run_end). False when it is passed over, with a note on standard
// error: its content is the store's already ("the store holds this file
// already (added as PATH): not added again") or the run's ("the same file
// as PATH: not added twice"), or the store holds other content under its
// path ("the store holds other content under this path (N bytes, added
// TIME): not added", counted in r->refused: the run is to end with status
// 1). A file of a size the store or the run holds is read whole first, to
// know its content before any of its flows is added. Exits 1 when the
// file cannot be read or is no regular file.
bool store_run_begin(StoreRun* r, const char* path);

// Ends the file begun, read: keeps it with its content and span for
// store_add. Exits 1 when what was read is not the file seen before (its
// size, or the content taken first): it changed while it was read.
void store_run_end(StoreRun* r);
