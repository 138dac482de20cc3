// The store in a SQLite database file: WAL, so that bills read while a run
// adds; a busy timeout, so that a second run adding waits for the first.
#include "store/engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/output.h"
#include "base/run_array.h"

#ifdef NETTALLY_HAVE_SQLITE
#include <sqlite3.h>

// How long a run waits for another that adds to the same store: as long
// as an add of a month of flows may take.
static constexpr int BUSY_TIMEOUT_MS = 60 * 60 * 1000;
// Rows written by one statement.
static constexpr size_t ROWS_AT_ONCE = 64;

// The rows of an add are written by one of two statements.
enum AddKind { ADD_NEW, ADD_TO_SUMS };

// A SQLite store's state behind Store.handle: its connection, and the
// statements and rows of the add or the read under way. Made by connect,
// freed by close; each store of a run has its own.
struct SqliteStore {
  sqlite3* db;
  // The add: the statements of ROWS_AT_ONCE rows of each kind, the rows of
  // a batch sorted by kind, and the customer whose last interval in the
  // store is known.
  struct {
    sqlite3_stmt* full[2];
    sqlite3_stmt* last_start;
    StoreRow* rows[2];
    size_t count[2], capacity;
    int64_t customer;
    int64_t customer_last;  // INT64_MIN when the store holds none of its intervals
  } adding;
  // The read of rows: one customer at a time, by the primary key.
  struct {
    sqlite3_stmt* statement;
    const int64_t* ids;
    size_t id_count, next_id;
    int64_t from, to;
  } reading;
};

static SqliteStore* state_of(const Store* s) { return static_cast<SqliteStore*>(s->handle); }
static sqlite3* db_of(const Store* s) { return state_of(s)->db; }

[[noreturn]] static void failed(const Store* s, const char* what) {
  err_printf("netbill: %s: %s: %s\n", s->location, what, db_of(s) ? sqlite3_errmsg(db_of(s)) : "out of memory");
  fail_exit();
}

static void exec(const Store* s, const char* sql, const char* what) {
  if (sqlite3_exec(db_of(s), sql, nullptr, nullptr, nullptr) != SQLITE_OK) failed(s, what);
}

static sqlite3_stmt* prepare(const Store* s, const char* sql, const char* what) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_of(s), sql, -1, &st, nullptr) != SQLITE_OK) failed(s, what);
  return st;
}

// Steps a statement that gives no row, and lets it go.
static void run_once(const Store* s, sqlite3_stmt* st, const char* what) {
  int rc = sqlite3_step(st);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) failed(s, what);
  sqlite3_finalize(st);
}

// The interval, version and identity of a store whose table netbill
// reads; false when it cannot be read or has no version row.
static bool read_settings(Store* s) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_of(s), "SELECT key, value FROM netbill", -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return false;
  }
  int rc;
  bool versioned = false;
  s->interval = 0;
  s->identity = 0;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const char* key = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    int64_t value = sqlite3_column_int64(st, 1);
    if (!key) continue;
    if (strcmp(key, "interval") == 0) s->interval = value > 0 && value <= UINT32_MAX ? uint32_t(value) : 0;
    if (strcmp(key, "version") == 0) {
      s->version = value;
      versioned = true;
    }
    if (strcmp(key, "identity") == 0) s->identity = value;
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) failed(s, "cannot read the store");
  return versioned;
}

static bool sqlite_connect(Store* s, bool make) {
  if (!make && access(s->address, F_OK) != 0 && errno == ENOENT) return false;
  SqliteStore* state = static_cast<SqliteStore*>(calloc(1, sizeof(SqliteStore)));
  if (!state) fail_perror("netbill: memory for the stores");
  s->handle = state;
  // One thread uses the connection: no mutex around every call.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (make ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(s->address, &state->db, flags, nullptr);
  if (rc != SQLITE_OK) failed(s, "cannot open the store");
  sqlite3_busy_timeout(state->db, BUSY_TIMEOUT_MS);
  struct stat st;
  if (stat(s->address, &st) == 0) {
    s->file_dev = uint64_t(st.st_dev);
    s->file_ino = uint64_t(st.st_ino);
  }
  return true;
}

