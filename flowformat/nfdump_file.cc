#include "flowformat/nfdump_file.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>

#include "flowformat/nfdump_codec.h"

// Says what is wrong with the file: NF_READ_DAMAGED.
__attribute__((format(printf, 2, 3))) static NfReadStatus damaged(NfProblem* problem, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(problem->text, sizeof problem->text, fmt, ap);
  va_end(ap);
  return NF_READ_DAMAGED;
}

// Reads n bytes of the file, the prefix first: the count read, below n
// only at the end of the file, or -1 with *error set.
static ssize_t read_input(NfInput* in, uint8_t* to, size_t n, int* error) {
  // No file reaches past the largest offset: what would lie beyond it is
  // the end (pread would refuse the offset instead).
  if (in->positioned && n > uint64_t(INT64_MAX) - in->offset) n = size_t(uint64_t(INT64_MAX) - in->offset);
  size_t got = 0;
  if (in->prefix_used < in->prefix_length) {
    got = in->prefix_length - in->prefix_used < n ? in->prefix_length - in->prefix_used : n;
    memcpy(to, in->prefix + in->prefix_used, got);
    in->prefix_used += got;
  }
  if (got < n) {
    ssize_t k = in->positioned ? byte_source_read_at(in->source, to + got, n - got, in->offset + got)
                               : byte_source_read(in->source, to + got, n - got);
    if (k < 0) {
      *error = errno;
      return -1;
    }
    got += size_t(k);
  }
  in->offset += got;
  return ssize_t(got);
}

// Reads the block at in->offset, `what` `index` of `total` (block 3 of
// 10, or appendix block 0 of 1), into slot: its header, and for a block of
// records its payload, into the slot's buffer when stored, else into its
// `compressed` to be decompressed. Blocks of other types are read and left.
static NfReadStatus read_block(NfInput* in, uint8_t codec, const char* what, uint32_t index, uint32_t total,
                               NfSlot* slot) {
  uint64_t at = in->offset;
  slot->index = index;
  slot->offset = at;
  slot->payload = nullptr;
  slot->length = 0;
  uint8_t head[NF_BLOCK_HEADER_SIZE];
  ssize_t got = read_input(in, head, sizeof head, &slot->error);
  if (got < 0) return NF_READ_ERROR;
  if (got == 0)
    return damaged(&slot->problem, "cut short: nothing at offset %lu, where %s %u of %u should start", at, what,
                   index, total);
  if (size_t(got) < sizeof head)
    return damaged(&slot->problem, "%s %u at offset %lu: cut short in its 12-byte header (%zd bytes)", what, index, at,
                   got);
  NfBlockHeader h = nf_decode_block_header(head);
  slot->header = h;
  if (h.size == 0 || h.size > NF_BLOCK_SIZE_MAX)
    return damaged(&slot->problem, "%s %u at offset %lu: impossible size %u (1 to %u bytes)", what, index, at, h.size,
                   NF_BLOCK_SIZE_MAX);
  if (h.records == 0) return damaged(&slot->problem, "%s %u at offset %lu: holds no record", what, index, at);
  bool records = h.type == NF_BLOCK_V1 || h.type == NF_BLOCK_V2;
  got = read_input(in, codec == NF_CODEC_NONE && records ? slot->data : slot->compressed, h.size, &slot->error);
  if (got < 0) return NF_READ_ERROR;
  if (size_t(got) < h.size)
    return damaged(&slot->problem, "%s %u at offset %lu: cut short: %zd of its %u bytes are there", what, index, at,
                   got, h.size);
  if (records && codec == NF_CODEC_NONE) {
    slot->payload = slot->data;
    slot->length = h.size;
  }
  return NF_READ_DATA;
}

