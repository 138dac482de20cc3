#include "nets/flow_ends.h"

#include <gtest/gtest.h>

// Every pair of ends: the class, and for a crossing flow which end is ours,
// which decides the direction of its bytes (source ours: forward is out).
TEST(FlowEnds, EveryPairOfEnds) {
  struct Case {
    bool source_ours, destination_ours;
    FlowClass kind;
    bool source_inside;  // checked for crossing flows only
  };
  const Case cases[] = {
      {false, false, FlowClass::NEITHER, false},
      {true, false, FlowClass::CROSSING, true},
      {false, true, FlowClass::CROSSING, false},
      {true, true, FlowClass::INTERNAL, false},
  };
  for (const Case& c : cases) {
    FlowEnds e = classify_ends(c.source_ours, c.destination_ours);
    EXPECT_EQ(int(e.kind), int(c.kind)) << c.source_ours << c.destination_ours;
    if (c.kind == FlowClass::CROSSING) {
      EXPECT_EQ(e.source_inside, c.source_inside) << c.source_ours;
    }
  }
}
