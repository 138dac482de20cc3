#include "flowformat/flow_files.h"

void flow_files_start(FlowFiles* f, FlowInput* in, FlowWalk* walk, FlowChunkDecode decode, OrderedPass* pass,
                      void (*pass_ended)()) {
  f->in = in;
  f->walk = walk;
  f->decode = decode;
  f->pass = pass;
  f->pass_ended = pass_ended;
  f->file = nullptr;
}

// A claim that failed: said once every chunk before it is out, unless one
// of them ends the run first.
[[noreturn]] static void claim_failed(void* context) {
  const FlowFileClaim* claim = static_cast<const FlowFileClaim*>(context);
  FlowFiles* f = claim->files;
  if (!ordered_pass_wait_turn(f->pass, claim->claimant)) f->pass_ended();
  flow_files_say(f, &claim->prelude);
  fail_exit();
}

PassClaim flow_files_claim(FlowFiles* f, uint32_t thread, FlowChunk* c, FlowFileClaim* claim) {
  claim->claimant = thread;
  claim->files = f;
  OutputHold* prelude = &claim->prelude;
  prelude->on_failure = claim_failed;
  prelude->context = claim;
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
