// bench_nf_floor: the least work any reader of an nfdump file must do,
// timed by bench/run as the floor of nettally and netbill on the nfdump
// workloads. Every data block of the file is read whole, one thread at a
// time and in file order (a descriptor read in turn, as the readers read
// it), and the blocks of records are decompressed side by side on the
// threads a run of the programs would use (base/threads.h); nothing else
// is done with the data: no record is decoded.
//
//   bench_nf_floor FILE
//
// Prints "N blocks read, K decompressed to B bytes, checksum C, T
// threads". The checksum adds the block's length and one 64-bit word of
// every 64 bytes of its decompressed data, in any order of the blocks: it
// keeps the data live at the cost of one load per cache line, far below a
// pass over every byte, which would put decoding-like work into the floor.
// An unreadable, damaged or cut-short file ends the run with a message
// on standard error and exit status 1.

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/read_full.h"
#include "base/threads.h"
#include "flowformat/nfdump_codec.h"
#include "flowformat/nfdump_format.h"

static_assert(sizeof(unsigned long) == sizeof(uint64_t), "%lu prints uint64_t");

// The stride of the checksum's loads: a cache line.
constexpr size_t CHECKSUM_STRIDE = 64;

// The file, its reading in turn, and the sums the threads add to at their end.
struct NfFloor {
  const char* path;
  int fd;
  NfHeader header;
  pthread_mutex_t lock;  // held while a thread reads a block: fd, next_block, offset
  uint32_t next_block;   // data blocks read so far
  uint64_t offset;       // of the next block
  uint64_t blocks_read;
  uint64_t blocks_decompressed;
  uint64_t bytes;
  uint64_t checksum;
};

// One thread's buffers and sums.
struct FloorWorker {
  NfFloor* floor;
  pthread_t thread;
  uint8_t* data;        // NF_BUFFER_SIZE: a payload as stored or decompressed
  uint8_t* compressed;  // NF_BUFFER_SIZE: a compressed payload as read
  uint64_t blocks_read;
  uint64_t blocks_decompressed;
  uint64_t bytes;
  uint64_t checksum;
};

[[noreturn]] static void fail_block(const NfFloor* f, uint32_t index, uint64_t at, const char* what) {
  fprintf(stderr, "bench_nf_floor: %s: block %u of %u at offset %lu: %s\n", f->path, index, f->header.blocks, at,
          what);
  exit(1);
}

// Reads n bytes of the file at its position; any fewer is the file cut short.
static void read_block_bytes(const NfFloor* f, uint32_t index, uint64_t at, uint8_t* to, size_t n) {
  ssize_t got = read_full(f->fd, to, n);
  if (got < 0) {
    perror(f->path);
    exit(1);
  }
  if (size_t(got) < n) fail_block(f, index, at, "cut short");
}

static uint64_t checksum(const uint8_t* p, size_t n) {
  uint64_t sum = n;
  for (size_t at = 0; at + 8 <= n; at += CHECKSUM_STRIDE) sum += load_le64(p + at);
  return sum;
}

// Takes the next block with the lock (false when none is left), reads it,
// then decompresses it beside the other threads.
static bool next_block(FloorWorker* w) {
  NfFloor* f = w->floor;
  pthread_mutex_lock(&f->lock);
  if (f->next_block == f->header.blocks) {
    pthread_mutex_unlock(&f->lock);
    return false;
  }
  uint32_t index = f->next_block++;
  uint64_t at = f->offset;
  uint8_t head[NF_BLOCK_HEADER_SIZE];
  read_block_bytes(f, index, at, head, sizeof head);
  NfBlockHeader h = nf_decode_block_header(head);
  if (h.size == 0 || h.size > NF_BLOCK_SIZE_MAX) fail_block(f, index, at, "impossible size");
  if (h.records == 0) fail_block(f, index, at, "holds no record");
  // As the readers do: only blocks of records are decompressed; a stored
  // payload is read where it is used.
  bool records = h.type == NF_BLOCK_V1 || h.type == NF_BLOCK_V2;
  uint8_t codec = f->header.codec;
  read_block_bytes(f, index, at, codec == NF_CODEC_NONE && records ? w->data : w->compressed, h.size);
  f->offset = at + NF_BLOCK_HEADER_SIZE + h.size;
  pthread_mutex_unlock(&f->lock);

  w->blocks_read++;
  if (!records) return true;
  size_t length = h.size;
  if (codec != NF_CODEC_NONE) {
    switch (nf_decompress(codec, w->compressed, h.size, w->data, NF_BUFFER_SIZE, &length)) {
      case NF_CODEC_OK:
        break;
      case NF_CODEC_CORRUPT:
        fail_block(f, index, at, "corrupt data");
      case NF_CODEC_TOO_LARGE:
        fail_block(f, index, at, "data that decompresses to more than 5 MiB");
      case NF_CODEC_NO_MEMORY:
        fail_block(f, index, at, "no memory to decompress it");
    }
  }
  w->blocks_decompressed++;
  w->bytes += length;
  w->checksum += checksum(w->data, length);
  return true;
}

