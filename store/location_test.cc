#include "store/location.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string masked(const char* location, size_t capacity = 512) {
  char out[512];
  mask_store_password(location, out, capacity);
  return out;
}

TEST(StoreLocation, Engine) {
  struct Case {
    const char* location;
    bool postgres;
  };
  const Case cases[] = {
      {"postgresql:///bills?host=/run/postgresql", true},
      {"postgres://u@db/bills", true},
      {"dbname=bills host=db", true},
      {"  host = db dbname=bills", true},
      {"password=x", true},
      {"bills.db", false},
      {"/var/lib/netbill/store.db", false},
      {"hostname.db", false},   // a keyword's letters, but no '='
      {"dir/host=1.db", false}, // a path that happens to hold one
      {"postgresql:", false},
  };
  for (const Case& c : cases) EXPECT_EQ(store_is_postgres(c.location), c.postgres) << c.location;
}

TEST(StoreLocation, PasswordsMasked) {
  struct Case {
    const char* location;
    const char* shown;
  };
  const Case cases[] = {
      {"postgresql://bill:s3cret@db.example/bills", "postgresql://bill:***@db.example/bills"},
      {"postgres://bill:p@ss@db/bills?sslmode=require", "postgres://bill:***@db/bills?sslmode=require"},
      {"postgresql://bill@db/bills", "postgresql://bill@db/bills"},
      {"postgresql://db:5432/bills", "postgresql://db:5432/bills"},
      {"postgresql:///bills?host=/tmp&password=pw&user=bill", "postgresql:///bills?host=/tmp&password=***&user=bill"},
      {"postgresql://a:b@h/d?password=c", "postgresql://a:***@h/d?password=***"},
      {"postgresql://h/d?passwordx=1", "postgresql://h/d?passwordx=1"},
      {"host=db password=s3cret dbname=bills", "host=db password=*** dbname=bills"},
      {"host=db password = 'it\\'s secret' dbname=bills", "host=db password = *** dbname=bills"},
      {"password=pw", "password=***"},
      {"bills.db", "bills.db"},
      {"password=pw.db/../x", "password=***"},  // read as a conninfo: nothing of the password shows
  };
  for (const Case& c : cases) EXPECT_EQ(masked(c.location), c.shown) << c.location;
  // Cut to the room given, never past it.
  EXPECT_EQ(masked("postgresql://bill:s3cret@db/bills", 20), "postgresql://bill:*");
  EXPECT_EQ(masked("bills.db", 1), "");
}

}  // namespace
