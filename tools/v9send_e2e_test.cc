// v9send end to end, without nfcapd: the test binds the UDP socket itself,
// reads every datagram v9send sends to it, takes the NetFlow v9 bytes apart
// as a collector does (header, the templates they announce, data records
// read by those templates) and checks every field against the listing;
// then the listings v9send refuses, each with its message.
// tests/nfcapd_real_test.sh sends through a real nfcapd.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e.h"
#include "tests/udp_collector.h"

namespace {

constexpr size_t V9_DATAGRAM_MAX = 1464;

// One data record as the templates lay it out: each element's bytes by
// element type.
using Record = std::map<uint32_t, std::string>;

struct Datagram {
  uint32_t count, uptime, unix_secs, sequence, source_id;
  bool has_templates;
  std::vector<uint32_t> flowset_ids;  // data flowsets, in order
  std::vector<std::pair<uint32_t, Record>> records;  // template, record
};

// The templates announced so far: element (type, length) lists by ID.
using Templates = std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>>;

// Takes a datagram apart; a flaw in its structure fails the test.
Datagram decode(const std::string& d, Templates* templates) {
  Datagram g = {};
  EXPECT_GE(d.size(), 20u);
  EXPECT_LE(d.size(), V9_DATAGRAM_MAX);
  EXPECT_EQ(be16(d, 0), 9u);
  g.count = be16(d, 2);
  g.uptime = be32(d, 4);
  g.unix_secs = be32(d, 8);
  g.sequence = be32(d, 12);
  g.source_id = be32(d, 16);
  uint32_t records = 0;
  for (size_t at = 20; at < d.size();) {
    EXPECT_LE(at + 4, d.size());
    uint32_t id = be16(d, at), length = be16(d, at + 2);
    EXPECT_EQ(length % 4, 0u) << "flowset " << id << " is not padded to 4 bytes";
    EXPECT_GE(length, 4u);
    EXPECT_LE(at + length, d.size());
    if (length < 4 || at + length > d.size()) break;
    if (id == 0) {
      g.has_templates = true;
      for (size_t t = at + 4; t + 4 <= at + length;) {
        uint32_t tid = be16(d, t), n = be16(d, t + 2);
        std::vector<std::pair<uint32_t, uint32_t>> elements;
        for (uint32_t i = 0; i < n; i++) elements.push_back({be16(d, t + 4 + 4 * i), be16(d, t + 6 + 4 * i)});
        (*templates)[tid] = elements;
        t += 4 + 4 * n;
        records++;
      }
    } else {
      g.flowset_ids.push_back(id);
      EXPECT_TRUE(templates->count(id)) << "data of template " << id << " before the template";
      if (!templates->count(id)) break;
      size_t size = 0;
      for (auto [type, len] : (*templates)[id]) size += len;
      size_t r = at + 4;
      for (; r + size <= at + length; r += size) {
        Record rec;
        size_t f = r;
        for (auto [type, len] : (*templates)[id]) {
          rec[type] = d.substr(f, len);
          f += len;
        }
        g.records.push_back({id, rec});
        records++;
      }
      EXPECT_EQ(d.substr(r, at + length - r), std::string(at + length - r, '\0')) << "padding";
      EXPECT_LT(at + length - r, 4u) << "more than padding after the records";
    }
    at += length;
  }
  EXPECT_EQ(g.count, records) << "the header's count";
  return g;
}

std::string text_of(const std::string& bytes) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(bytes.size() == 16 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
  return text;
}
uint64_t number_of(const std::string& bytes) {
  uint64_t v = 0;
  for (char c : bytes) v = v << 8 | uint8_t(c);
  return v;
}

// A record as a listing line, its times the uptimes as the collector turns
// them into ms since the epoch: its boot time (unix_secs * 1000 less
// SysUptime) plus First and Last.
std::string listing_line(const Datagram& g, const Record& r) {
  bool v6 = r.count(27) != 0;
  uint64_t boot_ms = uint64_t(g.unix_secs) * 1000 - g.uptime;
  return std::to_string(number_of(r.at(4))) + " " + text_of(r.at(v6 ? 27 : 8)) + " " + text_of(r.at(v6 ? 28 : 12)) +
         " " + std::to_string(number_of(r.at(7))) + " " + std::to_string(number_of(r.at(11))) + " " +
         std::to_string(number_of(r.at(2))) + " " + std::to_string(number_of(r.at(1))) + " " +
         std::to_string(number_of(r.at(24))) + " " + std::to_string(number_of(r.at(23))) + " " +
         std::to_string(boot_ms + number_of(r.at(22))) + " " + std::to_string(boot_ms + number_of(r.at(21)));
}

const std::vector<std::pair<uint32_t, uint32_t>> IPV4_TEMPLATE = {
    {8, 4}, {12, 4}, {7, 2}, {11, 2}, {4, 1}, {2, 8}, {1, 8}, {24, 8}, {23, 8}, {22, 4}, {21, 4}, {32, 2}};
const std::vector<std::pair<uint32_t, uint32_t>> IPV6_TEMPLATE = {
    {27, 16}, {28, 16}, {7, 2}, {11, 2}, {4, 1}, {2, 8}, {1, 8}, {24, 8}, {23, 8}, {22, 4}, {21, 4}, {32, 2}};

// Both families in turn, counters past 32 bits, ICMP and ICMPv6 with
// type * 256 + code in dstport, an IPv4-mapped IPv6 end, a blank line and
// a flow that lasts 0 ms. The first flow sets the boot time:
// 1795942812 - 86400 = 1795856412 s.
const char* const MIXED_LISTING =
    "6 192.0.2.10 198.51.100.9 51000 443 900 60000 1200 1500000 1795942812345 1795942870001\n"
    "17 2001:db8::1 2001:67c::2 5353 53 4294967296 21474836480 0 0 1795942800500 1795942800999\n"
    "\n"
    "58 2001:db8:ffff:ffff:ffff:ffff:ffff:fffe ::ffff:192.0.2.7 0 33024 1 104 1 104 1795942900000 1795942900000\n"
    "1 192.0.2.12 198.51.100.30 0 2819 1 84 0 0 1795942901999 1795942902000\n"
    "47 2001:db8::3 2001:67c::4 0 0 18446744073709551615 18446744073709551615 18446744073709551615 "
    "18446744073709551615 1795942813000 1795942999999\n";

TEST(V9send, FlowsOfBothFamiliesInListingOrder) {
  TempDir dir;
  dir.write("listing.txt", MIXED_LISTING);
  Collector c;
  RunResult r = run_program_once(V9SEND_BIN, {"v9send", "127.0.0.1", std::to_string(c.port()), "listing.txt"},
                                 dir.path());
  std::vector<std::string> got = c.datagrams();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string said = "v9send: 5 flows (2 IPv4, 3 IPv6) sent in 1 datagrams to 127.0.0.1 port " +
                           std::to_string(c.port()) + " in ";
  EXPECT_EQ(r.err.substr(0, said.size()), said) << r.err;
  const std::string tail = "boot time 1795856412, none dropped\n";
  EXPECT_TRUE(r.err.size() > tail.size() && r.err.substr(r.err.size() - tail.size()) == tail) << r.err;
  ASSERT_EQ(got.size(), 1u);

  Templates templates;
  Datagram g = decode(got[0], &templates);
  EXPECT_EQ(g.count, 2u + 5);
  // SysUptime: the largest Last, 1795942999999 - 1795856412000 ms, rounded
  // up to the next whole second; unix_secs the boot time plus it.
  EXPECT_EQ(g.uptime, 86588000u);
  EXPECT_EQ(g.unix_secs, 1795856412u + 86588);
  EXPECT_EQ(g.sequence, 0u);
  EXPECT_EQ(g.source_id, 0u);
  EXPECT_TRUE(g.has_templates);
  EXPECT_EQ(templates[256], IPV4_TEMPLATE);
  EXPECT_EQ(templates[257], IPV6_TEMPLATE);
  EXPECT_EQ(g.flowset_ids, (std::vector<uint32_t>{256, 257, 256, 257}));

  // Every flow as listed, the blank line passed over; ICMP_TYPE carries the
  // ICMP flows' dstport and nothing else's.
  std::vector<std::string> want;
  const std::string listing = MIXED_LISTING;
  for (size_t at = 0, end; at < listing.size(); at = end + 1) {
    end = listing.find('\n', at);
    if (end > at) want.push_back(listing.substr(at, end - at));
  }
  ASSERT_EQ(g.records.size(), want.size());
  const uint32_t icmp_types[] = {0, 0, 33024, 2819, 0};
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(listing_line(g, g.records[i].second), want[i]) << "flow " << i;
    EXPECT_EQ(number_of(g.records[i].second.at(32)), icmp_types[i]) << "flow " << i;
  }
}

