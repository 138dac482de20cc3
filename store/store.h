// A store of bills: each customer's bytes per interval (in, out, and their
// IPv6 parts), kept as flow files are added so that a bill outlives the
// flows, and the list of the files it holds, by content, so that none is
// added twice. One store is a SQLite database file (a path) or a
// PostgreSQL database (a postgresql:// URI); both have one schema,
// written out in netbill(1):
//   netbill        key TEXT PRIMARY KEY, value BIGINT   ('interval', 'version')
//   customers      id, name TEXT UNIQUE                 names as custs had them when added
//   intervals      customer, start, bytes_in, bytes_out, bytes_in6, bytes_out6
//                  PRIMARY KEY (customer, start); intervals with traffic only
//   files          size, hash, path, added, first_flow, last_flow
//                  PRIMARY KEY (size, hash); the span of its crossing flows
// Every function reports a failure of the engine as "netbill: STORE: what
// failed: the engine's words" and exits 1; a transaction not committed is
// rolled back by the engine (also when the process is killed).
#pragma once

#include <cstddef>
#include <cstdint>

#include "bill/bill_table.h"
#include "flowformat/content_hash.h"

enum StoreEngine : uint8_t { STORE_SQLITE, STORE_POSTGRES };

// The layout of the tables this netbill writes and reads.
constexpr int64_t STORE_VERSION = 1;

struct StoreOps;
struct StoreName;

struct Store {
  const char* location;  // as given: a path, or a postgresql:// URI
  StoreEngine engine;
  const StoreOps* ops;   // the engine's functions
  void* handle;          // sqlite3*, or PGconn*
  uint32_t interval;     // seconds, fixed when the store was made
  int64_t version;       // of the layout it was made with
  // A bill's read: the names with traffic in its period.
  StoreName* names;
  size_t name_count;
};

// Whether a location names a PostgreSQL database.
bool store_is_postgres(const char* location);

// Opens the store at location. With make, a store that does not exist yet
// is made, with intervals of `interval` seconds (300 when 0); without, it
// must exist. A store keeps its interval: a given one (not 0) that
// differs ends the run with a message naming both. Exits 1 when the store
// cannot be opened or made, or is no store of netbill's or of a later
// layout, or this build lacks its engine's library.
void store_open(Store* s, const char* location, uint32_t interval, bool make);

// Starts the one transaction of a run that adds: it holds the store for
// itself until store_commit, so that a second run adding to it waits
// rather than adds a file twice; bills made meanwhile see the store as it
// was before.
void store_begin_adding(Store* s);

// Whether the store holds a file of any content of this size, for a
// caller that would hash a file before reading it.
bool store_holds_size(Store* s, uint64_t size);
// Whether it holds a file of this content: its path then in path
// (path_size bytes).
bool store_holds_file(Store* s, const ContentHash& h, char* path, size_t path_size);

// A file added, with the span of its crossing flows.
struct StoreFile {
  const char* path;
  ContentHash hash;
  bool any_flow;  // first_flow and last_flow: the first and last second of its crossing flows
  uint64_t first_flow, last_flow;
};
struct StoreAdded {
  uint64_t intervals;  // customer-intervals with traffic written
};
// Adds the table's sums (after bill_table_finish, by its rows' names) to
// the store's, and the files to its list. Exits 1, the transaction not
// committed, when a sum would pass 2^63-1, the most the store holds.
StoreAdded store_add(Store* s, const BillTable* t, const StoreFile* files, size_t file_count);

// Commits the run's transaction.
void store_commit(Store* s);

// A bill's read, in one snapshot: a run adding meanwhile is seen whole or
// not at all. First the names with traffic in the period, appended to
// *names (grown as run arrays are; the names live to the end of the run),
// for the bill's rows; then, once the table has them, the sums of the
// period's intervals added to their rows, and how many customer-intervals
// with traffic there were. Exits 1 when a sum passes 2^64-1 in the table.
void store_read_names(Store* s, Period period, const char*** names, size_t* count, size_t* capacity);
uint64_t store_read_sums(Store* s, BillTable* t);

// Deletes the intervals that end at or before `before` (epoch seconds),
// and the files whose flows all lay before it (those without crossing
// flows, when they were added before it); returns how many of each.
struct StorePruned {
  uint64_t intervals;
  uint64_t files;
};
StorePruned store_prune(Store* s, uint64_t before);

void store_close(Store* s);
