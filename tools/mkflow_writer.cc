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

static void put_be16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
static void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
static void put_be64(uint8_t* p, uint64_t v) { put_be32(p, uint32_t(v >> 32)); put_be32(p + 4, uint32_t(v)); }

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

void encode_header(uint8_t* h, const uint8_t magic[4], uint32_t start, uint32_t stop,
                   uint64_t total_bytes, uint32_t flows, uint32_t packets, Fill& fill) {
  fill_range(h, FLOW_HEADER_SIZE, fill);
  memcpy(h + HDR_MAGIC, magic, 4);
  put_be32(h + HDR_START_TIME, start);
  put_be32(h + HDR_STOP_TIME, stop);
  put_be64(h + HDR_TOTAL_BYTES, total_bytes);
  put_be32(h + HDR_FLOW_COUNT, flows);
  put_be32(h + HDR_PACKET_COUNT, packets);
}

void encode_record(uint8_t* r, const RecordFields& f, Fill& fill) {
  fill_range(r, FLOW_RECORD_SIZE, fill);
  r[REC_PROTOCOL] = f.protocol;
  put_be16(r + REC_START_OFFSET, f.start_off);
  put_be16(r + REC_END_OFFSET, f.end_off);
  put_be32(r + REC_FWD_PACKETS, f.fpkts);
  put_be32(r + REC_FWD_BYTES, f.fbytes);
  put_be32(r + REC_REV_PACKETS, f.rpkts);
  put_be32(r + REC_REV_BYTES, f.rbytes);
  put_be32(r + REC_SRC_ADDR, f.src);
  put_be32(r + REC_DST_ADDR, f.dst);
  put_be16(r + REC_SRC_PORT, f.sport);
  put_be16(r + REC_DST_PORT, f.dport);
}

void fail_writing(const char* name) {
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
  errno = 0;
  if (fflush(out->file) != 0 || ferror(out->file)) fail_writing(out->name);
  if (fclose(out->file) != 0) fail_writing(out->name);
}
