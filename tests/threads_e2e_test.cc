// The programs on several threads print what they print on one, byte for
// byte: seeded scenarios of our files and nfdump's (both families, many
// chunks and files, start times of 0, flows without times, damaged
// records, blocks and headers, counters that pass 2^64-1, files that
// cannot be opened), each run with NETTALLY_THREADS=1 and with 2 and 5
// threads, standard output, standard error, both merged and the status
// compared.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "flowformat/nfdump_test_util.h"
#include "tests/e2e.h"

namespace {

using namespace nfdump_test;

constexpr uint32_t NET = 0xC0000200;   // 192.0.2.0/24, ours
constexpr uint32_t NET2 = 0x0A000000;  // 10.0.0.0/22, ours
constexpr uint32_t OUT = 0xCB007100;   // 203.0.113.0/24, not ours
const char* const NETS = "192.0.2.0/24\n10.0.0.0/22\n2001:db8::/32\n";
const char* const CUSTS =
    "192.0.2.0/26 acme\n192.0.2.64/26 beta\n10.0.1.0/24 gamma\n2001:db8:1::/48 acme\n2001:db8:2::/48 delta\n";

struct Scenario {
  std::mt19937_64 rng;
  explicit Scenario(uint64_t seed) : rng(seed) {}
  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng() % n; }
  bool chance(unsigned percent) { return below(100) < percent; }

