// nfdump's files end to end: nettally, netbill and recdump on nfcapd's
// real files, on directories that mix them with ours and with the file
// the collector is still writing, and on every kind of damage, each with
// its exact message and no report.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "flowformat/nfdump_test_util.h"
#include "tests/e2e.h"

namespace {

std::string sample(const std::string& name) { return read_file(std::string(NFCAPD_SAMPLES) + "/" + name); }

// Whether the build reads files of this codec (cmake/codecs.cmake).
#ifndef NETTALLY_HAVE_LZO
#define NETTALLY_HAVE_LZO 0
#endif
#ifndef NETTALLY_HAVE_BZIP2
#define NETTALLY_HAVE_BZIP2 0
#endif
#ifndef NETTALLY_HAVE_LZ4
#define NETTALLY_HAVE_LZ4 0
#endif
#ifndef NETTALLY_HAVE_ZSTD
#define NETTALLY_HAVE_ZSTD 0
#endif

// The message of a file whose codec the build lacks, or `otherwise`.
std::string unless_missing(bool built, const std::string& path, const std::string& codec, const std::string& library,
                           const std::string& otherwise) {
  if (built) return otherwise;
  return path + ": nfdump file compressed with " + codec + ", which this build cannot read: it was built without " +
         library + "\n";
}

void put_le(std::string& s, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; i++) s[at + size_t(i)] = char(uint8_t(v >> (8 * i)));
}
std::string with_le(std::string s, size_t at, uint64_t v, int width) {
  put_le(s, at, v, width);
  return s;
}
std::string with_bytes(std::string s, size_t at, const std::string& bytes) {
  s.replace(at, bytes.size(), bytes);
  return s;
}

const char* const NETS = "198.51.100.0/24\n203.0.113.0/24\n";
const char* const NETS_ECHO = "198.51.100.0 Mask:24\n203.0.113.0 Mask:24\n";

// nettally on one file f, in a fresh directory with NETS and no customers.
RunResult tally_file(const std::string& bytes) {
  TempDir dir;
  dir.write("our.nets", NETS);
  dir.write("custs", "");
  dir.write("f", bytes);
  return run_program(NETTALLY_BIN, {"nettally", "f"}, dir.path());
}

// Every sample, the listing of the flows it holds, and whether this build
// reads its codec.
struct Sample {
  const char* file;
  const char* listing;
  bool built;
};
const Sample SAMPLES[] = {
    {"v9-none.nf", "v9-none.txt", true},          {"v9-lzo.nf", "v9-none.txt", NETTALLY_HAVE_LZO},
    {"v9-bz2.nf", "v9-none.txt", NETTALLY_HAVE_BZIP2}, {"v9-zstd.nf", "v9-none.txt", NETTALLY_HAVE_ZSTD},
    {"v1-none.nf", "v9-none.txt", true},          {"v9-lz4.nf", "v9-lz4.txt", NETTALLY_HAVE_LZ4},
    {"v9-sampled.nf", "v9-sampled.txt", true},    {"v9-tiny.nf", "v9-tiny.txt", true},
    {"v5-none.nf", "v5-none.txt", true},
};

// The flow file of ours that holds a listing's IPv4 flows, made by mkflow.
std::string twin_of(const TempDir& dir, const std::string& listing) {
  RunResult r = run_program(MKFLOW_BIN,
                            {"mkflow", "nflines", std::string(NFCAPD_SAMPLES) + "/" + listing, dir.at("twin")},
                            dir.path());
  EXPECT_EQ(r.status, 0) << listing << ": " << r.err;
  return read_file(dir.at("twin"));
}

