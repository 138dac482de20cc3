/*
 * Works out how much memory the process may use: the machine's physical memory from sysconf,
 * replaced by the control group limit when that is smaller. group_limit reads one group's file by
 * cgroup version, and cgroup_smallest applies it to the group and its ancestors.
 */
#include "nets/memory_limit.h"

#include "base/cgroup.h"

#include <unistd.h>


// v1 writes a huge number (the largest page-aligned value) for "no limit".
static constexpr uint64_t V1_NO_LIMIT_FROM = uint64_t{1} << 62;

// A group's limit: memory.max (v2), memory.limit_in_bytes (v1).
static uint64_t group_limit(const char* dir, int version) {
  uint64_t v;
  if (version == 2) return cgroup_read_number(dir, "memory.max", &v) ? v : UINT64_MAX;
  // A v1 value at or above 2^62 means no limit, so it becomes UINT64_MAX, as a missing or
  // unreadable file does.
  return cgroup_read_number(dir, "memory.limit_in_bytes", &v) && v < V1_NO_LIMIT_FROM ? v : UINT64_MAX;
}

uint64_t cgroup_memory_limit(const char* proc_cgroup, const char* cgroup_root) {
  return cgroup_smallest(proc_cgroup, cgroup_root, "memory", group_limit);
}

MemoryAllowed memory_allowed() {
  MemoryAllowed m = {UINT64_MAX, "this machine has"};
  long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0) m.bytes = uint64_t(pages) * uint64_t(page_size);
  uint64_t group = cgroup_memory_limit(PROC_SELF_CGROUP, CGROUP_ROOT);
  if (group < m.bytes) m = {group, "the memory limit of this process's control group is"};
  return m;
}
