// IPv6 in the definitions, the report and the bill, end to end: nfdump
// files built record by record (flowformat/nfdump_test_util.h), the real
// binaries, whole outputs worked out by hand in the comments.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flowformat/nfdump_test_util.h"
#include "tests/e2e.h"

namespace {

using namespace nfdump_test;

// 2001:db8::/32 and its neighbours, as the V3 element holds them: two
// halves of 64 bits.
struct A6 {
  uint64_t hi, lo;
};
Bytes flow6(A6 src, A6 dst, uint64_t first_ms, uint64_t packets, uint64_t bytes, uint64_t out_packets,
            uint64_t out_bytes) {
  return v3({generic(first_ms, first_ms + 60000, packets, bytes, 1, 2, 6), ipv6(src.hi, src.lo, dst.hi, dst.lo),
             counters(out_packets, out_bytes)});
}
Bytes flow4(uint32_t src, uint32_t dst, uint64_t first_ms, uint64_t bytes, uint64_t out_bytes) {
  return v3({generic(first_ms, first_ms + 60000, 1, bytes, 1, 2, 6), ipv4(src, dst), counters(1, out_bytes)});
}

constexpr uint64_t T_MS = 1800000000000;  // 1800000000 s, an edge of 5-minute intervals
const A6 ACME = {0x20010db800010000, 0x10};        // 2001:db8:1::10
const A6 BETA = {0x20010db800020000, 0x1};         // 2001:db8:2::1, in beta's /56
const A6 ZETA = {0x20010db800030000, 0x1};         // 2001:db8:3::1
const A6 UNCLAIMED = {0x20010db8ffff0000, 0x1};    // 2001:db8:ffff::1, in the second supernet
const A6 UNCLAIMED2 = {0x20010db800000001, 0};     // 2001:db8:0:1::
const A6 MAPPED = {0, 0x0000ffffc0000201};         // ::ffff:192.0.2.1, no supernet of ours
const A6 OUT1 = {0x2a00000000000000, 1}, OUT2 = {0x2a00000000000000, 2}, OUT3 = {0x2a00000000000000, 3},
         OUT4 = {0x2a00000000000000, 4}, OUT5 = {0x2a00000000000000, 5}, OUT6 = {0x2a00000000000000, 6};

const char* const NETS = "192.0.2.0/24\n2001:db8::5/32\n2001:DB8:ffff:0::/48\n";
const char* const CUSTS =
    "192.0.2.0/25 acme\n"
    "2001:db8:1::/48 acme\n"
    "2001:db8:2::/56 beta\n"
    "2001:db8:1:2::/64 gamma\n"   // inside acme's /48: 2^64 held already
    "2001:db9::/48 delta\n"       // not ours: 2^80 outside
    "2001:db8:2::/48 epsilon\n"   // holds beta's /56: 2^72 held already
    "2001:db8:3::1 zeta\n";

std::string flows_file() {
  return nfdump_file_of({
      flow6(ACME, OUT1, T_MS, 3, 5000, 4, 6000),        // acme sends 5000, receives 6000
      flow6(OUT2, BETA, T_MS, 5, 9000, 6, 8000),        // beta receives 9000, sends 8000
      flow6(ACME, ZETA, T_MS, 1, 100, 1, 200),          // internal
      flow6(OUT3, OUT4, T_MS, 1, 1, 1, 1),              // neither end ours
      flow6(OUT5, UNCLAIMED, T_MS, 7, 7000, 7, 7000),   // DEFAULT's
      flow4(0xC000020A, 0xC6336401, T_MS, 5000, 5000),  // 192.0.2.10 -> 198.51.100.1: acme's
      flow6(MAPPED, OUT6, T_MS, 1, 1, 1, 1),            // neither
      flow6(UNCLAIMED2, OUT6, T_MS, 2, 5000, 2, 5000),  // DEFAULT's
  });
}

const std::string ECHO = "192.0.2.0 Mask:24\n2001:db8::5 Mask:32\n2001:db8:ffff:: Mask:48\n";
const std::string ENTRY_NOTES =
    "custs: entry 4 (line 4), 2001:db8:1:2::/64 gamma: 18446744073709551616 addresses held by earlier entries\n"
    "custs: entry 5 (line 5), 2001:db9::/48 delta: 1208925819614629174706176 addresses outside our.nets\n"
    "custs: entry 6 (line 6), 2001:db8:2::/48 epsilon: 4722366482869645213696 addresses held by earlier entries\n";

TEST(Ipv6, ReportOfADualStackNetwork) {
  TempDir d;
  d.write("our.nets", NETS);
  d.write("custs", CUSTS);
  d.write("f", flows_file());
  RunResult r = run_program(NETTALLY_BIN, {"nettally", "f"}, d.path());
  EXPECT_EQ(r.out,
            "File\n"
            "192.0.2.10 5000 5000 1 1 1800000000 1800000060 0 0 acme\n"
            "2001:db8:0:1:: 5000 5000 2 2 1800000000 1800000060 0 0 DEFAULT\n"
            "2001:db8:1::10 6000 5000 4 3 1800000000 1800000060 200 100 acme\n"
            "2001:db8:2::1 9000 8000 5 6 1800000000 1800000060 0 0 beta\n"
            "2001:db8:ffff::1 7000 7000 7 7 1800000000 1800000060 0 0 DEFAULT\n");
  EXPECT_EQ(r.err, ECHO + ENTRY_NOTES +
                       "Strange...2a00::3->2a00::4\n"
                       "Strange...::ffff:192.0.2.1->2a00::6\n");
  EXPECT_EQ(r.status, 0);
}

// One interval [T, T+300): rates ⌊8·bytes/300⌋. acme: in 6000 + 5000,
// out 5000 + 5000; DEFAULT: 7000 + 5000 each way, all IPv6.
const char* const BILL_CSV =
    "customer,bytes_in,bytes_out,billable_bps,p_in_bps,p_out_bps,p_sum_bps,peak_in_bps,peak_out_bps,"
    "active_intervals,bytes_in6,bytes_out6\n"
    "DEFAULT,12000,12000,320,320,320,640,320,320,1,12000,12000\n"
    "acme,11000,10000,293,293,266,560,293,266,1,6000,5000\n"
    "beta,9000,8000,240,240,213,453,240,213,1,9000,8000\n"
    "delta,0,0,0,0,0,0,0,0,0,0,0\n"
    "epsilon,0,0,0,0,0,0,0,0,0,0,0\n"
    "gamma,0,0,0,0,0,0,0,0,0,0,0\n"
    "zeta,0,0,0,0,0,0,0,0,0,0,0\n";

TEST(Ipv6, BillOfADualStackNetwork) {
  TempDir d;
  d.write("our.nets", NETS);
  d.write("custs", CUSTS);
  d.write("f", flows_file());
  RunResult r = run_program(NETBILL_BIN, {"netbill", "-o", "csv", "f"}, d.path());
  EXPECT_EQ(r.out,
            BILL_CSV);
  EXPECT_EQ(r.err, ENTRY_NOTES + "netbill: not billed: 1 internal flows, 2 flows with neither end in our.nets\n");
  EXPECT_EQ(r.status, 0);
}

// With a period the IPv4 sums are one mapping and the IPv6 ones are made
// as flows come; netbill once unmapped the first with the length of both
// and died after writing the bill. A period of two intervals, the flows in
// the first.
TEST(Ipv6, BillOfAPeriod) {
  TempDir d;
  d.write("our.nets", NETS);
  d.write("custs", CUSTS);
  d.write("f", flows_file());
  RunResult r = run_program(NETBILL_BIN, {"netbill", "-o", "csv", "-f", "@1800000000", "-t", "@1800000600", "f"},
                            d.path());
  EXPECT_EQ(r.out,
            BILL_CSV);
  EXPECT_EQ(r.status, 0) << r.err;
}

// An operator of IPv4 alone sees what he always saw: IPv6 flows noted, not
// tallied, no Strange line for them, no IPv6 columns.
TEST(Ipv6, WithoutIpv6SupernetsNothingChanges) {
  TempDir d;
  d.write("our.nets", "192.0.2.0/24\n");
  d.write("custs", "192.0.2.0/25 acme\n");
  d.write("f", flows_file());
  RunResult tally = run_program(NETTALLY_BIN, {"nettally", "f"}, d.path());
  EXPECT_EQ(tally.out, "File\n192.0.2.10 5000 5000 1 1 1800000000 1800000060 0 0 acme\n");
  EXPECT_EQ(tally.err, "192.0.2.0 Mask:24\nf: 7 IPv6 flows not tallied: the table holds IPv4 addresses\n");
  RunResult bill = run_program(NETBILL_BIN, {"netbill", "-o", "csv", "f"}, d.path());
  EXPECT_EQ(bill.out,
            "customer,bytes_in,bytes_out,billable_bps,p_in_bps,p_out_bps,p_sum_bps,peak_in_bps,peak_out_bps,"
            "active_intervals\n"
            "DEFAULT,0,0,0,0,0,0,0,0,0\n"
            "acme,5000,5000,133,133,133,266,133,133,1\n");
  EXPECT_EQ(bill.err, "netbill: not billed: 7 IPv6 flows: the table holds IPv4 addresses\n");
}

// The definitions alone, over a flow file of none: what nettally and
// netbill say of each IPv6 entry, and what they refuse.
TEST(Ipv6, Definitions) {
  struct Case {
    const char* name;
    std::string nets, custs;
    std::string tally_out, tally_err;
    int status;
    std::string bill_out, bill_err;  // netbill -o csv, with status `status`
  };
  const std::string HEAD6 =
      "customer,bytes_in,bytes_out,billable_bps,p_in_bps,p_out_bps,p_sum_bps,peak_in_bps,peak_out_bps,"
      "active_intervals,bytes_in6,bytes_out6\n";
  const std::string ZEROS = ",0,0,0,0,0,0,0,0,0,0,0\n";
  const std::string WARN = "netbill: warning: no crossing flow was read in the period: every bill is 0\n";
  const Case cases[] = {
      // A block larger than the supernets, one inside, one straddling their
      // edge, one outside; the IPv4 block claims nothing IPv6 and no IPv6
      // block conflicts with it. 2001:db8::/32 holds 2^96 addresses.
      {"blocks_larger_inside_straddling_outside",
       "2001:db8::/32\n10.0.0.0/30\n",
       "10.0.0.0/30 v4\n"
       "2001:db8:1::/48 inside\n"
       "2001:db8::/31 straddling\n"
       "2001:db9::/32 outside\n"
       "::/0 everything\n",
       "File\n",
       "2001:db8:: Mask:32\n10.0.0.0 Mask:30\n"
       "custs: entry 3 (line 3), 2001:db8::/31 straddling: 1208925819614629174706176 addresses held by earlier "
       "entries\n"
       "custs: entry 3 (line 3), 2001:db8::/31 straddling: 79228162514264337593543950336 addresses outside our.nets\n"
       "custs: entry 4 (line 4), 2001:db9::/32 outside: 79228162514264337593543950336 addresses outside our.nets\n"
       "custs: entry 5 (line 5), ::/0 everything: 79228162514264337593543950336 addresses held by earlier entries\n"
       "custs: entry 5 (line 5), ::/0 everything: 340282366841710300949110269838224261120 addresses outside "
       "our.nets\n",
       0,
       // Every address of ours is claimed: no DEFAULT row.
       HEAD6 + "everything" + ZEROS + "inside" + ZEROS + "outside" + ZEROS + "straddling" + ZEROS + "v4" + ZEROS,
       "custs: entry 3 (line 3), 2001:db8::/31 straddling: 1208925819614629174706176 addresses held by earlier "
       "entries\n"
       "custs: entry 3 (line 3), 2001:db8::/31 straddling: 79228162514264337593543950336 addresses outside our.nets\n"
       "custs: entry 4 (line 4), 2001:db9::/32 outside: 79228162514264337593543950336 addresses outside our.nets\n"
       "custs: entry 5 (line 5), ::/0 everything: 79228162514264337593543950336 addresses held by earlier entries\n"
       "custs: entry 5 (line 5), ::/0 everything: 340282366841710300949110269838224261120 addresses outside "
       "our.nets\n" + WARN},
      // ::/0 as a supernet: every address but :: is ours. /128 blocks, one
      // of them ::, which is never ours; the same block twice.
      {"the_whole_space_and_single_addresses",
       "::/0\n",
       "::1 one\n:: zero\n::1/128 again\n",
       "File\n",
       ":: Mask:0\n"
       "custs: entry 2 (line 2), ::/128 zero: 1 address outside our.nets\n"
       "custs: entry 3 (line 3), ::1/128 again: 1 address held by earlier entries\n",
       0,
       HEAD6 + "DEFAULT" + ZEROS + "again" + ZEROS + "one" + ZEROS + "zero" + ZEROS,
       "custs: entry 2 (line 2), ::/128 zero: 1 address outside our.nets\n"
       "custs: entry 3 (line 3), ::1/128 again: 1 address held by earlier entries\n" + WARN},
      // Overlapping supernets count once; an IPv4-mapped block.
      {"overlapping_supernets",
       "::ffff:192.0.2.0/120\n::ffff:192.0.2.128/121\n",
       "::ffff:192.0.2.0/121 low\n::ffff:192.0.2.0/119 wide\n",
       "File\n",
       "::ffff:192.0.2.0 Mask:120\n::ffff:192.0.2.128 Mask:121\n"
       "custs: entry 2 (line 2), ::ffff:192.0.2.0/119 wide: 128 addresses held by earlier entries\n"
       "custs: entry 2 (line 2), ::ffff:192.0.2.0/119 wide: 256 addresses outside our.nets\n",
       0,
       HEAD6 + "low" + ZEROS + "wide" + ZEROS,
       "custs: entry 2 (line 2), ::ffff:192.0.2.0/119 wide: 128 addresses held by earlier entries\n"
       "custs: entry 2 (line 2), ::ffff:192.0.2.0/119 wide: 256 addresses outside our.nets\n" + WARN},
      {"bad_ipv6_supernet", "10.0.0.0/30\n2001:db8::/129\n", "",
       "", "10.0.0.0 Mask:30\nour.nets: entry 2 is not an IPv6 address and a prefix length of 0 to 128: \"2001:db8::/129\" (line 2)\n",
       1, "", "our.nets: entry 2 is not an IPv6 address and a prefix length of 0 to 128: \"2001:db8::/129\" (line 2)\n"},
      {"ipv6_supernet_without_a_length", "2001:db8::\n", "",
       "", "our.nets: entry 1 is not an IPv6 address and a prefix length of 0 to 128: \"2001:db8::\" (line 1)\n", 1,
       "", "our.nets: entry 1 is not an IPv6 address and a prefix length of 0 to 128: \"2001:db8::\" (line 1)\n"},
      {"ipv6_supernet_with_a_zone_index", "fe80::1%eth0/64\n", "",
       "", "our.nets: entry 1 is not an IPv6 address and a prefix length of 0 to 128: \"fe80::1%eth0/64\" (line 1)\n", 1,
       "", "our.nets: entry 1 is not an IPv6 address and a prefix length of 0 to 128: \"fe80::1%eth0/64\" (line 1)\n"},
      {"zone_index_in_custs", "2001:db8::/32\n", "2001:db8::/48 a\nfe80::1%eth0 b\n",
       "Bad Statement in Line 2 : fe80::1%eth0 b\n",
       "2001:db8:: Mask:32\ncusts: entry 2 has a zone index: \"fe80::1%eth0\" (line 2)\n", 1,
       "", "Bad Statement in Line 2 : fe80::1%eth0 b\ncusts: entry 2 has a zone index: \"fe80::1%eth0\" (line 2)\n"},
      {"length_past_128_in_custs", "2001:db8::/32\n", "2001:db8::/129 a\n",
       "Bad Statement in Line 1 : 2001:db8::/129 a\n",
       "2001:db8:: Mask:32\ncusts: entry 1 has a prefix length over 128: \"2001:db8::/129\" (line 1)\n", 1,
       "", "Bad Statement in Line 1 : 2001:db8::/129 a\ncusts: entry 1 has a prefix length over 128: "
           "\"2001:db8::/129\" (line 1)\n"},
  };
  for (const Case& c : cases) {
    TempDir d;
    d.write("our.nets", c.nets);
    d.write("custs", c.custs);
    d.write_flow("f", "header 1800000000 0 0 0 0\n");
    RunResult tally = run_program(NETTALLY_BIN, {"nettally", "f"}, d.path());
    EXPECT_EQ(tally.out, c.tally_out) << c.name;
    EXPECT_EQ(tally.err, c.tally_err) << c.name;
    EXPECT_EQ(tally.status, c.status) << c.name;
    RunResult bill = run_program(NETBILL_BIN, {"netbill", "-o", "csv", "f"}, d.path());
    EXPECT_EQ(bill.out, c.bill_out) << c.name;
    EXPECT_EQ(bill.err, c.bill_err) << c.name;
    EXPECT_EQ(bill.status, c.status) << c.name;
  }
}

// A refused IPv6 entry of custs: the Bad Statement line as always (on
// standard output from nettally, on standard error from netbill), then,
// on standard error, the file, the entry and why, in our.nets's words;
// right after it also where both streams go into one file. The entry
// number counts entries, the line the file's lines. The run ends there,
// whatever good entries follow; an IPv4 entry, or an IPv6 one that lacks
// only its name, gets no second line. netbill names the file as -c gives
// it.
TEST(Ipv6, RefusedCustomerEntriesSayWhy) {
  struct Case {
    const char* name;
    std::string custs;
    std::string bad;  // the Bad Statement line
    std::string why;  // after "FILE: ", or "" for no second line
  };
  const std::string before = "2001:db8:1::/48 early\n192.0.2.0/25 v4\n\n";  // entries 1 and 2, then a blank line
  const std::string after = "2001:db8:2::/48 late\n";
  const Case cases[] = {
      {"a_length_over_128", before + "2001:db8:9::/148 newco\n" + after,
       "Bad Statement in Line 3 : 2001:db8:9::/148 newco\n",
       "entry 3 has a prefix length over 128: \"2001:db8:9::/148\" (line 4)\n"},
      {"a_zone_index", before + "fe80::1%eth0/64 newco\n" + after,
       "Bad Statement in Line 3 : fe80::1%eth0/64 newco\n",
       "entry 3 has a zone index: \"fe80::1%eth0/64\" (line 4)\n"},
      {"not_an_address", before + "2001:db8:::9/48 newco\n" + after,
       "Bad Statement in Line 3 : 2001:db8:::9/48 newco\n",
       "entry 3 is not an IPv6 address: \"2001:db8:::9/48\" (line 4)\n"},
      {"a_length_that_is_no_number", before + "2001:db8:9::/4B newco\n" + after,
       "Bad Statement in Line 3 : 2001:db8:9::/4B newco\n",
       "entry 3 has a prefix length that is not a decimal number: \"2001:db8:9::/4B\" (line 4)\n"},
      {"nothing_after_the_slash", "2001:db8:9::/ newco\n", "Bad Statement in Line 1 : 2001:db8:9::/ newco\n",
       "entry 1 has no prefix length after its /: \"2001:db8:9::/\" (line 1)\n"},
      // A control character shows as an escape, as in our.nets's messages.
      {"a_control_character", "2001:db8:9::\x01/64 newco\n", "Bad Statement in Line 1 : 2001:db8:9::\x01/64 newco\n",
       "entry 1 is not an IPv6 address: \"2001:db8:9::\\x01/64\" (line 1)\n"},
      // A good entry after the bad one changes nothing: the run ends at the
      // first bad one, which is the one named.
      {"two_bad_entries_the_first_named", before + "2001:db8:9::/148 newco\n" + after + "fe80::1%eth0 other\n",
       "Bad Statement in Line 3 : 2001:db8:9::/148 newco\n",
       "entry 3 has a prefix length over 128: \"2001:db8:9::/148\" (line 4)\n"},
      {"an_ipv6_entry_without_a_name", before + "2001:db8:9::/48", "Bad Statement in Line 3 : 2001:db8:9::/48 \n", ""},
      {"a_bad_ipv6_entry_without_a_name", before + "2001:db8:9::/148", "Bad Statement in Line 3 : 2001:db8:9::/148 \n",
       "entry 3 has a prefix length over 128: \"2001:db8:9::/148\" (line 4)\n"},
      {"an_ipv4_entry", before + "192.0.2.0/33 newco\n" + after, "Bad Statement in Line 3 : 192.0.2.0/33 newco\n", ""},
  };
  const std::string echo = "192.0.2.0 Mask:24\n2001:db8:: Mask:32\n";
  for (const Case& c : cases) {
    TempDir d;
    d.write("our.nets", "192.0.2.0/24\n2001:db8::/32\n");
    d.write("custs", c.custs);
    d.mkdir("defs");
    d.write("defs/custs.v6", c.custs);
    d.write_flow("f", "header 1800000000 0 0 0 0\n");
    std::string tally_why = c.why.empty() ? "" : "custs: " + c.why;
    RunResult tally = run_program(NETTALLY_BIN, {"nettally", "f"}, d.path());
    EXPECT_EQ(tally.out, c.bad) << c.name;
    EXPECT_EQ(tally.err, echo + tally_why) << c.name;
    EXPECT_EQ(tally.merged, echo + c.bad + tally_why) << c.name;
    EXPECT_EQ(tally.status, 1) << c.name;
    std::string bill_why = c.why.empty() ? "" : "defs/custs.v6: " + c.why;
    RunResult bill = run_program(NETBILL_BIN, {"netbill", "-c", "defs/custs.v6", "f"}, d.path());
    EXPECT_EQ(bill.out, "") << c.name;
    EXPECT_EQ(bill.err, c.bad + bill_why) << c.name;
    EXPECT_EQ(bill.status, 1) << c.name;
  }
}

}  // namespace
