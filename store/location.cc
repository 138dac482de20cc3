#include "store/location.h"

#include <cctype>
#include <cstring>

static bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

static bool is_uri(const char* location) {
  return starts_with(location, "postgresql://") || starts_with(location, "postgres://");
}

// libpq's connection keywords: a conninfo begins with one of them.
static constexpr const char* CONNINFO_KEYWORDS[] = {
    "host",           "hostaddr",      "port",         "dbname",      "user",        "password",
    "passfile",       "service",       "options",      "sslmode",     "application_name",
    "connect_timeout", "target_session_attrs", "client_encoding", "sslcert", "sslkey", "sslrootcert",
};

static bool is_conninfo(const char* location) {
  const char* p = location;
  while (isspace(static_cast<unsigned char>(*p))) p++;
  for (const char* key : CONNINFO_KEYWORDS) {
    size_t n = strlen(key);
    if (strncmp(p, key, n) != 0) continue;
    const char* after = p + n;
    while (isspace(static_cast<unsigned char>(*after))) after++;
    if (*after == '=') return true;
  }
  return false;
}

bool store_is_postgres(const char* location) { return is_uri(location) || is_conninfo(location); }

// Appends to out as far as its room goes.
struct Masked {
  char* out;
  size_t capacity, used;
  void put(const char* p, size_t n) {
    for (size_t i = 0; i < n && used + 1 < capacity; i++) out[used++] = p[i];
    out[used] = '\0';
  }
};

static constexpr char MASK[] = "***";

// A URI: the password between the user's ':' and the '@' of its authority,
// and the value of each password parameter of its query.
static void mask_uri(const char* location, Masked* m) {
  const char* authority = strstr(location, "://") + 3;
  size_t authority_length = strcspn(authority, "/?#");
  const char* at = nullptr;
  for (size_t i = 0; i < authority_length; i++)
    if (authority[i] == '@') at = authority + i;  // the last '@': a password may hold one unencoded
  const char* colon = at ? static_cast<const char*>(memchr(authority, ':', size_t(at - authority))) : nullptr;
  const char* p = location;
  if (colon) {
    m->put(p, size_t(colon + 1 - p));
    m->put(MASK, strlen(MASK));
    p = at;
  }
  const char* query = strchr(p, '?');
  if (!query) {
    m->put(p, strlen(p));
    return;
  }
  m->put(p, size_t(query + 1 - p));
  p = query + 1;
  while (*p) {
    size_t n = strcspn(p, "&#");
    const char* equals = static_cast<const char*>(memchr(p, '=', n));
    if (equals && size_t(equals - p) == strlen("password") && strncmp(p, "password", 8) == 0) {
      m->put(p, size_t(equals + 1 - p));
      m->put(MASK, strlen(MASK));
    } else {
      m->put(p, n);
    }
    p += n;
    if (*p) m->put(p++, 1);
  }
}

// A conninfo: key = value pairs, a value bare or in single quotes with
// backslash escapes; the value of password masked.
static void mask_conninfo(const char* location, Masked* m) {
  const char* p = location;
  while (*p) {
    const char* start = p;
    while (isspace(static_cast<unsigned char>(*p))) p++;
    const char* key = p;
    while (*p && *p != '=' && !isspace(static_cast<unsigned char>(*p))) p++;
    bool password = size_t(p - key) == strlen("password") && strncmp(key, "password", 8) == 0;
    while (isspace(static_cast<unsigned char>(*p))) p++;
    if (*p != '=') {  // no pair: the rest as it is
      m->put(start, strlen(start));
      return;
    }
    p++;
    while (isspace(static_cast<unsigned char>(*p))) p++;
    m->put(start, size_t(p - start));
    const char* value = p;
    if (*p == '\'') {
      for (p++; *p && *p != '\''; p++)
        if (*p == '\\' && p[1]) p++;
      if (*p == '\'') p++;
    } else {
      while (*p && !isspace(static_cast<unsigned char>(*p))) {
        if (*p == '\\' && p[1]) p++;
        p++;
      }
    }
    if (password) m->put(MASK, strlen(MASK));
    else m->put(value, size_t(p - value));
  }
}

void mask_store_password(const char* location, char* out, size_t capacity) {
  Masked m = {out, capacity, 0};
  out[0] = '\0';
  if (is_uri(location)) mask_uri(location, &m);
  else if (is_conninfo(location)) mask_conninfo(location, &m);
  else m.put(location, strlen(location));
}
