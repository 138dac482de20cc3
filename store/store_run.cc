#include "store/store_run.h"

#include <sys/stat.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/output.h"
#include "base/run_array.h"

[[noreturn]] static void fail_path(const char* path) { fail_perrorf("netbill: %s", path); }

[[noreturn]] static void changed_while_read(const char* path) {
  err_printf("netbill: %s: changed while it was read (is it still being written?): nothing added\n", path);
  fail_exit();
}

static bool same_content(const ContentHash& a, const ContentHash& b) {
  return a.size == b.size && memcmp(a.digest, b.digest, sizeof a.digest) == 0;
}

// Whether the content is that of a file of the run, whose path then goes
// to *earlier.
static bool run_holds(const StoreRun& r, const ContentHash& h, const char** earlier) {
  for (size_t i = 0; i < r.count; i++) {
    if (same_content(r.files[i].hash, h)) {
      *earlier = r.files[i].path;
      return true;
    }
  }
  return false;
}

static bool run_holds_size(const StoreRun& r, uint64_t size) {
  for (size_t i = 0; i < r.count; i++)
    if (r.files[i].hash.size == size) return true;
  return false;
}

void store_run_start(StoreRun* r, Store* s) {
  r->store = s;
  store_begin_adding(s);
}

bool store_run_begin(StoreRun* r, const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) fail_path(path);
  if (!S_ISREG(st.st_mode)) {
    err_printf("netbill: %s: not a regular file: a store adds only files it can read again to know them\n", path);
    fail_exit();
  }
  r->path = path;
  r->size = uint64_t(st.st_size);
  r->kept = realpath(path, nullptr);
  if (!r->kept) r->kept = strdup(path);
  if (!r->kept) fail_perror("netbill: memory for the list of files");
  StoreHeldPath under = {};
  bool path_held = store_holds_path(r->store, r->kept, &under);
  // Two files of one size may be one content: hash it before its flows
  // are added, and pass it over if it was added before.
  r->known_size = run_holds_size(*r, r->size) || store_holds_size(r->store, r->size);
  if (r->known_size) {
    if (!content_hash_file(&r->before, path)) fail_path(path);
    char held[PATH_MAX];
    const char* earlier;
    if (store_holds_file(r->store, r->before, held, sizeof held)) {
      err_printf("netbill: %s: the store holds this file already (added as %s): not added again\n", path, held);
      free(r->kept);
      return false;
    }
    if (run_holds(*r, r->before, &earlier)) {
      err_printf("netbill: %s: the same file as %s: not added twice\n", path, earlier);
      free(r->kept);
      return false;
    }
  }
  // A file added while it was still written, and now whole (or written
  // anew): adding it would count its first part twice.
  if (path_held) {
    char added[64];
    put_time_text(added, uint64_t(under.added));
    err_printf("netbill: %s: the store holds other content under this path (%" PRIu64 " bytes, added %s): not "
               "added\n",
               path, under.hash.size, added);
    r->refused++;
    free(r->kept);
    return false;
  }
  r->span = {};
  content_hash_start(&r->hash);
  return true;
}

void store_run_end(StoreRun* r) {
  content_hash_end(&r->hash);
  if (r->hash.size != r->size) changed_while_read(r->path);
  if (r->known_size && memcmp(r->hash.digest, r->before.digest, sizeof r->hash.digest) != 0)
    changed_while_read(r->path);
  grow_run_array(&r->files, &r->capacity, r->count + 1, "netbill: memory for the list of files");
  // The span is that of the flows read so far when the adder thread has
  // not taken them all: the accounting sets it as flows are handed over,
  // on this thread.
  r->files[r->count++] = {r->kept, r->hash, r->span};
}
