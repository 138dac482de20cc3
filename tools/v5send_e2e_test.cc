// v5send end to end, without nfcapd: the test binds the UDP socket itself,
// reads every datagram v5send sends to it, and checks the NetFlow v5 bytes
// field by field; then the inputs v5send refuses, each with its message.
// tests/nfcapd_real_test.sh sends through a real nfcapd.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e.h"
#include "tests/udp_collector.h"

namespace {

struct V5Record {
  std::string src, dst;
  uint32_t packets, bytes, first, last;
  uint32_t sport, dport, protocol;
};

std::string dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) +
         "." + std::to_string(a & 255);
}

// Two files of a directory, in name order though written the other way
// round; the second starts earlier and so sets the boot time, B =
// 1795942700 - 60. Record 3 of flow.000 lasts from offset 12 to 70.
const char* const FLOW_000 =
    "header 1795942800 1795943100 0 2 0\n"
    "tcp 10.0.0.1:51000 198.51.100.9:443 12 70 900 60000 1200 1500000\n"
    "icmp 10.0.0.2:11/3 198.51.100.10 80 80 1 84 0 0\n";
const char* const FLOW_001 =
    "header 1795942700 1795943000 0 1 0\n"
    "udp 10.0.0.3:53 198.51.100.11:5353 0 5 4294967295 2 3 0\n";

TEST(V5send, TwoRecordsPerFlowWithExactUptimes) {
  TempDir dir;
  dir.mkdir("flows");
  dir.write_flow("flows/flow.001", FLOW_001);
  dir.write_flow("flows/flow.000", FLOW_000);
  dir.write("flows/other", "not a flow file: not read");
  Collector c;
  RunResult r = run_program_once(V5SEND_BIN, {"v5send", "127.0.0.1", std::to_string(c.port()), "flows"}, dir.path());
  std::vector<std::string> got = c.datagrams();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string said = "v5send: 3 flows sent as 6 v5 records in 1 datagrams to 127.0.0.1 port " +
                           std::to_string(c.port()) + " in ";
  EXPECT_EQ(r.err.substr(0, said.size()), said) << r.err;
  const std::string tail = "boot time 1795942640, none dropped\n";
  EXPECT_TRUE(r.err.size() > tail.size() && r.err.substr(r.err.size() - tail.size()) == tail) << r.err;
  ASSERT_EQ(got.size(), 1u);
  const std::string& d = got[0];
  ASSERT_EQ(d.size(), 24u + 6 * 48);
  EXPECT_EQ(be16(d, 0), 5u);              // version
  EXPECT_EQ(be16(d, 2), 6u);              // count
  EXPECT_EQ(be32(d, 4), 240000u);         // SysUptime: the largest Last, the ICMP flow's
  EXPECT_EQ(be32(d, 8), 1795942880u);     // unix_secs: B + 240
  EXPECT_EQ(be32(d, 12), 0u);             // unix_nsecs
  EXPECT_EQ(be32(d, 16), 0u);             // flow_sequence
  EXPECT_EQ(be32(d, 20), 0u);             // engine type and id, sampling

  // flow.000 (B + 160 s) first, then flow.001 (B + 60 s).
  const V5Record want[] = {
      {"10.0.0.1", "198.51.100.9", 900, 60000, 172000, 230000, 51000, 443, 6},
      {"198.51.100.9", "10.0.0.1", 1200, 1500000, 172000, 230000, 443, 51000, 6},
      {"10.0.0.2", "198.51.100.10", 1, 84, 240000, 240000, 0, 11 * 256 + 3, 1},
      {"198.51.100.10", "10.0.0.2", 0, 0, 240000, 240000, 0, 11 * 256 + 3, 1},
      {"10.0.0.3", "198.51.100.11", 4294967295u, 2, 60000, 65000, 53, 5353, 17},
      {"198.51.100.11", "10.0.0.3", 3, 0, 60000, 65000, 5353, 53, 17},
  };
  for (size_t i = 0; i < 6; i++) {
    size_t at = 24 + 48 * i;
    const V5Record& w = want[i];
    EXPECT_EQ(dotted(be32(d, at)), w.src) << "record " << i;
    EXPECT_EQ(dotted(be32(d, at + 4)), w.dst) << "record " << i;
    EXPECT_EQ(be32(d, at + 16), w.packets) << "record " << i;
    EXPECT_EQ(be32(d, at + 20), w.bytes) << "record " << i;
    EXPECT_EQ(be32(d, at + 24), w.first) << "record " << i;
    EXPECT_EQ(be32(d, at + 28), w.last) << "record " << i;
    EXPECT_EQ(be16(d, at + 32), w.sport) << "record " << i;
    EXPECT_EQ(be16(d, at + 34), w.dport) << "record " << i;
    EXPECT_EQ(uint8_t(d[at + 38]), w.protocol) << "record " << i;
    // next hop, interfaces, padding, flags, TOS, AS numbers, masks: zero
    EXPECT_EQ(d.substr(at + 8, 8), std::string(8, '\0')) << "record " << i;
    EXPECT_EQ(d.substr(at + 36, 2), std::string(2, '\0')) << "record " << i;
    EXPECT_EQ(d.substr(at + 39, 9), std::string(9, '\0')) << "record " << i;
  }
}

