/*
 * Binds each Store to the ops table of its engine and passes every call through it, adding the
 * checks that sit above the engine. Those checks refuse databases that are not netbill's, test
 * layout and interval after opening, keep sums within int64 before writing, test each row read
 * back, and find overlap between stores billed together. store_open must run first, since it fills
 * ops, location, version and interval. Adding runs store_begin_adding, store_add, then
 * store_commit. Reading runs store_read_names before store_read_sums, which maps the engine's ids
 * back through s->names; batches of SUMS_AT_ONCE rows pass through static buffers shared by every
 * store.
 */
#include "store/store.h"

#include <sys/random.h>
#include <sys/types.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/output.h"
#include "base/run_array.h"
#include "bill/interval.h"
#include "store/engine.h"
#include "store/location.h"

// Sums moved between the table and the engine at a time.
static constexpr size_t SUMS_AT_ONCE = 4096;

// Reached when connect finds nothing to open, or an empty database is refused because the run may
// not make a store.
[[noreturn]] static void not_a_store(const Store* s) {
  err_printf("netbill: %s: no store of netbill's here: the first run that adds flows to it makes it\n", s->location);
  fail_exit();
}

// Ends the run unless the survey found a store of netbill's; an empty
// database passes when `empty_ok`.
static void refuse_unless_store(const Store* s, const StoreSurvey& v, bool empty_ok) {
  // Order matters: a store of netbill's passes at once, a table under a store's name that is not
  // netbill's is reported before other tables, and only a database with no tables reaches the last
  // test.
  if (v.ours) return;
  if (v.named) {
    err_printf("netbill: %s: holds a table \"%s\" that is not netbill's: no store of netbill's, and left as it "
               "is\n",
               s->location, v.named);
    fail_exit();
  }
  if (v.any_table) {
    err_printf("netbill: %s: a database of another program (its tables are not netbill's): left as it is\n",
               s->location);
    fail_exit();
  }
  if (!empty_ok) not_a_store(s);
}

// A store's identity: 63 random bits, never 0.
static int64_t new_identity() {
  uint64_t bits = 0;
  // A short read of random bytes ends the run, as a failure does.
  if (getrandom(&bits, sizeof bits, 0) != ssize_t(sizeof bits)) fail_perror("netbill: random bits for a new store");
  // Keeps 63 bits so the identity fits a non-negative int64; 0 maps to 1 because an identity of 0
  // means none, both in store_begin_adding and in store_check_apart.
  bits &= uint64_t(INT64_MAX);
  return bits != 0 ? int64_t(bits) : 1;
}

void store_open(Store* s, const char* address, uint32_t interval, bool make) {
  static char shown[PATH_MAX + 256];
  s->address = address;
  // Each store of a run keeps its own text to be shown.
  mask_store_password(address, shown, sizeof shown);
  s->location = strdup(shown);
  if (!s->location) fail_perror("netbill: memory for the stores");
  // The engine is chosen from the form of the address alone; a null ops table means this build
  // lacks that engine's library.
  s->engine = store_is_postgres(address) ? STORE_POSTGRES : STORE_SQLITE;
  s->ops = s->engine == STORE_POSTGRES ? postgres_ops() : sqlite_ops();
  if (!s->ops) {
    if (s->engine == STORE_POSTGRES)
      err_printf("netbill: %s: this netbill was built without libpq, PostgreSQL's library: it cannot use a "
                 "PostgreSQL store\n",
                 s->location);
    else
      err_printf("netbill: %s: this netbill was built without libsqlite3, SQLite's library: it cannot use a store\n",
                 s->location);
    fail_exit();
  }
  if (!s->ops->connect(s, make)) not_a_store(s);
  StoreSurvey v = s->ops->survey(s);
  // Refused before anything is made, so only an empty database is written to; after make, the
  // survey must find a store (empty_ok false), or the run ends.
  refuse_unless_store(s, v, make);
  if (!v.ours) {
    v = s->ops->make(s, interval != 0 ? interval : INTERVAL_DEFAULT, new_identity());
    refuse_unless_store(s, v, false);
  }
  s->ops->ready(s);
  // version and interval are read only after ready, which is where they are loaded.
  if (s->version > STORE_VERSION) {
    err_printf("netbill: %s: a store of layout %" PRId64 ", made by a later netbill: this one knows layout %" PRId64
               "\n",
               s->location, s->version, STORE_VERSION);
    fail_exit();
  }
  // An interval of 0 after ready means the store holds no usable interval.
  if (s->interval == 0) {
    err_printf("netbill: %s: the store's interval is not a length of 1 s to 1 day: is it a store of netbill's?\n",
               s->location);
    fail_exit();
  }
  // For example, a store of 300 s opened with -i 60 ends the run and suggests -i 300; -i 0 accepts
  // any interval.
  if (interval != 0 && s->interval != interval) {
    err_printf("netbill: %s holds intervals of %u s, not %u s: give -i %u, or no -i\n", s->location, s->interval,
               interval, s->interval);
    fail_exit();
  }
}