// Every sample against its twin: nettally prints, byte for byte, the report
// of the file of ours that holds the same IPv4 flows, with the IPv6 ones
// named once, and netbill bills the same. The networks and customers make
// crossing, internal and strange flows of the samples' addresses, and claim
// some of them for customers, so that every column is exercised.
TEST(NfdumpTally, EverySampleAsItsTwin) {
  const char* const nets = "198.51.100.0/24\n203.0.113.0/25\n10.0.0.0/9\n172.20.0.0/16\n";
  const char* const custs = "198.51.100.0/26 acme\n203.0.113.0/28 globex\n10.20.0.0/16 initech\n";
  for (const Sample& c : SAMPLES) {
    if (!c.built) continue;  // the refusal is checked with the damaged files
    TempDir ours, theirs;
    for (const TempDir* d : {&ours, &theirs}) {
      d->write("our.nets", nets);
      d->write("custs", custs);
    }
    theirs.write("f", sample(c.file));
    ours.write("f", twin_of(ours, c.listing));
    unsigned ipv6 = 0;  // the listing's lines with an IPv6 address
    std::ifstream in(std::string(NFCAPD_SAMPLES) + "/" + c.listing);
    for (std::string line; std::getline(in, line);) ipv6 += line.find(':') != std::string::npos;
    const std::string note =
        ipv6 == 0 ? "" : "f: " + std::to_string(ipv6) + " IPv6 flows not tallied: the table holds IPv4 addresses\n";

    RunResult want = run_program(NETTALLY_BIN, {"nettally", "f"}, ours.path());
    RunResult got = run_program(NETTALLY_BIN, {"nettally", "f"}, theirs.path());
    ASSERT_EQ(want.status, 0) << c.file << want.err;
    EXPECT_NE(want.out, "") << c.file;
    EXPECT_EQ(got.out, want.out) << c.file;
    EXPECT_EQ(got.err, want.err + note) << c.file;
    EXPECT_EQ(got.status, 0) << c.file;

    const std::vector<std::string> bill = {"netbill", "-o", "csv", "-i", "1h", "f"};
    RunResult want_bill = run_program(NETBILL_BIN, bill, ours.path());
    RunResult got_bill = run_program(NETBILL_BIN, bill, theirs.path());
    ASSERT_EQ(want_bill.status, 0) << c.file << want_bill.err;
    EXPECT_EQ(got_bill.out, want_bill.out) << c.file;
    const std::string bill_note =
        ipv6 == 0 ? "" : "netbill: not billed: " + std::to_string(ipv6) + " IPv6 flows: the table holds IPv4 addresses\n";
    EXPECT_EQ(got_bill.err, want_bill.err + bill_note) << c.file;
    EXPECT_EQ(got_bill.status, 0) << c.file;
  }
}

struct Damage {
  const char* name;
  std::string file;
  std::string message;  // after "f: "
  bool built = true;    // the codec is built in
  std::string codec = "", library = "";
};

