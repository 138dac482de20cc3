#include "flowformat/byte_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "flowformat/flow_input.h"

namespace {

void keep(void* to, const uint8_t* bytes, size_t n) {
  static_cast<std::string*>(to)->append(reinterpret_cast<const char*>(bytes), n);
}

std::string numbered(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char(i * 7 + i / 251);
  return s;
}

// A file of `bytes` in a temporary directory, removed with it.
struct TempFile {
  std::string dir, path;
  explicit TempFile(const std::string& bytes, const char* name = "f") {
    char t[] = "/tmp/byte_source_test.XXXXXX";
    dir = mkdtemp(t);
    path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~TempFile() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
};

// The tap takes the first bytes, then each read's, once and in order;
// a read at an offset is none of the file's order and passes nothing;
// the rest goes to the file's end.
TEST(ByteSource, TapTakesEveryByteInOrder) {
  const std::string bytes = numbered(3000);
  TempFile f(bytes);
  int fd = open(f.path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  uint8_t first[10];
  ASSERT_EQ(read(fd, first, sizeof first), 10);
  std::string tapped;
  ByteSource s;
  byte_source_start(&s, fd, first, sizeof first, {keep, &tapped});
  EXPECT_EQ(tapped, bytes.substr(0, 10));
  uint8_t buf[100];
  ASSERT_EQ(byte_source_read(&s, buf, 100), 100);
  ASSERT_EQ(byte_source_read_at(&s, buf, 50, 2000), 50);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 50), bytes.substr(2000, 50));
  ASSERT_EQ(byte_source_read_least(&s, buf, 1, 57), 57);
  EXPECT_EQ(tapped, bytes.substr(0, 167));
  ASSERT_TRUE(byte_source_rest(&s));
  EXPECT_EQ(tapped, bytes);
  EXPECT_EQ(byte_source_read(&s, buf, 100), 0);
  close(fd);

  // Without a tap, the same bytes are read.
  fd = open(f.path.c_str(), O_RDONLY);
  byte_source_start(&s, fd, nullptr, 0, {});
  ASSERT_EQ(byte_source_read(&s, buf, 100), 100);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 100), bytes.substr(0, 100));
  close(fd);
}

struct NoAccount {
  void records(const uint8_t*, size_t, uint64_t) {}
  void flows(const FlowBatch&) {}
};

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The flow input's tap has the whole file, whatever its format: an nfdump
// file's header, blocks read ahead by the producers and what follows the
// last block (the appendix), from a file or a FIFO; our header, records
// and a trailing piece of a record.
TEST(ByteSource, FlowInputTapsTheWholeFile) {
  std::string ours = numbered(272 + 57 * 5000 + 13);
  ours.replace(0, 4, "KVRZ");
  const std::string files[] = {
      file_bytes(std::string(NFCAPD_SAMPLES) + "/v9-tiny.nf"),
      file_bytes(std::string(NFCAPD_SAMPLES) + "/v9-lz4.nf"),
      file_bytes(std::string(NFCAPD_SAMPLES) + "/v1-none.nf"),
      ours,
  };
  static FlowInput in;
  static const FlowInputWords words = {.prefix = "", .open_label = "open", .header_label = "header", .read_label = "read"};
  constexpr FlowInputPolicy policy = {
      .labels = FLOW_LABEL_ALONE, .no_magic = FLOW_NO_MAGIC_ON_STDERR, .ipv6_left_out = FLOW_IPV6_SUMMED};
  flow_input_open(&in, &words, policy, 2, true);
  for (const std::string& bytes : files) {
    for (bool fifo : {false, true}) {
      TempFile f(fifo ? "" : bytes);
      std::thread writer;
      if (fifo) {
        unlink(f.path.c_str());
        ASSERT_EQ(mkfifo(f.path.c_str(), 0600), 0);
        writer = std::thread([&] { std::ofstream(f.path, std::ios::binary) << bytes; });
      }
      std::string tapped;
      in.tap = {keep, &tapped};
      NoAccount account;
      read_flow_file(&in, f.path.c_str(), FLOW_NAMED_PATH, account);
      if (fifo) writer.join();
      EXPECT_EQ(tapped.size(), bytes.size()) << fifo;
      EXPECT_TRUE(tapped == bytes) << fifo;
    }
  }
  nf_reader_close(&in.nfdump);
}

}  // namespace
