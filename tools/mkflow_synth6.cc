// mkflow synth6 and the IPv6 side of mkflow custs: seeded IPv6 workloads
// for the benchmarks and tests, a listing of flows with IPv6 ends for
// v9send to send through nfcapd, and customer blocks inside IPv6
// supernets. A seed always draws the same bytes (tools/mkflow_rng.h).
//
//   mkflow synth6 --nets FILE --custs FILE --flows N --seed S [--out LISTING]
//                 [--addresses A] [--files K] [--start T] [--longest L]
//       writes N flows to LISTING (default "-", standard output), one a
//       line as v9send takes them:
//         proto src dst srcport dstport packets bytes out_packets out_bytes first_ms last_ms
//       in the proportions of mkflow synth: 90% crossing (the end of ours
//       source or destination at even odds), 8% internal, 2% with neither
//       end ours. The ends of ours come from A addresses of ours (default
//       500,000), drawn first: nine in ten at random inside a customer
//       block of FILE --custs (a block drawn at random, each alike; blocks
//       outside the supernets and IPv4 entries are passed over) and the
//       rest at random anywhere in the supernets (:: never). As in synth,
//       an end of ours is in four cases of five one of the first 4,096 of
//       them (the busy ones), skewed towards the first few by the cube of
//       a uniform number, and else any of the A. The outside ends are drawn
//       at random in 2000::/3 outside the supernets. Times as K files of
//       synth from T (default 1 file from 1700000000): the flows in order
//       in K runs of N/K, run k starting at T + 300·k, each flow at 0 to
//       299.999 s into its run and lasting 0 to L s (default 119), to the
//       millisecond. Protocols TCP, TCP, UDP and ICMPv6 at even odds; TCP
//       and UDP from a port 0..65535 to one of 0..1023, ICMPv6 an echo
//       request or reply (type 128 or 129, code 0: 32768 or 33024 as
//       dstport, srcport 0); packets 1..200 each way, bytes 40..1499 per
//       packet. Then one line on standard error:
//         mkflow: synth6: N flows: C crossing, I internal, X with neither end ours; D distinct addresses of ours
//       D counting the addresses of ours that the flows name.
//
//   mkflow custs --nets FILE ... with IPv6 supernets in FILE: IPv6 blocks
//       inside them, "ADDRESS/LENGTH custNNNNN" (RFC 5952 text), of lengths
//       from --min-prefix to --max-prefix (default 48 and 64 here) but never
//       shorter than the supernet drawn in, a supernet drawn in proportion
//       to its size. With --disjoint (the default) a block that overlaps
//       one written before is drawn again, prefix length and all; after
//       10,000 draws in vain the run fails. FILE must not mix the families.
//
// Supernets: one ADDRESS/LENGTH a line, as our.nets holds them.

#include <arpa/inet.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/output.h"
#include "tools/mkflow.h"
#include "tools/mkflow_fields.h"
#include "tools/mkflow_rng.h"
#include "tools/mkflow_writer.h"

using U128 = unsigned __int128;

