// The store in a PostgreSQL database, for collectors that write one store
// over the network: the same schema as SQLite's, in PostgreSQL's types.
// Adding runs hold a lock on the netbill table for their transaction, so a
// second waits for the first; bills read in a snapshot of their own.
#include "store/engine.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/output.h"
#include "base/run_array.h"

#ifdef NETTALLY_HAVE_LIBPQ
#include <libpq-fe.h>

// Rows read by one fetch.
static constexpr size_t ROWS_FETCHED = 50000;

// Text that grows: a statement's array literal, or the rows of a COPY.
struct Text {
  char* bytes;
  size_t used, capacity;
  void need(size_t n) { grow_run_array(&bytes, &capacity, used + n + 1, "netbill: memory for the store's input"); }
  void add(const char* p, size_t n) {
    need(n);
    memcpy(bytes + used, p, n);
    used += n;
    bytes[used] = '\0';
  }
  void add_number(int64_t v) {
    char text[24];
    add(text, size_t(snprintf(text, sizeof text, "%" PRId64, v)));
  }
};

// A PostgreSQL store's state behind Store.handle: its connection, the
// rows of the COPY under way, and the array literal of a statement. Made
// by connect, freed by close; each store of a run has its own.
struct PostgresStore {
  PGconn* conn;
  Text copied;
  Text array;
};

static PostgresStore* state_of(const Store* s) { return static_cast<PostgresStore*>(s->handle); }
static PGconn* conn_of(const Store* s) { return state_of(s)->conn; }

[[noreturn]] static void failed(const Store* s, const char* what) {
  const char* words = conn_of(s) ? PQerrorMessage(conn_of(s)) : "out of memory";
  size_t n = strlen(words);
  while (n > 0 && (words[n - 1] == '\n' || words[n - 1] == ' ')) n--;
  err_printf("netbill: %s: %s: %.*s\n", s->location, what, int(n), words);
  fail_exit();
}

// Runs a statement of `count` text parameters; ends the run unless it
// gives `want` (PGRES_COMMAND_OK or PGRES_TUPLES_OK). The caller clears
// the result.
static PGresult* run(const Store* s, const char* sql, int count, const char* const* params, ExecStatusType want,
                     const char* what) {
  PGresult* r = PQexecParams(conn_of(s), sql, count, nullptr, params, nullptr, nullptr, 0);
  if (PQresultStatus(r) != want) {
    PQclear(r);
    failed(s, what);
  }
  return r;
}

// A statement, or several, without parameters.
static void command(const Store* s, const char* sql, const char* what) {
  PGresult* r = PQexec(conn_of(s), sql);
  bool done = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  if (!done) failed(s, what);
}

// A key of the advisory lock under which a store is made, so that several
// runs opening a new store at once make it once.
static constexpr const char* SCHEMA_LOCK = "SELECT pg_advisory_xact_lock(5129018734)";

// The interval, version and identity of a store whose table netbill
// reads; false when it cannot be read (another program's table of that
// name) or has no version row.
static bool read_settings(Store* s) {
  PGresult* r = PQexec(conn_of(s), "SELECT key, value::bigint FROM netbill");
  if (PQresultStatus(r) != PGRES_TUPLES_OK || PQnfields(r) != 2) {
    PQclear(r);
    return false;
  }
  bool versioned = false;
  s->interval = 0;
  s->identity = 0;
  for (int i = 0; i < PQntuples(r); i++) {
    int64_t value = strtoll(PQgetvalue(r, i, 1), nullptr, 10);
    if (strcmp(PQgetvalue(r, i, 0), "interval") == 0)
      s->interval = value > 0 && value <= UINT32_MAX ? uint32_t(value) : 0;
    if (strcmp(PQgetvalue(r, i, 0), "version") == 0) {
      s->version = value;
      versioned = true;
    }
    if (strcmp(PQgetvalue(r, i, 0), "identity") == 0) s->identity = value;
  }
  PQclear(r);
  return versioned;
}

static bool postgres_connect(Store* s, bool) {
  PostgresStore* state = static_cast<PostgresStore*>(calloc(1, sizeof(PostgresStore)));
  if (!state) fail_perror("netbill: memory for the stores");
  s->handle = state;
  state->conn = PQconnectdb(s->address);
  if (!state->conn || PQstatus(state->conn) != CONNECTION_OK) failed(s, "cannot connect to the store");
  PQclear(PQexec(conn_of(s), "SET client_min_messages = warning"));  // no notices of tables that exist
  return true;
}

