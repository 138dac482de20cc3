#include "flowformat/nfdump_file.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "flowformat/nfdump_codec.h"

// A block as the caller takes it: read, decompressed, or what went wrong
// where it should have been.
struct NfSlot {
  NfReadStatus status;  // NF_READ_DATA: a block; else the end or a failure
  bool ready;           // decompressed: the caller may take it
  NfBlockHeader header;
  uint32_t index;
  uint64_t offset;
  const uint8_t* payload;
  size_t length;
  uint64_t unknown_blocks;  // blocks of unknown types passed over before it
  NfProblem problem;
  int error;
  uint8_t* buffer;  // NF_BUFFER_SIZE bytes: the payload, as stored or decompressed
  uint8_t* stored;  // NF_BUFFER_SIZE bytes: a compressed payload as read
};

// The blocks are read one after the other, by the producers in turn (and
// by the caller when its next block is not ready), and each is
// decompressed by the thread that read it, beside the others:
// slot k % slots holds the k-th block, the caller takes them in that
// order. Up to `slots` − 1 blocks wait for their turn.
static constexpr uint32_t NF_PRODUCERS_MAX = 4;
static constexpr uint32_t NF_SLOTS_MAX = NF_PRODUCERS_MAX + 2;

struct NfPipeline {
  NfSlot slot[NF_SLOTS_MAX];
  uint32_t slots;      // in use
  uint32_t producers;  // threads; 0: the caller reads and decompresses
  // Under mutex: the file being read (its input only by the producer whose
  // turn it is to read), the blocks claimed, made ready and taken.
  NfInput job;
  const NfHeader* job_header;
  bool job_open;   // blocks remain to be claimed
  bool reading;    // a producer is reading; the others wait their turn
  uint32_t busy;   // producers with a claimed block not yet ready
  uint64_t claimed;
  uint64_t consumed;
  std::mutex mutex;
  std::condition_variable changed;
};

// Made once and never destroyed: exit() may come while a producer thread
// still waits on it.
static NfPipeline* pipeline;
static int read_ahead = -1;  // -1: decided by the processors online
static Flow flow_batch[NF_FLOW_BATCH];
static NfRecord record_batch[NF_FLOW_BATCH];
static NfDecoder decoder;

void nf_read_ahead(bool on_thread) { read_ahead = on_thread; }  // taken up by the next nf_reader_start

__attribute__((format(printf, 2, 3))) static NfReadStatus say(NfProblem* problem, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(problem->text, sizeof problem->text, fmt, ap);
  va_end(ap);
  return NF_READ_DAMAGED;
}

// Reads n bytes of the file, the prefix first: the count read, below n
// only at the end of the file, or -1 with *error set.
static ssize_t take(NfInput* in, uint8_t* to, size_t n, int* error) {
  // No file reaches past the largest offset: what would lie beyond it is
  // the end (pread would refuse the offset instead).
  if (in->positioned && n > uint64_t(INT64_MAX) - in->offset) n = size_t(uint64_t(INT64_MAX) - in->offset);
  size_t got = 0;
  if (in->prefix_used < in->prefix_length) {
    got = in->prefix_length - in->prefix_used < n ? in->prefix_length - in->prefix_used : n;
    memcpy(to, in->prefix + in->prefix_used, got);
    in->prefix_used += got;
  }
  while (got < n) {
    ssize_t k = in->positioned ? pread(in->fd, to + got, n - got, off_t(in->offset + got))
                               : read(in->fd, to + got, n - got);
    if (k < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return -1;
    }
    if (k == 0) break;
    got += size_t(k);
  }
  in->offset += got;
  return ssize_t(got);
}

