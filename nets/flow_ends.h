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

// A sum and a copy rather than branches: which end of a flow is ours
// follows no pattern, and this runs in every accounting loop, per flow.
[[gnu::always_inline]] constexpr FlowEnds classify_ends(bool source_ours, bool destination_ours) {
  return {FlowClass(uint8_t(source_ours) + uint8_t(destination_ours)), source_ours};
}