static StoreSurvey sqlite_survey(Store* s) {
  StoreSurvey v = {};
  sqlite3_stmt* st = prepare(s, "SELECT type, name FROM sqlite_master", "cannot read the store");
  bool netbill = false;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const char* type = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    v.any_table = true;  // any object at all: the database is not empty
    if (!type || !name || strcmp(type, "table") != 0) continue;
    for (const StoreTable& ours : STORE_SCHEMA) {
      if (strcmp(name, ours.name) != 0) continue;
      if (!v.named) v.named = ours.name;
      if (&ours == &STORE_NETBILL_TABLE) netbill = true;
    }
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) failed(s, "cannot read the store");
  v.ours = netbill && read_settings(s);
  if (v.ours) v.named = nullptr;
  return v;
}

static StoreSurvey sqlite_make(Store* s, uint32_t interval, int64_t identity) {
  // The schema and the settings in one write transaction, so that two runs
  // making a store at once make one.
  exec(s, "BEGIN IMMEDIATE", "cannot start writing the store");
  StoreSurvey v = sqlite_survey(s);
  if (v.ours || v.any_table) {
    exec(s, "ROLLBACK", "cannot read the store");
    return v;
  }
  char schema[STORE_SQL_MAX];
  put_store_schema(STORE_SQLITE, schema);
  exec(s, schema, "cannot make the store's tables");
  exec(s, STORE_PATH_INDEX, "cannot make the store's tables");
  sqlite3_stmt* st = prepare(
      s, "INSERT INTO netbill (key, value) VALUES ('interval', ?1), ('version', ?2), ('identity', ?3)",
      "cannot make the store");
  sqlite3_bind_int64(st, 1, interval);
  sqlite3_bind_int64(st, 2, STORE_VERSION);
  sqlite3_bind_int64(st, 3, identity);
  run_once(s, st, "cannot make the store");
  exec(s, "COMMIT", "cannot make the store");
  return sqlite_survey(s);
}

static void sqlite_ready(Store* s) {
  // WAL: bills read the last commit while a run adds. NORMAL: a commit
  // is whole after a crash of the process at any moment (one of the
  // machine may lose the last commit, never half of one).
  // A run that makes the store while another opens it may find it
  // locked, which the busy timeout does not wait out for this pragma:
  // it is tried again, as long as the timeout.
  for (int waited_ms = 0;; waited_ms += 10) {
    int rc = sqlite3_exec(db_of(s), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) break;
    if ((rc & 0xFF) != SQLITE_BUSY || waited_ms >= BUSY_TIMEOUT_MS) failed(s, "cannot use the store's journal");
    usleep(10000);
  }
  exec(s, "PRAGMA synchronous=NORMAL", "cannot set the store's synchronous mode");
}

static void sqlite_give_identity(Store* s, int64_t identity) {
  sqlite3_stmt* st = prepare(s, "INSERT INTO netbill (key, value) VALUES ('identity', ?1) ON CONFLICT (key) DO NOTHING",
                             "cannot write the store's identity");
  sqlite3_bind_int64(st, 1, identity);
  run_once(s, st, "cannot write the store's identity");
  read_settings(s);
}

static void sqlite_begin(Store* s) {
  // A month's add writes hundreds of megabytes of pages: a cache larger
  // than the default's 2 MiB keeps the upper pages of the tables at hand.
  // A bill, which reads each page once, keeps the default.
  exec(s, "PRAGMA cache_size=-65536", "cannot set the store's cache");
  exec(s, "BEGIN IMMEDIATE", "cannot start writing the store");
  exec(s, STORE_PATH_INDEX, "cannot index the store's files");
}

