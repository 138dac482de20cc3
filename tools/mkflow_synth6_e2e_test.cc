// mkflow synth6 and mkflow custs over IPv6 supernets, end to end: the
// listing's flows taken apart line by line against what the tool promises
// (the proportions of crossing, internal and outside flows, where their
// ends lie, the skew towards busy addresses, times, ports and counters),
// its count of distinct addresses of ours against the listing's own, the
// same bytes from the same seed; and the IPv6 customer blocks drawn. The
// benchmark's W-large-v6 and its memory per address rest on these.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e.h"

namespace {

using U128 = unsigned __int128;

bool parse6(const std::string& text, U128* a) {
  uint8_t b[16];
  if (inet_pton(AF_INET6, text.c_str(), b) != 1) return false;
  *a = 0;
  for (uint8_t x : b) *a = *a << 8 | x;
  return true;
}

struct Block {
  U128 first, last;
  unsigned prefix;
};

Block block(const std::string& text) {
  size_t slash = text.find('/');
  U128 a = 0;
  EXPECT_TRUE(parse6(text.substr(0, slash), &a)) << text;
  unsigned p = slash == std::string::npos ? 128 : unsigned(std::stoul(text.substr(slash + 1)));
  U128 host = p == 128 ? 0 : ~U128{0} >> p;
  EXPECT_EQ(a & host, U128{0}) << "not aligned to its length: " << text;
  return {a & ~host, a | host, p};
}

bool in(const Block& b, U128 a) { return a >= b.first && a <= b.last; }

std::vector<std::vector<std::string>> lines_of(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "unterminated last line";
    if (end == std::string::npos) break;
    std::vector<std::string> words;
    std::string line = text.substr(at, end - at);
    for (size_t i = 0; i < line.size();) {
      size_t j = line.find(' ', i);
      if (j == std::string::npos) j = line.size();
      words.push_back(line.substr(i, j - i));
      i = j + 1;
    }
    lines.push_back(words);
    at = end + 1;
  }
  return lines;
}

// Customer blocks as mkflow custs writes them, checked on the way.
std::vector<Block> parse_custs6(const std::string& out) {
  std::vector<Block> blocks;
  for (const std::vector<std::string>& w : lines_of(out)) {
    EXPECT_EQ(w.size(), 2u);
    if (w.size() != 2) continue;
    char name[32];
    snprintf(name, sizeof name, "cust%05zu", blocks.size());
    EXPECT_EQ(w[1], name);
    // The address as inet_ntop writes it (RFC 5952).
    U128 a;
    uint8_t b[16];
    char text[INET6_ADDRSTRLEN];
    std::string address = w[0].substr(0, w[0].find('/'));
    EXPECT_TRUE(parse6(address, &a)) << w[0];
    inet_pton(AF_INET6, address.c_str(), b);
    EXPECT_EQ(address, inet_ntop(AF_INET6, b, text, sizeof text));
    blocks.push_back(block(w[0]));
  }
  return blocks;
}

