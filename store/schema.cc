#include "store/schema.h"

#include <cstdio>

void put_store_schema(StoreEngine e, char (&sql)[STORE_SQL_MAX]) {
  size_t n = 0;
  auto put = [&](const char* a, const char* b = "", const char* c = "") {
    n += size_t(snprintf(sql + n, sizeof sql - n, "%s%s%s", a, b, c));
  };
  for (const StoreTable& t : STORE_SCHEMA) {
    put("CREATE TABLE ", t.name, " (");
    for (size_t i = 0; i < t.columns.size(); i++) {
      const StoreColumn& c = t.columns[i];
      put(i > 0 ? ", " : "", c.name, " ");
      put(store_type(e, c.kind), c.constraints);
    }
    if (t.key) put(", PRIMARY KEY (", t.key, ")");
    put(")", e == STORE_SQLITE && t.without_rowid ? " WITHOUT ROWID" : "", ";");
  }
}

void put_store_prune(StoreEngine e, StorePrune what, char (&sql)[STORE_SQL_MAX]) {
  const char* before = e == STORE_SQLITE ? "?1" : "$1::bigint";
  const char* interval = e == STORE_SQLITE ? "?2" : "$2::bigint";
  if (what == PRUNE_INTERVALS)
    snprintf(sql, sizeof sql, "DELETE FROM intervals WHERE start <= %1$s - %2$s", before, interval);
  else
    snprintf(sql, sizeof sql,
             "DELETE FROM files WHERE last_flow - last_flow %% %2$s <= %1$s - %2$s"
             " OR (last_flow IS NULL AND added < %1$s)",
             before, interval);
}
