#include "base/read_full.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace {

// A pipe whose writer sends `bytes` in pieces of `piece`, then closes it.
struct SlowPipe {
  int fd[2];
  std::thread writer;
  SlowPipe(const std::string& bytes, size_t piece) {
    EXPECT_EQ(pipe(fd), 0);
    writer = std::thread([this, bytes, piece] {
      for (size_t at = 0; at < bytes.size(); at += piece) {
        size_t n = std::min(piece, bytes.size() - at);
        EXPECT_EQ(write(fd[1], bytes.data() + at, n), ssize_t(n));
      }
      close(fd[1]);
    });
  }
  ~SlowPipe() {
    writer.join();
    close(fd[0]);
  }
};

std::string numbered(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char(i * 7 + i / 251);
  return s;
}

// Short reads are gathered up to n; the end of the file comes mid-way as
// a short count, then 0; every byte in order.
TEST(ReadFull, PipeOfShortWritesAndItsEnd) {
  const std::string bytes = numbered(300);
  for (size_t piece : {size_t{1}, size_t{3}, size_t{271}, size_t{300}}) {
    SlowPipe p(bytes, piece);
    uint8_t buf[400];
    ASSERT_EQ(read_full(p.fd[0], buf, 272), 272) << piece;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 272), bytes.substr(0, 272)) << piece;
    ASSERT_EQ(read_full(p.fd[0], buf, 272), 28) << piece;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 28), bytes.substr(272)) << piece;
    EXPECT_EQ(read_full(p.fd[0], buf, 272), 0) << piece;
  }
}

// read_least returns once `least` are in, never more than n, and below
// `least` only at the end.
TEST(ReadFull, LeastOfAChunk) {
  const std::string bytes = numbered(200);
  SlowPipe p(bytes, 10);
  uint8_t buf[200];
  size_t got = 0;
  for (;;) {
    ssize_t k = read_least(p.fd[0], buf + got, 57, std::min<size_t>(sizeof buf - got, 120));
    ASSERT_GE(k, 0);
    got += size_t(k);
    if (k < 57) break;
    EXPECT_LE(k, 120);
  }
  EXPECT_EQ(got, 200u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), bytes);
}

TEST(ReadFull, AtAnOffsetLeavesThePosition) {
  char path[] = "/tmp/read_full_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  const std::string bytes = numbered(100);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), 100);
  ASSERT_EQ(lseek(fd, 10, SEEK_SET), 10);
  uint8_t buf[64];
  EXPECT_EQ(pread_full(fd, buf, 64, 60), 40);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 40), bytes.substr(60));
  EXPECT_EQ(pread_full(fd, buf, 64, 100), 0);
  EXPECT_EQ(read_full(fd, buf, 5), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), bytes.substr(10, 5));
  close(fd);
}

TEST(ReadFull, FailureSaysWhy) {
  int fd = open("/", O_RDONLY);
  ASSERT_GE(fd, 0);
  uint8_t buf[8];
  for (ssize_t k : {read_full(fd, buf, 8), read_least(fd, buf, 1, 8), pread_full(fd, buf, 8, 0)}) {
    EXPECT_EQ(k, -1);
    EXPECT_EQ(errno, EISDIR);
  }
  close(fd);
}

std::atomic<bool> interrupted;
void note_signal(int) { interrupted = true; }

// A read that a signal interrupts (a handler installed without
// SA_RESTART, as a program's timer may be) is repeated, not taken for a
// failure or the end.
TEST(ReadFull, InterruptedReadIsRepeated) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = note_signal;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  interrupted = false;
  pthread_t reader = pthread_self();
  std::thread writer([&] {
    // The reader is most likely blocked in read by now; the bytes come
    // only after the signal has been taken, whenever that was.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(reader, SIGUSR1);
    while (!interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(write(p[1], "abcd", 4), 4);
    close(p[1]);
  });
  uint8_t buf[8];
  EXPECT_EQ(read_full(p[0], buf, 8), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "abcd");
  writer.join();
  close(p[0]);
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
