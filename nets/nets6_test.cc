// IPv6 definitions: the words our.nets and custs take as IPv6 (only where
// the IPv4 reading fails), the text of addresses and counts, and what the
// blocks of custs claim: first claim per address, counts past 2^64.
#include "nets/nets6.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nets/address6.h"
#include "nets/networks.h"

namespace {

Address6 a6(const char* text) {
  Address6 a = 0;
  EXPECT_TRUE(parse_address6(text, &a)) << text;
  return a;
}

std::string text6(Address6 a) {
  char text[ADDRESS6_TEXT_MAX];
  put_address6(text, a);
  return text;
}

// Every text form inet_pton takes, and the RFC 5952 text it comes back as.
TEST(Address6, FormsReadAndWritten) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1::", "2001:db8:0:1::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first longest run of zeros
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) EXPECT_EQ(text6(a6(c.in)), c.out) << c.in;
  Address6 a;
  for (const char* bad : {"fe80::1%eth0", "2001:db8::1::2", "12345::", "1.2.3.4", "", "2001:db8:g::"})
    EXPECT_FALSE(parse_address6(bad, &a)) << bad;
}

// The text of an address is inet_ntop's, to the byte: the run of zero
// groups it shortens, the first of equal runs, the forms with a dotted
// quad, over edge cases and a million random addresses whose groups are
// often zero.
TEST(Address6, TextAsInetNtopWritesIt) {
  auto check = [](Address6 a) {
    uint8_t bytes[16];
    address6_bytes(a, bytes);
    char expected[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, bytes, expected, sizeof expected), nullptr);
    char got[ADDRESS6_TEXT_MAX];
    size_t n = put_address6(got, a);
    ASSERT_EQ(std::string(got), std::string(expected));
    ASSERT_EQ(n, strlen(expected));
  };
  for (const char* text : {"::", "::1", "::2", "1::", "::ffff:192.0.2.1", "::ffff:0.0.0.1", "::192.0.2.1",
                           "::0.1.0.0", "::1:0:0", "0:0:0:0:0:1:0:0", "1:0:0:1:0:0:1:1", "1:0:1:0:1:0:1:0",
                           "1:2:3:4:5:6:7:8", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::ffff:0:0",
                           "::fffe:1.2.3.4", "0:0:0:0:ffff:0:1:2", "2001:db8:0:1::", "2001:db8::1:0:0:1"})
    check(a6(text));
  uint64_t x = 88172645463325252ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int n = 0; n < 1000000; n++) {
    Address6 a = 0;
    uint64_t r = next(), pick = next();
    for (int g = 0; g < 8; g++) {
      // Each group zero, 0xffff, small, or any, so that runs and the
      // dotted forms come up often.
      uint16_t w;
      switch ((pick >> (2 * g)) & 3) {
        case 0: w = 0; break;
        case 1: w = (pick >> 20) & 1 ? 0xffff : 0; break;
        case 2: w = uint16_t(r >> (8 * g)) & 0xF; break;
        default: w = uint16_t(r >> (6 * g));
      }
      a = a << 16 | w;
    }
    check(a);
    if (HasFatalFailure()) return;
  }
}

TEST(Address6, CountsAsDecimals) {
  struct Case {
    Count6 count;
    const char* text;
  };
  const Case cases[] = {
      {{0, false}, "0"},
      {{1, false}, "1"},
      {{Address6{1} << 64, false}, "18446744073709551616"},
      {{~Address6{0}, false}, "340282366920938463463374607431768211455"},
      {{0, true}, "340282366920938463463374607431768211456"},
      {count6_of(block6(0, 0)), "340282366920938463463374607431768211456"},
      {count6_minus(count6_of(block6(0, 0)), {1, false}), "340282366920938463463374607431768211455"},
      {count6_of(block6(a6("2001:db8::"), 48)), "1208925819614629174706176"},
  };
  for (const Case& c : cases) {
    char text[COUNT6_TEXT_MAX];
    put_count6(text, c.count);
    EXPECT_STREQ(text, c.text);
  }
}

