// The two walks side by side, over the same trees: nettally's (the
// directory entered, its entries in the file system's own order, one
// level) and netbill's (a tree in name order, each file once). Each case
// gives the tree, the paths named and what each walk hands out and says.
#include "flowformat/flow_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/capture_test_util.h"

namespace {

struct Entry {
  std::string path;
  char kind;  // 'f' a file, 'd' a directory, 'l' a symbolic link to `target`
  std::string target = "";
};

struct WalkCase {
  const char* name;
  std::vector<Entry> tree;
  std::vector<std::string> paths;
  // netbill's walk: the files in order (D: an entry, N: a named path), and
  // what it says.
  std::vector<std::string> tree_files;
  std::string tree_err;
  // nettally's walk of the first path, when it ends the run: the message
  // after the listing's lines.
  std::string entered_end = "";
};

const std::vector<Entry> DAYS = {
    {"d", 'd'},
    {"d/2026", 'd'},
    {"d/2026/12", 'd'},
    {"d/2026/12/02", 'd'},
    {"d/2026/12/02/nfcapd.202612020005", 'f'},
    {"d/2026/12/02/nfcapd.202612020000", 'f'},
    {"d/2026/12/02/nfcapd.current.4711", 'f'},
    {"d/2026/12/01", 'd'},
    {"d/2026/12/01/nfcapd.202612012355", 'f'},
    {"d/flow.b", 'f'},
    {"d/flow.a", 'f'},
    {"d/README", 'f'},
    {"d/nfcapd", 'f'},
    {"d/Flow.x", 'f'},
    {"d/again", 'l', "flow.a"},
    {"d/flow.again", 'l', "flow.a"},
    {"d/gone", 'l', "nowhere"},
};

const WalkCase CASES[] = {
    {"a collector's tree",
     DAYS,
     {"d"},
     {"D d/2026/12/01/nfcapd.202612012355", "D d/2026/12/02/nfcapd.202612020000", "D d/2026/12/02/nfcapd.202612020005",
      "D d/flow.a", "D d/flow.b"},
     "netbill: d/2026/12/02/nfcapd.current.4711: still being written by the collector, not read\n"
     "netbill: d/flow.again: already read (the same file by another path), not read again\n"
     "netbill: d/gone: No such file or directory, passed over\n"},
    {"a file named, then its directory",
     {{"d", 'd'}, {"d/flow.1", 'f'}, {"d/flow.2", 'f'}},
     {"d/flow.2", "d"},
     {"N d/flow.2", "D d/flow.1"},
     "netbill: d/flow.2: already read (the same file by another path), not read again\n"},
    {"a named file of any name, and the one being written named",
     {{"d", 'd'}, {"d/x", 'f'}, {"d/nfcapd.current.1", 'f'}},
     {"d/x", "d/nfcapd.current.1"},
     {"N d/x", "N d/nfcapd.current.1"},
     ""},
    {"a loop of links walked once",
     {{"d", 'd'}, {"d/sub", 'd'}, {"d/sub/flow.1", 'f'}, {"d/sub/up", 'l', ".."}},
     {"d"},
     {"D d/sub/flow.1"},
     "netbill: d/sub/up: already read (the same file by another path), not read again\n",
     "nettally: d: no flow file in it; its subdirectories hold days: give one, e.g. d/sub\n"},
    // nettally names the first day in name order, not in the listing's or
    // the making's: not the empty month before it, not the one being
    // written, not a hidden snapshot, and a loop of links back to the root
    // is no way down.
    {"a collector's tree named at its root",
     {{"r", 'd'},
      {"r/.snapshot", 'd'},
      {"r/.snapshot/2020", 'd'},
      {"r/.snapshot/2020/nfcapd.202001010000", 'f'},
      {"r/2026", 'd'},
      {"r/2026/11", 'd'},
      {"r/2026/12", 'd'},
      {"r/2026/12/02", 'd'},
      {"r/2026/12/02/nfcapd.202612020000", 'f'},
      {"r/2026/12/01", 'd'},
      {"r/2026/12/01/nfcapd.current.4711", 'f'},
      {"r/2026/12/01/notes", 'd'},
      {"r/2026/12/01/notes/flow.x", 'f'},
      {"r/2026/11/up", 'l', "../.."},
      {"r/README", 'f'}},
     {"r/"},
     {"D r/.snapshot/2020/nfcapd.202001010000", "D r/2026/12/01/notes/flow.x", "D r/2026/12/02/nfcapd.202612020000"},
     "netbill: r/2026/11/up: already read (the same file by another path), not read again\n"
     "netbill: r/2026/12/01/nfcapd.current.4711: still being written by the collector, not read\n",
     "nettally: r/: no flow file in it; its subdirectories hold days: give one, e.g. r/2026/12/01/notes\n"},
    // FLOW_HINT_DEPTH levels down is looked at, one more is not.
    {"a flow file five levels down",
     {{"d", 'd'}, {"d/1", 'd'}, {"d/1/2", 'd'}, {"d/1/2/3", 'd'}, {"d/1/2/3/4", 'd'}, {"d/1/2/3/4/5", 'd'},
      {"d/1/2/3/4/5/flow.1", 'f'}},
     {"d"},
     {"D d/1/2/3/4/5/flow.1"},
     "",
     "nettally: d: no flow file in it; its subdirectories hold days: give one, e.g. d/1/2/3/4/5\n"},
    {"a flow file six levels down",
     {{"d", 'd'}, {"d/1", 'd'}, {"d/1/2", 'd'}, {"d/1/2/3", 'd'}, {"d/1/2/3/4", 'd'}, {"d/1/2/3/4/5", 'd'},
      {"d/1/2/3/4/5/6", 'd'}, {"d/1/2/3/4/5/6/flow.1", 'f'}},
     {"d"},
     {"D d/1/2/3/4/5/6/flow.1"},
     "",
     "nettally: d: no flow file in it\n"},
};
static_assert(FLOW_HINT_DEPTH == 5, "the cases above put flow files 5 and 6 levels down");

struct Walked {
  std::vector<std::string> files;
  std::string out, err;
};

// Each program's prefix, as it passes it in.
const char* prefix_of(FlowWalkPolicy policy) { return policy == FLOW_WALK_TREE ? "netbill: " : "nettally: "; }

Walked walk(FlowWalkPolicy policy, const std::vector<std::string>& paths) {
  std::vector<char*> argv;
  for (const std::string& p : paths) argv.push_back(const_cast<char*>(p.c_str()));
  Walked w;
  int home = open(".", O_RDONLY | O_DIRECTORY);
  w.err = captured_output(2, [&] {
    w.out = captured_output(1, [&] {
      FlowWalk walker = {};
      flow_walk_start(&walker, policy, prefix_of(policy), argv.data(), argv.size());
      const char* path;
      FlowFileOrigin origin;
      while (flow_walk_next(&walker, &path, &origin))
        w.files.push_back(std::string(origin == FLOW_NAMED_PATH ? "N " : "D ") + path);
      flow_walk_end(&walker);
    });
  });
  EXPECT_EQ(fchdir(home), 0);
  close(home);
  return w;
}

// A walk that is to end the run, in a child process: what it wrote on
// standard error, and its exit status (0 when it handed out every file).
struct Ended {
  std::string err;
  int status = -1;
};
Ended walk_to_the_end(FlowWalkPolicy policy, const std::vector<std::string>& paths) {
  Ended e;
  e.err = captured_output(2, [&] {
    pid_t child = fork();
    if (child == 0) {
      std::vector<char*> argv;
      for (const std::string& p : paths) argv.push_back(const_cast<char*>(p.c_str()));
      static FlowWalk walker;
      flow_walk_start(&walker, policy, prefix_of(policy), argv.data(), argv.size());
      const char* path;
      FlowFileOrigin origin;
      while (flow_walk_next(&walker, &path, &origin)) {
      }
      _exit(0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  });
  return e;
}

// What nettally's walk of a directory hands out and says, in the listing's
// order, whatever that is here.
Walked entered_listing(const std::string& directory) {
  Walked w;
  DIR* dir = opendir(directory.c_str());
  EXPECT_NE(dir, nullptr) << directory;
  if (!dir) return w;
  for (const dirent* e; (e = readdir(dir));) {
    std::string n = e->d_name;
    bool being_written = n.rfind("nfcapd.current", 0) == 0 && (n.size() == 14 || n[14] == '.');
    if ((n.rfind("flow.", 0) == 0 || n.rfind("nfcapd.", 0) == 0) && !being_written) {
      w.err += "Flowfile:" + n + "\n";
      w.files.push_back("D " + n);
    } else {
      w.err += "Uknkown Filetype:" + n + "\n";
      if (being_written) w.err += n + ": still being written by the collector, not read\n";
    }
  }
  closedir(dir);
  return w;
}

class FlowWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/flow_walk.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    home_ = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(chdir(dir), 0);
  }
  void TearDown() override {
    EXPECT_EQ(fchdir(home_), 0);
    close(home_);
    EXPECT_EQ(system(("rm -rf " + root_).c_str()), 0);
  }
  static void make(const std::vector<Entry>& tree) {
    for (const Entry& e : tree) {
      if (e.kind == 'd') {
        ASSERT_EQ(mkdir(e.path.c_str(), 0755), 0) << e.path;
      } else if (e.kind == 'l') {
        ASSERT_EQ(symlink(e.target.c_str(), e.path.c_str()), 0) << e.path;
      } else {
        int fd = open(e.path.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0) << e.path;
        close(fd);
      }
    }
  }
  std::string root_;
  int home_ = -1;
};

TEST_F(FlowWalkTest, BothPoliciesOverTheSameTrees) {
  for (const WalkCase& c : CASES) {
    EXPECT_EQ(system("rm -rf ./*"), 0);
    make(c.tree);
    Walked tree = walk(FLOW_WALK_TREE, c.paths);
    EXPECT_EQ(tree.files, c.tree_files) << c.name;
    EXPECT_EQ(tree.err, c.tree_err) << c.name;
    EXPECT_EQ(tree.out, "") << c.name;

    // nettally's walk of the first path: a directory is entered and its
    // entries come in the listing's order, whatever that is here.
    const std::string& first = c.paths[0];
    struct stat st;
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    if (!S_ISDIR(st.st_mode)) {
      Walked entered = walk(FLOW_WALK_ENTERED, {first});
      EXPECT_EQ(entered.files, std::vector<std::string>{"N " + first}) << c.name;
      EXPECT_EQ(entered.out, "File\n") << c.name;
      EXPECT_EQ(entered.err, "") << c.name;
      continue;
    }
    Walked listing = entered_listing(first);
    if (!c.entered_end.empty()) {
      Ended ended = walk_to_the_end(FLOW_WALK_ENTERED, {first});
      EXPECT_EQ(ended.err, listing.err + c.entered_end) << c.name;
      EXPECT_EQ(ended.status, 1) << c.name;
      continue;
    }
    Walked entered = walk(FLOW_WALK_ENTERED, {first});
    EXPECT_EQ(entered.files, listing.files) << c.name;
    EXPECT_EQ(entered.err, listing.err) << c.name;
    EXPECT_EQ(entered.out, "") << c.name;
  }
}

// What ends a walk: a path that is not there, and a directory under which
// (for nettally: in which) no flow file is found. nettally's messages come
// after the listing's lines.
TEST_F(FlowWalkTest, PathsThatEndTheRun) {
  make({{"gone", 'd'}, {"gone/flow.1", 'l', "nowhere"}, {"empty", 'd'}, {"only-current", 'd'}, {"only-current/nfcapd.current.1", 'f'}, {"ok", 'd'}, {"ok/flow.1", 'f'}});
  struct Case {
    FlowWalkPolicy policy;
    std::vector<std::string> paths;
    std::string err;
  };
  const Case cases[] = {
      {FLOW_WALK_ENTERED, {"nope"}, "Stat: No such file or directory\n"},
      {FLOW_WALK_ENTERED, {"empty"}, "nettally: empty: no flow file in it\n"},
      {FLOW_WALK_ENTERED, {"only-current"}, "nettally: only-current: no flow file in it\n"},
      {FLOW_WALK_TREE, {"ok", "nope"}, "netbill: nope: No such file or directory\n"},
      {FLOW_WALK_TREE, {"ok", "gone"}, "netbill: gone/flow.1: No such file or directory\n"},
      {FLOW_WALK_TREE, {"ok", "empty"}, "netbill: empty: no flow file (flow.* or nfcapd.*) found under it\n"},
      {FLOW_WALK_TREE,
       {"only-current"},
       "netbill: only-current/nfcapd.current.1: still being written by the collector, not read\n"
       "netbill: only-current: no flow file (flow.* or nfcapd.*) found under it\n"},
  };
  for (const Case& c : cases) {
    struct stat st;
    bool listed = c.policy == FLOW_WALK_ENTERED && stat(c.paths[0].c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    Ended ended = walk_to_the_end(c.policy, c.paths);
    EXPECT_EQ(ended.err, (listed ? entered_listing(c.paths[0]).err : "") + c.err) << c.paths.back();
    EXPECT_EQ(ended.status, 1) << c.paths.back();
  }
}

}  // namespace
