// The lookups of both ends of a run of flow records, batched so that the
// table's cache misses overlap instead of following one another: what
// nettally's accounting and netbill's billing both do per record, for
// our records and nfdump's flows alike (flowformat/flow.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "flowformat/flow.h"
#include "nets/host_table.h"

// Lookups per pass, fewer than the flows of a batch (FLOW_BATCH): the
// starts and slots of a pass stay in the first-level cache between its two
// loops.
constexpr size_t LOOKUP_BATCH = 512;

// Looks up the source and the destination of flows first .. first + n − 1
// (n at most LOOKUP_BATCH) of a run (a RecordRun or a FlowRun), in two
// passes: every lookup is started and the word where it finishes is
// fetched, then every lookup is finished. slots[i] gets the slots of flow
// first + i's ends, source first (-1: absent). With FETCH_ENTRIES each
// found end's entry is fetched too, for a caller that changes it next.
// FIXED is host_table.fixed.
template <bool FIXED, bool FETCH_ENTRIES, class Run>
inline void host_lookup_records(const Run& run, size_t first, size_t n, int32_t (*slots)[2]) {
  uint32_t starts[LOOKUP_BATCH][2];  // the caller's stack: several threads look up at once
  for (size_t i = 0; i < n; i++) {
    starts[i][0] = host_lookup_start(run.src_addr(first + i));
    starts[i][1] = host_lookup_start(run.dst_addr(first + i));
    __builtin_prefetch(host_lookup_word<FIXED>(starts[i][0]));
    __builtin_prefetch(host_lookup_word<FIXED>(starts[i][1]));
  }
  for (size_t i = 0; i < n; i++) {
    int32_t s = host_lookup_finish<FIXED>(run.src_addr(first + i), starts[i][0]);
    int32_t d = host_lookup_finish<FIXED>(run.dst_addr(first + i), starts[i][1]);
    slots[i][0] = s;
    slots[i][1] = d;
    if constexpr (FETCH_ENTRIES) {
      // For -1, slot 0's line: a select, not a branch.
      __builtin_prefetch(&host_table.entries[uint32_t(s) & ~all_ones(s < 0)], 1);
      __builtin_prefetch(&host_table.entries[uint32_t(d) & ~all_ones(d < 0)], 1);
    }
  }
}
