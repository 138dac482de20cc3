// The control groups this process runs in (a container's), as the kernel
// lists them: the smallest of a value that each group and its ancestors
// may set, for the limits the programs respect (memory, processors).
#pragma once

#include <cstdint>

// The files the programs read; tests pass a fake tree instead.
constexpr const char* PROC_SELF_CGROUP = "/proc/self/cgroup";
constexpr const char* CGROUP_ROOT = "/sys/fs/cgroup";

// The smallest value that `value` reads from the directories of the
// process's groups, UINT64_MAX when none reads one (value returns
// UINT64_MAX for none). proc_cgroup is the process's list of groups
// (PROC_SELF_CGROUP), cgroup_root the mount point of the hierarchies
// (CGROUP_ROOT). For cgroup v2, the line "0::PATH" names the group:
// value(cgroup_root/PATH, 2) and so for each ancestor up to cgroup_root
// itself. For cgroup v1, the line "N:CONTROLLERS:PATH" whose
// comma-separated controllers include v1_controller:
// value(cgroup_root/v1_controller/PATH, 1) and its ancestors'. Prints
// nothing, never exits.
uint64_t cgroup_smallest(const char* proc_cgroup, const char* cgroup_root, const char* v1_controller,
                         uint64_t (*value)(const char* dir, int version));

// The decimal number in the file dir/name: the number and a line end,
// nothing else. False when the file is missing, reads "max" or holds
// anything else.
bool cgroup_read_number(const char* dir, const char* name, uint64_t* number);
