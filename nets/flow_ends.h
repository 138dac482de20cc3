// What a flow is to the accounting, by which of its ends are ours: the one
// decision that nettally's tally and netbill's bill make for every flow of
// either family, from its ends' lookups (a HostTable slot found, an IPv6
// address inside a supernet).
#pragma once

#include <cstdint>

// Its values count the ends that are ours.
enum class FlowClass : uint8_t {
  NEITHER = 0,   // no end ours: nettally says "Strange", netbill counts it
  CROSSING = 1,  // one end ours, the other outside: counted for that end
  INTERNAL = 2,  // both ends ours
};

struct FlowEnds {
  FlowClass kind;
  bool source_inside;  // for a crossing flow: the source is the end that is ours
};

// Written as the tests a caller would write, so that, inlined, the
// caller's tests of the kind fold into these: a flow costs two sign tests
// on the hot path, as it did before the classification was shared.
[[gnu::always_inline]] constexpr FlowEnds classify_ends(bool source_ours, bool destination_ours) {
  if (source_ours && destination_ours) return {FlowClass::INTERNAL, true};
  if (!source_ours && !destination_ours) return {FlowClass::NEITHER, false};
  return {FlowClass::CROSSING, source_ours};
}