// Every kind of damage ends the run with the file's name, what is wrong,
// status 1 and no report: the line "File" and nothing more.
TEST(NfdumpTally, DamagedFilesEndTheRun) {
  const std::string tiny = sample("v9-tiny.nf");
  const std::string lz4 = sample("v9-lz4.nf"), lzo = sample("v9-lzo.nf"), bz2 = sample("v9-bz2.nf"),
                    zstd = sample("v9-zstd.nf");
  const std::string ff(16, '\xff');
  const Damage cases[] = {
      {"cut_in_a_block", lz4.substr(0, 1000), "block 0 at offset 40: cut short: 948 of its 496158 bytes are there",
       NETTALLY_HAVE_LZ4, "LZ4", "liblz4"},
      {"a_size_past_the_end", with_le(tiny, 44, 5000, 4),
       "block 0 at offset 40: cut short: 771 of its 5000 bytes are there"},
      {"more_blocks_than_the_file_has", with_le(tiny, 36, 3, 4),
       "cut short: nothing at offset 823, where block 2 of 3 should start"},
      {"block_header_cut", tiny.substr(0, 47), "block 0 at offset 40: cut short in its 12-byte header (7 bytes)"},
      {"size_0", with_le(tiny, 44, 0, 4), "block 0 at offset 40: impossible size 0 (1 to 5242868 bytes)"},
      {"size_beyond_5_MiB", with_le(tiny, 44, 5242869, 4),
       "block 0 at offset 40: impossible size 5242869 (1 to 5242868 bytes)"},
      {"no_record", with_le(tiny, 40, 0, 4), "block 0 at offset 40: holds no record"},
      {"codec_9", with_le(tiny, 16, 9, 1), "nfdump file of unknown compression 9 (0 to 4 are known)"},
      {"encrypted", with_le(tiny, 17, 1, 1), "nfdump file encrypted (encryption 1), which cannot be read"},
      {"header_cut", tiny.substr(0, 30), "nfdump file cut short in its header: 30 of 40 bytes"},
      {"record_size", with_le(tiny, 0x56, 2, 2), "block 0 at offset 40: record 1 at byte 32: impossible size 2 (4 to 568)"},
      {"element_length", with_le(tiny, 0x6e, 1024, 2),
       "block 0 at offset 40: record 1 at byte 32: element 1 (id 1) has the impossible length 1024 (4 to 108)"},
      {"garbled_lz4", with_bytes(lz4, 52, ff), "block 0 at offset 40: corrupt LZ4 data", NETTALLY_HAVE_LZ4, "LZ4",
       "liblz4"},
      {"garbled_lzo", with_bytes(lzo, 52, ff), "block 0 at offset 40: corrupt LZO data", NETTALLY_HAVE_LZO, "LZO",
       "liblzo2"},
      {"garbled_bzip2", with_bytes(bz2, 52, "BZh0"), "block 0 at offset 40: corrupt BZIP2 data", NETTALLY_HAVE_BZIP2,
       "BZIP2", "libbz2"},
      {"garbled_zstd", with_bytes(zstd, 52, ff), "block 0 at offset 40: corrupt ZSTD data", NETTALLY_HAVE_ZSTD, "ZSTD",
       "libzstd"},
  };
  for (const Damage& c : cases) {
    RunResult r = tally_file(c.file);
    std::string message = unless_missing(c.built, "f", c.codec, c.library, "f: " + c.message + "\n");
    EXPECT_EQ(r.out, "File\n") << c.name;
    EXPECT_EQ(r.err, NETS_ECHO + message) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
  }
}

// What looks like an nfdump file of another host or layout is none this
// version reads: the usual refusal, with a word on what it is.
TEST(NfdumpTally, ForeignFiles) {
  const std::string tiny = sample("v9-tiny.nf");
  const struct {
    const char* name;
    std::string file;
    std::string err;
  } cases[] = {
      {"big_endian", with_bytes(tiny, 0, "\xa5\x0c"),
       "f: an nfdump file written on a big-endian host, which this version does not read\n"},
      {"layout_3", with_le(tiny, 2, 3, 2), "f: an nfdump file of layout 3: this version reads layouts 1 and 2\n"},
  };
  for (const auto& c : cases) {
    RunResult r = tally_file(c.file);
    EXPECT_EQ(r.out, "File\nNo KVRZ File\n") << c.name;
    EXPECT_EQ(r.err, NETS_ECHO + c.err) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
  }
}

// A collector's directory: our files and nfcapd's side by side, the file
// nfcapd is still writing left out with a note, everything else named.
// The report adds the flows of both formats into one.
TEST(NfdumpTally, DirectoryOfBothFormats) {
  TempDir dir;
  dir.write("our.nets", "198.51.100.0/24\n");
  dir.write("custs", "198.51.100.9 acme\n");
  dir.mkdir("flows");
  // 198.51.100.9 gets 1,000 bytes in and 2,000 out, starting before the
  // nfdump file's flow of it.
  dir.write_flow("flows/flow.202311142245",
                 "header 1700001900 1700002200 0 1 2\n"
                 "tcp 203.0.113.1:5 198.51.100.9:80 100 110 1 1000 1 2000\n");
  dir.write("flows/nfcapd.202311142245", sample("v9-tiny.nf"));
  // What nfcapd leaves while collecting: a header that says no block yet.
  dir.write("flows/nfcapd.current.4711", with_le(with_le(sample("v9-tiny.nf").substr(0, 652), 36, 0, 4), 18, 0, 2));
  dir.write("flows/notes.txt", "not flows\n");
  RunResult r = run_program(NETTALLY_BIN, {"nettally", "flows"}, dir.path());
  std::string walk;
  for (const std::string& name : list_directory(dir.at("flows"))) {
    walk += walk_line(name);
    if (name == "nfcapd.202311142245")
      walk += "nfcapd.202311142245: 2 IPv6 flows not tallied: the table holds IPv4 addresses\n";
  }
  // 198.51.100.9: 10,934,760 + 1,000 bytes in, 1,107,656 + 2,000 out;
  // 198.51.100.219: the UDP flow of 252,076 bytes, 17,235 back.
  EXPECT_EQ(r.out,
            "198.51.100.9 10935760 1109656 11721 1229 1700002000 1700002178 0 0 acme\n"
            "198.51.100.219 252076 17235 674 15 1700002398 1700002412 0 0 DEFAULT\n");
  EXPECT_EQ(r.err, "198.51.100.0 Mask:24\n" + walk);
  EXPECT_EQ(r.status, 0);
}