static void* work(void* arg) {
  FloorWorker* w = static_cast<FloorWorker*>(arg);
  while (next_block(w)) {
  }
  NfFloor* f = w->floor;
  pthread_mutex_lock(&f->lock);
  f->blocks_read += w->blocks_read;
  f->blocks_decompressed += w->blocks_decompressed;
  f->bytes += w->bytes;
  f->checksum += w->checksum;
  pthread_mutex_unlock(&f->lock);
  return nullptr;
}

// Opens the file and reads its header: the descriptor then stands at the
// first data block.
static void open_file(NfFloor* f, const char* path) {
  f->path = path;
  f->fd = open(path, O_RDONLY);
  if (f->fd < 0) {
    perror(path);
    exit(1);
  }
  uint8_t head[NF_V1_HEADER_SIZE];
  ssize_t got = read_full(f->fd, head, NF_SNIFF_SIZE);
  if (got < 0) {
    perror(path);
    exit(1);
  }
  if (!nf_is_nfdump(head, size_t(got))) {
    fprintf(stderr, "bench_nf_floor: %s: not an nfdump file\n", path);
    exit(1);
  }
  size_t need = nf_header_size(head);
  ssize_t rest = read_full(f->fd, head + NF_SNIFF_SIZE, need - NF_SNIFF_SIZE);
  if (rest < 0) {
    perror(path);
    exit(1);
  }
  NfProblem why;
  if (!nf_decode_header(head, NF_SNIFF_SIZE + size_t(rest), &f->header, &why)) {
    fprintf(stderr, "bench_nf_floor: %s: %s\n", path, why.text);
    exit(1);
  }
  if (!nf_codec_built_in(f->header.codec)) {
    fprintf(stderr, "bench_nf_floor: %s: compressed with %s, which this build cannot read: it was built without %s\n",
            path, nf_codec_name(f->header.codec), nf_codec_library(f->header.codec));
    exit(1);
  }
  f->offset = f->header.first_block;
  pthread_mutex_init(&f->lock, nullptr);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: bench_nf_floor FILE\n");
    return 1;
  }
  uint32_t threads = threads_wanted("bench_nf_floor: ");
  static NfFloor file;
  open_file(&file, argv[1]);
  FloorWorker* workers = static_cast<FloorWorker*>(calloc(threads, sizeof(FloorWorker)));
  if (!workers) {
    perror("bench_nf_floor: calloc");
    return 1;
  }
  for (uint32_t i = 0; i < threads; i++) {
    FloorWorker& w = workers[i];
    w.floor = &file;
    w.data = static_cast<uint8_t*>(malloc(NF_BUFFER_SIZE));
    w.compressed = static_cast<uint8_t*>(malloc(NF_BUFFER_SIZE));
    if (!w.data || !w.compressed) {
      perror("bench_nf_floor: malloc");
      return 1;
    }
  }
  // The calling thread is the first worker.
  for (uint32_t i = 1; i < threads; i++) {
    int e = pthread_create(&workers[i].thread, nullptr, work, &workers[i]);
    if (e != 0) {
      errno = e;
      perror("bench_nf_floor: pthread_create");
      return 1;
    }
  }
  work(&workers[0]);
  for (uint32_t i = 1; i < threads; i++) pthread_join(workers[i].thread, nullptr);
  close(file.fd);
  printf("%lu blocks read, %lu decompressed to %lu bytes, checksum %016lx, %u threads\n", file.blocks_read,
         file.blocks_decompressed, file.bytes, file.checksum, threads);
  return 0;
}
