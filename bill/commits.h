// Committed rates: the rate a contract bills whatever the customer uses,
// and what its billable rate exceeds it by (the overage), with the
// intervals whose rate went over it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bill/figures.h"

// A rate of the commits file: whole bit/s, or a decimal fraction of them,
// with an SI prefix for powers of 1000 right after it ("100M", "1.5G",
// "2500k", "1T", "999"); the result is rounded down to whole bit/s.
enum RateParse : uint8_t { RATE_OK, RATE_BAD, RATE_TOO_BIG };
// The accepted forms, for the message of a rate that is none, its format
// literal at the call site.
constexpr const char* RATE_FORMS =
    "bit/s as a decimal number, with k, M, G or T right after it for 10^3, 10^6, 10^9 or 10^12 (100M, 1.5G)";
// Parses a NUL-terminated word: digits, then optionally a point and at
// least one digit, then optionally one of k M G T, and nothing else.
// RATE_TOO_BIG when the rate passes 2^64-1 bit/s. Prints nothing.
RateParse parse_rate(const char* text, uint64_t* bits_per_second);

// One line of the commits file: a customer name and its rate.
struct Commit {
  const char* name;  // as in custs; it lives as long as the commits
  uint64_t bits_per_second;
  uint64_t line;  // of the file, from 1
};

// Sorts the commits by name (bytewise), ties by line. Then the one of a
// name, or nullptr.
void sort_commits(Commit* commits, size_t count);
const Commit* find_commit(const Commit* sorted, size_t count, const char* name);

// Sets the commitment's figures of a bill: commit_bps, the overage
// (billable_bps less it, 0 when not above it) and the intervals of the n
// whose rate ⌊8·max(in, out)/L⌋ is above it. Allocates nothing.
void commit_figures(BillFigures* f, uint64_t commit_bps, const uint64_t* in, const uint64_t* out, uint64_t n,
                    uint32_t interval);
