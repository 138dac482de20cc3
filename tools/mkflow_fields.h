// The fields of mkflow's text inputs, a text description (mkflow text) and
// an nfcapd listing (mkflow nflines): words, numbers in a field's range and
// dotted quads, each refused with a message that names the line and field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The words of s, split at white space.
std::vector<std::string> split_words(const std::string& s);

// A field's number: decimal, or hexadecimal after "0x", from 0 to max.
// Anything else ends the run with a message that names the field and its
// range, as in "line 3: FBYTES must be a number from 0 to 4294967295: -1"
// (line 0: no line).
uint64_t parse_number(const std::string& tok, const char* field, uint64_t max, long line);

// a.b.c.d as a 32-bit address, a the high byte; exits 1 with "bad address"
// and the line on anything else.
uint32_t parse_address(const std::string& tok, long line);
