#include "flowformat/flow_reader.h"

#include <cerrno>
#include <cstring>

void flow_reader_start(FlowReader* r, ByteSource* source) {
  r->source = source;
  r->have = 0;
  r->used = 0;
  r->done = false;
  r->trailing = 0;
  r->error = 0;
  if (!r->buf) r->buf = r->own;
}

FlowReadStatus flow_reader_next(FlowReader* r, const uint8_t** records,
                                size_t* count) {
  if (r->done) return FLOW_READ_END;
  // Keep the piece of a record that the last read left, at the front.
  size_t left = r->have - r->used;
  if (left > 0 && r->used > 0) memmove(r->buf, r->buf + r->used, left);
  r->have = left;
  r->used = 0;
  // Records go on as soon as one is whole: a slow writer's are not held
  // back until a chunk is full.
  ssize_t k =
      byte_source_read_least(r->source, r->buf + r->have, FLOW_RECORD_SIZE - r->have, FLOW_READ_CHUNK - r->have);
  if (k < 0) {
    r->error = errno;
    r->done = true;
    return FLOW_READ_ERROR;
  }
  r->have += size_t(k);
  if (r->have < FLOW_RECORD_SIZE) {
    r->done = true;
    if (r->have == 0) return FLOW_READ_END;
    r->trailing = r->have;
    return FLOW_READ_PARTIAL;
  }
  *count = r->have / FLOW_RECORD_SIZE;
  *records = r->buf;
  r->used = *count * FLOW_RECORD_SIZE;
  return FLOW_READ_RECORDS;
}

uint8_t* flow_reader_trade(FlowReader* r, uint8_t* fresh) {
  uint8_t* old = r->buf;
  size_t left = r->have - r->used;
  memcpy(fresh, old + r->used, left);
  r->buf = fresh;
  r->have = left;
  r->used = 0;
  return old;
}
