// A store of bills: each customer's bytes per interval (in, out, and their
// IPv6 parts), kept as flow files are added so that a bill outlives the
// flows, and the list of the files it holds, by content and by path, so
// that none is added twice. One store is a SQLite database file (a path)
// or a PostgreSQL database (a postgresql:// URI or a conninfo); both have
// the one schema of store/schema.h, written out in netbill(1).
// Every function reports a failure of the engine as "netbill: STORE: what
// failed: the engine's words" (STORE with any password masked) and exits
// 1; a transaction not committed is rolled back by the engine (also when
// the process is killed). Nothing in a database is changed before netbill
// knows it holds a store of its own, or nothing at all.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bill/period.h"
#include "store/engine.h"

// Opens the store at address. With make, a store is made in an empty
// database (or a SQLite file that does not exist yet), with intervals of
// `interval` seconds (300 when 0); without, it must exist. A store keeps
// its interval: a given one (not 0) that differs ends the run with a
// message naming both. Exits 1, the database as it was, when the store
// cannot be opened or made, when the database is another program's (it
// holds other tables, or a table of a store's names that is not
// netbill's), when the store is of a later layout, or when this build
// lacks its engine's library.
void store_open(Store* s, const char* address, uint32_t interval, bool make);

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

// What the store holds under a path (StoreHeldPath); false when none.
bool store_holds_path(Store* s, const char* path, StoreHeldPath* held);

// One customer's bytes in one interval, as a run adds them and a bill
// reads them: the customer by its index in a list of names, the interval
// by its first epoch second (a multiple of the store's interval), the
// bytes received and sent and their IPv6 parts.
struct StoreSums {
  uint32_t name;
  uint64_t start;
  uint64_t in, out, in6, out6;
};

// What a run adds: its customers' names, and their sums, handed over by
// next(from, out, cap), which puts at most cap of them into out and
// returns how many (0 after the last): each customer's together, its
// intervals in order, none all 0.
struct StoreRows {
  const char* const* names;
  uint32_t name_count;
  size_t (*next)(void* from, StoreSums* out, size_t cap);
  void* from;
};

struct StoreAdded {
  uint64_t intervals;  // customer-intervals with traffic written
};
// Adds the rows' sums to the store's, by their names, and the files to its
// list. Exits 1, the transaction not committed, when a sum would pass
// 2^63-1, the most the store holds.
StoreAdded store_add(Store* s, const StoreRows& rows, const StoreFile* files, size_t file_count);

// Commits the run's transaction.
void store_commit(Store* s);

// A bill's read, in one snapshot: a run adding meanwhile is seen whole or
// not at all. First the names with traffic in the period, appended to
// *names (grown as run arrays are; the names live to the end of the run)
// and kept in s->names, in the same order; then the sums of the period's
// intervals, each handed to put(to, sums) with the index of its name in
// s->names, and how many customer-intervals with traffic there were. Exits
// 1, naming the store, the customer and the interval, at a row that
// netbill never writes (a negative value, an IPv6 part above its whole, a
// start off the interval's edges, a customer the store does not name, in
// SQLite a value that is no integer).
void store_read_names(Store* s, Period period, const char*** names, size_t* count, size_t* capacity);
uint64_t store_read_sums(Store* s, Period period, void (*put)(void* to, const StoreSums& sums), void* to);

// Ends the run, before anything is printed, when stores to be billed
// together overlap: one store named twice (by identity, or for SQLite by
// device and inode, however it is named), or two that hold a file of the
// same content. Call after store_read_names, in the reads' snapshots.
void store_check_apart(Store* stores, size_t count);

// Deletes the intervals that end at or before `before` (epoch seconds),
// and the files none of whose intervals remains: those whose last flow's
// interval ends by `before` (those without crossing flows, when they were
// added before it); returns how many of each. So a file the store forgets
// is one whose bytes it no longer holds, and adding it again after a
// prune never adds bytes the store still holds.
StorePruned store_prune(Store* s, uint64_t before);

void store_close(Store* s);
