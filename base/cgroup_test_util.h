// A fake tree of control group files in a temporary directory, for the
// tests of what base/cgroup.h reads: the process's list of groups
// ("proc_self_cgroup") and the files under a root ("cg/..."), written by
// hand as the kernel shows them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

struct FakeCgroupTree {
  std::filesystem::path base;
  FakeCgroupTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nettally-cgroup.XXXXXX").string();
    base = mkdtemp(tmpl.data());
  }
  ~FakeCgroupTree() { std::filesystem::remove_all(base); }
  FakeCgroupTree(const FakeCgroupTree&) = delete;
  FakeCgroupTree& operator=(const FakeCgroupTree&) = delete;
  // Writes text to base/name, making the directories on the way.
  void write(const std::string& name, const std::string& text) const {
    std::filesystem::path p = base / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // The paths to hand the reader: the list of groups, and the root.
  std::string groups() const { return (base / "proc_self_cgroup").string(); }
  std::string root() const { return (base / "cg").string(); }
};
