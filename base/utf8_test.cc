#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, WellFormedOnly) {
  struct Case {
    std::string text;
    bool valid;
    size_t bad;
  };
  const Case cases[] = {
      {"acme", true, 0},
      {"", true, 0},
      {"M\xc3\xbcller", true, 0},              // ü
      {"\xe2\x82\xac 1", true, 0},             // €
      {"\xf0\x9f\x93\xa1", true, 0},           // U+1F4E1
      {"\xf4\x8f\xbf\xbf", true, 0},           // U+10FFFF, the last
      {"M\xfcller", false, 1},                 // Latin-1 ü
      {"ab\xc3", false, 2},                    // cut at the end
      {"\xc0\xaf", false, 0},                  // overlong '/'
      {"\xe0\x80\xaf", false, 0},              // overlong, three bytes
      {"x\xed\xa0\x80", false, 1},             // a surrogate
      {"\xf4\x90\x80\x80", false, 0},          // past U+10FFFF
      {"\xe2\x82 ", false, 0},                 // a continuation missing
      {"\x80", false, 0},                      // a lone continuation
      {"\xff", false, 0},
  };
  for (const Case& c : cases) {
    size_t bad = 0;
    EXPECT_EQ(is_utf8(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), &bad), c.valid) << c.text;
    if (!c.valid) {
      EXPECT_EQ(bad, c.bad) << c.text;
    }
  }
}

}  // namespace