// Decompresses the payload of a block that read_block read, into `into`
// (NF_BUFFER_SIZE bytes).
static NfReadStatus decompress_block(uint8_t codec, const char* what, NfSlot* slot, uint8_t* into) {
  if (codec == NF_CODEC_NONE) return NF_READ_DATA;
  switch (nf_decompress(codec, slot->compressed, slot->header.size, into, NF_BUFFER_SIZE, &slot->length)) {
    case NF_CODEC_OK:
      slot->payload = into;
      return NF_READ_DATA;
    case NF_CODEC_CORRUPT:
      return damaged(&slot->problem, "%s %u at offset %lu: corrupt %s data", what, slot->index, slot->offset,
                     nf_codec_name(codec));
    case NF_CODEC_TOO_LARGE:
      return damaged(&slot->problem, "%s %u at offset %lu: %s data that decompresses to more than 5 MiB", what,
                     slot->index, slot->offset, nf_codec_name(codec));
    case NF_CODEC_NO_MEMORY:
      return damaged(&slot->problem, "%s %u at offset %lu: no memory to decompress its %s data", what, slot->index,
                     slot->offset, nf_codec_name(codec));
  }
  return NF_READ_DATA;
}

// Reads into slot the file's next data block that holds records, or finds
// its end, or what went wrong; blocks of other types are passed over and
// counted. True when there are blocks after it to read.
static bool read_next(NfInput* in, const NfHeader& h, NfSlot* slot) {
  slot->unknown_blocks = 0;
  while (in->block < h.blocks) {
    uint32_t index = in->block++;
    slot->status = read_block(in, h.codec, "block", index, h.blocks, slot);
    if (slot->status != NF_READ_DATA) return false;
    if (slot->header.type == NF_BLOCK_V1 || slot->header.type == NF_BLOCK_V2) return true;
    // Array blocks hold no flows; other types are new to this version.
    if (slot->header.type != NF_BLOCK_ARRAY) slot->unknown_blocks++;
  }
  slot->status = NF_READ_END;
  return false;
}

// Fills slot k, claimed with the ring's turn: reads the next block from
// the job while the turn lasts (closing the ring at the file's end), then
// decompresses it beside the others and hands it over.
static void fill_slot(NfReader* r, uint64_t k) {
  NfSlot* slot = &r->slot[k % r->ring.slots];
  if (!read_next(&r->job, r->header, slot)) ring_close(&r->ring);
  ring_end_turn(&r->ring);
  if (slot->status == NF_READ_DATA) slot->status = decompress_block(r->header.codec, "block", slot, slot->data);
  ring_hand_over(&r->ring, k);
}

// A producer thread: slot after slot, for file after file, until the
// reader is closed.
static void* produce(void* arg) {
  NfReader* r = static_cast<NfReader*>(arg);
  uint64_t k;
  while (ring_claim(&r->ring, &k)) fill_slot(r, k);
  return nullptr;
}

// The slots' memory, the ring and the threads, made at the first file:
// false, with r->error, when the memory cannot be had. A thread that
// cannot be made leaves fewer: the caller does their share.
static bool make_pipeline(NfReader* r) {
  if (r->pipeline_made) return true;
  uint32_t slots = r->producers + 2;
  for (uint32_t i = 0; i < slots; i++) {
    NfSlot& s = r->slot[i];
    if (!s.data) s.data = static_cast<uint8_t*>(malloc(NF_BUFFER_SIZE));
    if (!s.compressed) s.compressed = static_cast<uint8_t*>(malloc(NF_BUFFER_SIZE));
    if (!s.data || !s.compressed) {
      r->error = ENOMEM;
      return false;  // what was had is given back by nf_reader_close, or with the process
    }
  }
  ring_init(&r->ring, slots);
  ring_close(&r->ring);  // until a file is read
  r->threads = 0;
  while (r->threads < r->producers && pthread_create(&r->thread[r->threads], nullptr, produce, r) == 0)
    r->threads++;
  r->pipeline_made = true;
  return true;
}

uint32_t nf_producers_online() {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  return cpus > 1 ? uint32_t(std::min(cpus - 1, long{NF_PRODUCERS_MAX})) : 0;
}

void nf_reader_open(NfReader* r, uint32_t producers) {
  r->producers = std::min(producers, NF_PRODUCERS_MAX);
}

