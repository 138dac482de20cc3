#include "bill/commits.h"

#include <algorithm>
#include <cstring>

RateParse parse_rate(const char* text, uint64_t* bits_per_second) {
  const char* p = text;
  if (*p < '0' || *p > '9') return RATE_BAD;
  // The whole part, saturating: a rate past 2^64-1 is told apart from one
  // that is no rate at all, whatever its digits.
  unsigned __int128 whole = 0;
  bool huge = false;
  for (; *p >= '0' && *p <= '9'; p++) {
    whole = whole * 10 + unsigned(*p - '0');
    if (whole > UINT64_MAX) {
      huge = true;
      whole = UINT64_MAX;
    }
  }
  // The fraction: its first 18 digits are enough, as a prefix multiplies by
  // at most 10^12 and the rate is rounded down (the digits after them can
  // add less than 10^-6 bit/s).
  uint64_t fraction = 0, scale = 1;
  if (*p == '.') {
    p++;
    if (*p < '0' || *p > '9') return RATE_BAD;
    for (int digits = 0; *p >= '0' && *p <= '9'; p++, digits++) {
      if (digits < 18) {
        fraction = fraction * 10 + uint64_t(*p - '0');
        scale *= 10;
      }
    }
  }
  uint64_t unit = 1;
  switch (*p) {
    case 'k': unit = 1000; p++; break;
    case 'M': unit = 1000000; p++; break;
    case 'G': unit = 1000000000; p++; break;
    case 'T': unit = 1000000000000; p++; break;
    default: break;
  }
  if (*p != '\0') return RATE_BAD;
  unsigned __int128 rate = whole * unit + (unsigned __int128){fraction} * unit / scale;
  if (huge || rate > UINT64_MAX) return RATE_TOO_BIG;
  *bits_per_second = uint64_t(rate);
  return RATE_OK;
}

void sort_commits(Commit* commits, size_t count) {
  std::sort(commits, commits + count, [](const Commit& a, const Commit& b) {
    int c = strcmp(a.name, b.name);
    return c != 0 ? c < 0 : a.line < b.line;
  });
}

const Commit* find_commit(const Commit* sorted, size_t count, const char* name) {
  const Commit* end = sorted + count;
  const Commit* c = std::lower_bound(sorted, end, name, [](const Commit& x, const char* n) { return strcmp(x.name, n) < 0; });
  return c != end && strcmp(c->name, name) == 0 ? c : nullptr;
}

void commit_figures(BillFigures* f, uint64_t commit_bps, const uint64_t* in, const uint64_t* out, uint64_t n,
                    uint32_t interval) {
  f->committed = true;
  f->commit_bps = commit_bps;
  f->overage_bps = f->billable_bps > commit_bps ? f->billable_bps - commit_bps : 0;
  uint64_t over = 0;
  for (uint64_t k = 0; k < n; k++) {
    bool overflow = false;
    uint64_t rate = interval_rate(in[k] > out[k] ? in[k] : out[k], interval, &overflow);
    over += rate > commit_bps;
  }
  f->over_commit_intervals = over;
}
