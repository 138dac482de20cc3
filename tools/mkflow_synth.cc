// mkflow synth and mkflow custs: the seeded workloads of the benchmarks and
// the tests, a day of flow files for given supernets and a customer file of
// blocks inside them. A seed always draws the same bytes (tools/mkflow_rng.h);
// the flow files are encoded in tools/mkflow_writer.cc.
//
//   mkflow synth --nets FILE --records N --files K --seed S --out DIR
//                [--start T] [--fill ...] [--outside-in BLOCKS --outside-share P]
//                [--longest L]
//       K files DIR/flow.000 ... (flow.0000 ... from 1,001 files on) with
//       N records in all, file k starting at
//       T + 300·k, each flow at 0..299 s into its file and lasting 0..L
//       seconds (default 119, at most 65,236): 90% crossing (the
//       inside end skewed towards a few thousand busy addresses), 8%
//       internal, 2% with neither end inside the supernets of FILE. With
//       --outside-in, P% of the outside ends lie in BLOCKS (a.b.c.d/p,
//       separated by commas; none may overlap the supernets), the others
//       anywhere outside the supernets.
//   mkflow custs --nets FILE --count N --seed S [--min-prefix 22]
//                [--max-prefix 32] [--disjoint | --overlapping]
//       writes a customer file of N blocks inside the supernets to stdout,
//       each of a prefix length drawn from --min-prefix to --max-prefix but
//       never larger than the supernet it is drawn in. By default
//       (--disjoint) no two blocks overlap: a block that overlaps one
//       written before, or leaves fewer free addresses than blocks to come,
//       is drawn again, prefix length and all, so that large blocks grow
//       rarer as the space fills; after 10,000 draws in vain, the block is
//       the largest free one around a free address drawn at random, a single
//       address if need be. More blocks than the supernets have addresses
//       is an error. --overlapping keeps every block as drawn. IPv6
//       supernets get IPv6 blocks (tools/mkflow_synth6.cc).

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "flowformat/flow_format.h"
#include "tools/mkflow.h"
#include "tools/mkflow_rng.h"
#include "tools/mkflow_writer.h"

struct Block {
  uint32_t first;
  uint64_t size;
};

static Block make_block(unsigned a, unsigned b, unsigned c, unsigned d, unsigned p) {
  uint32_t addr = a << 24 | b << 16 | c << 8 | d;
  uint32_t mask = p == 0 ? 0 : ~uint32_t(0) << (32 - p);
  return {addr & mask, uint64_t(1) << (32 - p)};
}

static std::vector<Block> read_supernets(const char* path) {
  FILE* f = fopen(path, "r");
  if (!f) mkflow_fail("cannot open", path);
  std::vector<Block> blocks;
  unsigned a, b, c, d, p;
  long at = ftell(f);
  while (fscanf(f, " %u.%u.%u.%u/%u", &a, &b, &c, &d, &p) == 5) {
    if (p > 32) mkflow_fail("bad prefix length in", path);
    blocks.push_back(make_block(a, b, c, d, p));
    at = ftell(f);
  }
  // The IPv4 supernets end where the first word that is none stands; an
  // IPv6 one there is refused rather than passed over with the rest.
  char word[256];
  if (at >= 0 && fseek(f, at, SEEK_SET) == 0 && fscanf(f, "%255s", word) == 1 && strchr(word, ':'))
    mkflow_fail("the supernets mix IPv4 and IPv6: draw each family's blocks from a file of its own", word);
  fclose(f);
  if (blocks.empty()) mkflow_fail("no supernets in", path);
  return blocks;
}

