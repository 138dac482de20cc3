#include "store/store_run.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/output.h"

namespace {

// A run over a fresh SQLite store in a directory of its own; a file's read
// is played by taking its content as the flow input does.
class StoreRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(NETTALLY_HAVE_SQLITE) || !defined(NETTALLY_HAVE_XXHASH)
    GTEST_SKIP() << "a build without SQLite or libxxhash has no store to run on";
#endif
    char dir_template[] = "/tmp/store_run_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir = dir_template;
    store_path = dir + "/store.db";
    store_open(&store, store_path.c_str(), 300, true);
    store_run_start(&run, &store);
  }
  void TearDown() override {
    if (dir.empty()) return;
    store_close(&store);
    free(const_cast<char*>(store.location));
    content_hash_release(&run.hash);
    content_hash_release(&run.before);
    for (size_t i = 0; i < run.count; i++) free(const_cast<char*>(run.files[i].path));
    free(run.files);
    for (const char* name : {"store.db", "store.db-wal", "store.db-shm", "a", "b", "c"})
      unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
  }
  std::string write(const char* name, const std::string& bytes) const {
    std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
  }
  // Begins the file; the notes it printed go to *notes.
  bool begin(const std::string& path, std::string* notes) {
    ::testing::internal::CaptureStderr();
    bool read = store_run_begin(&run, path.c_str());
    err_flush();
    *notes = ::testing::internal::GetCapturedStderr();
    return read;
  }
  void read(const std::string& path) { EXPECT_TRUE(content_hash_file(&run.hash, path.c_str())); }

  std::string dir, store_path;
  Store store = {};
  StoreRun run = {};
};

// A file is read once, kept under its full path with its content and
// span; a copy of its content is passed over, naming the first.
TEST_F(StoreRunTest, EachContentOnce) {
  std::string a = write("a", "flows of a"), b = write("b", "flows of a"), c = write("c", "flows of c");
  std::string notes;
  ASSERT_TRUE(begin(dir + "/./a", &notes));
  EXPECT_EQ(notes, "");
  read(a);
  run.span = {true, 100, 199};
  store_run_end(&run);
  EXPECT_FALSE(begin(b, &notes));
  EXPECT_EQ(notes, "netbill: " + b + ": the same file as " + a + ": not added twice\n");
  // Of the size of a, another content: known by its content, read.
  ASSERT_TRUE(begin(c, &notes));
  EXPECT_EQ(notes, "");
  EXPECT_TRUE(run.known_size);
  EXPECT_FALSE(run.span.any);
  read(c);
  store_run_end(&run);
  ASSERT_EQ(run.count, 2u);
  EXPECT_EQ(std::string(run.files[0].path), a);
  EXPECT_EQ(run.files[0].hash.size, 10u);
  EXPECT_TRUE(run.files[0].span.any);
  EXPECT_EQ(run.files[0].span.first, 100u);
  EXPECT_EQ(run.files[0].span.last, 199u);
  EXPECT_EQ(std::string(run.files[1].path), c);
  EXPECT_FALSE(run.files[1].span.any);
  EXPECT_EQ(run.refused, 0u);
}

// What is read must be the file seen at its start: its size, and where
// its content was taken first, that content.
TEST_F(StoreRunTest, ChangedWhileRead) {
  struct Case {
    const char* what;
    const char* first;  // a file of the run before, or nullptr
    const char* at_begin;
    const char* at_read;
  };
  const Case cases[] = {
      {"grown", nullptr, "0123456789", "0123456789ab"},
      {"cut", nullptr, "0123456789", "01234"},
      {"rewritten, its size known", "abcdefghij", "0123456789", "9876543210"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          if (c.first) {
            std::string first = write("a", c.first);
            if (!store_run_begin(&run, first.c_str())) exit(2);
            read(first);
            store_run_end(&run);
          }
          std::string b = write("b", c.at_begin);
          if (!store_run_begin(&run, b.c_str())) exit(2);
          read(write("b", c.at_read));
          store_run_end(&run);
          exit(0);
        },
        ::testing::ExitedWithCode(1), "changed while it was read \\(is it still being written\\?\\): nothing added")
        << c.what;
  }
}

}  // namespace
