// What each engine of the store does in its own words: the SQL of SQLite
// (sqlite.cc) and of PostgreSQL (postgres.cc), behind the job
// of bill/store.h, which store.cc does once for both. Every function
// reports a failure itself ("netbill: STORE: what: the engine's words")
// and exits 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/store.h"

// Ends the run: the location holds no store of netbill's.
[[noreturn]] void store_not_a_store(const Store* s);

// One customer-interval's sums, as the engine writes and reads them.
struct StoreRow {
  int64_t customer;  // the store's id of the name
  int64_t start;     // epoch seconds of the interval's start
  int64_t in, out, in6, out6;
};

// A store's customers: its ids and names, as read or made.
struct StoreName {
  int64_t id;
  const char* name;  // allocated, living to the end of the run
};

struct StoreOps {
  // Opens the store, making it with intervals of `interval` seconds when
  // `make` is true and it has no tables yet; sets s->interval and
  // s->version.
  void (*open)(Store* s, uint32_t interval, bool make);
  // The one write transaction of a run, held against other writers.
  void (*begin)(Store* s);
  bool (*holds_file)(Store* s, const ContentHash& h, char* path, size_t path_size);
  bool (*holds_size)(Store* s, uint64_t size);
  // The id of every name, made where it has none yet.
  void (*ids)(Store* s, const char* const* names, size_t count, int64_t* ids);
  // Adds rows to the sums, a batch at a time between add_begin and
  // add_end; false when one would pass 2^63-1, after which the run ends
  // without committing.
  void (*add_begin)(Store* s);
  bool (*add_rows)(Store* s, const StoreRow* rows, size_t count);
  bool (*add_end)(Store* s);
  void (*add_file)(Store* s, const StoreFile& f, int64_t added);
  void (*commit)(Store* s);
  // A read: one snapshot from read_begin to read_end; the customers with
  // traffic in [from, to), then the rows of the given ones in those
  // intervals, a batch at a time (0 after the last).
  void (*read_begin)(Store* s);
  void (*names)(Store* s, int64_t from, int64_t to, StoreName** names, size_t* count);
  void (*rows_start)(Store* s, const int64_t* ids, size_t id_count, int64_t from, int64_t to);
  size_t (*rows_next)(Store* s, StoreRow* rows, size_t cap);
  void (*read_end)(Store* s);
  // Deletes, in a transaction of its own, the intervals that end at or
  // before `before` and the files whose flows all lay before it.
  StorePruned (*prune)(Store* s, int64_t before);
  void (*close)(Store* s);
};

// Each engine's functions; nullptr when this build lacks its library.
const StoreOps* sqlite_ops();
const StoreOps* postgres_ops();
