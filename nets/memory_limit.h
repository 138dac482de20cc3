// The memory limit of the control group this process runs in (a
// container's limit), which may be far below the machine's memory: a table
// sized to the machine alone could get the process killed.
#pragma once

#include <cstdint>

#include "base/cgroup.h"


// The smallest memory limit, in bytes, that applies to the process's
// control group, or UINT64_MAX when none does. proc_cgroup is the process's
// cgroup list (PROC_SELF_CGROUP), cgroup_root the mount point of the
// hierarchies (CGROUP_ROOT). For cgroup v2, the line "0::PATH" names the
// group: memory.max under cgroup_root/PATH and each of its ancestors up to
// cgroup_root itself, "max" meaning none. For cgroup v1, the line
// "N:CONTROLLERS:PATH" whose comma-separated controllers include "memory":
// memory.limit_in_bytes under cgroup_root/memory/PATH and its ancestors, a
// value at or above 2^62 meaning none. Both are looked at, the smaller
// counts. Missing files and values that are no decimal number are no
// limit. Prints nothing, never exits.
uint64_t cgroup_memory_limit(const char* proc_cgroup, const char* cgroup_root);

// What the process may use: the machine's memory, or less where the
// control group it runs in (a container) has a limit, past which the
// kernel would kill it halfway without a word. `whose` says which, for a
// message: "this machine has" or "the memory limit of this process's
// control group is", followed by the number of bytes.
struct MemoryAllowed {
  uint64_t bytes;
  const char* whose;
};
MemoryAllowed memory_allowed();
