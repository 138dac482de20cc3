/*
 * Reads the process's list of control groups and, for each group that matches, takes the smallest
 * of a caller-supplied value over that group's directory and every ancestor up to the hierarchy's
 * root. cgroup_smallest parses each line, picks the v2 line "0::PATH" or a v1 line whose
 * controllers include the named one, and hands the path to smallest_up. smallest_up climbs the
 * path by cutting off its last component. lists matches a controller only as a whole word, and
 * cgroup_read_number strictly parses a file that holds one number.
 */
#include "base/cgroup.h"

#include <limits.h>

#include <cstdio>
#include <cstring>

// Room for a path plus the hierarchy number and controllers; a longer line is skipped whole rather
// than cut.
static constexpr size_t CGROUP_LINE_MAX = PATH_MAX + 256;

bool cgroup_read_number(const char* dir, const char* name, uint64_t* number) {
  char path[PATH_MAX];
  int k = snprintf(path, sizeof path, "%s/%s", dir, name);
  // A path that would be cut short is refused rather than opened under a shortened name.
  if (k < 0 || size_t(k) >= sizeof path) return false;
  FILE* f = fopen(path, "r");
  if (!f) return false;
  char text[64] = {};
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  // The first byte must be a digit, so an empty file, "max" or a sign fails here.
  if (n == 0 || text[0] < '0' || text[0] > '9') return false;
  uint64_t v = 0;
  size_t i = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; i++) {
    uint64_t digit = uint64_t(text[i] - '0');
    // Overflow check. With v = 1844674407370955161, digit 5 passes and gives UINT64_MAX exactly,
    // while digit 6 fails because (UINT64_MAX - 6) / 10 = 1844674407370955160 < v.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  // After the digits, only one newline that ends the read may follow: "42\n" passes, but "42 \n",
  // "42\n\n" and "4x" fail.
  if (i < n && !(text[i] == '\n' && i + 1 == n)) return false;
  *number = v;
  return true;
}

// The smallest value of dir/group and each of its ancestors up to dir,
// where group starts with '/'.
static uint64_t smallest_up(const char* dir, const char* group, int version,
                            uint64_t (*value)(const char* dir, int version)) {
  char at[PATH_MAX], path[PATH_MAX];
  size_t len = strlen(group);
  // A group too long for the buffer yields no value rather than a cut path.
  if (len >= sizeof at) return UINT64_MAX;
  memcpy(at, group, len + 1);
  while (len > 0 && at[len - 1] == '/') at[--len] = '\0';
  uint64_t smallest = UINT64_MAX;
  for (;;) {
    // No separator is added, since at starts with '/' or is empty at the root. For dir
    // "/sys/fs/cgroup" and group "/a/b/", this reads ".../a/b", then ".../a", then
    // "/sys/fs/cgroup".
    int n = snprintf(path, sizeof path, "%s%s", dir, at);
    // A joined path that would be cut is skipped, but the climb goes on to shorter ancestors.
    if (n > 0 && size_t(n) < sizeof path) {
      uint64_t v = value(path, version);
      if (v < smallest) smallest = v;
    }
    if (len == 0) break;
    while (len > 0 && at[len - 1] != '/') len--;  // up one level
    while (len > 0 && at[len - 1] == '/') len--;
    // For "/a/b", the two loops cut "b" and then '/', leaving "/a". For "/a", they leave "", which
    // is the root, read last.
    at[len] = '\0';
  }
  return smallest;
}

// Whether the comma-separated list holds the controller.
static bool lists(const char* list, size_t n, const char* controller) {
  size_t word = strlen(controller), start = 0;
  // i == n closes the final word; the length check keeps "cpu" from matching "cpuacct".
  for (size_t i = 0; i <= n; i++) {
    if (i == n || list[i] == ',') {
      if (i - start == word && memcmp(list + start, controller, word) == 0) return true;
      start = i + 1;
    }
  }
  return false;
}

uint64_t cgroup_smallest(const char* proc_cgroup, const char* cgroup_root, const char* v1_controller,
                         uint64_t (*value)(const char* dir, int version)) {
  FILE* f = fopen(proc_cgroup, "r");
  if (!f) return UINT64_MAX;
  char v1_dir[PATH_MAX];
  int k = snprintf(v1_dir, sizeof v1_dir, "%s/%s", cgroup_root, v1_controller);
  // When this does not fit, v1 lines are ignored, but the v2 line is still read.
  bool v1_dir_fits = k > 0 && size_t(k) < sizeof v1_dir;
  uint64_t smallest = UINT64_MAX;
  char line[CGROUP_LINE_MAX];
  bool rest_of_long_line = false;  // the tail of a line too long to be a group
  while (fgets(line, sizeof line, f)) {
    size_t n = strlen(line);
    bool whole = n > 0 && line[n - 1] == '\n';
    // A piece without a newline (a long line, or a last line left unended) is skipped, along with
    // every later piece until its newline.
    bool skip = rest_of_long_line || !whole;
    rest_of_long_line = !whole;
    if (skip) continue;
    line[--n] = '\0';
    // HIERARCHY:CONTROLLERS:PATH; the path may itself hold colons.
    char* first = strchr(line, ':');
    char* second = first ? strchr(first + 1, ':') : nullptr;
    // Only a third field that starts with '/' counts as a group.
    if (!second || second[1] != '/') continue;
    const char* group = second + 1;
    uint64_t found = UINT64_MAX;
    if (strncmp(line, "0::", 3) == 0)
      found = smallest_up(cgroup_root, group, 2, value);
    else if (v1_dir_fits && lists(first + 1, size_t(second - first - 1), v1_controller))
      found = smallest_up(v1_dir, group, 1, value);
    // Every matching line contributes, and the smallest over all of them is kept.
    if (found < smallest) smallest = found;
  }
  fclose(f);
  return smallest;
}