namespace {

struct Block6 {
  U128 first, last;
  unsigned prefix;
};

U128 mask_of(unsigned prefix) { return prefix == 0 ? 0 : ~U128{0} << (128 - prefix); }

Block6 block_of(U128 a, unsigned prefix) {
  U128 m = mask_of(prefix);
  return {a & m, (a & m) | ~m, prefix};
}

U128 from_bytes(const uint8_t* b) {
  U128 a = 0;
  for (int i = 0; i < 16; i++) a = a << 8 | b[i];
  return a;
}

// RFC 5952 text of an address, as inet_ntop writes it.
void put_text(char* text, U128 a) {
  uint8_t b[16];
  for (int i = 15; i >= 0; i--, a >>= 8) b[i] = uint8_t(a);
  inet_ntop(AF_INET6, b, text, INET6_ADDRSTRLEN);
}

// "ADDRESS[/LENGTH]" as IPv6; false when it is none. No LENGTH: /128.
bool parse_block6(const std::string& word, bool length_required, Block6* b) {
  size_t slash = word.find('/');
  std::string address = word.substr(0, slash);
  unsigned prefix = 128;
  if (slash == std::string::npos) {
    if (length_required) return false;
  } else {
    std::string length = word.substr(slash + 1);
    if (length.empty() || length.size() > 3 || length.find_first_not_of("0123456789") != std::string::npos)
      return false;
    prefix = unsigned(std::stoul(length));
    if (prefix > 128) return false;
  }
  uint8_t bytes[16];
  if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return false;
  *b = block_of(from_bytes(bytes), prefix);
  return true;
}

std::vector<std::vector<std::string>> read_lines(const char* path) {
  FILE* f = fopen(path, "r");
  if (!f) mkflow_fail("cannot open", path);
  std::vector<std::vector<std::string>> lines;
  char buf[4096];
  while (fgets(buf, sizeof buf, f)) lines.push_back(split_words(buf));
  if (ferror(f)) mkflow_fail("reading", path);
  fclose(f);
  return lines;
}

// The IPv6 supernets of a file of them, one a line; exits 1 on a line
// that is none, an IPv4 entry among them included.
std::vector<Block6> read_supernets6(const char* path) {
  std::vector<Block6> supernets;
  long line = 0;
  for (const std::vector<std::string>& words : read_lines(path)) {
    line++;
    if (words.empty()) continue;
    Block6 b;
    if (!parse_block6(words[0], true, &b))
      mkflow_fail(words[0].find(':') == std::string::npos
                      ? "the supernets mix IPv4 and IPv6: draw each family's blocks from a file of its own"
                      : "not an IPv6 supernet (ADDRESS/LENGTH)",
                  words[0].c_str(), line);
    supernets.push_back(b);
  }
  if (supernets.empty()) mkflow_fail("no supernets in", path);
  return supernets;
}

bool inside(const std::vector<Block6>& blocks, U128 a) {
  for (const Block6& b : blocks)
    if (a >= b.first && a <= b.last) return true;
  return false;
}

U128 random128(Rng& rng) {
  U128 high = rng.next();
  return high << 64 | rng.next();
}

// A random address of the block.
U128 address_in(const Block6& b, Rng& rng) { return b.first | (random128(rng) & ~mask_of(b.prefix)); }

// A supernet drawn in proportion to its size (2^(128 - prefix)).
const Block6& draw_supernet(const std::vector<Block6>& supernets, Rng& rng) {
  if (supernets.size() == 1) return supernets[0];
  double total = 0;
  for (const Block6& s : supernets) total += std::ldexp(1.0, int(128 - s.prefix));
  double u = rng.unit() * total;
  for (const Block6& s : supernets) {
    u -= std::ldexp(1.0, int(128 - s.prefix));
    if (u < 0) return s;
  }
  return supernets.back();
}

// The options of a tool: --name value pairs, each name at most once.
struct Options {
  std::map<std::string, std::string> values;
  const char* get(const char* name, const char* dflt) const {
    auto it = values.find(name);
    if (it != values.end()) return it->second.c_str();
    if (!dflt) mkflow_fail("missing option", name);
    return dflt;
  }
  uint64_t number(const char* name, const char* dflt, uint64_t max) const {
    return parse_number(get(name, dflt), name, max, 0);
  }
};

Options read_options(int argc, char** argv, const std::vector<std::string>& names) {
  Options o;
  for (int i = 0; i < argc; i += 2) {
    if (std::find(names.begin(), names.end(), argv[i]) == names.end()) mkflow_fail("unknown option", argv[i]);
    if (i + 1 == argc) mkflow_fail("an option without its value", argv[i]);
    o.values[argv[i]] = argv[i + 1];
  }
  return o;
}

struct Hash128 {
  size_t operator()(U128 a) const {
    uint64_t x = uint64_t(a) ^ uint64_t(a >> 64) * 0x9E3779B97F4A7C15ull;
    return size_t(x ^ x >> 29);
  }
};

}  // namespace

// ---- synth6 ----------------------------------------------------------------

// Busy addresses, and the share of draws that go to them, as in synth.
constexpr size_t SYNTH6_BUSY = 4096;
constexpr uint64_t SYNTH6_BUSY_PERCENT = 80;
// Of the addresses of ours, the share drawn inside customer blocks.
constexpr uint64_t SYNTH6_IN_BLOCKS_PERCENT = 90;
// Draws of an outside end in 2000::/3 before any address will do, and in
// all before the run gives up: the supernets leave no room outside.
constexpr int SYNTH6_OUTSIDE_DRAWS = 1000;