TEST(MkflowSynth6, FlowsAsSynthDrawsThem) {
  TempDir dir;
  dir.write("our.nets", "2001:db8::/32\n");
  RunResult custs = run_program(MKFLOW_BIN, {"mkflow", "custs", "--nets", "our.nets", "--count", "200", "--seed", "3"},
                                dir.path());
  ASSERT_EQ(custs.status, 0) << custs.err;
  std::vector<Block> blocks = parse_custs6(custs.out);
  ASSERT_EQ(blocks.size(), 200u);
  // An IPv4 entry and a block outside the supernet, both passed over.
  dir.write("custs", custs.out + "10.0.0.0/8 ipv4\n2001:db9::/48 outside\n");
  const uint64_t flows = 30000, start = 1795942800, files = 8, longest = 119;
  RunResult r = run_program(MKFLOW_BIN,
                            {"mkflow", "synth6", "--nets", "our.nets", "--custs", "custs", "--flows", "30000",
                             "--seed", "7", "--addresses", "20000", "--files", "8", "--start", "1795942800"},
                            dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::vector<std::string>> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), flows);

  const Block ours = block("2001:db8::/32"), global = block("2000::/3");
  uint64_t kinds[3] = {}, ours_as_source = 0, own_ends = 0;
  std::map<U128, uint64_t> own_counts;  // flows naming each address of ours
  for (size_t i = 0; i < lines.size(); i++) {
    const std::vector<std::string>& w = lines[i];
    ASSERT_EQ(w.size(), 11u) << "line " << i + 1;
    U128 src, dst;
    ASSERT_TRUE(parse6(w[1], &src) && parse6(w[2], &dst)) << "line " << i + 1;
    bool src_ours = in(ours, src), dst_ours = in(ours, dst);
    kinds[src_ours && dst_ours ? 1 : src_ours || dst_ours ? 0 : 2]++;
    ours_as_source += src_ours && !dst_ours;
    for (auto [a, is_ours] : {std::pair{src, src_ours}, std::pair{dst, dst_ours}}) {
      if (is_ours) {
        own_counts[a]++;
        own_ends++;
      } else {
        EXPECT_TRUE(in(global, a)) << "an outside end beyond 2000::/3, line " << i + 1;
      }
    }
    unsigned proto = unsigned(std::stoul(w[0])), sport = unsigned(std::stoul(w[3])),
             dport = unsigned(std::stoul(w[4]));
    if (proto == 58) {
      EXPECT_EQ(sport, 0u) << "line " << i + 1;
      EXPECT_TRUE(dport == 128 * 256 || dport == 129 * 256) << "line " << i + 1;
    } else {
      EXPECT_TRUE(proto == 6 || proto == 17) << "line " << i + 1;
      EXPECT_LT(sport, 65536u);
      EXPECT_LT(dport, 1024u) << "line " << i + 1;
    }
    for (size_t d = 0; d < 2; d++) {
      uint64_t packets = std::stoull(w[5 + 2 * d]), bytes = std::stoull(w[6 + 2 * d]);
      EXPECT_TRUE(packets >= 1 && packets <= 200) << "line " << i + 1;
      EXPECT_EQ(bytes % packets, 0u) << "line " << i + 1;
      EXPECT_TRUE(bytes / packets >= 40 && bytes / packets <= 1499) << "line " << i + 1;
    }
    // Line i is in run k of 3,750 flows.
    uint64_t k = i / (flows / files), first = std::stoull(w[9]), last = std::stoull(w[10]);
    EXPECT_GE(first, (start + 300 * k) * 1000) << "line " << i + 1;
    EXPECT_LT(first, (start + 300 * k + 300) * 1000) << "line " << i + 1;
    EXPECT_LE(last - first, longest * 1000) << "line " << i + 1;
    EXPECT_GE(last, first) << "line " << i + 1;
  }
  // 90, 8 and 2 percent; some five standard deviations of leeway.
  EXPECT_NEAR(double(kinds[0]) / flows, 0.90, 0.01);
  EXPECT_NEAR(double(kinds[1]) / flows, 0.08, 0.008);
  EXPECT_NEAR(double(kinds[2]) / flows, 0.02, 0.004);
  EXPECT_NEAR(double(ours_as_source) / double(kinds[0]), 0.5, 0.02);

  // The count on standard error is the listing's own.
  char said[256];
  snprintf(said, sizeof said,
           "mkflow: synth6: 30000 flows: %" PRIu64 " crossing, %" PRIu64 " internal, %" PRIu64
           " with neither end ours; %zu distinct addresses of ours\n",
           kinds[0], kinds[1], kinds[2], own_counts.size());
  EXPECT_EQ(r.err, said);

  // Nine in ten addresses of ours inside customer blocks (the blocks
  // outside the supernets and the IPv4 entry take none).
  size_t in_blocks = 0;
  for (const auto& own : own_counts)
    in_blocks += std::any_of(blocks.begin(), blocks.end(), [&](const Block& b) { return in(b, own.first); });
  EXPECT_NEAR(double(in_blocks) / double(own_counts.size()), 0.9, 0.03);
  // Skewed: the 4,096 busiest take some 84% of the ends of ours (80% drawn
  // among them, and a 4,096/20,000 share of the rest), and the busiest
  // alone far more than its share.
  std::vector<uint64_t> counts;
  for (const auto& [a, n] : own_counts) counts.push_back(n);
  std::sort(counts.rbegin(), counts.rend());
  uint64_t busiest = 0;
  for (size_t i = 0; i < std::min<size_t>(4096, counts.size()); i++) busiest += counts[i];
  EXPECT_NEAR(double(busiest) / double(own_ends), 0.84, 0.03);
  EXPECT_GT(counts[0], 100 * own_ends / 20000);
}

TEST(MkflowSynth6, TheSeedNamesTheListing) {
  TempDir dir;
  dir.write("our.nets", "2001:db8::/32\nfd00:1::/48\n");
  dir.write("custs", "2001:db8:1::/48 a\nfd00:1:0:1::/64 b\n");
  auto synth = [&](const char* seed, const char* out) {
    return run_program(MKFLOW_BIN,
                       {"mkflow", "synth6", "--nets", "our.nets", "--custs", "custs", "--flows", "2000", "--seed",
                        seed, "--addresses", "500", "--out", out},
                       dir.path());
  };
  RunResult a = synth("1", "-"), b = synth("1", "listing.txt"), c = synth("2", "-");
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.out, "");
  EXPECT_EQ(read_file(dir.at("listing.txt")), a.out);
  EXPECT_EQ(b.err, a.err);
  EXPECT_NE(c.out, a.out);
  EXPECT_EQ(lines_of(c.out).size(), 2000u);
  // Both supernets hold ends of ours, and nothing else does.
  const Block first = block("2001:db8::/32"), second = block("fd00:1::/48");
  uint64_t in_first = 0, in_second = 0;
  for (const std::vector<std::string>& w : lines_of(a.out))
    for (int e = 1; e <= 2; e++) {
      U128 x;
      ASSERT_TRUE(parse6(w[size_t(e)], &x));
      in_first += in(first, x);
      in_second += in(second, x);
    }
  EXPECT_GT(in_first, 0u);
  EXPECT_GT(in_second, 0u);
  // No more distinct addresses of ours than --addresses drew.
  size_t said = a.err.rfind("; ");
  ASSERT_NE(said, std::string::npos) << a.err;
  EXPECT_LE(std::stoul(a.err.substr(said + 2)), 500u) << a.err;
}