// One line of recdump for a line of a listing (proto src dst srcport
// dstport packets bytes out_packets out_bytes first_ms last_ms), made with
// the literal formats, in UTC.
std::string dump_line(const std::string& listing_line) {
  std::istringstream in(listing_line);
  std::string src, dst;
  unsigned proto, sport, dport;
  unsigned long pk, by, opk, oby, first_ms, last_ms;
  in >> proto >> src >> dst >> sport >> dport >> pk >> by >> opk >> oby >> first_ms >> last_ms;
  unsigned long start = first_ms / 1000, end = last_ms / 1000;
  unsigned long duration = end >= start ? end - start : 0;
  bool v6 = src.find(':') != std::string::npos;
  char line[512];
  int n;
  if (proto == 1) {
    n = snprintf(line, sizeof line, "ICMP(1) %s %s %u %u", src.c_str(), dst.c_str(), dport >> 8, dport & 255);
  } else if (proto == 6 || proto == 17) {
    std::string s = v6 ? "[" + src + "]" : src, d = v6 ? "[" + dst + "]" : dst;
    n = snprintf(line, sizeof line, proto == 6 ? "TCP(6) %s:%-u %s:%-u" : "UDP(17) %s:%-u %s:%-u", s.c_str(),
                 sport, d.c_str(), dport);
  } else {
    n = snprintf(line, sizeof line, "OTHER(%u) %s %s", proto, src.c_str(), dst.c_str());
  }
  auto rate = [&](unsigned long bytes) {
    return duration < 3 ? 0.0 : double(float(double(bytes) * 0.0078 / double(duration)));
  };
  time_t t = time_t(start);
  struct tm tm;
  gmtime_r(&t, &tm);
  char when[9];
  strftime(when, sizeof when, "%T", &tm);
  snprintf(line + n, sizeof line - size_t(n), " %lu %lu %.2f %lu %lu %.2f %s %lu\n", pk, by, rate(by), opk, oby,
           rate(oby), when, duration);
  return line;
}

// recdump on every sample: the summary from the file's statistics (which
// the listing's totals equal), then each flow record's line in file order.
TEST(NfdumpDump, EverySampleAgainstItsListing) {
  for (const Sample& c : SAMPLES) {
    TempDir dir;
    RunResult r = run_program(RECDUMP_BIN, {"recdump", std::string(NFCAPD_SAMPLES) + "/" + c.file}, dir.path());
    if (!c.built) {
      EXPECT_EQ(r.status, 1) << c.file;
      EXPECT_NE(r.err.find("which this build cannot read"), std::string::npos) << c.file;
      continue;
    }
    std::ifstream in(std::string(NFCAPD_SAMPLES) + "/" + c.listing);
    unsigned long flows = 0, packets = 0, bytes = 0, first = ~0ul, last = 0;
    std::string lines;
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string w[11];
      for (std::string& x : w) f >> x;
      flows++;
      packets += std::stoul(w[5]) + std::stoul(w[7]);
      bytes += std::stoul(w[6]) + std::stoul(w[8]);
      first = std::min(first, std::stoul(w[9]) / 1000);
      last = std::max(last, std::stoul(w[10]) / 1000);
      lines += dump_line(line);
    }
    std::string summary = "Start:" + std::to_string(first) + " Stop:" + std::to_string(last) + "\nFlows:" +
                          std::to_string(flows) + " Pkts:" + std::to_string(packets) +
                          " Bytes:" + std::to_string(bytes) + "\n";
    EXPECT_EQ(r.out, summary + lines) << c.file;
    EXPECT_EQ(r.err, "") << c.file;
    EXPECT_EQ(r.status, 0) << c.file;
  }
}

