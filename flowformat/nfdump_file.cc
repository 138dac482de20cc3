#include "flowformat/nfdump_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "flowformat/nfdump_codec.h"

// One block as stored and decompressed, the flows and records handed out,
// and the file's extension maps: one reader at a time.
static uint8_t stored[NF_BUFFER_SIZE];
static uint8_t decompressed[NF_BUFFER_SIZE];
static Flow flow_batch[NF_FLOW_BATCH];
static NfRecord record_batch[NF_FLOW_BATCH];
static NfMaps maps;

__attribute__((format(printf, 2, 3))) static NfReadStatus damaged(NfReader* r, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(r->problem.text, sizeof r->problem.text, fmt, ap);
  va_end(ap);
  return NF_READ_DAMAGED;
}

// Reads n bytes of the file, the prefix first: the count read, below n
// only at the end of the file, or -1 with r->error set.
static ssize_t take(NfReader* r, uint8_t* to, size_t n) {
  size_t got = 0;
  if (r->prefix_used < r->prefix_length) {
    got = r->prefix_length - r->prefix_used < n ? r->prefix_length - r->prefix_used : n;
    memcpy(to, r->prefix + r->prefix_used, got);
    r->prefix_used += got;
  }
  while (got < n) {
    ssize_t k = r->positioned ? pread(r->fd, to + got, n - got, off_t(r->offset + got))
                              : read(r->fd, to + got, n - got);
    if (k < 0) {
      if (errno == EINTR) continue;
      r->error = errno;
      return -1;
    }
    if (k == 0) break;
    got += size_t(k);
  }
  r->offset += got;
  return ssize_t(got);
}

NfReadStatus nf_reader_start(NfReader* r, int fd, const uint8_t* prefix, size_t n) {
  *r = {};
  r->fd = fd;
  r->prefix = prefix;
  r->prefix_length = n;
  nf_maps_reset(&maps);
  uint8_t header[NF_V1_HEADER_SIZE];
  ssize_t got = take(r, header, NF_SNIFF_SIZE);
  if (got < 0) return NF_READ_ERROR;
  if (!nf_is_nfdump(header, size_t(got))) return damaged(r, "not an nfdump file");
  size_t need = nf_header_size(header);
  ssize_t rest = take(r, header + NF_SNIFF_SIZE, need - NF_SNIFF_SIZE);
  if (rest < 0) return NF_READ_ERROR;
  if (!nf_decode_header(header, NF_SNIFF_SIZE + size_t(rest), &r->header, &r->problem)) return NF_READ_DAMAGED;
  uint8_t codec = r->header.codec;
  if (!nf_codec_built_in(codec))
    return damaged(r, "nfdump file compressed with %s, which this build cannot read: it was built without %s",
                   nf_codec_name(codec), nf_codec_library(codec));
  return NF_READ_DATA;
}

// Reads the block at r->offset, `what` `index` of `total` (block 3 of
// 10, or appendix block 0 of 1), and decompresses its payload: *payload
// and *length get it, *h its header. Blocks of types other than
// NF_BLOCK_V1 and NF_BLOCK_V2 are read but not decompressed.
static NfReadStatus load_block(NfReader* r, const char* what, uint32_t index, uint32_t total, NfBlockHeader* h,
                               const uint8_t** payload, size_t* length) {
  uint64_t at = r->offset;
  uint8_t head[NF_BLOCK_HEADER_SIZE];
  ssize_t got = take(r, head, sizeof head);
  if (got < 0) return NF_READ_ERROR;
  if (got == 0)
    return damaged(r, "cut short: nothing at offset %lu, where %s %u of %u should start", at, what, index, total);
  if (size_t(got) < sizeof head)
    return damaged(r, "%s %u at offset %lu: cut short in its 12-byte header (%zd bytes)", what, index, at, got);
  *h = nf_decode_block_header(head);
  if (h->size == 0 || h->size > NF_BLOCK_SIZE_MAX)
    return damaged(r, "%s %u at offset %lu: impossible size %u (1 to %u bytes)", what, index, at, h->size,
                   NF_BLOCK_SIZE_MAX);
  if (h->records == 0) return damaged(r, "%s %u at offset %lu: holds no record", what, index, at);
  got = take(r, stored, h->size);
  if (got < 0) return NF_READ_ERROR;
  if (size_t(got) < h->size)
    return damaged(r, "%s %u at offset %lu: cut short: %zd of its %u bytes are there", what, index, at, got,
                   h->size);
  if (h->type != NF_BLOCK_V1 && h->type != NF_BLOCK_V2) return NF_READ_DATA;
  uint8_t codec = r->header.codec;
  if (codec == NF_CODEC_NONE) {
    *payload = stored;
    *length = h->size;
    return NF_READ_DATA;
  }
  switch (nf_decompress(codec, stored, h->size, decompressed, sizeof decompressed, length)) {
    case NF_CODEC_OK:
      *payload = decompressed;
      return NF_READ_DATA;
    case NF_CODEC_CORRUPT:
      return damaged(r, "%s %u at offset %lu: corrupt %s data", what, index, at, nf_codec_name(codec));
    case NF_CODEC_TOO_LARGE:
      return damaged(r, "%s %u at offset %lu: %s data that decompresses to more than 5 MiB", what, index, at,
                     nf_codec_name(codec));
    case NF_CODEC_NO_MEMORY:
      return damaged(r, "%s %u at offset %lu: no memory to decompress its %s data", what, index, at,
                     nf_codec_name(codec));
  }
  return NF_READ_DATA;
}

