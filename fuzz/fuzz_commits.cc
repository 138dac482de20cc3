// Fuzz target: netbill's commits file. The input is the file, read by
// read_commits as netbill reads it. A run that got through must agree with
// a plain model made here of the same bytes: the lines split at '\n', a
// line that begins with # or holds no word passed over, every other line
// two words of bytes other than white space, no name twice, and each rate
// the whole part of its decimal number times the prefix's power of 1000,
// worked out on strings of digits. A run that failed must be one that the
// model refuses. The blocks a run keeps must be the list's own.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "netbill/bill_files.h"
#include "fuzz/fuzz_support.h"

static Commits commits;

static void read_input() { commits = read_commits(fuzz_path("commits")); }
// Inside a run too, so that the harness sees the blocks go.
static void free_input() { free_commits(&commits); }

static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The rate of a word as decimal digits, or "" for none; "big" for one past
// 2^64-1.
static std::string model_rate(const std::string& w) {
  size_t i = 0;
  std::string whole, fraction;
  while (i < w.size() && w[i] >= '0' && w[i] <= '9') whole += w[i++];
  if (whole.empty()) return "";
  if (i < w.size() && w[i] == '.') {
    i++;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9') fraction += w[i++];
    if (fraction.empty()) return "";
  }
  size_t zeros = 0;
  if (i < w.size()) {
    const std::string prefixes = "kMGT";
    size_t p = prefixes.find(w[i]);
    if (p == std::string::npos) return "";
    zeros = 3 * (p + 1);
    i++;
  }
  if (i != w.size()) return "";
  // The point moved right by `zeros` digits, the rest cut off.
  std::string digits = whole + fraction.substr(0, std::min(zeros, fraction.size()));
  digits += std::string(zeros - std::min(zeros, fraction.size()), '0');
  size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "0" : digits.substr(first);
  const std::string max = "18446744073709551615";
  if (digits.size() > max.size() || (digits.size() == max.size() && digits > max)) return "big";
  return digits;
}

struct Expected {
  bool ok;
  std::vector<std::pair<std::string, std::string>> commits;  // name, rate in digits
};

static Expected model(const uint8_t* data, size_t size) {
  Expected e = {true, {}};
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (!line.empty() && line[0] == '#') continue;
    // getline stops at '\n' only; a NUL ends what the line's words can be.
    line = line.substr(0, line.find('\0'));
    std::vector<std::string> words;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && is_space(line[i])) i++;
      size_t j = i;
      while (j < line.size() && !is_space(line[j])) j++;
      if (j > i) words.push_back(line.substr(i, j - i));
      i = j;
    }
    if (words.empty()) continue;
    if (words.size() != 2) return {false, {}};
    std::string rate = model_rate(words[1]);
    if (rate.empty() || rate == "big") return {false, {}};
    e.commits.push_back({words[0], rate});
  }
  std::stable_sort(e.commits.begin(), e.commits.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 1; i < e.commits.size(); i++)
    if (e.commits[i].first == e.commits[i - 1].first) return {false, {}};
  return e;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    fuzz_setup();
    ready = true;
  }
  fuzz_write_file("commits", data, size);
  Expected e = model(data, size);
  commits = {};
  int status = run_program(read_input);
  if (status != -1 && status != 1) abort();
  if ((status == -1) != e.ok) abort();
  if (status == -1) {
    if (commits.count != e.commits.size()) abort();
    for (size_t i = 0; i < commits.count; i++) {
      if (e.commits[i].first != commits.list[i].name) abort();
      if (e.commits[i].second != std::to_string(commits.list[i].bits_per_second)) abort();
      if (find_commit(commits.list, commits.count, commits.list[i].name) != &commits.list[i]) abort();
    }
    run_program(free_input);
    if (held_records() != 0) abort();
  }
  release_records();
  return 0;
}
