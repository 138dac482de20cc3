// cgroup_cpu_quota over fake trees of control group files, and the
// NETTALLY_THREADS override.

#include "base/threads.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/cgroup_test_util.h"

namespace {

// Runs cgroup_cpu_quota over the groups file and the root that the fake tree gives, so each case
// reads only the files it wrote.
struct FakeTree : FakeCgroupTree {
  uint32_t quota() const { return cgroup_cpu_quota(groups().c_str(), root().c_str()); }
};

// What cgroup_cpu_quota returns when no quota applies.
constexpr uint32_t NONE = UINT32_MAX;

// Worked cases: 150000 over 100000 rounds up to 2, and 1000 over 100000 is still 1. For the group
// /a/b, 800000 under a/b and 300000 under a give 3, the smaller. A v1 line naming only cpuset has
// no cpu controller, so its files are not read.
TEST(CgroupCpuQuota, ReadsV2AndV1AndTakesTheSmallestOfTheGroupAndItsAncestors) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"no cgroup file", {}, NONE},
      {"v2 without a limit", {{"proc_self_cgroup", "0::/a/b\n"}, {"cg/a/b/cpu.max", "max 100000\n"}}, NONE},
      {"v2 two processors", {{"proc_self_cgroup", "0::/a\n"}, {"cg/a/cpu.max", "200000 100000\n"}}, 2},
      {"v2 one and a half rounds up", {{"proc_self_cgroup", "0::/a\n"}, {"cg/a/cpu.max", "150000 100000\n"}}, 2},
      {"v2 a sliver is one", {{"proc_self_cgroup", "0::/a\n"}, {"cg/a/cpu.max", "1000 100000\n"}}, 1},
      {"v2 an ancestor's is smaller",
       {{"proc_self_cgroup", "0::/a/b\n"}, {"cg/a/b/cpu.max", "800000 100000\n"}, {"cg/a/cpu.max", "300000 100000\n"}},
       3},
      {"v2 nonsense is no limit", {{"proc_self_cgroup", "0::/a\n"}, {"cg/a/cpu.max", "lots 100000\n"}}, NONE},
      {"v2 a period of 0 is no limit", {{"proc_self_cgroup", "0::/a\n"}, {"cg/a/cpu.max", "100000 0\n"}}, NONE},
      {"v1 cpu,cpuacct",
       {{"proc_self_cgroup", "4:cpu,cpuacct:/docker/x\n"},
        {"cg/cpu/docker/x/cpu.cfs_quota_us", "400000\n"},
        {"cg/cpu/docker/x/cpu.cfs_period_us", "100000\n"}},
       4},
      {"v1 -1 is none",
       {{"proc_self_cgroup", "4:cpu,cpuacct:/x\n"},
        {"cg/cpu/x/cpu.cfs_quota_us", "-1\n"},
        {"cg/cpu/x/cpu.cfs_period_us", "100000\n"}},
       NONE},
      {"v1 cpuset is not cpu",
       {{"proc_self_cgroup", "5:cpuset:/x\n"},
        {"cg/cpu/x/cpu.cfs_quota_us", "100000\n"},
        {"cg/cpu/x/cpu.cfs_period_us", "100000\n"}},
       NONE},
  };
  // Each case gets a fresh tree, so the files of one case never reach the next.
  for (const Case& c : cases) {
    FakeTree tree;
    for (const auto& [name, text] : c.files) tree.write(name, text);
    EXPECT_EQ(tree.quota(), c.expected) << c.name;
  }
}

TEST(ThreadsWanted, TheEnvironmentSetsTheCountAndABadValueEndsTheRun) {
  // 256 is accepted as the top of the range, THREADS_MAX.
  setenv("NETTALLY_THREADS", "3", 1);
  EXPECT_EQ(threads_wanted(""), 3u);
  setenv("NETTALLY_THREADS", "256", 1);
  EXPECT_EQ(threads_wanted(""), 256u);
  // 0 and 257 lie outside 1 to 256. "", "-1" and " 2" fail the first-digit check, "2x" has
  // trailing text, and the long number passes 64 bits.
  for (const char* bad : {"0", "257", "", "2x", "-1", " 2", "99999999999999999999999"}) {
    setenv("NETTALLY_THREADS", bad, 1);
    // The check runs in a child process and expects exit status 1 and the message with the given
    // prefix.
    EXPECT_EXIT(threads_wanted("nettally: "), testing::ExitedWithCode(1),
                std::string("nettally: NETTALLY_THREADS=") + bad + ": give a number of threads from 1 to 256")
        << bad;
  }
  // With the variable unset the count depends on the machine, so only its range is checked.
  unsetenv("NETTALLY_THREADS");
  uint32_t n = threads_wanted("");
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, THREADS_MAX);
}

}  // namespace