int mkflow_synth6(int argc, char** argv) {
  Options o = read_options(argc, argv,
                           {"--nets", "--custs", "--flows", "--seed", "--out", "--addresses", "--files", "--start",
                            "--longest"});
  std::vector<Block6> supernets = read_supernets6(o.get("--nets", nullptr));
  uint64_t flows = o.number("--flows", nullptr, UINT64_MAX);
  Rng rng{o.number("--seed", nullptr, UINT64_MAX)};
  uint64_t pool_size = o.number("--addresses", "500000", UINT32_MAX);
  uint64_t files = o.number("--files", "1", UINT32_MAX);
  uint64_t start = o.number("--start", "1700000000", UINT32_MAX);
  uint64_t longest = o.number("--longest", "119", 86400);
  if (files == 0) mkflow_fail("--files must be at least 1");
  if (pool_size == 0) mkflow_fail("--addresses must be at least 1");

  // The customer blocks inside the supernets.
  std::vector<Block6> blocks;
  for (const std::vector<std::string>& words : read_lines(o.get("--custs", nullptr))) {
    Block6 b;
    if (words.size() >= 2 && words[0].find(':') != std::string::npos && parse_block6(words[0], false, &b)) {
      bool held = false;
      for (const Block6& s : supernets) held |= b.first >= s.first && b.last <= s.last;
      if (held) blocks.push_back(b);
    }
  }

  // The addresses of ours, all different; the first SYNTH6_BUSY the busy ones.
  std::vector<U128> pool;
  pool.reserve(pool_size);
  {
    std::unordered_set<U128, Hash128> seen;
    seen.reserve(pool_size);
    for (uint64_t tries = 0; pool.size() < pool_size; tries++) {
      if (tries > 100 * pool_size) mkflow_fail("the supernets hold fewer addresses than --addresses asks for");
      U128 a = !blocks.empty() && rng.below(100) < SYNTH6_IN_BLOCKS_PERCENT
                   ? address_in(blocks[rng.below(blocks.size())], rng)
                   : address_in(draw_supernet(supernets, rng), rng);
      if (a != 0 && seen.insert(a).second) pool.push_back(a);
    }
  }
  size_t busy = std::min<size_t>(SYNTH6_BUSY, pool.size());
  std::vector<uint8_t> named(pool.size());
  auto ours = [&]() {
    size_t i;
    if (rng.below(100) < SYNTH6_BUSY_PERCENT) {
      // Skewed: a cube of a uniform number piles up on the first busy ones.
      double u = rng.unit();
      i = size_t(u * u * u * double(busy));
    } else {
      i = size_t(rng.below(pool.size()));
    }
    named[i] = 1;
    return pool[i];
  };
  auto outside = [&]() {
    for (int tries = 0; tries < 2 * SYNTH6_OUTSIDE_DRAWS; tries++) {
      U128 a = random128(rng);
      if (tries < SYNTH6_OUTSIDE_DRAWS) a = (a >> 3) | U128{1} << 125;  // 2000::/3
      if (a != 0 && !inside(supernets, a)) return a;
    }
    mkflow_fail("the supernets leave no room for outside ends");
  };

  OutStream out = out_stream_open(o.get("--out", "-"));
  static char buf[1 << 16];
  size_t used = 0;
  uint64_t kinds[3] = {};  // crossing, internal, neither
  for (uint64_t k = 0; k < files; k++) {
    uint64_t n = flows / files + (k < flows % files ? 1 : 0);
    uint64_t run_start_ms = (start + 300 * k) * 1000;
    for (uint64_t i = 0; i < n; i++) {
      U128 src, dst;
      uint64_t kind = rng.below(100);
      if (kind < 90) {
        U128 in = ours(), out_addr = outside();
        bool in_is_src = rng.below(2) == 0;
        src = in_is_src ? in : out_addr;
        dst = in_is_src ? out_addr : in;
        kinds[0]++;
      } else if (kind < 98) {
        src = ours();
        dst = ours();
        kinds[1]++;
      } else {
        src = outside();
        dst = outside();
        kinds[2]++;
      }
      static const uint8_t protos[4] = {6, 6, 17, 58};
      unsigned proto = protos[rng.below(4)];
      unsigned sport, dport;
      if (proto == 58) {
        sport = 0;
        dport = unsigned(128 + rng.below(2)) << 8;
      } else {
        sport = unsigned(rng.below(65536));
        dport = unsigned(rng.below(1024));
      }
      uint64_t first_ms = run_start_ms + rng.below(300000);
      uint64_t last_ms = first_ms + rng.below(longest * 1000 + 1);
      uint64_t packets = 1 + rng.below(200), out_packets = 1 + rng.below(200);
      uint64_t bytes = packets * (40 + rng.below(1460)), out_bytes = out_packets * (40 + rng.below(1460));
      char src_text[INET6_ADDRSTRLEN], dst_text[INET6_ADDRSTRLEN];
      put_text(src_text, src);
      put_text(dst_text, dst);
      if (sizeof buf - used < 256) {
        out_stream_put(&out, reinterpret_cast<const uint8_t*>(buf), used);
        used = 0;
      }
      used += size_t(snprintf(buf + used, sizeof buf - used,
                              "%u %s %s %u %u %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64
                              "\n",
                              proto, src_text, dst_text, sport, dport, packets, bytes, out_packets, out_bytes,
                              first_ms, last_ms));
    }
  }
  out_stream_put(&out, reinterpret_cast<const uint8_t*>(buf), used);
  out_stream_close(&out);
  uint64_t distinct = uint64_t(std::count(named.begin(), named.end(), 1));
  err_printf("mkflow: synth6: %" PRIu64 " flows: %" PRIu64 " crossing, %" PRIu64 " internal, %" PRIu64
             " with neither end ours; %" PRIu64 " distinct addresses of ours\n",
             flows, kinds[0], kinds[1], kinds[2], distinct);
  err_flush();
  return 0;
}