// 16 flows make 32 v5 records: a full datagram of 30, then one of 2 whose
// sequence counts the 30 before it and whose uptime is its own largest Last.
TEST(V5send, ThirtyRecordsToADatagram) {
  TempDir dir;
  std::string text = "header 1795942800 1795943100 0 16 0\n";
  for (int i = 0; i < 16; i++)
    text += "udp 10.0.0." + std::to_string(i + 1) + ":53 198.51.100.1:5353 " + std::to_string(100 - i) + " " +
            std::to_string(100 - i) + " 1 100 1 100\n";
  dir.write_flow("flow.000", text);
  Collector c;
  RunResult r = run_program_once(V5SEND_BIN, {"v5send", "127.0.0.1", std::to_string(c.port()), "flow.000"}, dir.path());
  std::vector<std::string> got = c.datagrams();
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 24u + 30 * 48);
  EXPECT_EQ(be16(got[0], 2), 30u);
  EXPECT_EQ(be32(got[0], 4), 160000u);  // B = 1795942740; the first flow ends at offset 100
  EXPECT_EQ(be32(got[0], 16), 0u);
  EXPECT_EQ(got[1].size(), 24u + 2 * 48);
  EXPECT_EQ(be16(got[1], 2), 2u);
  EXPECT_EQ(be32(got[1], 4), 145000u);  // the 16th flow ends at offset 85
  EXPECT_EQ(be32(got[1], 8), 1795942740u + 145);
  EXPECT_EQ(be32(got[1], 16), 30u);
}

// Bytes after the last whole record are no record: v5send says so at
// once, sends the records before them and ends as any run does, the note
// before the summary.
TEST(V5send, TrailingBytesAreNotedAndPassedOver) {
  TempDir dir;
  dir.write_flow("flow.000", std::string(FLOW_000) + "raw 01 02 03\n");
  Collector c;
  RunResult r = run_program_once(V5SEND_BIN, {"v5send", "127.0.0.1", std::to_string(c.port()), "flow.000"}, dir.path());
  std::vector<std::string> got = c.datagrams();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string said = "v5send: flow.000: the 3 bytes after the last whole record are passed over\n"
                           "v5send: 2 flows sent as 4 v5 records in 1 datagrams to 127.0.0.1 port " +
                           std::to_string(c.port()) + " in ";
  EXPECT_EQ(r.err.substr(0, said.size()), said) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(be16(got[0], 2), 4u);
}

TEST(V5send, RefusesWhatV5CannotCarry) {
  struct Refusal {
    const char* name;
    std::vector<std::pair<std::string, std::string>> flows;  // file, description
    std::vector<std::string> args;                          // after HOST PORT
    std::string err;  // "PORT" stands for the collector's port
  };
  const Refusal refusals[] = {
      {"ends_before_it_starts",
       {{"flow.000", "header 1795942800 1795943100 0 1 0\ntcp 10.0.0.1:1 10.0.0.2:2 10 5 1 1 1 1\n"}},
       {"flow.000"},
       "v5send: flow.000: record 0 ends before it starts (offsets 10, 5), which v5 cannot carry\n"},
      // From B = 1795942740 the last uptime in ms that fits 32 bits is
      // 4294967 s later; this flow ends 93 s beyond.
      {"uptime_beyond_32_bits",
       {{"flow.000", "header 1795942800 1795943100 0 1 0\ntcp 10.0.0.1:1 10.0.0.2:2 0 0 1 1 1 1\n"},
        {"flow.001", "header 1800237700 1800237800 0 1 0\ntcp 10.0.0.1:1 10.0.0.2:2 0 100 1 1 1 1\n"}},
       {"flow.000", "flow.001"},
       "v5send: flow.001: a flow ends at 1800237800, more than 4294967 s after the boot time 1795942740 (the "
       "earliest start less 60 s): v5's 32-bit uptime in ms cannot carry it; send the input in parts\n"},
      {"no_flow_file", {{"flow.000", "raw 4b 56 52 5a 00\n"}}, {"flow.000"},
       "v5send: flow.000: no flow file (a 272-byte header starting KVRZ)\n"},
      {"bad_rcvbuf", {}, {"--rcvbuf", "100"},
       "v5send: --rcvbuf must be a number of bytes, at least 36864: 100\n"},
  };
  for (const Refusal& c : refusals) {
    TempDir dir;
    for (const auto& [name, text] : c.flows) dir.write_flow(name, text);
    Collector collector;
    std::string port = std::to_string(collector.port());
    std::vector<std::string> argv = {"v5send", "127.0.0.1", port};
    if (c.args.size() == 2 && c.args[0] == "--rcvbuf") argv.insert(argv.begin() + 1, c.args.begin(), c.args.end());
    else argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run_program_once(V5SEND_BIN, argv, dir.path());
    collector.datagrams();
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
  }

  // Nothing bound to the port: v5send cannot pace itself, and says so
  // before it sends anything.
  TempDir dir;
  dir.write_flow("flow.000", FLOW_000);
  unsigned port;
  {
    Collector gone;
    port = gone.port();
  }
  RunResult r = run_program_once(V5SEND_BIN, {"v5send", "127.0.0.1", std::to_string(port), "flow.000"}, dir.path());
  EXPECT_EQ(r.err, "v5send: no UDP socket is bound to port " + std::to_string(port) +
                       " on this machine (/proc/net/udp): v5send paces itself by the collector's receive queue, "
                       "so the collector must run here\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
