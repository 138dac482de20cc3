// Where a store is, as the operator names it: a SQLite file's path, a
// postgresql:// (or postgres://) URI, or a PostgreSQL key=value conninfo;
// and the same text as netbill shows it, with any password masked, since
// its messages end up in cron mail and the collector's logs.
#pragma once

#include <cstddef>

// Whether a location names a PostgreSQL database: a URI of the scheme
// postgresql:// or postgres://, or a conninfo that begins with one of
// libpq's keywords and an '=' (dbname=bills host=db).
bool store_is_postgres(const char* location);

// The location with every password replaced by "***": the one of a URI's
// user part (postgresql://user:PW@host/db), the value of a password
// parameter in a URI's query (?password=PW) or in a conninfo
// (password=PW, password='P W'). Any other text unchanged. Writes at most
// `capacity` bytes with the NUL (capacity >= 1); a longer text is cut.
void mask_store_password(const char* location, char* out, size_t capacity);