void nf_reader_close(NfReader* r) {
  if (r->pipeline_made) {
    ring_stop(&r->ring);
    for (uint32_t i = 0; i < r->threads; i++) pthread_join(r->thread[i], nullptr);
    r->pipeline_made = false;
    r->threads = 0;
  }
  for (NfSlot& s : r->slot) {
    free(s.data);
    free(s.compressed);
    s.data = s.compressed = nullptr;
  }
}

NfReadStatus nf_reader_start(NfReader* r, ByteSource* source) {
  // The producers may still be at the file before, whose header and input
  // they use: the reading is cleared only once they have let it go.
  if (r->pipeline_made) ring_empty(&r->ring);
  r->input = {};
  r->header = {};
  r->started = r->ended = r->in_block = false;
  r->counts = {};
  r->unknown_blocks = 0;
  r->problem = {};
  r->error = 0;
  if (!make_pipeline(r)) return NF_READ_ERROR;
  r->input.source = source;
  r->input.prefix = source->first;
  r->input.prefix_length = source->first_length;
  nf_decoder_reset(&r->decoder);
  uint8_t header[NF_V1_HEADER_SIZE];
  ssize_t got = read_input(&r->input, header, NF_SNIFF_SIZE, &r->error);
  if (got < 0) return NF_READ_ERROR;
  if (!nf_is_nfdump(header, size_t(got))) return damaged(&r->problem, "not an nfdump file");
  size_t need = nf_header_size(header);
  ssize_t rest = read_input(&r->input, header + NF_SNIFF_SIZE, need - NF_SNIFF_SIZE, &r->error);
  if (rest < 0) return NF_READ_ERROR;
  if (!nf_decode_header(header, NF_SNIFF_SIZE + size_t(rest), &r->header, &r->problem)) return NF_READ_DAMAGED;
  uint8_t codec = r->header.codec;
  if (!nf_codec_built_in(codec))
    return damaged(&r->problem, "nfdump file compressed with %s, which this build cannot read: it was built without %s",
                   nf_codec_name(codec), nf_codec_library(codec));
  return NF_READ_DATA;
}

// The next slot in file order. Rather than wait for it, the caller reads
// and decompresses a block itself when it may: the producers then need
// not outnumber the processors to keep up with a slow codec.
static NfSlot* next_slot(NfReader* r) {
  if (!r->started) {
    r->started = true;
    r->job = r->input;
    ring_open(&r->ring);
  }
  for (;;) {
    uint64_t k;
    RingTake took = ring_take(&r->ring, &k, true);
    if (took == RING_TAKEN) return &r->slot[k % r->ring.slots];
    // A file's last slot says its end, so the ring is done only for a
    // caller that asks past it.
    if (took == RING_DONE) return nullptr;
    fill_slot(r, k);
  }
}

// Makes the next data block that holds records the current one; false
// at the end of the data blocks, or on damage or a failed read (*status).
static bool next_block(NfReader* r, NfReadStatus* status) {
  NfSlot* slot = next_slot(r);
  if (!slot) {
    *status = NF_READ_END;
    return false;
  }
  r->unknown_blocks += slot->unknown_blocks;
  if (slot->status != NF_READ_DATA) {
    *status = slot->status;
    r->problem = slot->problem;
    r->error = slot->error;
    ring_let_go(&r->ring);
    return false;
  }
  r->block = slot->index;
  r->block_offset = slot->offset;
  r->current = {slot->payload, slot->length, slot->header.type, slot->header.records, 0, 0};
  r->in_block = true;
  return true;
}

// The reading of the file ends with status: every later call says the
// same. The producers are let go of the file first (damage found in a
// block's records leaves them reading ahead), so that its descriptor is
// the caller's again.
static NfReadStatus ended(NfReader* r, NfReadStatus status) {
  ring_empty(&r->ring);
  r->ended = true;
  r->end = status;
  return status;
}