// 2,000 flows in runs of both families: datagrams of at most 1464 bytes,
// numbered in turn, each with its own uptime; the templates in the first
// and in every 20th after it; every flow once, in order.
TEST(V9send, ManyDatagramsKeepTheOrderAndRepeatTheTemplates) {
  TempDir dir;
  std::string listing;
  std::vector<std::string> want;
  for (int i = 0; i < 2000; i++) {
    bool v6 = i % 10 < 7;  // seven IPv6 flows, then three IPv4 ones
    uint64_t first = 1795942800000 + uint64_t(i) * 997;
    std::string line = "6 " + std::string(v6 ? "2001:db8::" : "192.0.2.") + std::to_string(i % 250 + 1) + " " +
                       (v6 ? "2001:67c::9" : "198.51.100.9") + " " + std::to_string(i) + " 443 1 " +
                       std::to_string(40 + i) + " 2 80 " + std::to_string(first) + " " +
                       std::to_string(first + uint64_t(i % 7) * 1001);
    listing += line + "\n";
    want.push_back(line);
  }
  dir.write("listing.txt", listing);
  Collector c;
  RunResult r = run_program_once(V9SEND_BIN, {"v9send", "127.0.0.1", std::to_string(c.port()), "listing.txt"},
                                 dir.path());
  std::vector<std::string> got = c.datagrams();
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_GT(got.size(), 60u);
  const std::string said = "v9send: 2000 flows (600 IPv4, 1400 IPv6) sent in " + std::to_string(got.size()) +
                           " datagrams";
  EXPECT_EQ(r.err.substr(0, said.size()), said) << r.err;

  Templates templates;
  std::vector<std::string> sent;
  for (size_t i = 0; i < got.size(); i++) {
    Datagram g = decode(got[i], &templates);
    EXPECT_EQ(g.sequence, i);
    EXPECT_EQ(g.has_templates, i % 20 == 0) << "datagram " << i;
    EXPECT_EQ(g.uptime % 1000, 0u) << "datagram " << i;
    uint64_t largest_last = 0;
    for (const auto& [id, rec] : g.records) {
      largest_last = std::max(largest_last, number_of(rec.at(21)));
      sent.push_back(listing_line(g, rec));
    }
    EXPECT_EQ(g.uptime, (largest_last / 1000 + 1) * 1000) << "datagram " << i;
  }
  EXPECT_EQ(sent, want);
}