// A file without statistics (no appendix) is summed from its records; a
// pipe is read whole first, since the statistics come last; damage ends
// the dump after the lines before it.
TEST(NfdumpDump, WithoutStatisticsFromAPipeAndDamaged) {
  const std::string tiny = sample("v9-tiny.nf");
  TempDir dir;
  // The same file without its appendix.
  dir.write("plain.nf", with_le(tiny.substr(0, 652), 18, 0, 2));
  dir.write("cut.nf", tiny.substr(0, 300));
  // A header that counts one block more than there are, and one more
  // still: the appendix is read as a block, of records no flows.
  dir.write("more.nf", with_le(tiny, 36, 3, 4));
  // An appendix at the largest offsets a file can have, and beyond.
  dir.write("far.nf", with_le(tiny, 24, 0x7ffffffffffffffe, 8));
  dir.write("beyond.nf", with_le(tiny, 24, 0x8000000000000000, 8));
  std::ifstream in(std::string(NFCAPD_SAMPLES) + "/v9-tiny.txt");
  std::string lines;
  for (std::string line; std::getline(in, line);) lines += dump_line(line);
  const std::string summary = "Start:1700001982 Stop:1700003078\nFlows:4 Pkts:14941 Bytes:13230631\n";

  RunResult plain = run_program(RECDUMP_BIN, {"recdump", "plain.nf"}, dir.path());
  EXPECT_EQ(plain.out, summary + lines);
  EXPECT_EQ(plain.status, 0);

  RunResult piped =
      run_program(RECDUMP_BIN, {"recdump", "/dev/stdin"}, dir.path(), "UTC", std::string(NFCAPD_SAMPLES) + "/v9-tiny.nf");
  EXPECT_EQ(piped.out, summary + lines);
  EXPECT_EQ(piped.status, 0);

  RunResult cut = run_program(RECDUMP_BIN, {"recdump", "cut.nf"}, dir.path());
  EXPECT_EQ(cut.out, "");
  EXPECT_EQ(cut.err, "cut.nf: cut short: nothing at offset 652, where appendix block 0 of 1 should start\n");
  EXPECT_EQ(cut.status, 1);

  RunResult far = run_program(RECDUMP_BIN, {"recdump", "far.nf"}, dir.path());
  EXPECT_EQ(far.out, "");
  EXPECT_EQ(far.err,
            "far.nf: cut short: nothing at offset 9223372036854775806, where appendix block 0 of 1 should start\n");
  EXPECT_EQ(far.status, 1);
  RunResult beyond = run_program(RECDUMP_BIN, {"recdump", "beyond.nf"}, dir.path());
  EXPECT_EQ(beyond.out, "");
  EXPECT_EQ(beyond.err, "beyond.nf: its appendix at offset 9223372036854775808 lies beyond any file\n");
  EXPECT_EQ(beyond.status, 1);

  RunResult more = run_program(RECDUMP_BIN, {"recdump", "more.nf"}, dir.path());
  EXPECT_EQ(more.out, summary + lines);
  EXPECT_EQ(more.err, "more.nf: cut short: nothing at offset 823, where block 2 of 3 should start\n");
  EXPECT_EQ(more.status, 1);
  // The lines printed before the damage come before its message.
  EXPECT_EQ(more.merged, more.out + more.err);

  // Through a pipe, with statistics and without: copied aside, and the
  // file without them read twice from the copy.
  for (const char* name : {"plain.nf", "more.nf"}) {
    RunResult r = run_program("/bin/sh", {"sh", "-c", std::string("cat ") + name + " | " RECDUMP_BIN " /dev/stdin"},
                              dir.path());
    EXPECT_EQ(r.out, summary + lines) << name;
    EXPECT_EQ(r.err, name[0] == 'm' ? "/dev/stdin: cut short: nothing at offset 823, where block 2 of 3 should start\n"
                                    : "")
        << name;
    EXPECT_EQ(r.status, name[0] == 'm' ? 1 : 0) << name;
  }
}

