#include "store/schema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// The text with every run of blanks and line ends one space.
std::string squeezed(const std::string& text) {
  std::istringstream words(text);
  std::string word, out;
  while (words >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

// netbill(1) writes the tables out for operators who query a store: the
// list there is the schema's, table by table, column by column, in
// PostgreSQL's types (an id as the BIGINT a BIGSERIAL is).
TEST(StoreSchema, AsTheManualWritesIt) {
  std::ifstream man(std::string(SOURCE_DIR) + "/netbill/netbill.1");
  ASSERT_TRUE(man) << "netbill/netbill.1";
  std::string line, manual;
  bool marked = false, in_block = false;
  while (std::getline(man, line)) {
    if (line.find("Both engines have the same tables") != std::string::npos) marked = true;
    else if (marked && line.rfind(".Bd -literal", 0) == 0) in_block = true;
    else if (in_block && line == ".Ed") break;
    else if (in_block) manual += line + "\n";
  }
  ASSERT_NE(manual, "") << "no table list after the mark in netbill.1";

  std::string schema;
  for (const StoreTable& t : STORE_SCHEMA) {
    schema += std::string(t.name) + " (";
    for (size_t i = 0; i < t.columns.size(); i++) {
      const StoreColumn& c = t.columns[i];
      const char* type = c.kind == STORE_ID ? "BIGINT" : store_type(STORE_POSTGRES, c.kind);
      schema += std::string(i > 0 ? ", " : "") + c.name + " " + type + c.constraints;
    }
    if (t.key) schema += std::string(", PRIMARY KEY (") + t.key + ")";
    schema += ")\n";
  }
  EXPECT_EQ(squeezed(manual), squeezed(schema));
}

}  // namespace