// "a.b.c.d/p,a.b.c.d/p,...".
static std::vector<Block> parse_blocks(const char* list) {
  std::vector<Block> blocks;
  std::string all(list);
  size_t at = 0;
  while (at <= all.size()) {
    size_t comma = all.find(',', at);
    std::string one = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    unsigned a, b, c, d, p;
    char tail;
    if (sscanf(one.c_str(), "%u.%u.%u.%u/%u%c", &a, &b, &c, &d, &p, &tail) != 5 || a > 255 ||
        b > 255 || c > 255 || d > 255 || p > 32)
      mkflow_fail("bad block", one.c_str());
    blocks.push_back(make_block(a, b, c, d, p));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return blocks;
}

struct Space {
  std::vector<Block> blocks;
  uint64_t total = 0;
  bool inside(uint32_t a) const {
    for (const Block& b : blocks)
      if (a >= b.first && uint64_t(a) < b.first + b.size) return true;
    return false;
  }
  // The address of index i, counting every block's addresses in turn;
  // *in is set to the block it lies in.
  uint32_t nth(uint64_t i, const Block** in = nullptr) const {
    for (const Block& b : blocks) {
      if (in) *in = &b;
      if (i < b.size) return uint32_t(b.first + i);
      i -= b.size;
    }
    if (in) *in = &blocks[0];
    return blocks[0].first;
  }
};

static Space make_space(const char* nets) {
  Space s;
  s.blocks = read_supernets(nets);
  for (const Block& b : s.blocks) s.total += b.size;
  return s;
}

static uint32_t inside_address(const Space& s, const std::vector<uint32_t>& busy, Rng& rng) {
  for (;;) {
    uint32_t a;
    if (rng.below(100) < 80) {
      // Skewed: a cube of a uniform number piles up on the first busy ones.
      double u = rng.unit();
      a = busy[size_t(u * u * u * double(busy.size()))];
    } else {
      a = s.nth(rng.below(s.total));
    }
    if (a != 0) return a;
  }
}

// Where some outside ends lie, when asked: `share` percent of them in
// `blocks`.
struct OutsidePlaces {
  Space blocks;
  uint64_t share = 0;
};

static uint32_t outside_address(const Space& s, const OutsidePlaces& places, Rng& rng) {
  // Without --outside-in no number is drawn here, so the records are the
  // same as before the option existed.
  if (places.share > 0 && rng.below(100) < places.share) {
    for (;;) {
      uint32_t a = places.blocks.nth(rng.below(places.blocks.total));
      if (a != 0) return a;
    }
  }
  for (;;) {
    uint32_t a = uint32_t(rng.next());
    if (a != 0 && !s.inside(a)) return a;
  }
}

static const char* arg_value(int argc, char** argv, const char* name, const char* dflt) {
  for (int i = 0; i + 1 < argc; i++)
    if (strcmp(argv[i], name) == 0) return argv[i + 1];
  if (!dflt) mkflow_fail("missing option", name);
  return dflt;
}

int mkflow_synth(int argc, char** argv) {
  Space space = make_space(arg_value(argc, argv, "--nets", nullptr));
  uint64_t records = strtoull(arg_value(argc, argv, "--records", nullptr), nullptr, 10);
  uint64_t files = strtoull(arg_value(argc, argv, "--files", "1"), nullptr, 10);
  Rng rng{strtoull(arg_value(argc, argv, "--seed", "1"), nullptr, 10)};
  const char* dir = arg_value(argc, argv, "--out", nullptr);
  uint32_t start = uint32_t(strtoul(arg_value(argc, argv, "--start", "1700000000"), nullptr, 10));
  Fill fill = parse_fill(arg_value(argc, argv, "--fill", "zero"));
  uint64_t longest = strtoull(arg_value(argc, argv, "--longest", "119"), nullptr, 10);
  if (files == 0) mkflow_fail("--files must be at least 1");
  if (longest > 65535 - 299) mkflow_fail("--longest must leave the end offset within 16 bits");
  OutsidePlaces places;
  const char* outside_in = arg_value(argc, argv, "--outside-in", "");
  if (*outside_in) {
    places.blocks.blocks = parse_blocks(outside_in);
    for (const Block& b : places.blocks.blocks) {
      for (const Block& n : space.blocks)
        if (b.first < n.first + n.size && n.first < b.first + b.size)
          mkflow_fail("an --outside-in block overlaps the supernets", outside_in);
      places.blocks.total += b.size;
    }
    places.share = strtoull(arg_value(argc, argv, "--outside-share", nullptr), nullptr, 10);
    if (places.share > 100) mkflow_fail("--outside-share is a percentage");
  }
  mkdir(dir, 0777);

  std::vector<uint32_t> busy(4096);
  for (uint32_t& a : busy) a = space.nth(rng.below(space.total));

  // Numbers of at least three digits, all of one width, so that the
  // files' names sort in the order they were written, as a collector's do.
  int digits = 3;
  for (uint64_t n = files - 1; n >= 1000; n /= 10) digits++;
  static uint8_t chunk[FLOW_RECORD_SIZE * 4096];
  for (uint64_t k = 0; k < files; k++) {
    uint64_t n = records / files + (k < records % files ? 1 : 0);
    char path[4096];
    int length = snprintf(path, sizeof path, "%s/flow.%0*" PRIu64, dir, digits, k);
    if (length < 0 || size_t(length) >= sizeof path) mkflow_fail("path too long", dir);
    OutStream out = out_stream_open(path);
    uint32_t file_start = start + uint32_t(k * 300);
    uint8_t h[FLOW_HEADER_SIZE];
    fill_header(h, FLOW_MAGIC, file_start, file_start + 300, 0, uint32_t(n), 0, fill);
    out_stream_put(&out, h, sizeof h);
    size_t used = 0;
    for (uint64_t i = 0; i < n; i++) {
      RecordFields r = {};
      uint64_t kind = rng.below(100);
      if (kind < 90) {
        uint32_t in = inside_address(space, busy, rng), out_addr = outside_address(space, places, rng);
        bool in_is_src = rng.below(2) == 0;
        r.src = in_is_src ? in : out_addr;
        r.dst = in_is_src ? out_addr : in;
      } else if (kind < 98) {
        r.src = inside_address(space, busy, rng);
        r.dst = inside_address(space, busy, rng);
      } else {
        r.src = outside_address(space, places, rng);
        r.dst = outside_address(space, places, rng);
      }
      static const uint8_t protos[4] = {PROTO_TCP, PROTO_TCP, PROTO_UDP, PROTO_ICMP};
      r.protocol = protos[rng.below(4)];
      r.sport = uint16_t(rng.below(65536));
      r.dport = uint16_t(rng.below(1024));
      r.start_off = uint16_t(rng.below(300));
      r.end_off = uint16_t(r.start_off + rng.below(longest + 1));
      r.fpkts = uint32_t(1 + rng.below(200));
      r.rpkts = uint32_t(1 + rng.below(200));
      r.fbytes = uint32_t(r.fpkts * (40 + rng.below(1460)));
      r.rbytes = uint32_t(r.rpkts * (40 + rng.below(1460)));
      fill_record(chunk + used, r, fill);
      used += FLOW_RECORD_SIZE;
      if (used == sizeof chunk) {
        out_stream_put(&out, chunk, used);
        used = 0;
      }
    }
    out_stream_put(&out, chunk, used);
    out_stream_close(&out);
  }
  return 0;
}

// The supernets as sorted ranges that neither overlap nor touch: the
// addresses a customer block may take, each counted once however many
// supernets list it.
struct Range {
  uint32_t first, last;
};

static std::vector<Range> merged_ranges(const std::vector<Block>& blocks) {
  std::vector<Range> ranges;
  for (const Block& b : blocks) ranges.push_back({b.first, uint32_t(b.first + (b.size - 1))});
  std::sort(ranges.begin(), ranges.end(), [](Range x, Range y) { return x.first < y.first; });
  std::vector<Range> merged;
  for (Range r : ranges) {
    if (!merged.empty() && uint64_t(r.first) <= uint64_t(merged.back().last) + 1)
      merged.back().last = std::max(merged.back().last, r.last);
    else
      merged.push_back(r);
  }
  return merged;
}

// The blocks written so far in the disjoint mode, first -> last address.
using Taken = std::map<uint32_t, uint32_t>;

static bool overlaps_taken(const Taken& taken, uint32_t first, uint32_t last) {
  auto next = taken.upper_bound(first);  // the first block that starts after first
  if (next != taken.end() && next->first <= last) return true;
  return next != taken.begin() && std::prev(next)->second >= first;
}

// The free address of rank `rank` (0 = the lowest) and the free run of
// addresses around it, in the supernets less the blocks taken. rank is
// below the number of free addresses.
static Range nth_free(const std::vector<Range>& ranges, const Taken& taken, uint64_t rank, uint32_t* address) {
  for (Range r : ranges) {
    uint64_t at = r.first;  // 64-bit: a range may end at 255.255.255.255
    for (auto t = taken.lower_bound(r.first); at <= r.last; ++t) {
      uint64_t gap_end = t != taken.end() && t->first <= r.last ? uint64_t(t->first) : uint64_t(r.last) + 1;
      if (rank < gap_end - at) {
        *address = uint32_t(at + rank);
        return {uint32_t(at), uint32_t(gap_end - 1)};
      }
      rank -= gap_end - at;
      if (gap_end > r.last) break;
      at = uint64_t(t->second) + 1;
    }
  }
  mkflow_fail("no free address left");  // not reached: the caller counts them
}

// Draws after which a disjoint block stops being drawn at random (the
// benchmark's 20,000 blocks in a /9 and a /12 need at most 21 in a row).
constexpr uint64_t MAX_RANDOM_DRAWS = 10000;

int mkflow_custs(int argc, char** argv) {
  const char* nets = arg_value(argc, argv, "--nets", nullptr);
  // IPv6 supernets get IPv6 blocks, drawn in tools/mkflow_synth6.cc.
  bool ipv6 = nets_file_is_ipv6(nets);
  uint64_t count = strtoull(arg_value(argc, argv, "--count", nullptr), nullptr, 10);
  Rng rng{strtoull(arg_value(argc, argv, "--seed", "1"), nullptr, 10)};
  unsigned lo = unsigned(strtoul(arg_value(argc, argv, "--min-prefix", ipv6 ? "48" : "22"), nullptr, 10));
  unsigned hi = unsigned(strtoul(arg_value(argc, argv, "--max-prefix", ipv6 ? "64" : "32"), nullptr, 10));
  if (lo > hi || hi > (ipv6 ? 128u : 32u)) mkflow_fail("bad prefix range");
  bool disjoint = false, overlapping = false;
  for (int i = 0; i < argc; i++) {
    if (strcmp(argv[i], "--disjoint") == 0) disjoint = true;
    if (strcmp(argv[i], "--overlapping") == 0) overlapping = true;
  }
  if (disjoint && overlapping) mkflow_fail("--disjoint and --overlapping exclude each other");
  disjoint = !overlapping;
  if (ipv6) return mkflow_custs6(nets, count, rng, lo, hi, disjoint);
  Space space = make_space(nets);

  std::vector<Range> ranges = merged_ranges(space.blocks);
  uint64_t free_addresses = 0;
  for (Range r : ranges) free_addresses += uint64_t(r.last) - r.first + 1;
  if (disjoint && count > free_addresses) {
    char what[256];
    snprintf(what, sizeof what,
             "%" PRIu64 " disjoint blocks do not fit in the %" PRIu64
             " addresses of the supernets in %s (use a smaller --count, or --overlapping)",
             count, free_addresses, nets);
    mkflow_fail(what);
  }

  OutStream out = {stdout, "standard output"};
  Taken taken;
  for (uint64_t i = 0; i < count; i++) {
    // Room for the blocks still to come, one address each at least.
    uint64_t budget = free_addresses - (count - i - 1);
    unsigned p = 0;
    uint32_t a = 0;
    bool placed = false;
    for (uint64_t tries = 0; tries < MAX_RANDOM_DRAWS && !placed; tries++) {
      p = lo + unsigned(rng.below(hi - lo + 1));
      const Block* in = nullptr;
      a = space.nth(rng.below(space.total), &in);
      // Never larger than the supernet the address was drawn in, so that
      // the block stays inside it.
      unsigned supernet_prefix = 32 - unsigned(std::countr_zero(in->size));
      p = std::max(p, supernet_prefix);
      uint32_t mask = p == 0 ? 0 : ~uint32_t(0) << (32 - p);
      a &= mask;
      if (!disjoint) break;
      // A block that overlaps one written before, or leaves too little
      // room, is drawn again, prefix length and all, so that large blocks
      // grow rarer as the space fills.
      uint64_t size = uint64_t(1) << (32 - p);
      placed = size <= budget && !overlaps_taken(taken, a, a | ~mask);
    }
    if (disjoint && !placed) {
      // The space is nearly full: take a free address at random and the
      // largest block around it that is free and leaves room, down to the
      // single address if need be.
      Range gap = nth_free(ranges, taken, rng.below(free_addresses), &a);
      for (;; p++) {
        uint32_t mask = p == 0 ? 0 : ~uint32_t(0) << (32 - p);
        uint64_t first = a & mask, size = uint64_t(1) << (32 - p);
        if (first >= gap.first && first + size - 1 <= gap.last && size <= budget) break;
      }
      a &= p == 0 ? 0 : ~uint32_t(0) << (32 - p);
    }
    if (disjoint) {
      uint32_t last = a | (p == 32 ? 0 : ~uint32_t(0) >> p);
      taken[a] = last;
      free_addresses -= uint64_t(last) - a + 1;
    }
    if (printf("%u.%u.%u.%u/%u cust%05" PRIu64 "\n", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255, p, i) < 0)
      fail_writing(out.name);
  }
  out_stream_close(&out);
  return 0;
}