// What recdump says beside its lines: records and blocks of types it does
// not know, after the lines; nothing of a file that only looks like an
// nfdump file of another host or layout, which it shows as one of ours.
TEST(NfdumpDump, NotesAfterTheLines) {
  using namespace nfdump_test;
  TempDir dir;
  std::string known = nfdump_file_of({
      v3({generic(1800000100000, 1800000160000, 3, 5000, 1, 2, 6), ipv4(0x0A000001, 0xC6336401)}),
      record(99, Bytes{1, 2, 3, 4}),
      record(98, Bytes{}),
  });
  // A second block, of a type no version knows.
  known = with_le(known, 36, 2, 4);
  known += std::string("\x01\0\0\0\x04\0\0\0\x63\0\0\0\xaa\xbb\xcc\xdd", 16);
  dir.write("f", known);
  RunResult r = run_program(RECDUMP_BIN, {"recdump", "f"}, dir.path());
  EXPECT_EQ(r.out,
            "Start:1800000100 Stop:1800000160\nFlows:1 Pkts:3 Bytes:5000\n"
            "TCP(6) 10.0.0.1:1 198.51.100.1:2 3 5000 0.65 0 0 0.00 08:01:40 60\n");
  EXPECT_EQ(r.err,
            "f: 2 records of types unknown to this version passed over\n"
            "f: 1 blocks of types unknown to this version passed over\n");
  EXPECT_EQ(r.merged, r.out + r.err);
  EXPECT_EQ(r.status, 0);

  const std::string tiny = sample("v9-tiny.nf");
  for (const std::string& foreign : {with_bytes(tiny, 0, "\xa5\x0c"), with_le(tiny, 2, 3, 2)}) {
    dir.write("f", foreign);
    RunResult shown = run_program(RECDUMP_BIN, {"recdump", "f"}, dir.path());
    size_t records = (foreign.size() - 272) / 57;
    EXPECT_EQ(std::count(shown.out.begin(), shown.out.end(), '\n'), long(2 + records));
    EXPECT_EQ(shown.err, "Partial record: f ends with " + std::to_string((foreign.size() - 272) % 57) +
                             " bytes after its last whole record\n");
    EXPECT_EQ(shown.merged, shown.out + shown.err);
    EXPECT_EQ(shown.status, 0);
  }
}

// netbill walks a collector's tree of days, reads nfcapd's files beside
// ours, leaves out the one being written, and names what it does not bill.
TEST(NfdumpBill, CollectorTree) {
  TempDir dir;
  dir.write("our.nets", "198.51.100.0/24\n");
  dir.write("custs", "198.51.100.9 acme\n");
  dir.mkdir("nfcapd");
  dir.mkdir("nfcapd/2023");
  dir.mkdir("nfcapd/2023/11");
  dir.mkdir("nfcapd/2023/11/14");
  dir.write("nfcapd/2023/11/14/nfcapd.202311142245", sample("v9-tiny.nf"));
  dir.write("nfcapd/2023/11/14/nfcapd.current.4711", sample("v9-tiny.nf").substr(0, 40));
  RunResult r = run_program(NETBILL_BIN, {"netbill", "-o", "csv", "-i", "1h", "nfcapd"}, dir.path());
  EXPECT_EQ(r.out,
            "customer,bytes_in,bytes_out,billable_bps,p_in_bps,p_out_bps,p_sum_bps,peak_in_bps,peak_out_bps,"
            "active_intervals\n"
            "DEFAULT,252076,17235,560,560,38,598,560,38,1\n"
            "acme,10934760,1107656,24299,24299,2461,26760,24299,2461,1\n");
  EXPECT_EQ(r.err,
            "netbill: nfcapd/2023/11/14/nfcapd.current.4711: still being written by the collector, not read\n"
            "netbill: not billed: 2 IPv6 flows: the table holds IPv4 addresses\n");
  EXPECT_EQ(r.status, 0);

  dir.write("nfcapd/2023/11/14/nfcapd.202311142250", sample("v9-tiny.nf").substr(0, 300));
  RunResult damaged = run_program(NETBILL_BIN, {"netbill", "-o", "csv", "nfcapd"}, dir.path());
  EXPECT_EQ(damaged.out, "");
  EXPECT_EQ(damaged.err,
            "netbill: nfcapd/2023/11/14/nfcapd.current.4711: still being written by the collector, not read\n"
            "netbill: nfcapd/2023/11/14/nfcapd.202311142250: block 0 at offset 40: cut short: 248 of its 600 bytes "
            "are there\n");
  EXPECT_EQ(damaged.status, 1);
}