static bool sqlite_holds_size(Store* s, uint64_t size) {
  sqlite3_stmt* st = prepare(s, "SELECT 1 FROM files WHERE size = ?1 LIMIT 1", "cannot read the store's files");
  sqlite3_bind_int64(st, 1, int64_t(size));
  int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) failed(s, "cannot read the store's files");
  sqlite3_finalize(st);
  return rc == SQLITE_ROW;
}

static bool sqlite_holds_file(Store* s, const ContentHash& h, char* path, size_t path_size) {
  sqlite3_stmt* st =
      prepare(s, "SELECT path FROM files WHERE hash = ?1 AND size = ?2", "cannot read the store's files");
  sqlite3_bind_blob(st, 1, h.digest, sizeof h.digest, SQLITE_STATIC);
  sqlite3_bind_int64(st, 2, int64_t(h.size));
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) snprintf(path, path_size, "%s", reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  else if (rc != SQLITE_DONE) failed(s, "cannot read the store's files");
  sqlite3_finalize(st);
  return rc == SQLITE_ROW;
}

// A file's size and hash, from two columns of a row of files.
static ContentHash column_hash(sqlite3_stmt* st, int size_column, int hash_column) {
  ContentHash h = {};
  h.size = uint64_t(sqlite3_column_int64(st, size_column));
  const void* digest = sqlite3_column_blob(st, hash_column);
  if (digest && size_t(sqlite3_column_bytes(st, hash_column)) == sizeof h.digest)
    memcpy(h.digest, digest, sizeof h.digest);
  return h;
}

static bool sqlite_holds_path(Store* s, const char* path, StoreHeldPath* held) {
  sqlite3_stmt* st = prepare(s, "SELECT size, hash, added FROM files WHERE path = ?1 ORDER BY added DESC LIMIT 1",
                             "cannot read the store's files");
  sqlite3_bind_text(st, 1, path, -1, SQLITE_STATIC);
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    *held = {column_hash(st, 0, 1), sqlite3_column_int64(st, 2)};
  } else if (rc != SQLITE_DONE) {
    failed(s, "cannot read the store's files");
  }
  sqlite3_finalize(st);
  return rc == SQLITE_ROW;
}

static void sqlite_files(Store* s, StoreListedFile** files, size_t* count, size_t* capacity) {
  sqlite3_stmt* st = prepare(s, "SELECT size, hash, path FROM files", "cannot read the store's files");
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    grow_run_array(files, capacity, *count + 1, "netbill: memory for the store's files");
    StoreListedFile& f = (*files)[(*count)++];
    f = {column_hash(st, 0, 1), nullptr};
    const unsigned char* path = sqlite3_column_text(st, 2);
    f.path = strdup(path ? reinterpret_cast<const char*>(path) : "");
    if (!f.path) fail_perror("netbill: memory for the store's files");
  }
  if (rc != SQLITE_DONE) failed(s, "cannot read the store's files");
  sqlite3_finalize(st);
}