// The tables (and views) of the schema netbill's names resolve to, the
// first of the search path.
static StoreSurvey postgres_survey(Store* s) {
  StoreSurvey v = {};
  PGresult* r = run(s,
                    "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
                    " WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p', 'v', 'm', 'f')",
                    0, nullptr, PGRES_TUPLES_OK, "cannot read the store");
  bool netbill = false;
  for (int i = 0; i < PQntuples(r); i++) {
    v.any_table = true;
    const char* name = PQgetvalue(r, i, 0);
    for (const StoreTable& ours : STORE_SCHEMA) {
      if (strcmp(name, ours.name) != 0) continue;
      if (!v.named) v.named = ours.name;
      if (&ours == &STORE_NETBILL_TABLE) netbill = true;
    }
  }
  PQclear(r);
  v.ours = netbill && read_settings(s);
  if (v.ours) v.named = nullptr;
  return v;
}

static StoreSurvey postgres_make(Store* s, uint32_t interval, int64_t identity) {
  command(s, "BEGIN", "cannot start writing the store");
  PQclear(run(s, SCHEMA_LOCK, 0, nullptr, PGRES_TUPLES_OK, "cannot lock the store"));
  StoreSurvey v = postgres_survey(s);
  if (v.ours || v.any_table) {
    command(s, "ROLLBACK", "cannot read the store");
    return v;
  }
  char schema[STORE_SQL_MAX];
  put_store_schema(STORE_POSTGRES, schema);
  command(s, schema, "cannot make the store's tables");
  command(s, STORE_PATH_INDEX, "cannot make the store's tables");
  char text[3][24];
  snprintf(text[0], sizeof text[0], "%u", interval);
  snprintf(text[1], sizeof text[1], "%" PRId64, STORE_VERSION);
  snprintf(text[2], sizeof text[2], "%" PRId64, identity);
  const char* params[] = {text[0], text[1], text[2]};
  PQclear(run(s, "INSERT INTO netbill (key, value) VALUES ('interval', $1), ('version', $2), ('identity', $3)", 3,
              params, PGRES_COMMAND_OK, "cannot make the store"));
  command(s, "COMMIT", "cannot make the store");
  return postgres_survey(s);
}

static void postgres_ready(Store*) {}

static void postgres_give_identity(Store* s, int64_t identity) {
  char text[24];
  snprintf(text, sizeof text, "%" PRId64, identity);
  const char* params[] = {text};
  PQclear(run(s, "INSERT INTO netbill (key, value) VALUES ('identity', $1) ON CONFLICT (key) DO NOTHING", 1, params,
              PGRES_COMMAND_OK, "cannot write the store's identity"));
  read_settings(s);
}

static void postgres_begin(Store* s) {
  command(s, "BEGIN", "cannot start writing the store");
  // A lock that another adding run's conflicts with, and bills' do not.
  command(s, "LOCK TABLE netbill IN SHARE ROW EXCLUSIVE MODE", "cannot lock the store");
  command(s, STORE_PATH_INDEX, "cannot index the store's files");
}

static void put_hex(char* out, const uint8_t* bytes, size_t n) {
  static constexpr char HEX[] = "0123456789abcdef";
  *out++ = '\\';
  *out++ = 'x';
  for (size_t i = 0; i < n; i++) {
    *out++ = HEX[bytes[i] >> 4];
    *out++ = HEX[bytes[i] & 0xF];
  }
  *out = '\0';
}

static bool postgres_holds_size(Store* s, uint64_t size) {
  char text[24];
  snprintf(text, sizeof text, "%" PRIu64, size);
  const char* params[] = {text};
  PGresult* r = run(s, "SELECT 1 FROM files WHERE size = $1 LIMIT 1", 1, params, PGRES_TUPLES_OK,
                    "cannot read the store's files");
  bool held = PQntuples(r) > 0;
  PQclear(r);
  return held;
}

static bool postgres_holds_file(Store* s, const ContentHash& h, char* path, size_t path_size) {
  char hash[2 * sizeof h.digest + 3], size[24];
  put_hex(hash, h.digest, sizeof h.digest);
  snprintf(size, sizeof size, "%" PRIu64, h.size);
  const char* params[] = {size, hash};
  PGresult* r = run(s, "SELECT path FROM files WHERE size = $1 AND hash = $2", 2, params, PGRES_TUPLES_OK,
                    "cannot read the store's files");
  bool held = PQntuples(r) > 0;
  if (held) snprintf(path, path_size, "%s", PQgetvalue(r, 0, 0));
  PQclear(r);
  return held;
}