  // An address: mostly few of ours, so that they add up; some outside.
  uint32_t address4() {
    switch (below(4)) {
      case 0: return NET + uint32_t(below(8));
      case 1: return NET2 + uint32_t(below(1024));
      case 2: return NET + uint32_t(below(256));
      default: return OUT + uint32_t(below(16));
    }
  }
  std::string dotted(uint32_t a) {
    char t[16];
    snprintf(t, sizeof t, "%u.%u.%u.%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
    return t;
  }
  // One of our files: n records, some with start times of 0.
  std::string our_file(size_t n) {
    uint64_t start = chance(20) ? 0 : 1100000000 + below(100000);
    std::string text = "header " + std::to_string(start) + " " + std::to_string(start + 300) + " 1 1 1\n";
    for (size_t i = 0; i < n; i++) {
      uint32_t s = address4(), d = address4();
      if (chance(2)) d = s;
      uint64_t from = chance(10) ? 0 : below(300);
      text += "tcp " + dotted(s) + " " + dotted(d) + " " + std::to_string(from) + " " +
              std::to_string(chance(5) ? below(from + 1) : from + below(60)) + " " + std::to_string(below(50)) + " " +
              std::to_string(chance(1) ? 4294967295u : below(100000)) + " " + std::to_string(below(50)) + " " +
              std::to_string(below(200000)) + "\n";
    }
    return text;
  }
  // An nfdump flow of either family.
  Bytes nf_flow(bool huge) {
    uint64_t first = chance(10) ? 0 : 1800000000000 + below(600000);
    uint64_t last = first == 0 && chance(50) ? 0 : first + below(120000);
    uint64_t bytes = huge ? (uint64_t(1) << 63) + below(1000) : below(100000);
    Bytes times = generic(first, last, below(100), bytes, 1, 2, 6);
    if (chance(25)) {
      auto end6 = [&]() -> std::pair<uint64_t, uint64_t> {
        switch (below(3)) {
          case 0: return {0x20010db800010000, below(8)};
          case 1: return {0x20010db800020000 + below(2), below(4)};
          default: return {0x2a00000000000000, below(8)};
        }
      };
      auto [sh, sl] = end6();
      auto [dh, dl] = end6();
      return v3({times, ipv6(sh, sl, dh, dl), counters(below(100), below(100000))});
    }
    return v3({times, ipv4(address4(), address4()), counters(below(100), below(100000))});
  }
  // A layout-2 file, uncompressed, of these blocks.
  std::string nf_file(const std::vector<std::vector<Bytes>>& blocks, bool cut_block) {
    Bytes file;
    put_le(file, NF_MAGIC, 2);
    put_le(file, 2, 2);
    put_le(file, 0, 4);
    put_le(file, 0, 8);
    file.push_back(NF_CODEC_NONE);
    file.push_back(0);
    put_le(file, 0, 2);
    put_le(file, 0, 4);
    put_le(file, 0, 8);
    put_le(file, 0, 4);
    put_le(file, blocks.size(), 4);
    for (size_t k = 0; k < blocks.size(); k++) {
      Bytes payload;
      for (const Bytes& r : blocks[k]) payload = payload + r;
      // A damaged block: a record that says it runs past the block.
      if (cut_block && k + 1 == blocks.size() && payload.size() > 8) payload[2] = 0xff, payload[3] = 0xff;
      put_le(file, blocks[k].size(), 4);
      put_le(file, payload.size(), 4);
      put_le(file, NF_BLOCK_V2, 2);
      put_le(file, 0, 2);
      file = file + payload;
    }
    return std::string(file.begin(), file.end());
  }
};

// Scenarios per test: THREADS_E2E_SEEDS for a longer hunt (or a shorter
// one); fewer under AddressSanitizer, whose programs run several times
// slower.
uint64_t seeds() {
  const char* n = getenv("THREADS_E2E_SEEDS");
  return n ? strtoull(n, nullptr, 10) : BUILT_WITH_ASAN ? 6 : 16;
}

struct Threads {
  const char* count;
  Threads(const char* n) : count(n) { setenv("NETTALLY_THREADS", n, 1); }
  ~Threads() { unsetenv("NETTALLY_THREADS"); }
};

// Whether the output on several threads is the one on one thread; where
// not, the line where they part, not the whole texts (the difference of
// two reports of thousands of lines would take minutes to show).
::testing::AssertionResult same_text(const std::string& many, const std::string& one) {
  if (many == one) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < many.size() && at < one.size() && many[at] == one[at]) at++;
  size_t begin = one.rfind('\n', at == 0 ? 0 : at - 1);
  begin = begin == std::string::npos || at == 0 ? 0 : begin + 1;
  auto line_at = [&](const std::string& text) { return text.substr(begin, text.find('\n', begin) - begin); };
  return ::testing::AssertionFailure() << "they part at byte " << at << ", line "
                                       << std::count(one.begin(), one.begin() + std::ptrdiff_t(begin), '\n') + 1 << ": \""
                                       << line_at(many) << "\" against \"" << line_at(one) << "\" on one thread ("
                                       << many.size() << " bytes against " << one.size() << ")";
}

// Runs the program with one thread and with several; every stream alike.
void expect_same(const std::string& binary, const std::vector<std::string>& argv, const std::string& dir,
                 const std::string& what) {
  RunResult one;
  {
    Threads t("1");
    one = run_program(binary, argv, dir);
  }
  for (const char* n : {"2", "5"}) {
    Threads t(n);
    RunResult many = run_program(binary, argv, dir);
    EXPECT_TRUE(same_text(many.out, one.out)) << what << " with " << n << " threads: standard output";
    EXPECT_TRUE(same_text(many.err, one.err)) << what << " with " << n << " threads: standard error";
    EXPECT_TRUE(same_text(many.merged, one.merged)) << what << " with " << n << " threads: both streams";
    EXPECT_EQ(many.status, one.status) << what << " with " << n << " threads: status";
    if (many.out != one.out || many.err != one.err || many.merged != one.merged || many.status != one.status) return;
  }
}

