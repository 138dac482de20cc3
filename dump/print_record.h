// One record of a flow file as recdump's line of text: protocol, addresses
// and ports, counts, transfer rates, local start time and duration.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flowformat/flow_format.h"
#include "flowformat/nfdump_format.h"

// Longest line: two 41-character addresses (IPv6 in brackets), five-digit
// ports, four 20-digit counts, two rates of up to 43 characters, the time
// and a 20-digit duration.
constexpr size_t RECORD_LINE_MAX = 320;

// The transfer rate that recdump prints: bytes * 0.0078 / duration in double
// precision, rounded to single precision; 0 for a duration below 3 seconds.
double record_rate(uint64_t bytes, uint64_t duration);

// Writes the record's line, newline included, into line (RECORD_LINE_MAX
// bytes, of which those behind the line may be overwritten) and returns its
// length. start_time is the header's start_time; the start time is shown
// in the process's local time zone.
size_t format_record(char* line, const FlowRecord& r, uint32_t start_time);

// The local times of day ("%T") already shown, one per second, so that a
// run calls localtime once per distinct start second instead of once per
// record. The start seconds of one of our files lie within 65,536 seconds
// of its start_time, so a slot per value of the low 16 bits never drops
// one of them; those of an nfdump file usually do too. Valid only while the time zone stays the same: recdump keeps one
// for its run. Zero-filled, it holds nothing.
constexpr size_t TIME_TEXT_SLOTS = 65536;
struct TimeTextCache {
  uint64_t second[TIME_TEXT_SLOTS];  // the second shown in the slot, plus 1; 0: none
  char text[TIME_TEXT_SLOTS][8];     // "HH:MM:SS", without its NUL
};

// format_record, taking the time of day from cache when it holds the
// second and storing it there when not: the same bytes, whatever the cache
// holds, as long as the time zone has not changed since it was filled.
size_t format_record_cached(char* line, const FlowRecord& r, uint32_t start_time,
                            TimeTextCache* cache);

// The line of a record of an nfdump file, in the same form: the counts of
// src → dst forward and of dst → src reverse, 64 bits wide; an IPv6
// address in its usual text (RFC 5952), in brackets when a port follows
// ("[2001:db8::1]:443"); for ICMP the type and code from the destination
// port; the start's local time of day and the duration in whole seconds,
// end − start (0 when the end comes first). cache as for
// format_record_cached; nullptr for none.
size_t format_nf_record(char* line, const NfRecord& r, TimeTextCache* cache);

// The record's line on standard output (base/output.h), its time of day
// taken through one cache for the run.
void print_record(const FlowRecord& r, uint32_t start_time);
// The line of a record of an nfdump file, through the same cache.
void print_nf_record(const NfRecord& r);