static void get_hash(const PGresult* r, int row, int column, ContentHash* h) {
  // bytea in text: \x and two hex digits a byte.
  const char* text = PQgetvalue(r, row, column);
  if (strncmp(text, "\\x", 2) != 0 || strlen(text) != 2 + 2 * sizeof h->digest) return;
  for (size_t i = 0; i < sizeof h->digest; i++) {
    char pair[3] = {text[2 + 2 * i], text[3 + 2 * i], 0};
    h->digest[i] = uint8_t(strtoul(pair, nullptr, 16));
  }
}

static bool postgres_holds_path(Store* s, const char* path, StoreHeldPath* held) {
  const char* params[] = {path};
  PGresult* r = run(s, "SELECT size, hash, added FROM files WHERE path = $1 ORDER BY added DESC LIMIT 1", 1, params,
                    PGRES_TUPLES_OK, "cannot read the store's files");
  bool found = PQntuples(r) > 0;
  if (found) {
    *held = {};
    held->hash.size = strtoull(PQgetvalue(r, 0, 0), nullptr, 10);
    get_hash(r, 0, 1, &held->hash);
    held->added = strtoll(PQgetvalue(r, 0, 2), nullptr, 10);
  }
  PQclear(r);
  return found;
}

static void postgres_files(Store* s, StoreListedFile** files, size_t* count, size_t* capacity) {
  PGresult* r = run(s, "SELECT size, hash, path FROM files", 0, nullptr, PGRES_TUPLES_OK,
                    "cannot read the store's files");
  for (int i = 0; i < PQntuples(r); i++) {
    grow_run_array(files, capacity, *count + 1, "netbill: memory for the store's files");
    StoreListedFile& f = (*files)[(*count)++];
    f = {};
    f.hash.size = strtoull(PQgetvalue(r, i, 0), nullptr, 10);
    get_hash(r, i, 1, &f.hash);
    f.path = strdup(PQgetvalue(r, i, 2));
    if (!f.path) fail_perror("netbill: memory for the store's files");
  }
  PQclear(r);
}

// A text[] literal of the names: each quoted, its quotes and backslashes
// escaped.
static void put_name_array(Text* t, const char* const* names, size_t count) {
  t->used = 0;
  t->add("{", 1);
  for (size_t i = 0; i < count; i++) {
    if (i > 0) t->add(",", 1);
    t->add("\"", 1);
    for (const char* c = names[i]; *c; c++) {
      if (*c == '"' || *c == '\\') t->add("\\", 1);
      t->add(c, 1);
    }
    t->add("\"", 1);
  }
  t->add("}", 1);
}

static void postgres_ids(Store* s, const char* const* names, size_t count, int64_t* ids) {
  Text& array = state_of(s)->array;
  put_name_array(&array, names, count);
  const char* params[] = {array.bytes};
  PQclear(run(s, "INSERT INTO customers (name) SELECT unnest($1::text[]) ON CONFLICT (name) DO NOTHING", 1, params,
              PGRES_COMMAND_OK, "cannot add to the store's customers"));
  // The ids in the order of the names.
  PGresult* r = run(s,
                    "SELECT c.id FROM unnest($1::text[]) WITH ORDINALITY AS n (name, i)"
                    " JOIN customers c ON c.name = n.name ORDER BY n.i",
                    1, params, PGRES_TUPLES_OK, "cannot read the store's customers");
  if (size_t(PQntuples(r)) != count) {
    PQclear(r);
    failed(s, "cannot read the store's customers");
  }
  for (size_t i = 0; i < count; i++) ids[i] = strtoll(PQgetvalue(r, int(i), 0), nullptr, 10);
  PQclear(r);
}

// The rows go in by COPY into a table of the transaction, and into the
// sums by one statement at the end: far quicker than a statement per row.
static constexpr size_t COPY_BYTES = 1 << 20;

static void copy_out(Store* s) {
  Text& copied = state_of(s)->copied;
  if (copied.used > 0 && PQputCopyData(conn_of(s), copied.bytes, int(copied.used)) != 1)
    failed(s, "cannot add to the store's intervals");
  copied.used = 0;
}

static void postgres_add_begin(Store* s) {
  // The columns of intervals, in its order (the sums go in by SELECT *),
  // without its constraints.
  char sql[STORE_SQL_MAX];
  size_t n = size_t(snprintf(sql, sizeof sql, "CREATE TEMPORARY TABLE incoming ("));
  for (const StoreColumn& c : STORE_INTERVALS_TABLE.columns)
    n += size_t(snprintf(sql + n, sizeof sql - n, "%s%s %s", &c == STORE_INTERVALS_TABLE.columns.data() ? "" : ", ",
                         c.name, store_type(STORE_POSTGRES, c.kind)));
  snprintf(sql + n, sizeof sql - n, ") ON COMMIT DROP");
  command(s, sql, "cannot add to the store's intervals");
  PGresult* r = PQexec(conn_of(s), "COPY incoming FROM STDIN");
  bool started = PQresultStatus(r) == PGRES_COPY_IN;
  PQclear(r);
  if (!started) failed(s, "cannot add to the store's intervals");
  state_of(s)->copied.used = 0;
}

