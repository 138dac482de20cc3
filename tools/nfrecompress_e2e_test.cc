// nfrecompress end to end, on what it leaves behind: an OUT that is its own
// IN under any name is refused with IN untouched, a failed run leaves the
// directory as it found it, and a run that succeeds replaces OUT whole.
// tests/nfdump_e2e_test.cc checks the files it writes with every codec.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e.h"

#ifdef NFRECOMPRESS_BIN
namespace {

const std::string SAMPLE = std::string(NFCAPD_SAMPLES) + "/v9-none.nf";

// The names in a directory, sorted, "." and ".." left out.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& n : list_directory(dir))
    if (n != "." && n != "..") names.push_back(n);
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// IN given once more as OUT, by its own name or through a link, would be
// truncated before it is read: refused, with IN and the link as they were.
TEST(Nfrecompress, RefusesAnOutThatIsItsInput) {
  struct Case {
    const char* name;
    const char* out;  // made in the directory beside in.nf as `link` says
    enum { SAME_NAME, HARD_LINK, SYMBOLIC_LINK, PATH_THROUGH_DIRECTORY } link;
  };
  const Case cases[] = {
      {"same_name", "in.nf", Case::SAME_NAME},
      {"hard_link", "hard.nf", Case::HARD_LINK},
      {"symbolic_link", "soft.nf", Case::SYMBOLIC_LINK},
      {"another_spelling", "sub/../in.nf", Case::PATH_THROUGH_DIRECTORY},
  };
  const std::string original = read_file(SAMPLE);
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("in.nf", original);
    dir.mkdir("sub");
    if (c.link == Case::HARD_LINK) {
      ASSERT_EQ(link(dir.at("in.nf").c_str(), dir.at(c.out).c_str()), 0);
    }
    if (c.link == Case::SYMBOLIC_LINK) {
      ASSERT_EQ(symlink("in.nf", dir.at(c.out).c_str()), 0);
    }
    std::vector<std::string> before = names_in(dir.path());

    RunResult r = run_program(NFRECOMPRESS_BIN, {"nfrecompress", "in.nf", c.out, "lz4"}, dir.path());
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, std::string("nfrecompress: OUT ") + c.out +
                         " is the same file as IN in.nf: not written over\n")
        << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_TRUE(read_file(dir.at("in.nf")) == original) << c.name << ": IN was changed";
    EXPECT_EQ(names_in(dir.path()), before) << c.name;
    struct stat st = {};
    EXPECT_EQ(lstat(dir.at(c.out).c_str(), &st), 0) << c.name << ": OUT is gone";
    EXPECT_EQ(S_ISLNK(st.st_mode), c.link == Case::SYMBOLIC_LINK) << c.name;
  }
}

// A run that fails, early (IN cut inside its first data block) or after
// every block is written (bytes after the last), leaves no file of its
// own and an OUT that was there before as it was.
TEST(Nfrecompress, AFailedRunLeavesTheDirectoryAsItWas) {
  const std::string sample = read_file(SAMPLE);
  struct Case {
    const char* name;
    std::string in;
    std::string err;
  };
  const Case cases[] = {
      {"cut_inside_a_block", sample.substr(0, 300), "nfrecompress: in.nf: ends inside a data block\n"},
      {"bytes_after_the_last_block", sample + "xx", "nfrecompress: in.nf: bytes follow the last block\n"},
  };
  const std::string kept = "an older out.nf, not this run's\n";
  for (const Case& c : cases) {
    for (bool out_there : {false, true}) {
      const std::string name = std::string(c.name) + (out_there ? ", OUT there before" : ", no OUT before");
      TempDir dir;
      dir.write("in.nf", c.in);
      if (out_there) dir.write("out.nf", kept);
      std::vector<std::string> before = names_in(dir.path());

      RunResult r = run_program(NFRECOMPRESS_BIN, {"nfrecompress", "in.nf", "out.nf", "zstd"}, dir.path());
      EXPECT_EQ(r.err, c.err) << name;
      EXPECT_EQ(r.status, 1) << name;
      EXPECT_EQ(names_in(dir.path()), before) << name;
      if (out_there) {
        EXPECT_EQ(read_file(dir.at("out.nf")), kept) << name;
      }
    }
  }
}

// A run that succeeds gives OUT the whole file and nothing else: the mode
// of an OUT that was there, 0644 less the umask for a new one, a symbolic
// link's target written through the link, a device written into.
TEST(Nfrecompress, ASuccessReplacesOutWhole) {
  TempDir dir;
  RunResult original = run_program(RECDUMP_BIN, {"recdump", SAMPLE}, dir.path());
  ASSERT_EQ(original.status, 0);
  const mode_t umask_now = umask(0);
  umask(umask_now);
  struct Case {
    const char* name;
    const char* out;
    mode_t mode;  // of the file that holds the result
  };
  const Case cases[] = {
      {"new_file", "out.nf", mode_t(0644 & ~umask_now)},
      {"older_file", "older.nf", 0640},
      {"symbolic_link", "soft.nf", 0604},
  };
  for (const Case& c : cases) {
    TempDir d;
    d.write("in.nf", read_file(SAMPLE));
    d.write("older.nf", "to be replaced\n");
    ASSERT_EQ(chmod(d.at("older.nf").c_str(), 0640), 0);
    d.mkdir("sub");
    d.write("sub/target.nf", "to be replaced through the link\n");
    ASSERT_EQ(chmod(d.at("sub/target.nf").c_str(), 0604), 0);
    ASSERT_EQ(symlink("sub/target.nf", d.at("soft.nf").c_str()), 0);
    std::vector<std::string> before = names_in(d.path());
    std::vector<std::string> before_sub = names_in(d.at("sub"));

    RunResult r = run_program(NFRECOMPRESS_BIN, {"nfrecompress", "in.nf", c.out, "lz4"}, d.path());
    EXPECT_EQ(r.out + r.err, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    RunResult shown = run_program(RECDUMP_BIN, {"recdump", c.out}, d.path());
    EXPECT_EQ(shown.out, original.out) << c.name;
    EXPECT_EQ(mode_of(d.at(c.out)), c.mode) << c.name;
    std::vector<std::string> want = before;
    if (std::find(want.begin(), want.end(), c.out) == want.end()) want.push_back(c.out);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(d.path()), want) << c.name;
    EXPECT_EQ(names_in(d.at("sub")), before_sub) << c.name;
    struct stat st = {};
    ASSERT_EQ(lstat(d.at("soft.nf").c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name << ": the link was replaced";
  }

  // A device is written into, never replaced.
  RunResult null = run_program(NFRECOMPRESS_BIN, {"nfrecompress", SAMPLE, "/dev/null", "lz4"}, dir.path());
  EXPECT_EQ(null.err, "");
  EXPECT_EQ(null.status, 0);
  struct stat st = {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

}  // namespace
#endif
