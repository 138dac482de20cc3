// How many threads a run of nettally, netbill or recdump reads and counts
// its flows on: the processors this process may use, or what
// NETTALLY_THREADS says. The output is the same whatever the number; only
// the time changes.
#pragma once

#include <cstdint>

// No run uses more: past this the work of a file is spread too thin to
// gain anything, and every thread costs its buffers.
constexpr uint32_t THREADS_MAX = 256;

// The processors the control group's CPU quota amounts to, rounded up, or
// UINT32_MAX when no quota applies. For cgroup v2 the line "0::PATH" of
// proc_cgroup names the group: cpu.max ("QUOTA PERIOD", "max PERIOD" for
// none) under cgroup_root/PATH and each ancestor up to cgroup_root; for
// cgroup v1 the line whose controllers include "cpu": cpu.cfs_quota_us
// (-1 for none) and cpu.cfs_period_us under cgroup_root/cpu/PATH and its
// ancestors. The smallest counts. Prints nothing, never exits.
uint32_t cgroup_cpu_quota(const char* proc_cgroup, const char* cgroup_root);

// The threads to use: NETTALLY_THREADS when it is set, else the fewer of
// the processors in this process's CPU affinity and its control group's
// quota (at least 1, at most THREADS_MAX). A NETTALLY_THREADS that is not
// a number from 1 to THREADS_MAX ends the run with
// "PREFIXNETTALLY_THREADS=VALUE: give a number of threads from 1 to 256"
// and exit status 1: a typo must not quietly choose for the operator.
uint32_t threads_wanted(const char* prefix);