// IPv6 blocks in IPv6 supernets: inside, of the lengths asked for but never
// shorter than their supernet, apart when disjoint.
TEST(MkflowCusts6, BlocksStayInsideTheSupernetsAndApart) {
  struct Case {
    const char* name;
    const char* nets;
    std::vector<std::string> options;  // after --nets our.nets
    size_t count;
    bool disjoint;
    unsigned min_prefix, max_prefix;
  };
  const Case cases[] = {
      {"default_lengths", "2001:db8::/32\n", {"--count", "2000", "--seed", "1307"}, 2000, true, 48, 64},
      // The /126 holds four addresses: blocks of /125 would spill out of it.
      {"never_shorter_than_the_supernet", "fd00::fffc/126\n",
       {"--count", "50", "--seed", "2", "--min-prefix", "100", "--max-prefix", "128", "--overlapping"}, 50, false,
       126, 128},
      // Every address a block; the last one catches a 128-bit overflow.
      {"a_block_at_the_top", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffc/126\n",
       {"--count", "4", "--seed", "4", "--min-prefix", "128", "--max-prefix", "128"}, 4, true, 128, 128},
      {"overlapping", "2001:db8::/120\n",
       {"--count", "500", "--seed", "5", "--min-prefix", "118", "--max-prefix", "128", "--overlapping"}, 500, false,
       120, 128},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("our.nets", c.nets);
    std::vector<std::string> argv = {"mkflow", "custs", "--nets", "our.nets"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    RunResult r = run_program(MKFLOW_BIN, argv, dir.path());
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    std::vector<Block> blocks = parse_custs6(r.out);
    EXPECT_EQ(blocks.size(), c.count) << c.name;
    std::vector<Block> supernets;
    for (const std::vector<std::string>& w : lines_of(c.nets)) supernets.push_back(block(w[0]));
    for (const Block& b : blocks) {
      EXPECT_TRUE(std::any_of(supernets.begin(), supernets.end(),
                              [&](const Block& s) { return b.first >= s.first && b.last <= s.last; }))
          << c.name << ": a block outside the supernets";
      EXPECT_GE(b.prefix, c.min_prefix) << c.name;
      EXPECT_LE(b.prefix, c.max_prefix) << c.name;
    }
    if (c.disjoint) {
      std::vector<Block> sorted = blocks;
      std::sort(sorted.begin(), sorted.end(), [](const Block& x, const Block& y) { return x.first < y.first; });
      for (size_t i = 1; i < sorted.size(); i++)
        EXPECT_GT(sorted[i].first, sorted[i - 1].last) << c.name << ": blocks overlap";
    }
    EXPECT_EQ(run_program(MKFLOW_BIN, argv, dir.path()).out, r.out) << c.name;
  }
}

TEST(MkflowCusts6, RefusesWhatCannotBeDrawn) {
  struct Refusal {
    const char* name;
    const char* nets;
    std::vector<std::string> options;
    std::string err;
  };
  const Refusal refusals[] = {
      {"ipv4_after_ipv6", "2001:db8::/32\n10.0.0.0/8\n", {"--count", "3"},
       "mkflow: line 2: the supernets mix IPv4 and IPv6: draw each family's blocks from a file of its own: "
       "10.0.0.0/8\n"},
      {"ipv6_after_ipv4", "10.0.0.0/8\n2001:db8::/32\n", {"--count", "3"},
       "mkflow: the supernets mix IPv4 and IPv6: draw each family's blocks from a file of its own: "
       "2001:db8::/32\n"},
      {"no_length", "2001:db8::\n", {"--count", "3"},
       "mkflow: line 1: not an IPv6 supernet (ADDRESS/LENGTH): 2001:db8::\n"},
      {"length_past_128", "2001:db8::/32\n", {"--count", "3", "--max-prefix", "129"},
       "mkflow: bad prefix range\n"},
      // Five disjoint blocks in four addresses.
      {"no_room", "2001:db8::/126\n", {"--count", "5", "--min-prefix", "128", "--max-prefix", "128"},
       "mkflow: no room for block 4 among the IPv6 supernets after 10000 draws (use a smaller --count, "
       "longer prefixes, or --overlapping)\n"},
  };
  for (const Refusal& c : refusals) {
    TempDir dir;
    dir.write("our.nets", c.nets);
    std::vector<std::string> argv = {"mkflow", "custs", "--nets", "our.nets"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    RunResult r = run_program(MKFLOW_BIN, argv, dir.path());
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
  }
}

}  // namespace