static bool postgres_add_rows(Store* s, const StoreRow* rows, size_t count) {
  Text& copied = state_of(s)->copied;
  for (size_t i = 0; i < count; i++) {
    const int64_t values[6] = {rows[i].customer, rows[i].start, rows[i].in, rows[i].out, rows[i].in6, rows[i].out6};
    for (int v = 0; v < 6; v++) {
      copied.add_number(values[v]);
      copied.add(v < 5 ? "\t" : "\n", 1);
    }
    if (copied.used >= COPY_BYTES) copy_out(s);
  }
  return true;
}

static bool postgres_add_end(Store* s) {
  copy_out(s);
  if (PQputCopyEnd(conn_of(s), nullptr) != 1) failed(s, "cannot add to the store's intervals");
  PGresult* r = PQgetResult(conn_of(s));
  bool copied_all = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  while ((r = PQgetResult(conn_of(s))) != nullptr) PQclear(r);
  if (!copied_all) failed(s, "cannot add to the store's intervals");
  r = PQexec(conn_of(s),
             "INSERT INTO intervals SELECT * FROM incoming ORDER BY customer, start"
             " ON CONFLICT (customer, start) DO UPDATE SET bytes_in = intervals.bytes_in + excluded.bytes_in,"
             " bytes_out = intervals.bytes_out + excluded.bytes_out,"
             " bytes_in6 = intervals.bytes_in6 + excluded.bytes_in6,"
             " bytes_out6 = intervals.bytes_out6 + excluded.bytes_out6");
  ExecStatusType status = PQresultStatus(r);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  // 22003: numeric value out of range, a bigint sum past 2^63-1.
  bool overflow = status != PGRES_COMMAND_OK && state && strcmp(state, "22003") == 0;
  PQclear(r);
  if (overflow) return false;
  if (status != PGRES_COMMAND_OK) failed(s, "cannot add to the store's intervals");
  return true;
}

static void postgres_add_file(Store* s, const StoreFile& f, int64_t added) {
  char hash[2 * sizeof f.hash.digest + 3], size[24], when[24], first[24], last[24];
  put_hex(hash, f.hash.digest, sizeof f.hash.digest);
  snprintf(size, sizeof size, "%" PRIu64, f.hash.size);
  snprintf(when, sizeof when, "%" PRId64, added);
  snprintf(first, sizeof first, "%" PRIu64, f.span.first);
  snprintf(last, sizeof last, "%" PRIu64, f.span.last);
  const char* params[] = {size, hash, f.path, when, f.span.any ? first : nullptr, f.span.any ? last : nullptr};
  PQclear(run(s, "INSERT INTO files VALUES ($1, $2, $3, $4, $5, $6)", 6, params, PGRES_COMMAND_OK,
              "cannot add to the store's files"));
}

static void postgres_commit(Store* s) { command(s, "COMMIT", "cannot commit what was added"); }

