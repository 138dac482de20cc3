#include "netbill/store_test_util.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <sstream>
#include <stdexcept>

#ifdef NETTALLY_HAVE_LIBPQ
#include <libpq-fe.h>
#endif

namespace {

// Searching backwards from position 0 can only match at the start, so this is a prefix test.
bool is_postgres(const std::string& location) { return location.rfind("postgresql://", 0) == 0; }

// Gives an empty string when the file is missing or empty.
std::string first_line(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

// The server this process started, stopped when it ends.
struct OwnServer {
  // Path of the state file given to the start script; empty means there is nothing to stop.
  std::string state;
  ~OwnServer() {
    if (!state.empty()) {
      std::string stop = std::string(SOURCE_DIR) + "/tests/pg_server.sh stop '" + state + "'";
      if (system(stop.c_str()) != 0) fprintf(stderr, "store tests: stopping PostgreSQL failed\n");
    }
  }
};

#ifdef NETTALLY_HAVE_LIBPQ
std::string admin_uri() { return "postgresql:///postgres?host=" + pg_socket_dir() + "&user=netbill"; }

std::string database_of(const std::string& location) {
  size_t from = strlen("postgresql:///");
  return location.substr(from, location.find('?') - from);
}

void pg_admin(const std::string& sql) { pg_exec(admin_uri(), sql); }
#endif

}  // namespace

std::string pg_socket_dir() {
#ifdef NETTALLY_HAVE_LIBPQ
  // Cached for the whole process; looked is set before starting, so after a failed start later
  // calls return the empty dir instead of retrying.
  static std::string dir;
  static bool looked = false;
  static OwnServer own;
  if (looked) return dir;
  looked = true;
  // A state file from the environment names a server run elsewhere, so own stays empty and that
  // server is never stopped here.
  const char* state = getenv("NETBILL_PG_STATE");
  if (state && *state) {
    dir = first_line(state);
    return dir;
  }
  // The pid keeps concurrent test processes from sharing a state file; own is static, so its
  // destructor stops this server at exit.
  own.state = "/tmp/netbill-pg-state." + std::to_string(getpid());
  std::string start = std::string(SOURCE_DIR) + "/tests/pg_server.sh start '" + own.state + "'";
  if (system(start.c_str()) != 0) throw std::runtime_error("tests/pg_server.sh start failed");
  dir = first_line(own.state);
  // No socket dir means no usable server, so clearing the state keeps the destructor from running
  // stop.
  if (dir.empty()) own.state.clear();
  return dir;
#else
  return "";
#endif
}

std::string new_store(Engine e, const TempDir& d, const std::string& name) {
  if (e == Engine::SQLITE) return d.at(name + ".db");
#ifdef NETTALLY_HAVE_LIBPQ
  // The pid plus a per-process counter make names unique, e.g. pid 4321, third call, name "x"
  // gives "store_4321_2_x".
  static unsigned made = 0;
  std::string database = "store_" + std::to_string(getpid()) + "_" + std::to_string(made++) + "_" + name;
  pg_admin("CREATE DATABASE \"" + database + "\"");
  return "postgresql:///" + database + "?host=" + pg_socket_dir() + "&user=netbill";
#else
  throw std::runtime_error("no libpq");
#endif
}

std::string store_query(const std::string& location, const std::string& sql) {
  std::ostringstream out;
  if (is_postgres(location)) {
#ifdef NETTALLY_HAVE_LIBPQ
    PGconn* c = PQconnectdb(location.c_str());
    if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c));
    PGresult* r = PQexec(c, sql.c_str());
    // Only row-returning results are accepted; a plain command fails here.
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::string error = PQerrorMessage(c);
      PQclear(r);
      PQfinish(c);
      throw std::runtime_error(sql + ": " + error);
    }
    for (int i = 0; i < PQntuples(r); i++) {
      for (int j = 0; j < PQnfields(r); j++) out << (j ? "|" : "") << PQgetvalue(r, i, j);
      out << "\n";
    }
    PQclear(r);
    PQfinish(c);
#endif
    return out.str();
  }
  sqlite3* db = nullptr;
  // No create flag, so a missing file is an error rather than a new empty store.
  if (sqlite3_open_v2(location.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string error = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(location + ": " + error);
  }
  // Waits up to 60 s on a locked database instead of failing at once.
  sqlite3_busy_timeout(db, 60000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::string error = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(sql + ": " + error);
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (int j = 0; j < sqlite3_column_count(st); j++) {
      const unsigned char* text = sqlite3_column_text(st, j);
      // NULL columns print as empty text.
      out << (j ? "|" : "") << (text ? reinterpret_cast<const char*>(text) : "");
    }
    out << "\n";
  }
  // Any stop other than SQLITE_DONE is an error, but only after the statement and handle are
  // released.
  std::string error = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (!error.empty()) throw std::runtime_error(sql + ": " + error);
  return out.str();
}

void copy_store(const std::string& from, const std::string& to) {
  if (is_postgres(from)) {
#ifdef NETTALLY_HAVE_LIBPQ
    // The target is dropped first, forcing off its sessions, so the template copy can replace it.
    pg_admin("DROP DATABASE IF EXISTS \"" + database_of(to) + "\" WITH (FORCE)");
    pg_admin("CREATE DATABASE \"" + database_of(to) + "\" TEMPLATE \"" + database_of(from) + "\"");
#endif
    return;
  }
  // The WAL and shared-memory side files are copied too; stale target side files are unlinked
  // first so none outlive a source that lacks them.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string a = from + suffix, b = to + suffix;
    unlink(b.c_str());
    if (access(a.c_str(), F_OK) != 0) continue;
    std::ifstream in(a, std::ios::binary);
    std::ofstream out(b, std::ios::binary);
    out << in.rdbuf();
    if (!out) throw std::runtime_error("copying " + a);
  }
}

void store_settle(const std::string& location) {
  if (!is_postgres(location)) return;
#ifdef NETTALLY_HAVE_LIBPQ
  // Ended at once rather than waited for: what it did is committed
  // whole or not at all either way.
  const std::string others = " FROM pg_stat_activity WHERE datname = '" + database_of(location) +
                             "' AND pid <> pg_backend_pid()";
  store_query(location, "SELECT pg_terminate_backend(pid)" + others);
  // Polls at most 600 times, 10 ms apart, about 6 s, then returns whether or not the count reached
  // "0\n".
  for (int i = 0; i < 600 && store_query(location, "SELECT count(*)" + others) != "0\n"; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
#endif
}

void sqlite_exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // Unlike store_query, this open also creates a missing file.
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error(path + ": cannot open");
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  std::string words = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + words);
}

void pg_exec(const std::string& location, const std::string& sql) {
#ifdef NETTALLY_HAVE_LIBPQ
  PGconn* c = PQconnectdb(location.c_str());
  if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c));
  PGresult* r = PQexec(c, sql.c_str());
  // Only a command status counts as success, so a query returning rows throws.
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  std::string error = PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  if (!ok) throw std::runtime_error(sql + ": " + error);
#else
  throw std::runtime_error("no libpq: " + location + ": " + sql);
#endif
}
