// The flow files of a walk read as one run of chunks on several threads
// (base/ordered_pass.h, flowformat/flow_chunk.h): the next file is begun
// as soon as the chunks of the one before are claimed, while their flows
// are still being counted, so that a directory of thousands of small
// files keeps every thread busy. What is said on the way (the walk's
// lines, a header's notes, a failure to open) is held back with the
// chunk claimed next and said before that chunk's own output, and a
// file's end (its notes, or the failure that ends the run) once its
// chunks are out: the same bytes, in the same order, as one thread gives.
#pragma once

#include "base/ordered_pass.h"
#include "base/output.h"
#include "flowformat/flow_chunk.h"
#include "flowformat/flow_input.h"
#include "flowformat/flow_walk.h"

struct FlowFiles {
  FlowInput* in;
  FlowWalk* walk;
  FlowChunkDecode decode;
  OrderedPass* pass;
  // Says the failure that ended the pass (an emission's), and exits 1.
  void (*pass_ended)();
  FlowFileRead* file;  // the file whose chunks are being claimed
};

// What a chunk of the run keeps of its claim: what was said meanwhile,
// and the thread that claimed it.
struct FlowFileClaim {
  OutputHold prelude;
  uint32_t claimant;
  FlowFiles* files;
};

// Readies f to read the files of walk (started) through in (opened with no
// producers of its own, without a tap), in pass; pass_ended says what
// ended a pass early.
void flow_files_start(FlowFiles* f, FlowInput* in, FlowWalk* walk, FlowChunkDecode decode, OrderedPass* pass,
                      void (*pass_ended)());

// The next chunk of the run into c, claimed by `thread` under the pass's
// claim; what is said meanwhile is held in claim->prelude (emptied
// first). A claim that fails (a file that cannot be opened) waits until
// every chunk before it is out, then says what it held and exits 1, unless
// one of those chunks ends the pass first (pass_ended). PASS_CLAIMED,
// perhaps for a chunk without flows that only carries its prelude (the
// last file's end), or PASS_NO_MORE.
PassClaim flow_files_claim(FlowFiles* f, uint32_t thread, FlowChunk* c, FlowFileClaim* claim);

// In the emission, before the chunk's own output: says its prelude. A
// file's failure, or one held, ends the run there with exit status 1.
void flow_files_say(FlowFiles* f, const OutputHold* prelude);