// Listings follow one another in the order given, "-" standard input;
// two runs (the runner's second, with the streams merged) send the same
// bytes.
TEST(V9send, ListingsInTurnStandardInputAmongThem) {
  TempDir dir;
  const std::string a = "6 192.0.2.1 198.51.100.1 1 2 3 4 5 6 1795942800000 1795942800100\n";
  const std::string b = "17 2001:db8::5 2001:67c::5 7 8 9 10 11 12 1795942801000 1795942801000\n";
  dir.write("a.txt", a);
  dir.write("b.txt", b);
  Collector c;
  RunResult r = run_program(V9SEND_BIN, {"v9send", "127.0.0.1", std::to_string(c.port()), "a.txt", "-", "a.txt"},
                            dir.path(), "UTC", dir.at("b.txt"));
  std::vector<std::string> got = c.datagrams();
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], got[1]);
  Templates templates;
  Datagram g = decode(got[0], &templates);
  ASSERT_EQ(g.records.size(), 3u);
  EXPECT_EQ(listing_line(g, g.records[0].second) + "\n", a);
  EXPECT_EQ(listing_line(g, g.records[1].second) + "\n", b);
  EXPECT_EQ(listing_line(g, g.records[2].second) + "\n", a);
}

TEST(V9send, RefusesWhatV9CannotCarry) {
  // The first flow sets the boot time B = 1795856400 s; an uptime in ms
  // carries Last up to 4294966999 ms after it.
  const std::string first = "6 192.0.2.1 198.51.100.1 1 2 3 4 5 6 1795942800000 1795942800000\n";
  struct Refusal {
    const char* name;
    std::string listing;
    std::string err;  // "PORT" stands for the collector's port
  };
  const Refusal refusals[] = {
      {"ten_fields", first + "6 192.0.2.1 198.51.100.1 1 2 3 4 5 6 1795942800000\n",
       "v9send: l.txt: line 2: a listing line wants 11 fields: proto src dst srcport dstport packets bytes "
       "out_packets out_bytes first_ms last_ms: 6 192.0.2.1 198.51.100.1 1 2 3 4 5 6 1795942800000\n"},
      {"twelve_fields", "6 192.0.2.1 198.51.100.1 1 2 3 4 5 6 1795942800000 1795942800000 7\n",
       "v9send: l.txt: line 1: a listing line wants 11 fields: proto src dst srcport dstport packets bytes "
       "out_packets out_bytes first_ms last_ms: 6 192.0.2.1 198.51.100.1 1 2 3 4 5 6 1795942800000 "
       "1795942800000 7\n"},
      {"two_families", first + "\n17 192.0.2.14 ::ffff:192.0.2.7 1 2 3 4 5 6 1795942800000 1795942800000\n",
       "v9send: l.txt: line 3: src and dst are of two families, which no template carries: 17 192.0.2.14 "
       "::ffff:192.0.2.7 1 2 3 4 5 6 1795942800000 1795942800000\n"},
      {"bad_ipv4", "6 10.0.0.256 198.51.100.1 1 2 3 4 5 6 1795942800000 1795942800000\n",
       "v9send: l.txt: line 1: src is no IPv4 or IPv6 address: 10.0.0.256\n"},
      {"zone_index", "6 2001:db8::1 fe80::1%eth0 1 2 3 4 5 6 1795942800000 1795942800000\n",
       "v9send: l.txt: line 1: dst is no IPv4 or IPv6 address: fe80::1%eth0\n"},
      {"counter_past_64_bits", "6 2001:db8::1 2001:67c::1 1 2 3 18446744073709551616 5 6 1795942800000 1795942800000\n",
       "v9send: l.txt: line 1: bytes must be a number from 0 to 18446744073709551615: 18446744073709551616\n"},
      {"negative", "6 2001:db8::1 2001:67c::1 1 2 3 4 -5 6 1795942800000 1795942800000\n",
       "v9send: l.txt: line 1: out_packets must be a number from 0 to 18446744073709551615: -5\n"},
      {"port_past_16_bits", "6 2001:db8::1 2001:67c::1 65536 2 3 4 5 6 1795942800000 1795942800000\n",
       "v9send: l.txt: line 1: srcport must be a number from 0 to 65535: 65536\n"},
      {"proto_past_8_bits", "256 2001:db8::1 2001:67c::1 1 2 3 4 5 6 1795942800000 1795942800000\n",
       "v9send: l.txt: line 1: proto must be a number from 0 to 255: 256\n"},
      {"before_the_boot_time", first + "6 192.0.2.1 198.51.100.1 1 2 3 4 5 6 1795856399999 1795942800000\n",
       "v9send: l.txt: line 2: first_ms 1795856399999 lies outside the 4294966999 ms from the boot time "
       "1795856400 s (the first flow's start less 86400 s) that v9's 32-bit uptime can carry; send the listing in "
       "parts\n"},
      {"past_the_uptime", first + "6 192.0.2.1 198.51.100.1 1 2 3 4 5 6 1795942800000 1800151367000\n",
       "v9send: l.txt: line 2: last_ms 1800151367000 lies outside the 4294966999 ms from the boot time "
       "1795856400 s (the first flow's start less 86400 s) that v9's 32-bit uptime can carry; send the listing in "
       "parts\n"},
  };
  for (const Refusal& c : refusals) {
    TempDir dir;
    dir.write("l.txt", c.listing);
    Collector collector;
    RunResult r = run_program_once(
        V9SEND_BIN, {"v9send", "127.0.0.1", std::to_string(collector.port()), "l.txt"}, dir.path());
    std::vector<std::string> got = collector.datagrams();
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    // The flows before the bad line were still in the datagram being filled.
    EXPECT_EQ(got.size(), 0u) << c.name;
  }

  // The last Last that v9 carries, 4294966999 ms after B: the header's
  // uptime is the whole second above it, 4294967000, the largest that fits.
  TempDir dir;
  dir.write("l.txt", first + "6 192.0.2.1 198.51.100.1 1 2 3 4 5 6 1795942800000 1800151366999\n");
  Collector collector;
  RunResult r =
      run_program_once(V9SEND_BIN, {"v9send", "127.0.0.1", std::to_string(collector.port()), "l.txt"}, dir.path());
  std::vector<std::string> got = collector.datagrams();
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(got.size(), 1u);
  Templates templates;
  Datagram g = decode(got[0], &templates);
  EXPECT_EQ(g.uptime, 4294967000u);
  EXPECT_EQ(g.unix_secs, 1795856400u + 4294967);
  ASSERT_EQ(g.records.size(), 2u);
  EXPECT_EQ(number_of(g.records[1].second.at(21)), 4294966999u);
}

TEST(V9send, RefusesAMissingListingOrCollector) {
  TempDir dir;
  Collector collector;
  RunResult r = run_program_once(
      V9SEND_BIN, {"v9send", "127.0.0.1", std::to_string(collector.port()), "missing.txt"}, dir.path());
  collector.datagrams();
  EXPECT_EQ(r.err, "v9send: missing.txt: No such file or directory\n");
  EXPECT_EQ(r.status, 1);

  // Nothing bound to the port: v9send cannot pace itself, and says so
  // before it reads anything.
  unsigned port;
  {
    Collector gone;
    port = gone.port();
  }
  r = run_program_once(V9SEND_BIN, {"v9send", "127.0.0.1", std::to_string(port), "missing.txt"}, dir.path());
  EXPECT_EQ(r.err, "v9send: no UDP socket is bound to port " + std::to_string(port) +
                       " on this machine (/proc/net/udp): v9send paces itself by the collector's receive queue, "
                       "so the collector must run here\n");
  EXPECT_EQ(r.status, 1);

  r = run_program_once(V9SEND_BIN, {"v9send", "127.0.0.1", "1"}, dir.path());
  EXPECT_EQ(r.err, "usage: v9send [--rcvbuf BYTES] HOST PORT LISTING...\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
