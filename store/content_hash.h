// The content of a flow file as a store of bills knows it: its size and a
// 128-bit hash of its bytes (XXH3-128, libxxhash), taken as the file is
// read anyway, through the tap of its byte source. A build without
// libxxhash has no hash: content_hash_built_in says so, for a message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flowformat/byte_source.h"

struct ContentHash {
  void* state;  // the library's, made at the first file and kept
  uint64_t size;
  uint8_t digest[16];  // after content_hash_end: big-endian, as XXH3-128's canonical form
};

bool content_hash_built_in();

// Starts a new content; exits 1 with a perror report when the hash's
// state cannot be had.
void content_hash_start(ContentHash* h);
void content_hash_add(ContentHash* h, const void* bytes, size_t n);
void content_hash_end(ContentHash* h);
// Frees the state kept from content to content, for an owner that does
// not live to the end of the run.
void content_hash_release(ContentHash* h);

// A tap that adds what a reader reads to h (started, and ended after).
ByteTap content_hash_tap(ContentHash* h);

// The content of the file at path, read whole: false with errno set when
// it cannot be opened or read.
bool content_hash_file(ContentHash* h, const char* path);
