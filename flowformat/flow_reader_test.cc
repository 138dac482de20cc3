/*
 * Drives flow_reader_next to its end over a pipe fed in odd-sized pieces, over regular files and
 * over a directory, checking the records handed out, how the reading ended, the trailing length
 * and the errno. drain is the one path every test takes: it starts the shared source and reader on
 * a descriptor, gathers every run of records and checks that a further call still returns
 * FLOW_READ_END. The input bytes depend on both their offset and their record's index, so a record
 * lost, repeated or shifted shows as a mismatch.
 */
#include "flowformat/flow_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace {

// Zero-filled, so flow_reader_start points buf at own; each drain starts it afresh.
FlowReader reader;
ByteSource source;

std::vector<uint8_t> numbered_records(size_t n, size_t extra) {
  std::vector<uint8_t> bytes(n * FLOW_RECORD_SIZE + extra);
  // Offset 57, the first byte of record 1, gives 57*7+1 = 400, kept as 144.
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(i * 7 + i / FLOW_RECORD_SIZE);
  return bytes;
}

struct Drained {
  std::vector<uint8_t> records;
  FlowReadStatus end;
  size_t trailing;
  int error;
};

Drained drain(int fd) {
  Drained d = {};
  byte_source_start(&source, fd, nullptr, 0, {});
  flow_reader_start(&reader, &source);
  const uint8_t* recs;
  size_t count;
  FlowReadStatus st;
  while ((st = flow_reader_next(&reader, &recs, &count)) == FLOW_READ_RECORDS) {
    EXPECT_GE(count, 1u);
    d.records.insert(d.records.end(), recs, recs + count * FLOW_RECORD_SIZE);
  }
  d.end = st;
  d.trailing = reader.trailing;
  d.error = reader.error;
  // Once done, it stays done.
  EXPECT_EQ(flow_reader_next(&reader, &recs, &count), FLOW_READ_END);
  return d;
}

// A pipe fed in pieces of awkward sizes still yields whole records in order.
TEST(FlowReader, PipeInPieces) {
  for (size_t extra : {size_t{0}, size_t{1}, size_t{56}}) {
    std::vector<uint8_t> bytes = numbered_records(10000, extra);  // more than one chunk
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::thread writer([&] {
      size_t done = 0, piece = 1;
      while (done < bytes.size()) {
        size_t n = std::min(piece, bytes.size() - done);
        ASSERT_EQ(write(p[1], bytes.data() + done, n), ssize_t(n));
        done += n;
        // Sizes go 1, 4, 13, 40, 121 and stay within 1..10007, seldom a whole number of records.
        piece = piece * 3 % 10007 + 1;
      }
      close(p[1]);
    });
    Drained d = drain(p[0]);
    writer.join();
    close(p[0]);
    size_t whole = bytes.size() - extra;
    // The trailing piece is never handed out as a record.
    EXPECT_EQ(d.records, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(whole)));
    EXPECT_EQ(d.end, extra ? FLOW_READ_PARTIAL : FLOW_READ_END);
    EXPECT_EQ(d.trailing, extra);
  }
}

TEST(FlowReader, RegularFiles) {
  struct {
    size_t records, extra;
  } cases[] = {{0, 0}, {0, 30}, {1, 0}, {FLOW_BATCH, 0}, {FLOW_BATCH, 56},
               {FLOW_BATCH + 1, 1}};
  for (const auto& c : cases) {
    char path[] = "/tmp/flow_reader_test.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The name goes at once; the file lives until fd is closed.
    unlink(path);
    std::vector<uint8_t> bytes = numbered_records(c.records, c.extra);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    lseek(fd, 0, SEEK_SET);
    Drained d = drain(fd);
    close(fd);
    EXPECT_EQ(d.records.size(), c.records * FLOW_RECORD_SIZE);
    EXPECT_TRUE(std::equal(d.records.begin(), d.records.end(), bytes.begin()));
    EXPECT_EQ(d.end, c.extra ? FLOW_READ_PARTIAL : FLOW_READ_END);
    EXPECT_EQ(d.trailing, c.extra);
  }
}

TEST(FlowReader, ReadErrorIsToldApart) {
  // A read of a directory descriptor fails with EISDIR before any record.
  int fd = open("/", O_RDONLY);
  ASSERT_GE(fd, 0);
  Drained d = drain(fd);
  close(fd);
  EXPECT_EQ(d.end, FLOW_READ_ERROR);
  EXPECT_EQ(d.error, EISDIR);
  EXPECT_TRUE(d.records.empty());
}

}  // namespace
