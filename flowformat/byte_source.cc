/*
 * Wraps the descriptor reads of base/read_full.h so that each byte read in file order, starting
 * with the first bytes the caller already read, also goes to the source's tap; the positional read
 * alone passes nothing on.
 */
#include "flowformat/byte_source.h"

#include "base/read_full.h"

// The one place where a file's bytes reach the tap.
static void pass_on(const ByteSource* s, const uint8_t* bytes, size_t n) {
  if (s->tap.add && n > 0) s->tap.add(s->tap.context, bytes, n);
}

void byte_source_start(ByteSource* s, int fd, const uint8_t* first, size_t n, ByteTap tap) {
  s->fd = fd;
  s->first = first;
  s->first_length = n;
  s->tap = tap;
  pass_on(s, first, n);
}

ssize_t byte_source_read(ByteSource* s, uint8_t* buf, size_t n) {
  ssize_t k = read_full(s->fd, buf, n);
  if (k > 0) pass_on(s, buf, size_t(k));
  return k;
}

ssize_t byte_source_read_least(ByteSource* s, uint8_t* buf, size_t least, size_t n) {
  ssize_t k = read_least(s->fd, buf, least, n);
  if (k > 0) pass_on(s, buf, size_t(k));
  return k;
}

ssize_t byte_source_read_at(const ByteSource* s, uint8_t* buf, size_t n, uint64_t at) {
  return pread_full(s->fd, buf, n, at);
}

bool byte_source_rest(ByteSource* s) {
  static uint8_t chunk[1 << 20];
  // The loop stops at end of file (a read of 0); on a failed read it returns false, the bytes
  // before it already tapped.
  for (ssize_t k; (k = byte_source_read(s, chunk, sizeof chunk)) != 0;)
    if (k < 0) return false;
  return true;
}