TEST(Threads, OurFilesGiveTheSameBytesOnAnyNumberOfThreads) {
  for (uint64_t seed = 1; seed <= seeds(); seed++) {
    Scenario s(seed);
    TempDir dir;
    dir.write("our.nets", NETS);
    dir.write("custs", CUSTS);
    dir.mkdir("flows");
    size_t files = 1 + s.below(6);
    for (size_t f = 0; f < files; f++) {
      // Some files of many chunks, some of none; a trailing piece now and then.
      size_t n = s.chance(30) ? 4096 + s.below(9000) : s.below(300);
      std::string name = "flows/flow." + std::to_string(f);
      dir.write_flow(name, s.our_file(n));
      if (s.chance(15)) {
        FILE* fp = fopen(dir.at(name).c_str(), "ab");
        fwrite("abc", 1, 3, fp);
        fclose(fp);
      }
    }
    if (s.chance(20)) dir.write("flows/notes.txt", "not a flow file\n");
    if (s.chance(10)) dir.write("flows/flow.zz", "KVRX a header that is no flow file's");
    std::string what = "seed " + std::to_string(seed);
    expect_same(NETTALLY_BIN, {"nettally", "flows"}, dir.path(), what + " nettally");
    expect_same(NETTALLY_BIN, {"nettally", "flows/flow.0"}, dir.path(), what + " nettally of one file");
    expect_same(RECDUMP_BIN, {"recdump", "flows/flow.0"}, dir.path(), what + " recdump");
    expect_same(NETBILL_BIN, {"netbill", "-o", "csv", "flows"}, dir.path(), what + " netbill");
    expect_same(NETBILL_BIN, {"netbill", "-f", "2004-11-09T00:00", "-t", "2004-11-09T12:00", "flows"}, dir.path(),
                what + " netbill of a period");
  }
}

TEST(Threads, NfdumpFilesGiveTheSameBytesOnAnyNumberOfThreads) {
  for (uint64_t seed = 100; seed < 100 + seeds(); seed++) {
    Scenario s(seed);
    TempDir dir;
    dir.write("our.nets", s.chance(20) ? "192.0.2.0/24\n10.0.0.0/22\n" : NETS);
    dir.write("custs", CUSTS);
    dir.mkdir("flows");
    size_t files = 1 + s.below(4);
    for (size_t f = 0; f < files; f++) {
      std::vector<std::vector<Bytes>> blocks(1 + s.below(5));
      bool huge = s.chance(15);
      for (auto& block : blocks) {
        size_t n = s.chance(30) ? 4096 + s.below(3000) : 1 + s.below(200);
        for (size_t i = 0; i < n; i++) block.push_back(s.nf_flow(huge && s.chance(1)));
      }
      dir.write("flows/nfcapd.20261201000" + std::to_string(f), s.nf_file(blocks, s.chance(15)));
    }
    std::string what = "seed " + std::to_string(seed);
    expect_same(NETTALLY_BIN, {"nettally", "flows"}, dir.path(), what + " nettally");
    expect_same(RECDUMP_BIN, {"recdump", "flows/nfcapd.202612010000"}, dir.path(), what + " recdump");
    expect_same(NETBILL_BIN, {"netbill", "-o", "csv", "flows"}, dir.path(), what + " netbill");
    expect_same(NETBILL_BIN, {"netbill", "-m", "2027-01", "flows"}, dir.path(), what + " netbill of a month");
  }
}

TEST(Threads, AFileThatCannotBeReadIsSaidAfterTheLinesBeforeIt) {
  Scenario s(7);
  TempDir dir;
  dir.write("our.nets", NETS);
  dir.write("custs", CUSTS);
  dir.mkdir("flows");
  for (int f = 0; f < 4; f++) dir.write_flow("flows/flow." + std::to_string(f), s.our_file(5000));
  dir.write("flows/flow.1x", "KVRZ");  // a header cut short, between the others in the listing
  dir.mkdir("flows/flow.2x");           // a directory named as a flow file
  expect_same(NETTALLY_BIN, {"nettally", "flows"}, dir.path(), "nettally");
  expect_same(NETBILL_BIN, {"netbill", "-o", "csv", "flows"}, dir.path(), "netbill");
  chmod(dir.at("flows/flow.2").c_str(), 0);
  if (getuid() != 0) expect_same(NETTALLY_BIN, {"nettally", "flows"}, dir.path(), "nettally, a file not readable");
}

