#include "flowformat/flow_files.h"

void flow_files_start(FlowFiles* f, FlowInput* in, FlowWalk* walk, FlowChunkDecode decode) {
  f->in = in;
  f->walk = walk;
  f->decode = decode;
  f->file = nullptr;
}

PassClaim flow_files_claim(FlowFiles* f, FlowChunk* c, OutputHold* prelude) {
  output_hold_clear(prelude);
  output_hold(prelude);
  PassClaim claimed = PASS_NO_MORE;
  for (;;) {
    if (f->file) {
      if (flow_input_claim_chunk(f->in, c) == PASS_CLAIMED) {
        c->file = f->file;
        claimed = PASS_CLAIMED;
        break;
      }
      // Every chunk of the file is claimed: its end is said after them.
      flow_input_file_left(f->in, f->file);
      output_hold_mark(prelude, f->file);
      f->file = nullptr;
    }
    const char* path;
    FlowFileOrigin origin;
    if (!flow_walk_next(f->walk, &path, &origin)) break;
    flow_input_begin(f->in, path, origin);
    flow_input_chunks_start(f->in, f->decode);
    f->file = flow_input_file_read(f->in);
  }
  output_hold(nullptr);
  if (claimed == PASS_NO_MORE && prelude->run_count > 0) {
    // The last words, on a chunk of their own.
    c->kind = FLOW_FILE_OURS;
    c->file = nullptr;
    c->fd = -1;
    c->count = 0;
    c->v6_count = 0;
    c->counts = {};
    c->decoded = false;
    c->status = NF_READ_DATA;
    claimed = PASS_CLAIMED;
  }
  return claimed;
}

static void say_end(void* file, void* context) {
  flow_input_say_read(static_cast<FlowFiles*>(context)->in, static_cast<FlowFileRead*>(file));
}

void flow_files_say(FlowFiles* f, const OutputHold* prelude) { output_replay(prelude, say_end, f); }
