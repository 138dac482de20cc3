/*
 * Hashes a flow file's content while it is read, counting its size too. start makes the library
 * state once, keeps it, and resets it for each new content; add feeds the bytes and end writes the
 * digest. The tap sends a byte source's reads to add. Without libxxhash only the size is counted.
 */
#include "store/content_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/output.h"

#ifdef NETTALLY_HAVE_XXHASH
#include <xxhash.h>

bool content_hash_built_in() { return true; }

void content_hash_start(ContentHash* h) {
  if (!h->state) {
    h->state = XXH3_createState();
    if (!h->state) {
      // Sets errno so the perror report has a cause to give.
      errno = ENOMEM;
      fail_perror("memory for the hash of a flow file");
    }
  }
  XXH3_128bits_reset(static_cast<XXH3_state_t*>(h->state));
  h->size = 0;
}

void content_hash_add(ContentHash* h, const void* bytes, size_t n) {
  XXH3_128bits_update(static_cast<XXH3_state_t*>(h->state), bytes, n);
  h->size += n;
}

void content_hash_end(ContentHash* h) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, XXH3_128bits_digest(static_cast<XXH3_state_t*>(h->state)));
  static_assert(sizeof c.digest == sizeof h->digest);
  for (size_t i = 0; i < sizeof h->digest; i++) h->digest[i] = c.digest[i];
}
void content_hash_release(ContentHash* h) {
  XXH3_freeState(static_cast<XXH3_state_t*>(h->state));
  h->state = nullptr;
}
#else
bool content_hash_built_in() { return false; }
void content_hash_release(ContentHash*) {}
// Without the library the digest is never written; only the size is kept.
void content_hash_start(ContentHash* h) { h->size = 0; }
void content_hash_add(ContentHash* h, const void*, size_t n) { h->size += n; }
void content_hash_end(ContentHash*) {}
#endif

static void add_read_bytes(void* h, const uint8_t* bytes, size_t n) {
  content_hash_add(static_cast<ContentHash*>(h), bytes, n);
}

ByteTap content_hash_tap(ContentHash* h) { return {add_read_bytes, h}; }

bool content_hash_file(ContentHash* h, const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  content_hash_start(h);
  ByteSource whole;
  byte_source_start(&whole, fd, nullptr, 0, content_hash_tap(h));
  bool read = byte_source_rest(&whole);
  // close may change errno, so the read's error is saved for the caller.
  int error = errno;
  close(fd);
  errno = error;
  // The digest is written only when every byte was read.
  if (read) content_hash_end(h);
  return read;
}