void store_begin_adding(Store* s) {
  s->ops->begin(s);
  // A store without an identity gets one inside the adding transaction, so it is committed with
  // the run or not at all.
  if (s->identity == 0) s->ops->give_identity(s, new_identity());
}

bool store_holds_size(Store* s, uint64_t size) { return s->ops->holds_size(s, size); }

bool store_holds_file(Store* s, const ContentHash& h, char* path, size_t path_size) {
  return s->ops->holds_file(s, h, path, path_size);
}

bool store_holds_path(Store* s, const char* path, StoreHeldPath* held) { return s->ops->holds_path(s, path, held); }

// whose is null when the engine, rather than this file's check, finds the overflow; the message
// then names no customer.
[[noreturn]] static void too_big_for_store(const Store* s, const char* whose, uint64_t start) {
  if (whose)
    err_printf("netbill: %s: the bytes of %s in the interval from @%" PRIu64
               " would pass 2^63-1, the most the store holds: nothing added\n",
               s->location, whose, start);
  else
    err_printf("netbill: %s: a customer's bytes in an interval would pass 2^63-1, the most the store holds: "
               "nothing added\n",
               s->location);
  fail_exit();
}

StoreAdded store_add(Store* s, const StoreRows& rows, const StoreFile* files, size_t file_count) {
  StoreAdded added = {};
  // One more than name_count so calloc never asks for 0 bytes; ids is indexed by StoreSums.name
  // and maps it to the engine's customer id.
  int64_t* ids = static_cast<int64_t*>(calloc(size_t(rows.name_count) + 1, sizeof(int64_t)));
  static StoreSums sums[SUMS_AT_ONCE];
  static StoreRow engine_rows[SUMS_AT_ONCE];
  if (!ids) fail_perror("netbill: memory for the store's customers");
  s->ops->ids(s, rows.names, rows.name_count, ids);

  s->ops->add_begin(s);
  for (size_t n; (n = rows.next(rows.from, sums, SUMS_AT_ONCE)) > 0;) {
    for (size_t i = 0; i < n; i++) {
      const StoreSums& b = sums[i];
      // Tested before the casts below, since each value is stored as int64; for example, in = 2^63
      // ends the run naming the customer and the interval.
      if (b.in > INT64_MAX || b.out > INT64_MAX || b.start > INT64_MAX)
        too_big_for_store(s, rows.names[b.name], b.start);
      engine_rows[i] = {ids[b.name], int64_t(b.start), int64_t(b.in), int64_t(b.out), int64_t(b.in6), int64_t(b.out6),
                        false};
    }
    // false means the engine found that a sum would overflow; the transaction stays uncommitted.
    if (!s->ops->add_rows(s, engine_rows, n)) too_big_for_store(s, nullptr, 0);
    added.intervals += n;
  }
  if (!s->ops->add_end(s)) too_big_for_store(s, nullptr, 0);
  free(ids);

  // One timestamp for all files added in this call.
  int64_t now = int64_t(time(nullptr));
  for (size_t i = 0; i < file_count; i++) s->ops->add_file(s, files[i], now);
  return added;
}

void store_commit(Store* s) { s->ops->commit(s); }

void store_read_names(Store* s, Period period, const char*** names, size_t* count, size_t* capacity) {
  s->ops->read_begin(s);
  // The names are kept in s->names so that store_read_sums can map the store's ids back to
  // indexes.
  s->ops->names(s, int64_t(period.from), int64_t(period.to), &s->names, &s->name_count);
  s->newest_flow = s->ops->newest_flow(s);
  // The appended pointers point into s->names, so those names must outlive the caller's array.
  grow_run_array(names, capacity, *count + s->name_count, "netbill: memory for the store's customers");
  for (size_t i = 0; i < s->name_count; i++) (*names)[(*count)++] = s->names[i].name;
}

