// The reader of whole nfdump files, on the real files of nfcapd: every
// codec and both layouts give exactly the flows of the files' listings,
// from a file and from a pipe whose first bytes were read already, and
// the statistics recdump shows.
#include "flowformat/nfdump_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/read_full.h"
#include "flowformat/flow_reader.h"
#include "flowformat/nfdump_codec.h"

namespace {

std::string sample(const std::string& name) { return std::string(NFCAPD_SAMPLES) + "/" + name; }

std::vector<std::string> listing(const std::string& name) {
  std::ifstream in(sample(name));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A record as the listing shows it, times in seconds:
// proto src dst srcport dstport packets bytes out_packets out_bytes first last
std::string line_of(const NfRecord& r) {
  char src[INET6_ADDRSTRLEN], dst[INET6_ADDRSTRLEN];
  if (r.flow.family == AddressFamily::IPV6) {
    uint8_t s[16], d[16];
    for (int i = 0; i < 16; i++) {
      s[i] = uint8_t(r.src6 >> (120 - 8 * i));
      d[i] = uint8_t(r.dst6 >> (120 - 8 * i));
    }
    inet_ntop(AF_INET6, s, src, sizeof src);
    inet_ntop(AF_INET6, d, dst, sizeof dst);
  } else {
    uint32_t s = htonl(r.flow.src_addr), d = htonl(r.flow.dst_addr);
    inet_ntop(AF_INET, &s, src, sizeof src);
    inet_ntop(AF_INET, &d, dst, sizeof dst);
  }
  std::ostringstream o;
  o << unsigned(r.protocol) << ' ' << src << ' ' << dst << ' ' << r.src_port << ' ' << r.dst_port << ' '
    << r.flow.fwd_packets << ' ' << r.flow.fwd_bytes << ' ' << r.flow.rev_packets << ' ' << r.flow.rev_bytes
    << ' ' << r.flow.start << ' ' << r.flow.end;
  return o.str();
}

// The listing's line with its milliseconds made seconds, rounded down.
std::string in_seconds(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  f[9] = std::to_string(std::stoull(f[9]) / 1000);
  f[10] = std::to_string(std::stoull(f[10]) / 1000);
  std::string out;
  for (const std::string& w : f) out += (out.empty() ? "" : " ") + w;
  return out;
}

struct ReadResult {
  NfReadStatus status;
  std::vector<std::string> lines;
  std::string problem;
  NfCounts counts;
};

// Readers with no producer (the caller reads every block), one, and more
// than this machine may have processors: the flows, the messages and
// their order must be the same.
constexpr uint32_t PRODUCER_COUNTS[] = {0, 1, 3};

// A reader of its own for each count, kept open over the tests, as a
// program keeps its one reader over its files.
NfReader& reader_with(uint32_t producers) {
  static NfReader readers[NF_PRODUCERS_MAX + 1];
  NfReader& r = readers[producers];
  if (r.producers != producers) nf_reader_open(&r, producers);
  return r;
}

ReadResult read_all(int fd, const uint8_t* prefix, size_t n, uint32_t producers = 1) {
  NfReader& r = reader_with(producers);
  ReadResult out = {};
  ByteSource source;
  byte_source_start(&source, fd, prefix, n, {});
  NfReadStatus st = nf_reader_start(&r, &source);
  while (st == NF_READ_DATA) {
    const NfRecord* records;
    size_t count;
    st = nf_reader_records(&r, &records, &count);
    if (st == NF_READ_DATA)
      for (size_t i = 0; i < count; i++) out.lines.push_back(line_of(records[i]));
  }
  out.status = st;
  out.problem = r.problem.text;
  out.counts = r.counts;
  return out;
}

struct Sample {
  const char* file;
  const char* listing;
  uint8_t codec;
};
const Sample SAMPLES[] = {
    {"v9-none.nf", "v9-none.txt", NF_CODEC_NONE},   {"v9-lzo.nf", "v9-none.txt", NF_CODEC_LZO},
    {"v9-bz2.nf", "v9-none.txt", NF_CODEC_BZIP2},   {"v9-zstd.nf", "v9-none.txt", NF_CODEC_ZSTD},
    {"v1-none.nf", "v9-none.txt", NF_CODEC_NONE},   {"v9-lz4.nf", "v9-lz4.txt", NF_CODEC_LZ4},
    {"v9-sampled.nf", "v9-sampled.txt", NF_CODEC_NONE}, {"v9-tiny.nf", "v9-tiny.txt", NF_CODEC_NONE},
    {"v5-none.nf", "v5-none.txt", NF_CODEC_NONE},
};

// Read ahead on threads and by the caller alone, the same.
TEST(NfdumpFile, EveryRecordOfEverySample) {
  for (uint32_t producers : PRODUCER_COUNTS) {
    for (const Sample& s : SAMPLES) {
      int fd = open(sample(s.file).c_str(), O_RDONLY);
      ASSERT_GE(fd, 0) << s.file;
      ReadResult got = read_all(fd, nullptr, 0, producers);
      close(fd);
      if (!nf_codec_built_in(s.codec)) {
        EXPECT_EQ(got.status, NF_READ_DAMAGED) << s.file;
        EXPECT_EQ(got.problem, std::string("nfdump file compressed with ") + nf_codec_name(s.codec) +
                                   ", which this build cannot read: it was built without " +
                                   nf_codec_library(s.codec))
            << s.file;
        continue;
      }
      ASSERT_EQ(got.status, NF_READ_END) << s.file << ": " << got.problem;
      std::vector<std::string> want;
      for (const std::string& line : listing(s.listing)) want.push_back(in_seconds(line));
      EXPECT_EQ(got.lines, want) << s.file << " with " << producers << " producers";
    }
  }
}

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A descriptor of a temporary file that holds bytes, at offset 0.
int file_of(const std::string& bytes) {
  FILE* f = tmpfile();
  if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) return -1;
  int fd = dup(fileno(f));
  fclose(f);
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// A file of many blocks, more than the reader keeps in flight: the data
// blocks of three uncompressed samples in turn, so that a block handed on
// out of order would show, with the header's count of blocks made theirs
// and no appendix.
struct ManyBlocks {
  std::string file;
  std::vector<std::vector<std::string>> lines;  // each block's listing, in seconds
};
ManyBlocks many_blocks(uint32_t n) {
  const char* const files[] = {"v9-tiny.nf", "v5-none.nf", "v9-none.nf"};
  const char* const listings[] = {"v9-tiny.txt", "v5-none.txt", "v9-none.txt"};
  std::string block[3];
  std::vector<std::string> lines[3];
  for (int i = 0; i < 3; i++) {
    std::string f = bytes_of(sample(files[i]));
    uint32_t size = load_le32(reinterpret_cast<const uint8_t*>(f.data()) + 44);
    block[i] = f.substr(40, 12 + size);
    for (const std::string& line : listing(listings[i])) lines[i].push_back(in_seconds(line));
  }
  ManyBlocks m;
  m.file = bytes_of(sample("v9-tiny.nf")).substr(0, 40);
  for (size_t k = 0; k < 4; k++) m.file[36 + k] = char(uint8_t(n >> (8 * k)));
  m.file[18] = m.file[19] = 0;  // no appendix
  for (uint32_t b = 0; b < n; b++) {
    m.file += block[b % 3];
    m.lines.push_back(lines[b % 3]);
  }
  return m;
}

// Forty blocks come out in file order, read ahead or not; damage in the
// middle hands on every block before it and then says what is wrong; and a
// file let go halfway, while blocks are still being read ahead, leaves the
// next file to be read whole.
TEST(NfdumpFile, ManyBlocksInOrder) {
  ManyBlocks m = many_blocks(40);
  std::vector<std::string> all;
  for (const auto& b : m.lines) all.insert(all.end(), b.begin(), b.end());
  // Block 25 says it is larger than 5 MiB.
  size_t at = 40;
  for (int b = 0; b < 25; b++)
    at += 12 + load_le32(reinterpret_cast<const uint8_t*>(m.file.data()) + at + 4);
  std::string damaged = m.file;
  damaged[at + 4] = damaged[at + 5] = damaged[at + 6] = damaged[at + 7] = '\x7f';
  std::vector<std::string> before;
  for (int b = 0; b < 25; b++) before.insert(before.end(), m.lines[size_t(b)].begin(), m.lines[size_t(b)].end());

  for (uint32_t producers : PRODUCER_COUNTS) {
    std::string mode = " with " + std::to_string(producers) + " producers";
    int fd = file_of(m.file);
    ReadResult got = read_all(fd, nullptr, 0, producers);
    close(fd);
    EXPECT_EQ(got.status, NF_READ_END) << got.problem << mode;
    EXPECT_EQ(got.lines, all) << mode;

    fd = file_of(damaged);
    got = read_all(fd, nullptr, 0, producers);
    close(fd);
    EXPECT_EQ(got.status, NF_READ_DAMAGED) << mode;
    EXPECT_EQ(got.problem, "block 25 at offset " + std::to_string(at) + ": impossible size 2139062143 (1 to 5242868 bytes)")
        << mode;
    EXPECT_EQ(got.lines, before) << mode;

    for (int stop_after = 0; stop_after < 3; stop_after++) {
      // A file let go part-way, then the next file by the same reader.
      fd = file_of(m.file);
      NfReader& r = reader_with(producers);
      ByteSource source;
      byte_source_start(&source, fd, nullptr, 0, {});
      ASSERT_EQ(nf_reader_start(&r, &source), NF_READ_DATA);
      for (int i = 0; i < stop_after; i++) {
        const NfRecord* records;
        size_t count;
        ASSERT_EQ(nf_reader_records(&r, &records, &count), NF_READ_DATA);
      }
      int next = open(sample("v9-none.nf").c_str(), O_RDONLY);
      got = read_all(next, nullptr, 0, producers);
      close(next);
      close(fd);
      EXPECT_EQ(got.status, NF_READ_END) << got.problem << mode;
      EXPECT_EQ(got.lines, m.lines[2]) << "after " << stop_after << " batches" << mode;
    }
  }
}

// A reader closed in the middle of a file, its producers waiting for
// slots to free: they stop and are joined, the memory is given back, and
// the reader opened again reads the next file whole.
TEST(NfdumpFile, ClosedMidFileAndOpenedAgain) {
  static NfReader r;
  for (int round = 0; round < 3; round++) {
    nf_reader_open(&r, 3);
    int fd = open(sample("v9-none.nf").c_str(), O_RDONLY);
    ByteSource source;
    byte_source_start(&source, fd, nullptr, 0, {});
    ASSERT_EQ(nf_reader_start(&r, &source), NF_READ_DATA);
    const NfRecord* records;
    size_t count;
    ASSERT_EQ(nf_reader_records(&r, &records, &count), NF_READ_DATA);
    nf_reader_close(&r);
    close(fd);
    EXPECT_EQ(r.threads, 0u);
    for (const NfSlot& slot : r.slot) EXPECT_EQ(slot.data, nullptr);
  }
  nf_reader_open(&r, 3);
  int fd = open(sample("v9-none.nf").c_str(), O_RDONLY);
  ByteSource source;
  byte_source_start(&source, fd, nullptr, 0, {});
  ASSERT_EQ(nf_reader_start(&r, &source), NF_READ_DATA);
  size_t lines = 0;
  const NfRecord* records;
  size_t count;
  NfReadStatus st;
  while ((st = nf_reader_records(&r, &records, &count)) == NF_READ_DATA) lines += count;
  close(fd);
  EXPECT_EQ(st, NF_READ_END) << r.problem.text;
  EXPECT_EQ(lines, listing("v9-none.txt").size());
  nf_reader_close(&r);
}

// Through a pipe, its first 272 bytes read before the reader starts, as
// the programs read them to tell the format; and the flows of both
// families, the IPv6 ones counted too.
TEST(NfdumpFile, FromAPipeAfterItsFirstBytes) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    int in = open(sample("v9-lz4.nf").c_str(), O_RDONLY);
    char buf[1000];  // small pieces: the reader must wait for whole blocks
    for (ssize_t k; (k = read(in, buf, sizeof buf)) > 0;)
      if (write(fds[1], buf, size_t(k)) != k) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  uint8_t prefix[FLOW_HEADER_SIZE];
  ASSERT_EQ(read_full(fds[0], prefix, sizeof prefix), ssize_t(sizeof prefix));
  NfReader& r = reader_with(2);
  ByteSource source;
  byte_source_start(&source, fds[0], prefix, sizeof prefix, {});
  NfReadStatus st = nf_reader_start(&r, &source);
  uint64_t flows = 0, bytes = 0, flows6 = 0, bytes6 = 0;
  while (st == NF_READ_DATA) {
    FlowBatch batch;
    st = nf_reader_flows(&r, &batch);
    if (st != NF_READ_DATA) break;
    size_t v6 = 0;
    for (size_t i = 0; i < batch.count; i++) {
      const Flow& f = batch.flows[i];
      bool ipv6 = f.family == AddressFamily::IPV6;
      v6 += ipv6;
      (ipv6 ? flows6 : flows)++;
      (ipv6 ? bytes6 : bytes) += f.fwd_bytes + f.rev_bytes;
    }
    EXPECT_EQ(batch.v6_count, v6);
  }
  close(fds[0]);
  waitpid(child, nullptr, 0);
  if (!nf_codec_built_in(NF_CODEC_LZ4)) {
    EXPECT_EQ(st, NF_READ_DAMAGED);
    return;
  }
  ASSERT_EQ(st, NF_READ_END) << r.problem.text;
  uint64_t want_flows = 0, want_bytes = 0, want_ipv6 = 0, want_bytes6 = 0;
  for (const std::string& line : listing("v9-lz4.txt")) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    bool ipv6 = f[1].find(':') != std::string::npos;
    (ipv6 ? want_ipv6 : want_flows)++;
    (ipv6 ? want_bytes6 : want_bytes) += std::stoull(f[6]) + std::stoull(f[8]);
  }
  EXPECT_EQ(flows, want_flows);
  EXPECT_EQ(bytes, want_bytes);
  EXPECT_EQ(flows6, want_ipv6);
  EXPECT_EQ(bytes6, want_bytes6);
  EXPECT_EQ(r.counts.ipv6_flows, want_ipv6);
}

