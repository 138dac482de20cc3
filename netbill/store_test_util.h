// For the store's tests: stores of either engine made fresh for a test,
// and plain SQL run on them. The PostgreSQL server is the tests' own
// (tests/pg_server.sh), that of ctest's fixture when NETBILL_PG_STATE names
// its state file, else one started for this process and stopped at its end.
#pragma once

#include <string>

#include "tests/e2e.h"

enum class Engine { SQLITE, POSTGRES };

// The directory of the server's socket; "" when there is none (PostgreSQL
// is not installed, or this build lacks libpq).
std::string pg_socket_dir();

// A new, empty store's location: a file in d, or a new database.
std::string new_store(Engine e, const TempDir& d, const std::string& name);

// The rows of a query, each line its columns joined by '|', NULL as "".
std::string store_query(const std::string& location, const std::string& sql);

// Makes `to` (a location new_store gave) a copy of the store at `from`,
// whose engine is the same, for a test that starts over from one state.
void copy_store(const std::string& from, const std::string& to);

// Ends every other session on the store and waits until they are gone: a
// PostgreSQL server ends the transaction of a client that was killed only
// when it next hears from it. Nothing to do with SQLite.
void store_settle(const std::string& location);

// Runs statements that give no rows, as another program or a hand edit
// would: on a SQLite file, or on a PostgreSQL database.
void sqlite_exec(const std::string& path, const std::string& sql);
void pg_exec(const std::string& location, const std::string& sql);