// Makes the next data block that holds records the current one; false
// at the end of the data blocks, or on damage or a failed read (*status).
static bool next_block(NfReader* r, NfReadStatus* status) {
  while (r->block < r->header.blocks) {
    uint32_t index = r->block++;
    r->block_offset = r->offset;
    NfBlockHeader h;
    const uint8_t* payload = nullptr;
    size_t length = 0;
    NfReadStatus st = load_block(r, "block", index, r->header.blocks, &h, &payload, &length);
    if (st != NF_READ_DATA) {
      *status = st;
      return false;
    }
    if (h.type != NF_BLOCK_V1 && h.type != NF_BLOCK_V2) {
      // Array blocks hold no flows; other types are new to this version.
      if (h.type != NF_BLOCK_ARRAY) r->unknown_blocks++;
      continue;
    }
    r->current = {payload, length, h.type, h.records, 0, 0};
    r->in_block = true;
    return true;
  }
  *status = NF_READ_END;
  return false;
}

template <class Out, NfDecodeStatus (*DECODE)(NfBlock*, NfMaps*, Out*, size_t, size_t*, NfCounts*, NfProblem*)>
static NfReadStatus next_batch(NfReader* r, Out* batch, const Out** out, size_t* count) {
  for (;;) {
    if (!r->in_block) {
      NfReadStatus st;
      if (!next_block(r, &st)) return st;
    }
    size_t n = 0;
    NfProblem why;
    NfDecodeStatus st = DECODE(&r->current, &maps, batch, NF_FLOW_BATCH, &n, &r->counts, &why);
    if (st == NF_DECODE_BAD)
      return damaged(r, "block %u at offset %lu: %s", r->block - 1, r->block_offset, why.text);
    if (st == NF_DECODE_DONE) r->in_block = false;
    if (n > 0) {
      *out = batch;
      *count = n;
      return NF_READ_DATA;
    }
  }
}

NfReadStatus nf_reader_flows(NfReader* r, const Flow** flows, size_t* count) {
  return next_batch<Flow, nf_decode_flows>(r, flow_batch, flows, count);
}

NfReadStatus nf_reader_records(NfReader* r, const NfRecord** records, size_t* count) {
  return next_batch<NfRecord, nf_decode_records>(r, record_batch, records, count);
}

NfReadStatus nf_reader_summary(NfReader* r, NfSummary* s, bool* found) {
  *found = false;
  if (r->header.layout == 1) {
    *s = r->header.summary;
    *found = true;
    return NF_READ_DATA;
  }
  // The appendix through a reader of its own that reads at offsets, so
  // that the reading of the data blocks stays where it is.
  NfReader a = *r;
  a.prefix_length = a.prefix_used = 0;
  a.positioned = true;
  a.offset = r->header.appendix_offset;
  for (uint32_t i = 0; i < r->header.appendix_blocks; i++) {
    NfBlockHeader h;
    const uint8_t* payload = nullptr;
    size_t length = 0;
    NfReadStatus st = load_block(&a, "appendix block", i, r->header.appendix_blocks, &h, &payload, &length);
    if (st != NF_READ_DATA) {
      r->problem = a.problem;
      r->error = a.error;
      return st;
    }
    if (h.type != NF_BLOCK_V2) continue;
    NfSummary found_summary;
    NfProblem why;
    switch (nf_decode_appendix(payload, length, h.records, &found_summary, &why)) {
      case NF_APPENDIX_SUMMARY:
        *s = found_summary;
        *found = true;
        break;
      case NF_APPENDIX_NONE:
        break;
      case NF_APPENDIX_BAD:
        return damaged(r, "appendix block %u at offset %lu: %s", i, a.offset - 12 - h.size, why.text);
    }
  }
  return NF_READ_DATA;
}