TEST(NfdumpFile, Summaries) {
  struct Case {
    const char* file;
    NfSummary want;
  };
  const Case cases[] = {
      {"v9-tiny.nf", {1700001982, 1700003078, 4, 14941, 13230631}},
      {"v1-none.nf", {1700000000, 1700003697, 3000, 721560777451, 906740663862}},
      {"v9-zstd.nf", {1700000000, 1700003697, 3000, 721560777451, 906740663862}},
  };
  for (const Case& c : cases) {
    int fd = open(sample(c.file).c_str(), O_RDONLY);
    NfReader& r = reader_with(1);
    ByteSource source;
    byte_source_start(&source, fd, nullptr, 0, {});
    NfReadStatus st = nf_reader_start(&r, &source);
    if (st == NF_READ_DAMAGED && !nf_codec_built_in(r.header.codec)) {
      close(fd);
      continue;
    }
    ASSERT_EQ(st, NF_READ_DATA) << c.file << ": " << r.problem.text;
    NfSummary s;
    bool found;
    ASSERT_EQ(nf_reader_summary(&r, &s, &found), NF_READ_DATA) << c.file << ": " << r.problem.text;
    ASSERT_TRUE(found) << c.file;
    EXPECT_EQ(s.first, c.want.first) << c.file;
    EXPECT_EQ(s.last, c.want.last) << c.file;
    EXPECT_EQ(s.flows, c.want.flows) << c.file;
    EXPECT_EQ(s.packets, c.want.packets) << c.file;
    EXPECT_EQ(s.bytes, c.want.bytes) << c.file;
    // The summary is read at its offset: the data blocks follow as before.
    const NfRecord* records;
    size_t count;
    EXPECT_EQ(nf_reader_records(&r, &records, &count), NF_READ_DATA) << c.file;
    close(fd);
  }
}

}  // namespace
