#include "bill/commits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

TEST(Commits, Rates) {
  struct Case {
    const char* text;
    RateParse result;
    uint64_t bps;
  };
  const Case cases[] = {
      {"0", RATE_OK, 0},
      {"999", RATE_OK, 999},
      {"100M", RATE_OK, 100000000},
      {"2500k", RATE_OK, 2500000},
      {"1G", RATE_OK, 1000000000},
      {"1T", RATE_OK, 1000000000000},
      {"1.5G", RATE_OK, 1500000000},
      {"0.1k", RATE_OK, 100},
      {"1.2345k", RATE_OK, 1234},       // 1234.5, rounded down
      {"0.0009k", RATE_OK, 0},          // 0.9
      {"1.5", RATE_OK, 1},
      {"007M", RATE_OK, 7000000},
      {"2.999999999999999999999T", RATE_OK, 2999999999999},  // digits past the 18th change nothing
      {"18446744073709551615", RATE_OK, UINT64_MAX},
      {"18446744073709551.615k", RATE_OK, UINT64_MAX},
      {"18446744073709551616", RATE_TOO_BIG, 0},
      {"18446744073709552k", RATE_TOO_BIG, 0},
      {"99999999999999999999999999999999999999999T", RATE_TOO_BIG, 0},
      {"", RATE_BAD, 0},
      {"M", RATE_BAD, 0},
      {".5G", RATE_BAD, 0},
      {"5.G", RATE_BAD, 0},
      {"1K", RATE_BAD, 0},   // the prefixes are SI's: k, M, G, T
      {"1m", RATE_BAD, 0},
      {"1g", RATE_BAD, 0},
      {"1P", RATE_BAD, 0},
      {"1Gbit", RATE_BAD, 0},
      {"1 G", RATE_BAD, 0},
      {"-1", RATE_BAD, 0},
      {"+1", RATE_BAD, 0},
      {"1e9", RATE_BAD, 0},
      {"1,000", RATE_BAD, 0},
      {"1.5.5", RATE_BAD, 0},
      {"1GG", RATE_BAD, 0},
  };
  for (const Case& c : cases) {
    uint64_t bps = 12345;
    EXPECT_EQ(parse_rate(c.text, &bps), c.result) << c.text;
    if (c.result == RATE_OK) EXPECT_EQ(bps, c.bps) << c.text;
    else EXPECT_EQ(bps, 12345u) << c.text;
  }
}

TEST(Commits, FoundByName) {
  std::vector<Commit> list = {{"zeta", 1, 1}, {"acme", 2, 2}, {"beta", 3, 3}};
  sort_commits(list.data(), list.size());
  EXPECT_STREQ(list[0].name, "acme");
  EXPECT_EQ(find_commit(list.data(), list.size(), "beta")->bits_per_second, 3u);
  EXPECT_EQ(find_commit(list.data(), list.size(), "zeta")->line, 1u);
  EXPECT_EQ(find_commit(list.data(), list.size(), "Acme"), nullptr);
  EXPECT_EQ(find_commit(list.data(), list.size(), "acm"), nullptr);
  EXPECT_EQ(find_commit(list.data(), 0, "acme"), nullptr);
}

// Rates of 300-second intervals: ⌊8·max(in, out)/300⌋. An interval at
// the commitment is not over it; the overage is 0 at or under it.
TEST(Commits, OverageAndIntervalsOver) {
  // 3750 bytes in 300 s: 100 bit/s; 3787 bytes: 100 bit/s still (100.98).
  const uint64_t in[] = {3750, 0, 3788, 3787, 100};
  const uint64_t out[] = {0, 3788, 0, 3787, 7500};
  struct Case {
    uint64_t billable, commit, overage, over;
  };
  const Case cases[] = {
      {150, 100, 50, 3},   // 3788 → 101, twice; 7500 → 200
      {100, 100, 0, 3},    // at the commitment: no overage
      {99, 100, 0, 3},     // under it
      {200, 0, 200, 5},    // a commitment of 0: every interval with traffic is over
      {200, 200, 0, 0},    // the top interval at it is not over
      {200, 199, 1, 1},
  };
  for (const Case& c : cases) {
    BillFigures f = {};
    f.billable_bps = c.billable;
    commit_figures(&f, c.commit, in, out, 5, 300);
    EXPECT_TRUE(f.committed);
    EXPECT_EQ(f.commit_bps, c.commit);
    EXPECT_EQ(f.overage_bps, c.overage) << c.billable << " " << c.commit;
    EXPECT_EQ(f.over_commit_intervals, c.over) << c.commit;
  }
  // A rate past 2^64-1 (an interval of 1 s) is over any commitment but
  // the largest.
  const uint64_t huge[] = {UINT64_MAX};
  const uint64_t none[] = {0};
  BillFigures f = {};
  commit_figures(&f, UINT64_MAX - 1, huge, none, 1, 1);
  EXPECT_EQ(f.over_commit_intervals, 1u);
  commit_figures(&f, UINT64_MAX, huge, none, 1, 1);
  EXPECT_EQ(f.over_commit_intervals, 0u);
}