// Reads the block at in->offset, `what` `index` of `total` (block 3 of
// 10, or appendix block 0 of 1), into slot: its header, and for a block of
// records its payload, into the slot's buffer when stored, else into its
// `stored` to be decompressed. Blocks of other types are read and left.
static NfReadStatus read_block(NfInput* in, uint8_t codec, const char* what, uint32_t index, uint32_t total,
                               NfSlot* slot) {
  uint64_t at = in->offset;
  slot->index = index;
  slot->offset = at;
  slot->payload = nullptr;
  slot->length = 0;
  uint8_t head[NF_BLOCK_HEADER_SIZE];
  ssize_t got = take(in, head, sizeof head, &slot->error);
  if (got < 0) return NF_READ_ERROR;
  if (got == 0)
    return say(&slot->problem, "cut short: nothing at offset %lu, where %s %u of %u should start", at, what,
               index, total);
  if (size_t(got) < sizeof head)
    return say(&slot->problem, "%s %u at offset %lu: cut short in its 12-byte header (%zd bytes)", what, index, at,
               got);
  NfBlockHeader h = nf_decode_block_header(head);
  slot->header = h;
  if (h.size == 0 || h.size > NF_BLOCK_SIZE_MAX)
    return say(&slot->problem, "%s %u at offset %lu: impossible size %u (1 to %u bytes)", what, index, at, h.size,
               NF_BLOCK_SIZE_MAX);
  if (h.records == 0) return say(&slot->problem, "%s %u at offset %lu: holds no record", what, index, at);
  bool records = h.type == NF_BLOCK_V1 || h.type == NF_BLOCK_V2;
  got = take(in, codec == NF_CODEC_NONE && records ? slot->buffer : slot->stored, h.size, &slot->error);
  if (got < 0) return NF_READ_ERROR;
  if (size_t(got) < h.size)
    return say(&slot->problem, "%s %u at offset %lu: cut short: %zd of its %u bytes are there", what, index, at,
               got, h.size);
  if (records && codec == NF_CODEC_NONE) {
    slot->payload = slot->buffer;
    slot->length = h.size;
  }
  return NF_READ_DATA;
}

// Decompresses the payload of a block that read_block read.
static NfReadStatus decompress_block(uint8_t codec, const char* what, NfSlot* slot) {
  if (codec == NF_CODEC_NONE) return NF_READ_DATA;
  switch (nf_decompress(codec, slot->stored, slot->header.size, slot->buffer, NF_BUFFER_SIZE, &slot->length)) {
    case NF_CODEC_OK:
      slot->payload = slot->buffer;
      return NF_READ_DATA;
    case NF_CODEC_CORRUPT:
      return say(&slot->problem, "%s %u at offset %lu: corrupt %s data", what, slot->index, slot->offset,
                 nf_codec_name(codec));
    case NF_CODEC_TOO_LARGE:
      return say(&slot->problem, "%s %u at offset %lu: %s data that decompresses to more than 5 MiB", what,
                 slot->index, slot->offset, nf_codec_name(codec));
    case NF_CODEC_NO_MEMORY:
      return say(&slot->problem, "%s %u at offset %lu: no memory to decompress its %s data", what, slot->index,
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

// Whether a block can be claimed: the file has more, nobody is reading,
// and a slot is free.
static bool can_claim(const NfPipeline& p) { return p.job_open && !p.reading && p.claimed - p.consumed < p.slots; }

// Claims the next slot and reads the next block into it, then
// decompresses it while another reads; called with the lock held, when
// can_claim says so, and returns with it held.
static void produce_one(NfPipeline& p, std::unique_lock<std::mutex>& lock) {
  NfSlot* slot = &p.slot[p.claimed++ % p.slots];
  p.reading = true;
  p.busy++;
  lock.unlock();
  bool more = read_next(&p.job, *p.job_header, slot);
  lock.lock();
  p.reading = false;
  if (!more) p.job_open = false;
  p.changed.notify_all();
  if (slot->status == NF_READ_DATA) {
    uint8_t codec = p.job_header->codec;
    lock.unlock();
    slot->status = decompress_block(codec, "block", slot);
    lock.lock();
  }
  slot->ready = true;
  p.busy--;
  p.changed.notify_all();
}

// A producer thread: block after block, until the file has no more,
// something went wrong, or it is let go.
static void* produce_ahead(void*) {
  NfPipeline& p = *pipeline;
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    while (!can_claim(p)) p.changed.wait(lock);
    produce_one(p, lock);
  }
  return nullptr;
}

// The pipeline, made at the first file, with its producer threads when
// blocks are read ahead: false, with *error, when its memory cannot be
// had. Without a producer, the caller does it all.
static bool ready(int* error) {
  static uint32_t threads_made;
  if (!pipeline) {
    NfPipeline* p = new (std::nothrow) NfPipeline();
    if (!p) {
      *error = ENOMEM;
      return false;
    }
    bool memory = true;
    for (NfSlot& s : p->slot) {
      s.buffer = static_cast<uint8_t*>(malloc(NF_BUFFER_SIZE));
      s.stored = static_cast<uint8_t*>(malloc(NF_BUFFER_SIZE));
      memory &= s.buffer != nullptr && s.stored != nullptr;
    }
    if (!memory) {
      *error = ENOMEM;
      return false;  // what was had so far is let go with the process
    }
    pipeline = p;
  }
  // One producer for each processor but the caller's, at most four: the
  // caller decodes and adds up, and where a codec is slower than that
  // (LZO, ZSTD, BZIP2 many times) it decompresses blocks too, rather than
  // wait. More threads than processors only take turns.
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (read_ahead < 0) read_ahead = cpus > 1;
  uint32_t want = read_ahead ? uint32_t(std::clamp(cpus - 1, 1L, long{NF_PRODUCERS_MAX})) : 0;
  while (threads_made < want) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, produce_ahead, nullptr) != 0) break;
    pthread_detach(thread);
    threads_made++;
  }
  pipeline->producers = want < threads_made ? want : threads_made;
  pipeline->slots = pipeline->producers + 2;
  return true;
}

