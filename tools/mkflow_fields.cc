// The words, numbers and addresses of mkflow's text inputs
// (tools/mkflow_fields.h).

#include "tools/mkflow_fields.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "tools/mkflow.h"

uint64_t parse_number(const std::string& tok, const char* field, uint64_t max, long line) {
  // A bare "0x" takes the decimal way, where strtoull stops at the x, so it is refused.
  bool hex = tok.size() > 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X');
  const char* digits = tok.c_str() + (hex ? 2 : 0);
  char* end = nullptr;
  // errno is cleared first, so the errno test below sees only this strtoull's ERANGE on a value
  // beyond 64 bits.
  errno = 0;
  unsigned long long v = strtoull(digits, &end, hex ? 16 : 10);
  // strtoull skips white space and takes a sign, wrapping "-1" to its largest value; demanding a
  // digit first (a hex digit after "0x") refuses both, and *end must reach the string's end.
  bool ok = *digits != '\0' && isxdigit((unsigned char)*digits) && (hex || isdigit((unsigned char)*digits)) &&
            *end == '\0' && errno == 0 && v <= max;
  if (!ok) {
    char what[128];
    snprintf(what, sizeof what, "%s must be a number from 0 to %" PRIu64, field, max);
    mkflow_fail(what, tok.c_str(), line);
  }
  return v;
}

uint32_t parse_address(const std::string& tok, long line) {
  unsigned a, b, c, d;
  char tail;
  if (sscanf(tok.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 ||
      c > 255 || d > 255)
    mkflow_fail("bad address", tok.c_str(), line);
  return a << 24 | b << 16 | c << 8 | d;
}

std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isspace((unsigned char)s[i])) i++;
    size_t j = i;
    while (j < s.size() && !isspace((unsigned char)s[j])) j++;
    // Runs of white space make no empty words; a blank line gives an empty vector.
    if (j > i) words.push_back(s.substr(i, j - i));
    i = j;
  }
  return words;
}