// A custs network text is IPv6 only where it is no IPv4 one and holds a
// ':'; then ADDRESS[/LENGTH], 0 to 128, none meaning 128. A refused text
// gets its fault, the words of both files' messages.
TEST(ParseNetwork6, CustomerTexts) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    uint32_t length;
    const char* why = nullptr;
  };
  const std::string long_address = "2001:db8::" + std::string(246, '0') + "1";  // 257 characters
  const Case cases[] = {
      {"2001:db8::/32", true, "2001:db8::", 32},
      {"2001:db8::5", true, "2001:db8::5", 128},
      {"::/0", true, "::", 0},
      {"::ffff:192.0.2.0/120", true, "::ffff:192.0.2.0", 120},
      {"2001:DB8::1/128", true, "2001:db8::1", 128},
      {"2001:db8::/129", false, "", 0, "has a prefix length over 128"},
      {"2001:db8::/", false, "", 0, "has no prefix length after its /"},
      {"2001:db8::/48x", false, "", 0, "has a prefix length that is not a decimal number"},
      {"2001:db8::/-1", false, "", 0, "has a prefix length that is not a decimal number"},
      {"2001:db8::/+48", false, "", 0, "has a prefix length that is not a decimal number"},
      {"fe80::1%eth0", false, "", 0, "has a zone index"},
      {"fe80::1%eth0/64", false, "", 0, "has a zone index"},
      {"fe80::1%", false, "", 0, "has a zone index"},
      {"fe80::g%eth0/64", false, "", 0, "is not an IPv6 address"},  // no address before the zone
      {"2001:db8:::1", false, "", 0, "is not an IPv6 address"},
      {"2001:db8::1::2/64", false, "", 0, "is not an IPv6 address"},
      {"12345::/16", false, "", 0, "is not an IPv6 address"},
      {"192.0.2.1:80", false, "", 0, "is not an IPv6 address"},
      {"/64", false, "", 0, "is not an IPv6 address"},
      // The address before the length comes first.
      {"2001:db8:::1/129", false, "", 0, "is not an IPv6 address"},
      {"2001:db8::/0048", true, "2001:db8::", 48},  // decimal digits, as %u reads them
      {"2001:db8::/99999999999", false, "", 0, "has a prefix length over 128"},
      {long_address.c_str(), false, "", 0, "is longer than 255 characters"},
  };
  for (const Case& c : cases) {
    Address6 a = 0;
    uint32_t length = 0;
    const char* why = "untouched";
    EXPECT_EQ(parse_network6(c.text, false, &a, &length, &why), c.ok) << c.text;
    EXPECT_STREQ(why, c.why) << c.text;
    // The same verdict without asking why.
    EXPECT_EQ(parse_network6(c.text, false, &a, &length), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(text6(a), c.address) << c.text;
    EXPECT_EQ(length, c.length) << c.text;
  }
  // our.nets requires the length.
  Address6 a;
  uint32_t length;
  const char* why = nullptr;
  EXPECT_FALSE(parse_network6("2001:db8::5", true, &a, &length, &why));
  EXPECT_STREQ(why, "has no prefix length");
  EXPECT_FALSE(parse_network6("fe80::1%eth0", true, &a, &length, &why));
  EXPECT_STREQ(why, "has a zone index");
  EXPECT_TRUE(parse_network6("2001:db8::5/128", true, &a, &length, &why));
  EXPECT_EQ(why, nullptr);
  // The IPv4 reading comes first: "10.0.0.1:x" is 10.0.0.1.
  uint32_t network, prefix;
  EXPECT_TRUE(parse_customer_network("10.0.0.1:x", &network, &prefix));
  EXPECT_EQ(network, 0x0A000001u);
}

