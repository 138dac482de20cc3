// What each engine of the store does in its own words: the SQL of SQLite
// (sqlite.cc) and of PostgreSQL (postgres.cc), behind the job of
// store/store.h, which store.cc does once for both, above them. Here are
// the types both sides share: the store itself, and what goes in and out
// of it. Every function reports a failure itself ("netbill: STORE: what:
// the engine's words") and exits 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bill/period.h"
#include "store/content_hash.h"
#include "store/schema.h"

struct StoreOps;
struct StoreName;

struct Store {
  const char* location;  // as shown in messages: the address with any password masked
  const char* address;   // as given: a path, a postgresql:// URI or a conninfo
  StoreEngine engine;
  const StoreOps* ops;   // the engine's functions
  void* handle;          // the engine's state (its connection and the add or read under way),
                         // made by its connect and freed by its close
  uint32_t interval;     // seconds, fixed when the store was made
  int64_t version;       // of the layout it was made with
  int64_t identity;      // drawn when it was made, kept by its copies; 0 in a store
                         // made before stores had one, until its next add
  uint64_t file_dev, file_ino;  // a SQLite store's file; 0 for PostgreSQL
  // A bill's read: the names with traffic in its period, and the newest
  // flow any of its files holds (the last second of its crossing flows),
  // -1 when none holds one: where that is before the period's end, the
  // period is not over yet.
  StoreName* names;
  size_t name_count;
  int64_t newest_flow;
};

// What the store holds under a path: the size and hash of the content
// added last under it, and when (epoch seconds).
struct StoreHeldPath {
  ContentHash hash;
  int64_t added;
};

// A file added, with the span of its crossing flows.
struct StoreFile {
  const char* path;
  ContentHash hash;
  FlowSpan span;  // of its crossing flows: the files' first_flow and last_flow
};

// What a prune deleted.
struct StorePruned {
  uint64_t intervals;
  uint64_t files;
};

// What a database holds, as a store sees it before it changes anything.
struct StoreSurvey {
  bool ours;           // the table netbill with a version row: a store of netbill's
  bool any_table;      // any table at all
  const char* named;   // a table of a store's names that is not netbill's, or nullptr
};

// One customer-interval's sums, as the engine writes and reads them.
struct StoreRow {
  int64_t customer;  // the store's id of the name
  int64_t start;     // epoch seconds of the interval's start
  int64_t in, out, in6, out6;
  bool not_integer;  // read: a value of the row is no 64-bit integer (a hand edit)
};

// A store's customers: its ids and names, as read or made.
struct StoreName {
  int64_t id;
  const char* name;  // allocated, living to the end of the run
};

// A file of a store's list, for the check that stores billed together
// hold different files.
struct StoreListedFile {
  ContentHash hash;
  const char* path;  // allocated: the caller frees it
};

struct StoreOps {
  // Connects to the database, changing nothing in it; a SQLite file that
  // does not exist is made only with `make` (and s->file_dev/file_ino set).
  // False when there is no database there and `make` is false.
  bool (*connect)(Store* s, bool make);
  // What the database holds; for a store of netbill's, s->interval,
  // s->version and s->identity are set. Reads only.
  StoreSurvey (*survey)(Store* s);
  // Makes the store in a database that is still empty, in one transaction
  // under a lock so that runs making it at once make one; surveys it again
  // under that lock and leaves any other database as it is.
  StoreSurvey (*make)(Store* s, uint32_t interval, int64_t identity);
  // Settles the connection of a store of netbill's (SQLite: WAL).
  void (*ready)(Store* s);
  // In the write transaction: gives a store made without an identity one.
  void (*give_identity)(Store* s, int64_t identity);
  // The one write transaction of a run, held against other writers.
  void (*begin)(Store* s);
  bool (*holds_file)(Store* s, const ContentHash& h, char* path, size_t path_size);
  bool (*holds_size)(Store* s, uint64_t size);
  bool (*holds_path)(Store* s, const char* path, StoreHeldPath* held);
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
  // The latest last_flow of the store's files, -1 when none has one.
  int64_t (*newest_flow)(Store* s);
  void (*rows_start)(Store* s, const int64_t* ids, size_t id_count, int64_t from, int64_t to);
  size_t (*rows_next)(Store* s, StoreRow* rows, size_t cap);
  void (*read_end)(Store* s);
  // Within a read: every file of the list, appended to *files.
  void (*files)(Store* s, StoreListedFile** files, size_t* count, size_t* capacity);
  // Deletes, in a transaction of its own, the intervals that end at or
  // before `before` and the files none of whose intervals remains.
  StorePruned (*prune)(Store* s, int64_t before);
  void (*close)(Store* s);
};

// Each engine's functions; nullptr when this build lacks its library.
const StoreOps* sqlite_ops();
const StoreOps* postgres_ops();
