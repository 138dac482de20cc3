#include "base/threads.h"

#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/output.h"

static constexpr size_t CGROUP_LINE_MAX = PATH_MAX + 256;

// The first line of a small file, without its line end; false when it
// cannot be read.
static bool read_line(const char* path, char* text, size_t size) {
  FILE* f = fopen(path, "r");
  if (!f) return false;
  bool ok = fgets(text, int(size), f) != nullptr;
  fclose(f);
  if (ok) text[strcspn(text, "\n")] = '\0';
  return ok;
}

// A decimal number and nothing else; false for anything else.
static bool parse_count(const char* text, uint64_t* value) {
  if (*text < '0' || *text > '9') return false;
  uint64_t v = 0;
  for (; *text >= '0' && *text <= '9'; text++) {
    uint64_t digit = uint64_t(*text - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (*text != '\0') return false;
  *value = v;
  return true;
}

// quota / period processors, rounded up; UINT32_MAX for none.
static uint32_t processors(uint64_t quota, uint64_t period) {
  if (period == 0) return UINT32_MAX;
  uint64_t n = quota / period + (quota % period != 0);
  return n == 0 ? 1 : n >= UINT32_MAX ? UINT32_MAX : uint32_t(n);
}

// v2: "QUOTA PERIOD" in cpu.max.
static uint32_t v2_quota(const char* dir) {
  char path[PATH_MAX], text[128];
  if (snprintf(path, sizeof path, "%s/cpu.max", dir) >= int(sizeof path) || !read_line(path, text, sizeof text))
    return UINT32_MAX;
  char* blank = strchr(text, ' ');
  if (!blank) return UINT32_MAX;
  *blank = '\0';
  uint64_t quota, period;
  if (!parse_count(text, &quota) || !parse_count(blank + 1, &period)) return UINT32_MAX;  // "max": none
  return processors(quota, period);
}

// v1: cpu.cfs_quota_us (-1: none) over cpu.cfs_period_us.
static uint32_t v1_quota(const char* dir) {
  char path[PATH_MAX], text[64];
  uint64_t quota, period;
  if (snprintf(path, sizeof path, "%s/cpu.cfs_quota_us", dir) >= int(sizeof path) ||
      !read_line(path, text, sizeof text) || !parse_count(text, &quota))
    return UINT32_MAX;
  if (snprintf(path, sizeof path, "%s/cpu.cfs_period_us", dir) >= int(sizeof path) ||
      !read_line(path, text, sizeof text) || !parse_count(text, &period))
    return UINT32_MAX;
  return processors(quota, period);
}

// The smallest quota of dir/group and its ancestors up to dir.
static uint32_t smallest_quota(const char* dir, const char* group, uint32_t (*quota)(const char*)) {
  char at[PATH_MAX], path[PATH_MAX];
  size_t len = strlen(group);
  if (len >= sizeof at) return UINT32_MAX;
  memcpy(at, group, len + 1);
  while (len > 0 && at[len - 1] == '/') at[--len] = '\0';
  uint32_t smallest = UINT32_MAX;
  for (;;) {
    int n = snprintf(path, sizeof path, "%s%s", dir, at);
    if (n > 0 && size_t(n) < sizeof path) {
      uint32_t q = quota(path);
      if (q < smallest) smallest = q;
    }
    if (len == 0) break;
    while (len > 0 && at[len - 1] != '/') len--;  // up one level
    while (len > 0 && at[len - 1] == '/') len--;
    at[len] = '\0';
  }
  return smallest;
}

// Whether the comma-separated list holds the controller "cpu".
static bool lists_cpu(const char* list, size_t n) {
  size_t start = 0;
  for (size_t i = 0; i <= n; i++) {
    if (i == n || list[i] == ',') {
      if (i - start == 3 && memcmp(list + start, "cpu", 3) == 0) return true;
      start = i + 1;
    }
  }
  return false;
}

uint32_t cgroup_cpu_quota(const char* proc_cgroup, const char* cgroup_root) {
  FILE* f = fopen(proc_cgroup, "r");
  if (!f) return UINT32_MAX;
  char v1_dir[PATH_MAX];
  int k = snprintf(v1_dir, sizeof v1_dir, "%s/cpu", cgroup_root);
  bool v1_dir_fits = k > 0 && size_t(k) < sizeof v1_dir;
  uint32_t quota = UINT32_MAX;
  char line[CGROUP_LINE_MAX];
  bool rest_of_long_line = false;
  while (fgets(line, sizeof line, f)) {
    size_t n = strlen(line);
    bool whole = n > 0 && line[n - 1] == '\n';
    bool skip = rest_of_long_line || !whole;
    rest_of_long_line = !whole;
    if (skip) continue;
    line[--n] = '\0';
    // HIERARCHY:CONTROLLERS:PATH; the path may itself hold colons.
    char* first = strchr(line, ':');
    char* second = first ? strchr(first + 1, ':') : nullptr;
    if (!second || second[1] != '/') continue;
    const char* group = second + 1;
    uint32_t found = UINT32_MAX;
    if (strncmp(line, "0::", 3) == 0)
      found = smallest_quota(cgroup_root, group, v2_quota);
    else if (v1_dir_fits && lists_cpu(first + 1, size_t(second - first - 1)))
      found = smallest_quota(v1_dir, group, v1_quota);
    if (found < quota) quota = found;
  }
  fclose(f);
  return quota;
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
  uint32_t quota = cgroup_cpu_quota(THREADS_PROC_SELF_CGROUP, THREADS_CGROUP_ROOT);
  if (quota < n) n = quota;
  if (n < 1) n = 1;
  return n > THREADS_MAX ? THREADS_MAX : n;
}