static void sqlite_ids(Store* s, const char* const* names, size_t count, int64_t* ids) {
  sqlite3_stmt* insert = prepare(s, "INSERT INTO customers (name) VALUES (?1) ON CONFLICT (name) DO NOTHING",
                                 "cannot add to the store's customers");
  sqlite3_stmt* select = prepare(s, "SELECT id FROM customers WHERE name = ?1", "cannot read the store's customers");
  for (size_t i = 0; i < count; i++) {
    sqlite3_bind_text(insert, 1, names[i], -1, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) failed(s, "cannot add to the store's customers");
    sqlite3_reset(insert);
    sqlite3_bind_text(select, 1, names[i], -1, SQLITE_STATIC);
    if (sqlite3_step(select) != SQLITE_ROW) failed(s, "cannot read the store's customers");
    ids[i] = sqlite3_column_int64(select, 0);
    sqlite3_reset(select);
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(select);
}

// The statements that add n rows at once. A row of an interval the store
// may hold already is added to its sums, unless one would pass 2^63-1,
// when the row is not changed (SQLite would turn the sum into a float),
// which the count of changes shows. A row past every interval the store
// holds of its customer is new: a plain insert, which costs SQLite one
// search of the table where the other costs two.
static sqlite3_stmt* add_statement(const Store* s, AddKind kind, size_t n) {
  static char sql[512 + ROWS_AT_ONCE * 16];
  size_t at = size_t(snprintf(sql, sizeof sql, "INSERT INTO intervals VALUES "));
  for (size_t i = 0; i < n; i++) at += size_t(snprintf(sql + at, sizeof sql - at, "%s(?,?,?,?,?,?)", i ? "," : ""));
  if (kind == ADD_TO_SUMS)
    snprintf(sql + at, sizeof sql - at,
             " ON CONFLICT (customer, start) DO UPDATE SET bytes_in = bytes_in + excluded.bytes_in,"
             " bytes_out = bytes_out + excluded.bytes_out, bytes_in6 = bytes_in6 + excluded.bytes_in6,"
             " bytes_out6 = bytes_out6 + excluded.bytes_out6"
             " WHERE bytes_in <= 9223372036854775807 - excluded.bytes_in"
             " AND bytes_out <= 9223372036854775807 - excluded.bytes_out"
             " AND bytes_in6 <= 9223372036854775807 - excluded.bytes_in6"
             " AND bytes_out6 <= 9223372036854775807 - excluded.bytes_out6");
  return prepare(s, sql, "cannot add to the store's intervals");
}

static void sqlite_add_begin(Store* s) {
  auto& adding = state_of(s)->adding;
  adding.full[ADD_NEW] = add_statement(s, ADD_NEW, ROWS_AT_ONCE);
  adding.full[ADD_TO_SUMS] = add_statement(s, ADD_TO_SUMS, ROWS_AT_ONCE);
  adding.last_start =
      prepare(s, "SELECT max(start) FROM intervals WHERE customer = ?1", "cannot read the store's intervals");
  adding.customer = -1;
}

// Runs the rows of one kind, ROWS_AT_ONCE to a statement; false when a sum
// would pass 2^63-1.
static bool add_kind(Store* s, AddKind kind, const StoreRow* rows, size_t count) {
  auto& adding = state_of(s)->adding;
  for (size_t first = 0; first < count; first += ROWS_AT_ONCE) {
    size_t n = count - first < ROWS_AT_ONCE ? count - first : ROWS_AT_ONCE;
    sqlite3_stmt* st = n == ROWS_AT_ONCE ? adding.full[kind] : add_statement(s, kind, n);
    for (size_t i = 0; i < n; i++) {
      const StoreRow& r = rows[first + i];
      const int64_t values[6] = {r.customer, r.start, r.in, r.out, r.in6, r.out6};
      for (int v = 0; v < 6; v++) sqlite3_bind_int64(st, int(6 * i) + v + 1, values[v]);
    }
    if (sqlite3_step(st) != SQLITE_DONE) failed(s, "cannot add to the store's intervals");
    bool all = size_t(sqlite3_changes(db_of(s))) == n;
    if (st == adding.full[kind]) sqlite3_reset(st);
    else sqlite3_finalize(st);
    if (!all) return false;
  }
  return true;
}

static bool sqlite_add_rows(Store* s, const StoreRow* rows, size_t count) {
  auto& adding = state_of(s)->adding;
  if (count > adding.capacity) {
    for (StoreRow*& kept : adding.rows) {
      free(kept);
      kept = static_cast<StoreRow*>(calloc(count, sizeof(StoreRow)));
      if (!kept) fail_perror("netbill: memory for the store's rows");
    }
    adding.capacity = count;
  }
  adding.count[ADD_NEW] = adding.count[ADD_TO_SUMS] = 0;
  for (size_t i = 0; i < count; i++) {
    const StoreRow& r = rows[i];
    if (r.customer != adding.customer) {
      // The rows come customer by customer: one search for each.
      sqlite3_stmt* st = adding.last_start;
      sqlite3_bind_int64(st, 1, r.customer);
      if (sqlite3_step(st) != SQLITE_ROW) failed(s, "cannot read the store's intervals");
      adding.customer = r.customer;
      adding.customer_last = sqlite3_column_type(st, 0) == SQLITE_NULL ? INT64_MIN : sqlite3_column_int64(st, 0);
      sqlite3_reset(st);
    }
    AddKind kind = r.start > adding.customer_last ? ADD_NEW : ADD_TO_SUMS;
    adding.rows[kind][adding.count[kind]++] = r;
  }
  return add_kind(s, ADD_NEW, adding.rows[ADD_NEW], adding.count[ADD_NEW]) &&
         add_kind(s, ADD_TO_SUMS, adding.rows[ADD_TO_SUMS], adding.count[ADD_TO_SUMS]);
}

static bool sqlite_add_end(Store* s) {
  auto& adding = state_of(s)->adding;
  for (sqlite3_stmt*& st : adding.full) {
    sqlite3_finalize(st);
    st = nullptr;
  }
  sqlite3_finalize(adding.last_start);
  adding.last_start = nullptr;
  return true;
}

static void sqlite_add_file(Store* s, const StoreFile& f, int64_t added) {
  sqlite3_stmt* st = prepare(s, "INSERT INTO files VALUES (?1, ?2, ?3, ?4, ?5, ?6)", "cannot add to the store's files");
  sqlite3_bind_int64(st, 1, int64_t(f.hash.size));
  sqlite3_bind_blob(st, 2, f.hash.digest, sizeof f.hash.digest, SQLITE_STATIC);
  sqlite3_bind_text(st, 3, f.path, -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, 4, added);
  if (f.span.any) {
    sqlite3_bind_int64(st, 5, int64_t(f.span.first));
    sqlite3_bind_int64(st, 6, int64_t(f.span.last));
  }
  run_once(s, st, "cannot add to the store's files");
}

static void sqlite_commit(Store* s) { exec(s, "COMMIT", "cannot commit what was added"); }

static void sqlite_read_begin(Store* s) { exec(s, "BEGIN", "cannot read the store"); }

static void sqlite_names(Store* s, int64_t from, int64_t to, StoreName** names, size_t* count) {
  sqlite3_stmt* st = prepare(s,
                             "SELECT id, name FROM customers c WHERE EXISTS (SELECT 1 FROM intervals i"
                             " WHERE i.customer = c.id AND i.start >= ?1 AND i.start < ?2)",
                             "cannot read the store's customers");
  sqlite3_bind_int64(st, 1, from);
  sqlite3_bind_int64(st, 2, to);
  size_t capacity = 0;
  *count = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    grow_run_array(names, &capacity, *count + 1, "netbill: memory for the store's customers");
    char* name = strdup(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    if (!name) fail_perror("netbill: memory for the store's customers");
    (*names)[(*count)++] = {sqlite3_column_int64(st, 0), name};
  }
  if (rc != SQLITE_DONE) failed(s, "cannot read the store's customers");
  sqlite3_finalize(st);
}

static int64_t sqlite_newest_flow(Store* s) {
  sqlite3_stmt* st = prepare(s, "SELECT max(last_flow) FROM files", "cannot read the store's files");
  int64_t newest = -1;
  if (sqlite3_step(st) != SQLITE_ROW) failed(s, "cannot read the store's files");
  if (sqlite3_column_type(st, 0) == SQLITE_INTEGER) newest = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return newest;
}

static void sqlite_rows_start(Store* s, const int64_t* ids, size_t id_count, int64_t from, int64_t to) {
  auto& reading = state_of(s)->reading;
  reading.statement = prepare(s,
                              "SELECT customer, start, bytes_in, bytes_out, bytes_in6, bytes_out6 FROM intervals"
                              " WHERE customer = ?1 AND start >= ?2 AND start < ?3",
                              "cannot read the store's intervals");
  reading.ids = ids;
  reading.id_count = id_count;
  reading.next_id = 0;
  reading.from = from;
  reading.to = to;
}

static size_t sqlite_rows_next(Store* s, StoreRow* rows, size_t cap) {
  auto& reading = state_of(s)->reading;
  sqlite3_stmt* st = reading.statement;
  size_t n = 0;
  while (n < cap) {
    if (!sqlite3_stmt_busy(st)) {
      if (reading.next_id == reading.id_count) break;
      sqlite3_reset(st);
      sqlite3_bind_int64(st, 1, reading.ids[reading.next_id++]);
      sqlite3_bind_int64(st, 2, reading.from);
      sqlite3_bind_int64(st, 3, reading.to);
    }
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) {
      sqlite3_reset(st);
      continue;
    }
    if (rc != SQLITE_ROW) failed(s, "cannot read the store's intervals");
    // SQLite keeps what a hand edit puts in a column (a real, a text):
    // such a row is marked, to be refused rather than billed.
    bool not_integer = false;
    for (int c = 0; c < 6; c++) not_integer |= sqlite3_column_type(st, c) != SQLITE_INTEGER;
    rows[n++] = {sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2),
                 sqlite3_column_int64(st, 3), sqlite3_column_int64(st, 4), sqlite3_column_int64(st, 5), not_integer};
  }
  return n;
}