// The next batch of the file: decode(block, n, why) decodes from where
// the current block stands into the reader's batch, at most FLOW_BATCH.
template <class Decode>
static NfReadStatus next_batch(NfReader* r, size_t* count, Decode decode) {
  if (r->ended) return r->end;
  for (;;) {
    if (!r->in_block) {
      NfReadStatus st;
      if (!next_block(r, &st)) return ended(r, st);
    }
    size_t n = 0;
    NfProblem why;
    NfDecodeStatus st = decode(&r->current, &n, &why);
    if (st == NF_DECODE_BAD) {
      ring_let_go(&r->ring);
      r->in_block = false;
      damaged(&r->problem, "block %u at offset %lu: %s", r->block, r->block_offset, why.text);
      return ended(r, NF_READ_DAMAGED);
    }
    if (st == NF_DECODE_DONE) {
      // The flows of the batch lie in the batch, not in the slot.
      ring_let_go(&r->ring);
      r->in_block = false;
    }
    if (n > 0) {
      *count = n;
      return NF_READ_DATA;
    }
  }
}

NfReadStatus nf_reader_flows(NfReader* r, FlowBatch* batch) {
  uint64_t ipv6_before = r->counts.ipv6_flows;
  NfFlowOut out = {r->flow_batch, r->flow_addresses6};
  size_t n = 0;
  NfReadStatus st = next_batch(r, &n, [r, &out](NfBlock* b, size_t* k, NfProblem* why) {
    return nf_decode_flows(b, &r->decoder, &out, FLOW_BATCH, k, &r->counts, why);
  });
  *batch = {r->flow_batch, r->flow_addresses6, st == NF_READ_DATA ? n : 0,
            size_t(r->counts.ipv6_flows - ipv6_before)};
  return st;
}

NfReadStatus nf_reader_records(NfReader* r, const NfRecord** records, size_t* count) {
  *records = r->record_batch;
  return next_batch(r, count, [r](NfBlock* b, size_t* k, NfProblem* why) {
    return nf_decode_records(b, &r->decoder, r->record_batch, FLOW_BATCH, k, &r->counts, why);
  });
}

NfReadStatus nf_reader_read_block(NfReader* r, NfSlot* slot) {
  if (r->ended) return r->end;
  read_next(&r->input, r->header, slot);
  r->unknown_blocks += slot->unknown_blocks;
  if (slot->status != NF_READ_DATA) {
    r->problem = slot->problem;
    r->error = slot->error;
    r->ended = true;
    r->end = slot->status;
  }
  return slot->status;
}

NfReadStatus nf_slot_decompress(uint8_t codec, NfSlot* slot, uint8_t* into) {
  return decompress_block(codec, "block", slot, into);
}

NfReadStatus nf_reader_summary(NfReader* r, NfSummary* s, bool* found) {
  *found = false;
  if (r->header.layout == 1) {
    *s = r->header.summary;
    *found = true;
    return NF_READ_DATA;
  }
  // The appendix at its offset, through the first slot, which is free
  // before the data blocks are read; the reading of those stays where it
  // is.
  if (r->header.appendix_blocks > 0 && r->header.appendix_offset > uint64_t(INT64_MAX))
    return damaged(&r->problem, "its appendix at offset %lu lies beyond any file", r->header.appendix_offset);
  NfInput in = r->input;
  in.prefix_length = in.prefix_used = 0;
  in.positioned = true;
  in.offset = r->header.appendix_offset;
  for (uint32_t i = 0; i < r->header.appendix_blocks; i++) {
    NfSlot& slot = r->slot[0];
    NfReadStatus st = read_block(&in, r->header.codec, "appendix block", i, r->header.appendix_blocks, &slot);
    if (st == NF_READ_DATA && slot.header.type == NF_BLOCK_V2)
      st = decompress_block(r->header.codec, "appendix block", &slot, slot.data);
    if (st != NF_READ_DATA) {
      r->problem = slot.problem;
      r->error = slot.error;
      return st;
    }
    if (slot.header.type != NF_BLOCK_V2) continue;
    NfSummary summary;
    NfProblem why;
    switch (nf_decode_appendix(slot.payload, slot.length, slot.header.records, &summary, &why)) {
      case NF_APPENDIX_SUMMARY:
        *s = summary;
        *found = true;
        break;
      case NF_APPENDIX_NONE:
        break;
      case NF_APPENDIX_BAD:
        return damaged(&r->problem, "appendix block %u at offset %lu: %s", i, slot.offset, why.text);
    }
  }
  return NF_READ_DATA;
}
