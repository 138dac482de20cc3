// The bytes of our flow files as mkflow writes them: the header and the
// records encoded field by field at the offsets of flowformat/flow_format.h,
// the not-interpreted bytes filled as --fill says, and the output they go
// to, a file or standard output, which a failed write ends the run over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "flowformat/flow_format.h"
#include "tools/mkflow_rng.h"

// What the not-interpreted bytes hold: zero, 0xFF, or the bytes of a
// generator seeded by --fill random:SEED, drawn in the order written.
enum FillKind { FILL_ZERO, FILL_ONES, FILL_RANDOM };
struct Fill {
  FillKind kind = FILL_ZERO;
  Rng rng{0};
  uint8_t byte() {
    if (kind == FILL_ONES) return 0xFF;
    if (kind == FILL_RANDOM) return uint8_t(rng.next());
    return 0;
  }
};

// --fill's value: zero, ones or random:SEED; exits 1 with "bad --fill
// value" on anything else.
Fill parse_fill(const char* s);

// Writes the FLOW_HEADER_SIZE bytes of a header at h, big-endian; the
// not-interpreted bytes from fill.
void fill_header(uint8_t* h, const uint8_t magic[4], uint32_t start, uint32_t stop,
                 uint64_t total_bytes, uint32_t flows, uint32_t packets, Fill& fill);

// Writes the FLOW_RECORD_SIZE bytes of a record at r, big-endian; the
// not-interpreted bytes from fill.
void fill_record(uint8_t* r, const RecordFields& f, Fill& fill);

// An output of mkflow, through stdio: a flow file, or standard output.
struct OutStream {
  FILE* file;
  const char* name;  // in messages: the path, or "standard output"
};

// Opens path for writing, "-" meaning standard output; exits 1 with
// "cannot create" and the path when it cannot be made.
OutStream out_stream_open(const char* path);
// Writes n bytes; exits 1 as fail_writing does when they are not taken.
void out_stream_put(OutStream* out, const uint8_t* bytes, size_t n);
// Flushes and closes the output (standard output too: a failure can show
// only at the close, on a file system that writes late), exiting 1 as
// fail_writing does if any of it fails.
void out_stream_close(OutStream* out);

// Reports "mkflow: writing NAME: <the system's reason>" in the perror form
// and exits 1: output that cannot be written in full ends the run as it
// does in the programs.
[[noreturn]] void fail_writing(const char* name);
