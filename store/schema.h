// The store's tables, said once: each column with its kind, which either
// engine writes in its own type, and its constraints. Both engines' CREATE
// statements are made from it (schema.cc), netbill(1) writes it out in
// PostgreSQL's types (schema_test.cc holds the two to each other), and a
// store made from it has the layout STORE_VERSION names: a change here is
// a new version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

enum StoreEngine : uint8_t { STORE_SQLITE, STORE_POSTGRES };

// What a column holds; STORE_ID is an integer that numbers new rows.
enum StoreKind : uint8_t { STORE_INTEGER, STORE_TEXT, STORE_BYTES, STORE_ID };

// The type of a kind in an engine: SQLite's INTEGER, TEXT, BLOB; PostgreSQL's
// BIGINT, TEXT, BYTEA, and BIGSERIAL for an id (a BIGINT with a sequence).
constexpr const char* store_type(StoreEngine e, StoreKind k) {
  constexpr const char* SQLITE[] = {"INTEGER", "TEXT", "BLOB", "INTEGER"};
  constexpr const char* POSTGRES[] = {"BIGINT", "TEXT", "BYTEA", "BIGSERIAL"};
  return e == STORE_SQLITE ? SQLITE[k] : POSTGRES[k];
}

struct StoreColumn {
  const char* name;
  StoreKind kind;
  const char* constraints;  // after the type, with its space; "" for none
};

struct StoreTable {
  const char* name;
  std::span<const StoreColumn> columns;
  const char* key;     // the columns of a primary key of several, or nullptr
  bool without_rowid;  // SQLite keeps the rows in the key's order alone, with no rowid beside it
};

// The store's settings: the rows 'interval', 'version' and 'identity'.
inline constexpr StoreColumn STORE_NETBILL_COLUMNS[] = {
    {"key", STORE_TEXT, " PRIMARY KEY"},
    {"value", STORE_INTEGER, " NOT NULL"},
};
// The names as custs had them when their flows were added.
inline constexpr StoreColumn STORE_CUSTOMERS_COLUMNS[] = {
    {"id", STORE_ID, " PRIMARY KEY"},
    {"name", STORE_TEXT, " NOT NULL UNIQUE"},
};
// The sums of each customer's intervals with traffic (those only).
inline constexpr StoreColumn STORE_INTERVALS_COLUMNS[] = {
    {"customer", STORE_INTEGER, " NOT NULL REFERENCES customers (id)"},
    {"start", STORE_INTEGER, " NOT NULL"},
    {"bytes_in", STORE_INTEGER, " NOT NULL"},
    {"bytes_out", STORE_INTEGER, " NOT NULL"},
    {"bytes_in6", STORE_INTEGER, " NOT NULL"},
    {"bytes_out6", STORE_INTEGER, " NOT NULL"},
};
// The files added: by content (size and hash), the path added under, when
// (epoch seconds), and the first and last second of the crossing flows.
inline constexpr StoreColumn STORE_FILES_COLUMNS[] = {
    {"size", STORE_INTEGER, " NOT NULL"},
    {"hash", STORE_BYTES, " NOT NULL"},
    {"path", STORE_TEXT, " NOT NULL"},
    {"added", STORE_INTEGER, " NOT NULL"},
    {"first_flow", STORE_INTEGER, ""},  // NULL: the file has no crossing flow
    {"last_flow", STORE_INTEGER, ""},
};

// The tables in the order they are made; the first, netbill, with its
// version row, is what makes a database a store of netbill's.
inline constexpr StoreTable STORE_SCHEMA[] = {
    {"netbill", STORE_NETBILL_COLUMNS, nullptr, false},
    {"customers", STORE_CUSTOMERS_COLUMNS, nullptr, false},
    {"intervals", STORE_INTERVALS_COLUMNS, "customer, start", true},
    {"files", STORE_FILES_COLUMNS, "size, hash", true},
};
inline constexpr const StoreTable& STORE_NETBILL_TABLE = STORE_SCHEMA[0];
inline constexpr const StoreTable& STORE_INTERVALS_TABLE = STORE_SCHEMA[2];

// The files by path, for the check of a path whose content changed; made
// with the tables, and by the first add of a store made before it was.
constexpr const char* STORE_PATH_INDEX = "CREATE INDEX IF NOT EXISTS files_path ON files (path)";

// The layout of the tables this netbill writes and reads.
constexpr int64_t STORE_VERSION = 1;

// Room for any statement made here, with its NUL.
constexpr size_t STORE_SQL_MAX = 2048;

// Writes the CREATE TABLE statements of every table in the engine's
// types, each ending in ';', into sql.
void put_store_schema(StoreEngine e, char (&sql)[STORE_SQL_MAX]);

// The statements of a prune, in the engine's words for its parameters:
// the first the time (epoch seconds) by which the intervals to delete
// end, the second the store's interval. An interval is deleted when it
// ends by the time; a file when its last flow's interval does (so none of
// its intervals remains), or, without crossing flows, when it was added
// before the time.
enum StorePrune : uint8_t { PRUNE_INTERVALS, PRUNE_FILES };
void put_store_prune(StoreEngine e, StorePrune what, char (&sql)[STORE_SQL_MAX]);
