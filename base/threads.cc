/*
 * Picks the number of worker threads: NETTALLY_THREADS when it is set, else the processors in the
 * affinity mask (or the online count), lowered to the control group's quota. cgroup_smallest is
 * handed group_quota to read one group directory for a given cgroup version. group_quota turns a
 * quota and a period into whole processors, and gives UINT64_MAX for any missing or unreadable
 * file, so a bad file never lowers the count.
 */
#include "base/threads.h"

#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cgroup.h"
#include "base/output.h"

// A decimal number and nothing else; false for anything else.
static bool parse_count(const char* text, uint64_t* value) {
  // An empty string or one starting with a sign or a blank fails here, so "" and " 2" are refused.
  if (*text < '0' || *text > '9') return false;
  uint64_t v = 0;
  for (; *text >= '0' && *text <= '9'; text++) {
    uint64_t digit = uint64_t(*text - '0');
    // v·10 + digit fits in 64 bits exactly when v ≤ (UINT64_MAX − digit)/10, so the check refuses
    // the number before it can wrap.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  // Text after the digits, such as "2x", refuses the whole number.
  if (*text != '\0') return false;
  *value = v;
  return true;
}

// quota / period processors, rounded up; UINT64_MAX for none.
static uint64_t processors(uint64_t quota, uint64_t period) {
  if (period == 0) return UINT64_MAX;
  // Rounds up: 150000 over 100000 is 1 with a remainder, so 2.
  uint64_t n = quota / period + (quota % period != 0);
  // A quota below one period, such as 1000 of 100000, still gives one processor, not zero.
  return n == 0 ? 1 : n;
}

// A group's quota: "QUOTA PERIOD" in cpu.max (v2, "max PERIOD" for none);
// cpu.cfs_quota_us (-1 for none) over cpu.cfs_period_us (v1).
static uint64_t group_quota(const char* dir, int version) {
  if (version == 2) {
    char path[PATH_MAX], text[128];
    if (snprintf(path, sizeof path, "%s/cpu.max", dir) >= int(sizeof path)) return UINT64_MAX;
    FILE* f = fopen(path, "r");
    if (!f) return UINT64_MAX;
    bool read = fgets(text, sizeof text, f) != nullptr;
    fclose(f);
    if (!read) return UINT64_MAX;
    // fgets keeps the newline, and parse_count would refuse the period if it stayed.
    text[strcspn(text, "\n")] = '\0';
    char* blank = strchr(text, ' ');
    if (!blank) return UINT64_MAX;
    *blank = '\0';
    uint64_t quota, period;
    // "max" is not a number, so "max 100000" gives UINT64_MAX, which means no limit.
    if (!parse_count(text, &quota) || !parse_count(blank + 1, &period)) return UINT64_MAX;
    return processors(quota, period);
  }
  uint64_t quota, period;
  if (!cgroup_read_number(dir, "cpu.cfs_quota_us", &quota) || !cgroup_read_number(dir, "cpu.cfs_period_us", &period))
    return UINT64_MAX;
  return processors(quota, period);
}

uint32_t cgroup_cpu_quota(const char* proc_cgroup, const char* cgroup_root) {
  uint64_t n = cgroup_smallest(proc_cgroup, cgroup_root, "cpu", group_quota);
  // UINT64_MAX, for no quota, becomes UINT32_MAX.
  return n >= UINT32_MAX ? UINT32_MAX : uint32_t(n);
}

uint32_t threads_wanted(const char* prefix) {
  const char* given = getenv("NETTALLY_THREADS");
  if (given) {
    uint64_t n;
    if (!parse_count(given, &n) || n < 1 || n > THREADS_MAX) {
      err_printf("%sNETTALLY_THREADS=%s: give a number of threads from 1 to %u\n", prefix, given, THREADS_MAX);
      fail_exit();
    }
    return uint32_t(n);
  }
  uint32_t n = 1;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    n = uint32_t(CPU_COUNT(&set));
  } else {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    n = online > 0 ? uint32_t(online) : 1;
  }
  uint32_t quota = cgroup_cpu_quota(PROC_SELF_CGROUP, CGROUP_ROOT);
  // UINT32_MAX, for no quota, never lowers n.
  if (quota < n) n = quota;
  if (n < 1) n = 1;
  return n > THREADS_MAX ? THREADS_MAX : n;
}