static void postgres_read_begin(Store* s) {
  command(s, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", "cannot read the store");
}

static void postgres_names(Store* s, int64_t from, int64_t to, StoreName** names, size_t* count) {
  char a[24], b[24];
  snprintf(a, sizeof a, "%" PRId64, from);
  snprintf(b, sizeof b, "%" PRId64, to);
  const char* params[] = {a, b};
  PGresult* r = run(s,
                    "SELECT id, name FROM customers c WHERE EXISTS (SELECT 1 FROM intervals i"
                    " WHERE i.customer = c.id AND i.start >= $1 AND i.start < $2)",
                    2, params, PGRES_TUPLES_OK, "cannot read the store's customers");
  size_t capacity = 0;
  *count = 0;
  for (int i = 0; i < PQntuples(r); i++) {
    grow_run_array(names, &capacity, *count + 1, "netbill: memory for the store's customers");
    char* name = strdup(PQgetvalue(r, i, 1));
    if (!name) fail_perror("netbill: memory for the store's customers");
    (*names)[(*count)++] = {strtoll(PQgetvalue(r, i, 0), nullptr, 10), name};
  }
  PQclear(r);
}

static int64_t postgres_newest_flow(Store* s) {
  PGresult* r = run(s, "SELECT max(last_flow) FROM files", 0, nullptr, PGRES_TUPLES_OK,
                    "cannot read the store's files");
  int64_t newest = PQntuples(r) == 1 && !PQgetisnull(r, 0, 0) ? strtoll(PQgetvalue(r, 0, 0), nullptr, 10) : -1;
  PQclear(r);
  return newest;
}

static void postgres_rows_start(Store* s, const int64_t* ids, size_t id_count, int64_t from, int64_t to) {
  Text& array = state_of(s)->array;
  array.used = 0;
  array.add("{", 1);
  for (size_t i = 0; i < id_count; i++) {
    if (i > 0) array.add(",", 1);
    array.add_number(ids[i]);
  }
  array.add("}", 1);
  char a[24], b[24];
  snprintf(a, sizeof a, "%" PRId64, from);
  snprintf(b, sizeof b, "%" PRId64, to);
  const char* params[] = {array.bytes, a, b};
  PQclear(run(s,
              "DECLARE rows NO SCROLL CURSOR FOR SELECT customer, start, bytes_in, bytes_out, bytes_in6,"
              " bytes_out6 FROM intervals WHERE customer = ANY ($1::bigint[]) AND start >= $2 AND start < $3",
              3, params, PGRES_COMMAND_OK, "cannot read the store's intervals"));
}

static int64_t be64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | uint8_t(p[i]);
  return int64_t(v);
}

static size_t postgres_rows_next(Store* s, StoreRow* rows, size_t cap) {
  char sql[64];
  snprintf(sql, sizeof sql, "FETCH %zu FROM rows", cap < ROWS_FETCHED ? cap : ROWS_FETCHED);
  // In binary: eight bytes of each number, not its digits.
  PGresult* r = PQexecParams(conn_of(s), sql, 0, nullptr, nullptr, nullptr, nullptr, 1);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    PQclear(r);
    failed(s, "cannot read the store's intervals");
  }
  size_t n = size_t(PQntuples(r));
  for (size_t i = 0; i < n; i++) {
    int64_t v[6];
    bool not_integer = false;
    for (int c = 0; c < 6; c++) {
      // A column of another type than netbill made gives other bytes: such
      // a row is marked, to be refused rather than billed.
      bool whole = PQgetlength(r, int(i), c) == 8;
      not_integer |= !whole;
      v[c] = whole ? be64(PQgetvalue(r, int(i), c)) : 0;
    }
    rows[i] = {v[0], v[1], v[2], v[3], v[4], v[5], not_integer};
  }
  PQclear(r);
  return n;
}

static void postgres_read_end(Store* s) { command(s, "COMMIT", "cannot end reading the store"); }

static StorePruned postgres_prune(Store* s, int64_t before) {
  postgres_begin(s);
  char a[24], b[24];
  snprintf(a, sizeof a, "%" PRId64, before);
  snprintf(b, sizeof b, "%u", s->interval);
  const char* params[] = {a, b};
  char sql[STORE_SQL_MAX];
  put_store_prune(STORE_POSTGRES, PRUNE_INTERVALS, sql);
  PGresult* r = run(s, sql, 2, params, PGRES_COMMAND_OK, "cannot prune the store");
  StorePruned p = {strtoull(PQcmdTuples(r), nullptr, 10), 0};
  PQclear(r);
  put_store_prune(STORE_POSTGRES, PRUNE_FILES, sql);
  r = run(s, sql, 2, params, PGRES_COMMAND_OK, "cannot prune the store's files");
  p.files = strtoull(PQcmdTuples(r), nullptr, 10);
  PQclear(r);
  postgres_commit(s);
  return p;
}

static void postgres_close(Store* s) {
  PostgresStore* state = state_of(s);
  PQfinish(state->conn);
  free(state->copied.bytes);
  free(state->array.bytes);
  free(state);
  s->handle = nullptr;
}
const StoreOps* postgres_ops() {
  static constexpr StoreOps OPS = {
      postgres_connect,
      postgres_survey,
      postgres_make,
      postgres_ready,
      postgres_give_identity,
      postgres_begin,
      postgres_holds_file,
      postgres_holds_size,
      postgres_holds_path,
      postgres_ids,
      postgres_add_begin,
      postgres_add_rows,
      postgres_add_end,
      postgres_add_file,
      postgres_commit,
      postgres_read_begin,
      postgres_names,
      postgres_newest_flow,
      postgres_rows_start,
      postgres_rows_next,
      postgres_read_end,
      postgres_files,
      postgres_prune,
      postgres_close,
  };
  return &OPS;
}
#else
const StoreOps* postgres_ops() { return nullptr; }
#endif