// The report is formatted on every thread: IPv4 lines in ranges of slots,
// IPv6 lines in segments of the address order merged from the owners'
// tables. Many busy addresses of both families, in an order of the flows
// that is none of the report's, must come out as one thread prints them.
TEST(Threads, AReportOfManyAddressesComesOutInTheSameOrder) {
  Scenario s(11);
  TempDir dir;
  dir.write("our.nets", "10.0.0.0/16\n2001:db8::/32\n");
  dir.write("custs", "10.0.0.0/17 acme\n10.0.200.0/24 beta\n2001:db8:8000::/33 gamma\n2001:db8::/48 delta\n");
  dir.mkdir("flows");
  // A flow from an address of ours to outside: 5,000 bytes out, 6,000 in.
  auto busy = [&](const Bytes& ends) {
    return v3({generic(1800000000000, 1800000001000, 5, 5000, 1, 2, 6), ends, counters(6, 6000)});
  };
  std::vector<std::vector<Bytes>> blocks(1);
  for (int i = 0; i < 60000; i++) {
    if (blocks.back().size() == 4000) blocks.emplace_back();
    if (i % 3 == 0)
      blocks.back().push_back(busy(ipv4(0x0A000000 + uint32_t(s.below(65536)), OUT + 1)));
    else  // now and then an address in a /48 of its own, so that some lie close together
      blocks.back().push_back(busy(ipv6(0x20010db800000000 + (s.chance(10) ? 0 : s.below(1ull << 32)),
                                        s.below(4096), 0x2a00000000000000, 1)));
  }
  dir.write("flows/nfcapd.202612010000", s.nf_file(blocks, false));
  expect_same(NETTALLY_BIN, {"nettally", "flows"}, dir.path(), "nettally");
}

#ifdef NFRECOMPRESS_BIN  // a build with the codecs
// A compressed block is decompressed into a buffer of the thread that
// took it, which its next block overwrites: every program must be done
// with a block's bytes once its chunk is worked. Files of many blocks in
// every codec, each on any number of threads as on one.
TEST(Threads, CompressedBlocksGiveTheSameBytesOnAnyNumberOfThreads) {
  Scenario s(19);
  TempDir dir;
  dir.write("our.nets", NETS);
  dir.write("custs", CUSTS);
  dir.mkdir("flows");
  std::vector<std::vector<Bytes>> blocks(12);
  for (auto& block : blocks) {
    size_t n = 1 + s.below(3000);
    for (size_t i = 0; i < n; i++) block.push_back(s.nf_flow(false));
  }
  dir.write("stored.nf", s.nf_file(blocks, false));
  int minute = 0;
  for (const char* codec : {"lzo", "bz2", "lz4", "zstd"}) {
    std::string name = "flows/nfcapd.2027011500" + std::to_string(10 + 5 * minute++);
    RunResult made = run_program(NFRECOMPRESS_BIN, {"nfrecompress", "stored.nf", name, codec}, dir.path());
    ASSERT_EQ(made.status, 0) << codec << made.err;
    expect_same(RECDUMP_BIN, {"recdump", name}, dir.path(), std::string("recdump of ") + codec);
  }
  expect_same(NETTALLY_BIN, {"nettally", "flows"}, dir.path(), "nettally");
  expect_same(NETBILL_BIN, {"netbill", "-o", "csv", "flows"}, dir.path(), "netbill");
}
#endif