// our.nets: an entry the IPv4 pattern refuses and whose first word holds a
// ':' is IPv6; its text for a message is that word.
TEST(ReadSupernetEntry, Ipv6Words) {
  struct Case {
    const char* text;
    std::vector<std::string> entries;  // "ADDRESS/LENGTH" or "a.b.c.d/p"
    std::string refused;               // the refused entry's text, "" for none
    bool refused_ipv6;
    int line;
    const char* why = nullptr;  // of a refused IPv6 entry
  };
  const Case cases[] = {
      {"2001:db8::/32\n10.0.0.0/8\n", {"2001:db8::/32", "10.0.0.0/8"}, "", false, 0},
      {"  fe80::/10 \n\n::/0", {"fe80::/10", "::/0"}, "", false, 0},
      {"::ffff:192.0.2.0/120\n", {"::ffff:192.0.2.0/120"}, "", false, 0},
      {"2001:db8::5/32 2001:db8::/48\n", {"2001:db8::5/32", "2001:db8::/48"}, "", false, 0},
      {"10.0.0.0/8\n2001:db8::/129\n", {"10.0.0.0/8"}, "2001:db8::/129", true, 2, "has a prefix length over 128"},
      {"2001:db8::\n", {}, "2001:db8::", true, 1, "has no prefix length"},
      {"fe80::1%eth0/64\n", {}, "fe80::1%eth0/64", true, 1, "has a zone index"},
      {"2001:db8:::/32\n", {}, "2001:db8:::/32", true, 1, "is not an IPv6 address"},
      // No ':' in the first word: the IPv4 message, with its text.
      {"10.0.0.x/8\n", {}, "10.0.0.x", false, 1},
      {"10. 2:3::/8\n", {}, "10. 2:", false, 1},
      {"1.2.3.4/33\n", {}, "1.2.3.4/33", false, 1},
  };
  for (const Case& c : cases) {
    FILE* f = fmemopen(const_cast<char*>(c.text), strlen(c.text), "r");
    ASSERT_NE(f, nullptr);
    int line = 1;
    SupernetEntry e;
    std::vector<std::string> got;
    SupernetRead r;
    while ((r = read_supernet_entry(f, &line, &e)) == SUPERNET_ENTRY) {
      char text[80];
      if (e.ipv6) {
        snprintf(text, sizeof text, "%s/%u", text6(e.address6).c_str(), e.prefix6);
      } else {
        snprintf(text, sizeof text, "%u.%u.%u.%u/%u", e.number[0], e.number[1], e.number[2], e.number[3],
                 e.number[4]);
      }
      got.push_back(text);
    }
    fclose(f);
    EXPECT_EQ(got, c.entries) << c.text;
    EXPECT_EQ(r, c.refused.empty() ? SUPERNET_END : SUPERNET_REFUSED) << c.text;
    if (c.refused.empty()) continue;
    EXPECT_EQ(std::string(e.text, e.text_length), c.refused) << c.text;
    EXPECT_EQ(e.ipv6, c.refused_ipv6) << c.text;
    EXPECT_EQ(e.line, c.line) << c.text;
    if (c.refused_ipv6) {
      EXPECT_STREQ(e.why, c.why) << c.text;
    }
  }
  // A word longer than 255 characters is refused as such, its text cut.
  const std::string long_word = "2001:db8::" + std::string(300, '0') + "/32\n";
  FILE* f = fmemopen(const_cast<char*>(long_word.data()), long_word.size(), "r");
  ASSERT_NE(f, nullptr);
  int line = 1;
  SupernetEntry e;
  EXPECT_EQ(read_supernet_entry(f, &line, &e), SUPERNET_REFUSED);
  fclose(f);
  EXPECT_TRUE(e.ipv6);
  EXPECT_TRUE(e.text_cut);
  EXPECT_EQ(std::string(e.text, e.text_length), long_word.substr(0, SUPERNET_TEXT_MAX));
  EXPECT_STREQ(e.why, "is longer than 255 characters");
}

}  // namespace