static void sqlite_read_end(Store* s) {
  auto& reading = state_of(s)->reading;
  sqlite3_finalize(reading.statement);
  reading.statement = nullptr;
  exec(s, "COMMIT", "cannot end reading the store");
}

static StorePruned sqlite_prune(Store* s, int64_t before) {
  StorePruned p = {};
  sqlite_begin(s);
  char sql[STORE_SQL_MAX];
  put_store_prune(STORE_SQLITE, PRUNE_INTERVALS, sql);
  sqlite3_stmt* st = prepare(s, sql, "cannot prune the store");
  sqlite3_bind_int64(st, 1, before);
  sqlite3_bind_int64(st, 2, s->interval);
  run_once(s, st, "cannot prune the store");
  p.intervals = uint64_t(sqlite3_changes(db_of(s)));
  put_store_prune(STORE_SQLITE, PRUNE_FILES, sql);
  st = prepare(s, sql, "cannot prune the store's files");
  sqlite3_bind_int64(st, 1, before);
  sqlite3_bind_int64(st, 2, s->interval);
  run_once(s, st, "cannot prune the store's files");
  p.files = uint64_t(sqlite3_changes(db_of(s)));
  sqlite_commit(s);
  return p;
}

static void sqlite_close(Store* s) {
  SqliteStore* state = state_of(s);
  sqlite3_close(state->db);
  for (StoreRow* kept : state->adding.rows) free(kept);
  free(state);
  s->handle = nullptr;
}
const StoreOps* sqlite_ops() {
  static constexpr StoreOps OPS = {
      sqlite_connect,
      sqlite_survey,
      sqlite_make,
      sqlite_ready,
      sqlite_give_identity,
      sqlite_begin,
      sqlite_holds_file,
      sqlite_holds_size,
      sqlite_holds_path,
      sqlite_ids,
      sqlite_add_begin,
      sqlite_add_rows,
      sqlite_add_end,
      sqlite_add_file,
      sqlite_commit,
      sqlite_read_begin,
      sqlite_names,
      sqlite_newest_flow,
      sqlite_rows_start,
      sqlite_rows_next,
      sqlite_read_end,
      sqlite_files,
      sqlite_prune,
      sqlite_close,
  };
  return &OPS;
}
#else
const StoreOps* sqlite_ops() { return nullptr; }
#endif