// An owner adds the ends of most chunks from compact copies that the
// chunk's worker makes, which hold counters below 2^32 and times within
// 65,535 s of the chunk's first flow; a chunk with a flow beyond that is
// added from its flows. Blocks that mix flows on both sides of each
// width (and of the time before the first flow) count as on one thread.
TEST(Threads, FlowsBeyondTheCompactCopiesWidthsCountAsOnOneThread) {
  Scenario s(17);
  TempDir dir;
  dir.write("our.nets", "192.0.2.0/24\n10.0.0.0/22\n");
  dir.write("custs", CUSTS);
  dir.mkdir("flows");
  const uint64_t base = 1800000000000;  // ms
  const uint64_t offsets_s[] = {0, 1, 32767, 32768, 65535, 65536, 70000};
  const uint64_t counts[] = {0, 1, 4294967295u, 4294967296u, (uint64_t(1) << 40) + 7};
  std::vector<std::vector<Bytes>> blocks;
  for (int b = 0; b < 42; b++) {
    blocks.emplace_back();
    // Every seventh block all within the widths; the others with one
    // crossing flow at the edge of one of them, early or late in the block.
    size_t edge = b % 7 == 0 ? SIZE_MAX : s.below(300);
    for (size_t i = 0; i < 300; i++) {
      uint64_t first = base + 1000 * s.below(30000), last = first + 1000 * s.below(600);
      uint64_t bytes = s.below(100000), packets = s.below(100);
      uint64_t rev_bytes = s.below(100000), rev_packets = s.below(100);
      uint32_t src = s.address4(), dst = s.address4();
      if (i == edge) {
        src = NET + uint32_t(s.below(8));
        dst = OUT + uint32_t(s.below(16));
        uint64_t count = counts[s.below(5)];
        switch (b % 6) {
          case 0: first = last = base + 1000 * offsets_s[s.below(7)] + 40000000; break;
          case 1: first = base - 1000 * offsets_s[s.below(7)], last = first + 1000; break;
          case 2: bytes = count; break;
          case 3: packets = count; break;
          case 4: rev_bytes = count; break;
          default: rev_packets = count; break;
        }
      }
      blocks.back().push_back(
          v3({generic(first, last, packets, bytes, 1, 2, 6), ipv4(src, dst), counters(rev_packets, rev_bytes)}));
    }
  }
  dir.write("flows/nfcapd.202701150000", s.nf_file(blocks, false));
  expect_same(NETTALLY_BIN, {"nettally", "flows"}, dir.path(), "nettally");
}

// netbill works out its customers' figures on every thread, ranges of rows
// side by side. Where several customers' totals pass 2^64-1, the bill
// names the first of them in the bill's order, as one thread does, not
// the first a thread happens to finish.
TEST(Threads, TheFirstCustomerWhoseFiguresPassTwoToThe64IsNamed) {
  Scenario s(13);
  TempDir dir;
  dir.write("our.nets", "192.0.2.0/24\n");
  std::string custs;
  char name[16];
  for (int c = 0; c < 60; c++) {
    snprintf(name, sizeof name, "c%02d", c);
    custs += "192.0.2." + std::to_string(c) + "/32 " + name + "\n";
  }
  dir.write("custs", custs);
  dir.mkdir("flows");
  // 2^63 bytes in each of two intervals: no interval's sum wraps, the
  // customer's total does. c41 and c23 so, the rest with a few bytes.
  std::vector<std::vector<Bytes>> blocks(1);
  for (int c = 59; c >= 0; c--) {
    bool huge = c == 41 || c == 23;
    for (uint64_t at : {uint64_t(1800000000000), uint64_t(1800000600000)}) {
      uint64_t bytes = huge ? uint64_t(1) << 63 : 100 + s.below(1000);
      blocks.back().push_back(v3({generic(at, at + 1000, 1, bytes, 1, 2, 6), ipv4(OUT + 1, NET + uint32_t(c)),
                                  counters(1, 100)}));
    }
  }
  dir.write("flows/nfcapd.202701150000", s.nf_file(blocks, false));
  for (const char* n : {"1", "2", "5"}) {
    Threads t(n);
    RunResult r = run_program(NETBILL_BIN, {"netbill", "-m", "2027-01", "flows"}, dir.path());
    EXPECT_EQ(r.status, 1) << n << " threads";
    EXPECT_EQ(r.out, "") << n << " threads";
    EXPECT_EQ(r.err, "netbill: the bill of c23 passes 2^64-1 in a sum or a rate: no bill\n") << n << " threads";
  }
  expect_same(NETBILL_BIN, {"netbill", "-o", "csv", "flows"}, dir.path(), "netbill");
}