// Lets go of a file the caller did not read to its end: no block is
// claimed any more, those being read or decompressed are waited for, and
// every slot is free again.
static void let_go() {
  NfPipeline& p = *pipeline;
  std::unique_lock<std::mutex> lock(p.mutex);
  p.job_open = false;
  while (p.busy > 0) p.changed.wait(lock);
  for (NfSlot& s : p.slot) s.ready = false;
  p.claimed = p.consumed = 0;
}

NfReadStatus nf_reader_start(NfReader* r, int fd, const uint8_t* prefix, size_t n) {
  // The producers may still be at the file before, whose header they
  // read: r is cleared only once they have let it go.
  if (pipeline) let_go();
  *r = {};
  if (!ready(&r->error)) return NF_READ_ERROR;
  r->input.fd = fd;
  r->input.prefix = prefix;
  r->input.prefix_length = n;
  nf_decoder_reset(&decoder);
  uint8_t header[NF_V1_HEADER_SIZE];
  ssize_t got = take(&r->input, header, NF_SNIFF_SIZE, &r->error);
  if (got < 0) return NF_READ_ERROR;
  if (!nf_is_nfdump(header, size_t(got))) return say(&r->problem, "not an nfdump file");
  size_t need = nf_header_size(header);
  ssize_t rest = take(&r->input, header + NF_SNIFF_SIZE, need - NF_SNIFF_SIZE, &r->error);
  if (rest < 0) return NF_READ_ERROR;
  if (!nf_decode_header(header, NF_SNIFF_SIZE + size_t(rest), &r->header, &r->problem)) return NF_READ_DAMAGED;
  uint8_t codec = r->header.codec;
  if (!nf_codec_built_in(codec))
    return say(&r->problem, "nfdump file compressed with %s, which this build cannot read: it was built without %s",
               nf_codec_name(codec), nf_codec_library(codec));
  return NF_READ_DATA;
}