// Records built element by element (flowformat/nfdump_test_util.h): a flow
// without times counts in nettally's sums but not in its times, and is
// left out of a bill, counted; sums that would pass 2^64-1 end the run.
namespace built {
using namespace nfdump_test;
constexpr uint32_t OURS_1 = 0x0A000001, OURS_2 = 0x0A000002, OURS_3 = 0x0A000003;  // 10.0.0.1 ..
constexpr uint32_t OUTSIDE = 0xC6336401;                                            // 198.51.100.1
constexpr uint64_t T_MS = 1800000100000;
}  // namespace built

TEST(NfdumpFlows, WithoutTimes) {
  using namespace built;
  TempDir dir;
  dir.write("our.nets", "10.0.0.0/24\n");
  dir.write("custs", "");
  dir.write("f", nfdump_file_of({
                     // Timed: 10.0.0.1 sends 5,000 bytes, receives 6,000, 100 to 160 s after T.
                     v3({generic(T_MS, T_MS + 60000, 3, 5000, 1, 2, 6), ipv4(OURS_1, OUTSIDE), counters(4, 6000)}),
                     // No generic element, so no times: 7,000 more received.
                     v3({ipv4(OURS_1, OUTSIDE), counters(1, 7000)}),
                     // Times of 0: 10.0.0.2 receives 9,000 and sends 10,000, and has no times at all.
                     v3({generic(0, 0, 5, 9000, 1, 2, 17), ipv4(OUTSIDE, OURS_2), counters(6, 10000)}),
                 }));
  RunResult tally = run_program(NETTALLY_BIN, {"nettally", "f"}, dir.path());
  EXPECT_EQ(tally.status, 0) << tally.err;
  std::vector<std::string> lines;
  std::istringstream in(tally.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"10.0.0.1 13000 5000 5 3 1800000100 1800000160 0 0 DEFAULT",
                                              "10.0.0.2 9000 10000 5 6 0 0 0 0 DEFAULT", "File"}));

  // The period is the timed flow's interval alone, not one from 1970.
  RunResult bill = run_program(NETBILL_BIN, {"netbill", "-o", "csv", "f"}, dir.path());
  EXPECT_EQ(bill.out,
            "customer,bytes_in,bytes_out,billable_bps,p_in_bps,p_out_bps,p_sum_bps,peak_in_bps,peak_out_bps,"
            "active_intervals\nDEFAULT,6000,5000,160,160,133,293,160,133,1\n");
  EXPECT_EQ(bill.err, "netbill: not billed: 2 flows without times (26000 bytes)\n");
  EXPECT_EQ(bill.status, 0);
}