// One thread hands netbill's timed crossing flows to its adder in
// batches of 4096, and learns that a sum passed 2^64-1 once three more
// batches are handed over after the one that holds the failing flow (the
// ring of four batches makes it wait for that one there): the reading
// stops at the end of that batch read, and what lies beyond is never
// said. A failure of the reading before then (the bytes of flows without
// times passing 2^64-1) is said instead. On every run, and on several
// threads as on one: not the first failure of a reading gone on to the
// end, nor one that depends on how quickly the adder ran.
TEST(Threads, ASumPastTwoToThe64IsSaidWhereOneThreadLearnsOfIt) {
  struct Case {
    size_t untimed_block;  // of blocks of 4096 crossing flows, the first with the failing sum
    const char* said;
  };
  const Case cases[] = {
      {6, "netbill: the bytes of acme in one interval pass 2^64-1: no bill\n"},
      {4, "netbill: the bytes of acme in one interval pass 2^64-1: no bill\n"},
      {3, "netbill: the bytes of the flows without times pass 2^64-1: no bill\n"},
      {1, "netbill: the bytes of the flows without times pass 2^64-1: no bill\n"},
  };
  for (const Case& c : cases) {
    Scenario s(17);
    TempDir dir;
    dir.write("our.nets", NETS);
    dir.write("custs", CUSTS);
    dir.mkdir("flows");
    auto crossing = [&](uint64_t at, uint64_t bytes) {
      return v3({generic(at, at + 1000, 1, bytes, 1, 2, 6), ipv4(OUT + 1, NET + uint32_t(s.below(64))),
                 counters(1, 100)});
    };
    constexpr uint64_t AT = 1800000000000;
    std::vector<std::vector<Bytes>> blocks(c.untimed_block + 1);
    // acme's bytes in one interval pass 2^64-1 at the second flow.
    blocks[0] = {crossing(AT, uint64_t(1) << 63), crossing(AT + 5000, uint64_t(1) << 63)};
    while (blocks[0].size() < 4096) blocks[0].push_back(crossing(AT + s.below(600000), 1 + s.below(1000)));
    for (size_t k = 1; k < c.untimed_block; k++)
      for (int i = 0; i < 4096; i++) blocks[k].push_back(crossing(AT + s.below(600000), 1 + s.below(1000)));
    // Flows without times whose bytes pass 2^64-1, in a block of their own.
    for (int i = 0; i < 2; i++)
      blocks.back().push_back(
          v3({generic(0, 0, 1, uint64_t(1) << 63, 1, 2, 6), ipv4(OUT + 1, NET + 1), counters(1, 1)}));
    dir.write("flows/nfcapd.202701150000", s.nf_file(blocks, false));
    // And a damaged file after.
    dir.write("flows/nfcapd.202701150005", s.nf_file({{crossing(AT + 300000, 100), crossing(AT + 300000, 100)}}, true));
    std::string what = "flows without times in block " + std::to_string(c.untimed_block);
    for (const char* n : {"1", "2", "5", "1"}) {
      Threads t(n);
      RunResult r = run_program(NETBILL_BIN, {"netbill", "-o", "csv", "flows"}, dir.path());
      EXPECT_EQ(r.status, 1) << what << ", " << n << " threads";
      EXPECT_EQ(r.out, "") << what << ", " << n << " threads";
      EXPECT_EQ(r.err, c.said) << what << ", " << n << " threads";
    }
    expect_same(NETBILL_BIN, {"netbill", "-m", "2027-01", "flows"}, dir.path(), "netbill, " + what);
  }
}

}  // namespace
