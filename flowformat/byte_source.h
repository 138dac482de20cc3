// The one way the readers of flow files (our records, nfdump's blocks,
// their producer threads) take a file's bytes: from its descriptor,
// through the one read loop (base/read_full.h), each byte of the file
// passed on its way, once and in file order, to a tap when there is one.
// What the tap does with them (netbill's store takes a file's size and
// hash) is the caller's; the readers know nothing of it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// What takes a file's bytes as they are read: add(context, bytes, n) for
// each run of them, in file order. A tap without `add` takes nothing.
struct ByteTap {
  void (*add)(void* context, const uint8_t* bytes, size_t n);
  void* context;
};

struct ByteSource {
  int fd;
  // The file's first bytes, read by the caller before the source began
  // (to tell the format): a reader whose data they begin (nfdump's header)
  // takes them from here before the descriptor's.
  const uint8_t* first;
  size_t first_length;
  ByteTap tap;
};

// Starts the source of fd, whose first n bytes the caller has read already
// into `first` (n may be 0; they must stay valid while the file is read):
// they go to the tap now, as the file's first.
void byte_source_start(ByteSource* s, int fd, const uint8_t* first, size_t n, ByteTap tap);

// read_full and read_least (base/read_full.h) from the descriptor's
// position; what they read goes to the tap. -1 with errno set when a read
// fails.
ssize_t byte_source_read(ByteSource* s, uint8_t* buf, size_t n);
ssize_t byte_source_read_least(ByteSource* s, uint8_t* buf, size_t least, size_t n);

// pread_full at the file's byte `at`, out of the file's order (an nfdump
// file's appendix, read before its blocks): the descriptor's position
// stays and the tap takes none of it.
ssize_t byte_source_read_at(const ByteSource* s, uint8_t* buf, size_t n, uint64_t at);

// Reads from the descriptor's position to the end of the file, every byte
// to the tap: what no reader needed (what follows an nfdump file's last
// data block), so that the tap has had the whole file. False with errno
// set when a read fails.
bool byte_source_rest(ByteSource* s);