TEST(NfdumpFlows, SumsPast64Bits) {
  using namespace built;
  constexpr uint64_t HALF = uint64_t{1} << 63;
  struct Case {
    const char* name;
    std::vector<Bytes> records;
    std::string tally_err;
  };
  const Case cases[] = {
      {"bytes_in",
       {v3({generic(T_MS, T_MS, 1, HALF, 1, 2, 6), ipv4(OUTSIDE, OURS_3)}),
        v3({generic(T_MS, T_MS, 1, HALF, 1, 2, 6), ipv4(OUTSIDE, OURS_3)})},
       "10.0.0.3: bytes_in would pass 2^64-1: no report\n"},
      {"packets_out",
       {v3({generic(T_MS, T_MS, HALF, 1, 1, 2, 6), ipv4(OURS_1, OUTSIDE)}),
        v3({generic(T_MS, T_MS, HALF, 1, 1, 2, 6), ipv4(OURS_1, OUTSIDE)})},
       "10.0.0.1: packets_out would pass 2^64-1: no report\n"},
      {"internal_bytes_in",
       {v3({generic(T_MS, T_MS, 1, HALF, 1, 2, 6), ipv4(OURS_1, OURS_2)}),
        v3({generic(T_MS, T_MS, 1, HALF, 1, 2, 6), ipv4(OURS_3, OURS_2)})},
       "10.0.0.2: internal_bytes_in would pass 2^64-1: no report\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("our.nets", "10.0.0.0/24\n");
    dir.write("custs", "");
    dir.write("f", nfdump_file_of(c.records));
    RunResult tally = run_program(NETTALLY_BIN, {"nettally", "f"}, dir.path());
    EXPECT_EQ(tally.out, "File\n") << c.name;
    EXPECT_EQ(tally.err, "10.0.0.0 Mask:24\n" + c.tally_err) << c.name;
    EXPECT_EQ(tally.status, 1) << c.name;
    // recdump sums the summary of a file without statistics from its records.
    RunResult dump = run_program(RECDUMP_BIN, {"recdump", "f"}, dir.path());
    EXPECT_EQ(dump.out, "") << c.name;
    EXPECT_EQ(dump.err, std::string("f: the ") + (c.name[0] == 'p' ? "packets" : "bytes") +
                            " of its records add up past 2^64-1: no summary\n")
        << c.name;
    EXPECT_EQ(dump.status, 1) << c.name;
  }
  // netbill sums bytes per interval, and refuses as well.
  TempDir dir;
  dir.write("our.nets", "10.0.0.0/24\n");
  dir.write("custs", "");
  dir.write("f", nfdump_file_of(cases[0].records));
  RunResult bill = run_program(NETBILL_BIN, {"netbill", "f"}, dir.path());
  EXPECT_EQ(bill.out, "");
  EXPECT_EQ(bill.err, "netbill: the bytes of DEFAULT in one interval pass 2^64-1: no bill\n");
  EXPECT_EQ(bill.status, 1);
}

#ifdef NFRECOMPRESS_BIN
// nfrecompress, which makes the ZSTD files nfcapd cannot write: every codec
// gives a file that recdump shows as the original; a failed write to a
// device ends with status 1 and leaves the device be.
TEST(NfdumpTools, RecompressEveryCodec) {
  TempDir dir;
  const std::string in = std::string(NFCAPD_SAMPLES) + "/v9-none.nf";
  RunResult original = run_program(RECDUMP_BIN, {"recdump", in}, dir.path());
  for (const char* codec : {"lzo", "bz2", "lz4", "zstd"}) {
    RunResult made = run_program(NFRECOMPRESS_BIN, {"nfrecompress", in, "out.nf", codec}, dir.path());
    ASSERT_EQ(made.status, 0) << codec << made.err;
    RunResult shown = run_program(RECDUMP_BIN, {"recdump", "out.nf"}, dir.path());
    EXPECT_EQ(shown.out, original.out) << codec;
    EXPECT_EQ(shown.status, 0) << codec;
  }
  RunResult full = run_program(NFRECOMPRESS_BIN, {"nfrecompress", in, "/dev/full", "lz4"}, dir.path());
  EXPECT_EQ(full.err, "nfrecompress: /dev/full: No space left on device\n");
  EXPECT_EQ(full.status, 1);
  struct stat st;
  ASSERT_EQ(stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}
#endif

}  // namespace