uint64_t store_read_sums(Store* s, Period period, void (*put)(void* to, const StoreSums& sums), void* to) {
  uint64_t read = 0;
  // The store's ids, sorted, each with the index of its name.
  struct IdName {
    int64_t id;
    uint32_t name;
  };
  // Sized name_count + 1 so that an empty name list still allocates.
  IdName* by_id = static_cast<IdName*>(calloc(s->name_count + 1, sizeof(IdName)));
  int64_t* ids = static_cast<int64_t*>(calloc(s->name_count + 1, sizeof(int64_t)));
  if (!by_id || !ids) fail_perror("netbill: memory for the store's customers");
  for (size_t i = 0; i < s->name_count; i++) {
    by_id[i] = {s->names[i].id, uint32_t(i)};
    ids[i] = s->names[i].id;
  }
  IdName* by_id_end = by_id + s->name_count;
  // Sorted by id so each row's customer is found by binary search, while the name field keeps the
  // index into the unsorted s->names.
  std::sort(by_id, by_id_end, [](const IdName& a, const IdName& b) { return a.id < b.id; });

  static StoreRow rows[SUMS_AT_ONCE];
  s->ops->rows_start(s, ids, s->name_count, int64_t(period.from), int64_t(period.to));
  for (size_t n; (n = s->ops->rows_next(s, rows, SUMS_AT_ONCE)) > 0;) {
    for (size_t i = 0; i < n; i++) {
      const StoreRow& r = rows[i];
      const IdName* found =
          std::lower_bound(by_id, by_id_end, r.customer, [](const IdName& x, int64_t id) { return x.id < id; });
      // For example, with an interval of 300, a start of 600 passes and 650 fails; an IPv6 part
      // above its whole also fails.
      bool sane = !r.not_integer && r.start >= 0 && r.in >= 0 && r.out >= 0 && r.in6 >= 0 && r.out6 >= 0 &&
                  r.in6 <= r.in && r.out6 <= r.out && uint64_t(r.start) % s->interval == 0;
      // lower_bound gives the first id not below the customer, so it must also be equal.
      bool known = found != by_id_end && found->id == r.customer;
      if (!known || !sane) {
        err_printf("netbill: %s: the store's row of customer %" PRId64 " (%s) at %" PRId64
                   " is none that netbill writes: is the store damaged?\n",
                   s->location, r.customer, known ? s->names[found->name].name : "a customer the store does not name",
                   r.start);
        fail_exit();
      }
      // The sum carries the index into s->names, not the store's id.
      put(to, {found->name, uint64_t(r.start), uint64_t(r.in), uint64_t(r.out), uint64_t(r.in6), uint64_t(r.out6)});
      read++;
    }
  }
  s->ops->read_end(s);
  free(by_id);
  free(ids);
  return read;
}

// The files of the stores, ordered by content, each with its store.
struct ListedAt {
  StoreListedFile file;
  size_t store;
};

// Orders by size, then by digest; for equal content both directions are false.
static bool content_before(const ContentHash& a, const ContentHash& b) {
  if (a.size != b.size) return a.size < b.size;
  return memcmp(a.digest, b.digest, sizeof a.digest) < 0;
}

void store_check_apart(Store* stores, size_t count) {
  for (size_t i = 0; i < count; i++) {
    for (size_t j = 0; j < i; j++) {
      const Store& a = stores[j];
      const Store& b = stores[i];
      // Identity 0 and inode 0 count as unknown, so two stores without identities, or two without
      // a file, never match through them.
      bool same = (a.identity != 0 && a.identity == b.identity) ||
                  (a.file_ino != 0 && a.file_dev == b.file_dev && a.file_ino == b.file_ino);
      if (same) {
        err_printf("netbill: %s and %s are one store, or a store and its copy: it would be billed twice; give each "
                   "store once\n",
                   a.location, b.location);
        fail_exit();
      }
    }
  }
  // The content check compares files across stores, so one store needs none.
  if (count < 2) return;
  StoreListedFile* files = nullptr;
  size_t file_count = 0, file_capacity = 0;
  ListedAt* all = nullptr;
  size_t all_count = 0, all_capacity = 0;
  for (size_t i = 0; i < count; i++) {
    // The files buffer is reused for each store; the path pointers move into all and are freed
    // once at the end.
    file_count = 0;
    stores[i].ops->files(&stores[i], &files, &file_count, &file_capacity);
    grow_run_array(&all, &all_capacity, all_count + file_count, "netbill: memory for the stores' files");
    for (size_t f = 0; f < file_count; f++) all[all_count++] = {files[f], i};
  }
  // Within one content, entries are ordered by store, so a duplicate between two stores shows up
  // as an adjacent pair that differs in store.
  std::sort(all, all + all_count, [](const ListedAt& a, const ListedAt& b) {
    if (content_before(a.file.hash, b.file.hash)) return true;
    if (content_before(b.file.hash, a.file.hash)) return false;
    return a.store < b.store;
  });
  for (size_t k = 1; k < all_count; k++) {
    const ListedAt& a = all[k - 1];
    const ListedAt& b = all[k];
    // Skips a pair from one store or a pair of different content; any other adjacent pair is the
    // same content held by two stores.
    if (a.store == b.store || content_before(a.file.hash, b.file.hash)) continue;
    err_printf("netbill: %s and %s both hold the file %s (%" PRIu64 " bytes; as %s in %s): its flows would be "
               "billed twice; stores billed together must hold different files\n",
               stores[a.store].location, stores[b.store].location, a.file.path, a.file.hash.size, b.file.path,
               stores[b.store].location);
    fail_exit();
  }
  for (size_t k = 0; k < all_count; k++) free(const_cast<char*>(all[k].file.path));
  free(files);
  free(all);
}

StorePruned store_prune(Store* s, uint64_t before) {
  // Clamped to INT64_MAX, so a before above it prunes as if it were INT64_MAX.
  return s->ops->prune(s, before > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(before));
}

void store_close(Store* s) {
  // A store whose handle is null is not passed to the engine's close.
  if (s->handle) s->ops->close(s);
}
