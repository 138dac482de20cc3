/*
 * Buffers writes to one descriptor. out_file_start sets the descriptor, block size and failure
 * handler, and must come first. out_file_put, and out_file_room with out_file_commit, gather bytes
 * into bytes[0..used), writing them out when a block fills or, in line mode, at a newline. Flush
 * and close go through send, which marks sent and calls the handler when a write fails.
 */
#include "base/out_file.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/write_all.h"

void out_file_start(OutFile* f, int fd, size_t block, OutFileFailed failed, const char* label_format, ...) {
  f->fd = fd;
  f->failed = failed;
  va_list ap;
  va_start(ap, label_format);
  vsnprintf(f->label, sizeof f->label, label_format, ap);
  va_end(ap);
  // The block is clamped to 1 .. OUT_FILE_SIZE, so bytes is never overrun: 0 becomes 1.
  f->block = block < 1 ? 1 : block > OUT_FILE_SIZE ? OUT_FILE_SIZE : block;
  f->line_mode = false;
  f->sent = false;
  f->used = 0;
}

// Sends n bytes; a failure ends the run unless it is dropped.
static void send(OutFile* f, const char* bytes, size_t n) {
  if (n == 0) return;
  f->sent = true;
  if (write_all(f->fd, bytes, n) || !f->failed) return;
  f->used = 0;  // not tried again on the way out
  f->failed(f->label);
}

void out_file_flush(OutFile* f) {
  size_t n = f->used;
  // used is cleared before sending, so a handler that flushes again on its way out finds nothing
  // left.
  f->used = 0;
  send(f, f->bytes, n);
}

void out_file_put(OutFile* f, const char* bytes, size_t n) {
  size_t room = f->block - f->used;
  if (n <= room) {
    memcpy(f->bytes + f->used, bytes, n);
    f->used += n;
  } else {
    memcpy(f->bytes + f->used, bytes, room);
    f->used += room;
    out_file_flush(f);
    size_t rest = n - room;
    // Example: block 4096, used 4000, n 10000. Then 96 bytes fill the block, which is flushed; of
    // the 9904 left, 8192 go straight out and 1712 are gathered.
    size_t direct = rest - rest % f->block;
    send(f, bytes + room, direct);
    memcpy(f->bytes, bytes + room + direct, rest - direct);
    f->used = rest - direct;
  }
  // The whole text is searched, so a newline anywhere in it flushes everything, including what
  // follows the newline.
  if (f->line_mode && memchr(bytes, '\n', n)) out_file_flush(f);
}

char* out_file_room(OutFile* f, size_t n) {
  // A flush happens only when fewer than n bytes remain, so small formatted pieces share a block.
  if (f->block - f->used < n) out_file_flush(f);
  return f->bytes + f->used;
}

void out_file_commit(OutFile* f, size_t n) {
  f->used += n;
  if (f->line_mode && memchr(f->bytes + f->used - n, '\n', n)) out_file_flush(f);
}

void out_file_close(OutFile* f) {
  out_file_flush(f);
  // A failed close is reported only when there is a handler; otherwise it is dropped like a failed
  // write.
  if (close(f->fd) != 0 && f->failed) f->failed(f->label);
}