// ---- custs of IPv6 supernets -----------------------------------------------

// Draws after which a disjoint block is given up on.
constexpr uint64_t CUSTS6_MAX_DRAWS = 10000;

bool nets_file_is_ipv6(const char* path) {
  for (const std::vector<std::string>& words : read_lines(path))
    if (!words.empty()) return words[0].find(':') != std::string::npos;
  return false;
}

int mkflow_custs6(const char* nets, uint64_t count, Rng rng, unsigned lo, unsigned hi, bool disjoint) {
  std::vector<Block6> supernets = read_supernets6(nets);
  if (lo > hi || hi > 128) mkflow_fail("bad prefix range");
  std::map<U128, U128> taken;  // first -> last, in the disjoint mode
  OutStream out = {stdout, "standard output"};
  for (uint64_t i = 0; i < count; i++) {
    Block6 b = {};
    bool placed = false;
    for (uint64_t tries = 0; tries < CUSTS6_MAX_DRAWS && !placed; tries++) {
      const Block6& s = draw_supernet(supernets, rng);
      unsigned p = std::max(lo + unsigned(rng.below(hi - lo + 1)), s.prefix);
      b = block_of(address_in(s, rng), p);
      if (!disjoint) break;
      auto next = taken.upper_bound(b.first);  // the first block that starts after b's start
      placed = (next == taken.end() || next->first > b.last) &&
               (next == taken.begin() || std::prev(next)->second < b.first);
    }
    if (disjoint) {
      if (!placed) {
        char what[160];
        snprintf(what, sizeof what,
                 "no room for block %" PRIu64 " among the IPv6 supernets after %" PRIu64
                 " draws (use a smaller --count, longer prefixes, or --overlapping)",
                 i, CUSTS6_MAX_DRAWS);
        mkflow_fail(what);
      }
      taken[b.first] = b.last;
    }
    char text[INET6_ADDRSTRLEN];
    put_text(text, b.first);
    if (printf("%s/%u cust%05" PRIu64 "\n", text, b.prefix, i) < 0) fail_writing(out.name);
  }
  out_stream_close(&out);
  return 0;
}
