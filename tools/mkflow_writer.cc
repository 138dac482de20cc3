// The encoding of our flow files' headers and records, --fill, and the
// writing of mkflow's outputs through stdio (tools/mkflow_writer.h).

#include "tools/mkflow_writer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/output.h"
#include "flowformat/flow_format.h"
#include "tools/mkflow.h"

// Takes fill by reference, so a random fill's generator advances across every header and record
// written with the same Fill, and each byte depends on all drawn before it.
static void fill_range(uint8_t* p, size_t n, Fill& fill) {
  for (size_t i = 0; i < n; i++) p[i] = fill.byte();
}

Fill parse_fill(const char* s) {
  Fill f;
  if (strcmp(s, "zero") == 0) f.kind = FILL_ZERO;
  else if (strcmp(s, "ones") == 0) f.kind = FILL_ONES;
  else if (strncmp(s, "random:", 7) == 0) {
    f.kind = FILL_RANDOM;
    f.rng.s = strtoull(s + 7, nullptr, 10);
  } else mkflow_fail("bad --fill value", s);
  return f;
}

void fill_header(uint8_t* h, const uint8_t magic[4], uint32_t start, uint32_t stop,
                 uint64_t total_bytes, uint32_t flows, uint32_t packets, Fill& fill) {
  // Fill first, then encode: the encoder overwrites the interpreted fields, so reversing the order
  // would wipe them.
  fill_range(h, FLOW_HEADER_SIZE, fill);
  encode_header(h, magic, start, stop, total_bytes, flows, packets);
}

void fill_record(uint8_t* r, const RecordFields& f, Fill& fill) {
  fill_range(r, FLOW_RECORD_SIZE, fill);
  encode_record(r, f);
}

void fail_writing(const char* name) {
  // Building the label may allocate and change errno, which fail_perror reads for its reason.
  int saved = errno;
  std::string label = std::string("mkflow: writing ") + name;
  errno = saved;
  fail_perror(label.c_str());
}

OutStream out_stream_open(const char* path) {
  bool to_stdout = strcmp(path, "-") == 0;
  FILE* f = to_stdout ? stdout : fopen(path, "wb");
  if (!f) mkflow_fail("cannot create", path);
  return {f, to_stdout ? "standard output" : path};
}

void out_stream_put(OutStream* out, const uint8_t* bytes, size_t n) {
  if (fwrite(bytes, 1, n, out->file) != n) fail_writing(out->name);
}

void out_stream_close(OutStream* out) {
  // Cleared so that any reason reported comes from this flush or close and not from an earlier
  // call.
  errno = 0;
  // ferror also catches an error left on the stream by an earlier write.
  if (fflush(out->file) != 0 || ferror(out->file)) fail_writing(out->name);
  if (fclose(out->file) != 0) fail_writing(out->name);
}