// The next slot in file order: from the producers, or made here.
static NfSlot* next_slot(NfReader* r) {
  NfPipeline& p = *pipeline;
  if (p.producers == 0) {
    r->started = true;
    NfSlot* slot = &p.slot[0];
    read_next(&r->input, r->header, slot);
    if (slot->status == NF_READ_DATA) slot->status = decompress_block(r->header.codec, "block", slot);
    return slot;
  }
  std::unique_lock<std::mutex> lock(p.mutex);
  if (!r->started) {
    r->started = true;
    p.job = r->input;
    p.job_header = &r->header;
    p.job_open = true;
    p.changed.notify_all();
  }
  // Rather than wait for its block, the caller reads and decompresses one
  // itself: the producers then need not outnumber the processors to keep
  // up with a slow codec.
  NfSlot* slot = &p.slot[p.consumed % p.slots];
  while (!(p.claimed > p.consumed && slot->ready)) {
    if (can_claim(p))
      produce_one(p, lock);
    else
      p.changed.wait(lock);
  }
  return slot;
}

// Gives the slot back to the producers once its block is decoded.
static void slot_done() {
  NfPipeline& p = *pipeline;
  if (p.producers == 0) return;
  std::unique_lock<std::mutex> lock(p.mutex);
  p.slot[p.consumed % p.slots].ready = false;
  p.consumed++;
  p.changed.notify_all();
}

// Makes the next data block that holds records the current one; false
// at the end of the data blocks, or on damage or a failed read (*status).
static bool next_block(NfReader* r, NfReadStatus* status) {
  NfSlot* slot = next_slot(r);
  r->unknown_blocks += slot->unknown_blocks;
  if (slot->status != NF_READ_DATA) {
    *status = slot->status;
    r->problem = slot->problem;
    r->error = slot->error;
    slot_done();
    return false;
  }
  r->block = slot->index;
  r->block_offset = slot->offset;
  r->current = {slot->payload, slot->length, slot->header.type, slot->header.records, 0, 0};
  r->in_block = true;
  return true;
}

// The reading of the file ends with status: every later call says the same.
static NfReadStatus ended(NfReader* r, NfReadStatus status) {
  r->ended = true;
  r->end = status;
  return status;
}

template <class Out, NfDecodeStatus (*DECODE)(NfBlock*, NfDecoder*, Out*, size_t, size_t*, NfCounts*, NfProblem*)>
static NfReadStatus next_batch(NfReader* r, Out* batch, const Out** out, size_t* count) {
  if (r->ended) return r->end;
  for (;;) {
    if (!r->in_block) {
      NfReadStatus st;
      if (!next_block(r, &st)) return ended(r, st);
    }
    size_t n = 0;
    NfProblem why;
    NfDecodeStatus st = DECODE(&r->current, &decoder, batch, NF_FLOW_BATCH, &n, &r->counts, &why);
    if (st == NF_DECODE_BAD) {
      slot_done();
      r->in_block = false;
      say(&r->problem, "block %u at offset %lu: %s", r->block, r->block_offset, why.text);
      return ended(r, NF_READ_DAMAGED);
    }
    if (st == NF_DECODE_DONE) {
      // The flows of the batch lie in flow_batch, not in the slot.
      slot_done();
      r->in_block = false;
    }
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
  // The appendix at its offset, through the first slot, which is free
  // before the data blocks are read; the reading of those stays where it
  // is.
  NfPipeline& p = *pipeline;
  if (r->header.appendix_blocks > 0 && r->header.appendix_offset > uint64_t(INT64_MAX))
    return say(&r->problem, "its appendix at offset %lu lies beyond any file", r->header.appendix_offset);
  NfInput in = r->input;
  in.prefix_length = in.prefix_used = 0;
  in.positioned = true;
  in.offset = r->header.appendix_offset;
  for (uint32_t i = 0; i < r->header.appendix_blocks; i++) {
    NfSlot& slot = p.slot[0];
    NfReadStatus st = read_block(&in, r->header.codec, "appendix block", i, r->header.appendix_blocks, &slot);
    if (st == NF_READ_DATA && slot.header.type == NF_BLOCK_V2)
      st = decompress_block(r->header.codec, "appendix block", &slot);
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
        return say(&r->problem, "appendix block %u at offset %lu: %s", i, slot.offset, why.text);
    }
  }
  return NF_READ_DATA;
}
