// The accounting of one flow record: internal flows (both ends in the
// HostTable) add to the two entries' internal byte counters, crossing flows
// (one end in the table) to that entry's bytes, packets and times, and a
// flow with neither end in the table is reported on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "flowformat/flow.h"
#include "flowformat/flow_format.h"
#include "nets/host6_table.h"
#include "nets/host_table.h"

// Adds one record, exactly as read from its file, to the HostTable.
// base_time is the file header's start_time, widened to 64 bits; a flow's
// start and end are base_time plus its offsets, with no wrap at 32 bits.
// Writes "Strange...%s->%s\n" to standard error when neither end is ours.
void tally_record(std::span<const uint8_t, FLOW_RECORD_SIZE> record, uint64_t base_time);

// Adds `count` consecutive records, exactly as tally_record would one after
// the other, but looks up a batch of them before it adds them, so that the
// table's cache misses overlap instead of following one another. The table
// must be sealed.
void tally_records(const uint8_t* records, size_t count, uint64_t base_time);

// The counters of an IPv6 address of ours, as a HostEntry's: an element of
// host6_tally, one cache line, its address apart.
struct alignas(64) Host6Entry : HostCounters {};
static_assert(sizeof(Host6Entry) == 64, "one cache line per IPv6 address");

// The IPv6 addresses of ours that flows named, with their counters.
extern Host6Table host6_tally;

// The counters of the address at index i of host6_tally.
inline Host6Entry& host6_entry(uint32_t i) {
  return *reinterpret_cast<Host6Entry*>(host6_element(&host6_tally, i));
}

// The tables of IPv6 addresses the accounting filled: host6_tally alone
// on one thread; on several, one per owner thread (an address in the one
// its hash names), host6_tally the first.
extern Host6Table* const* host6_tables;
extern uint32_t host6_table_count;
void host6_set_tables(Host6Table* const* tables, uint32_t count);
inline Host6Entry& host6_entry_in(const Host6Table* t, uint32_t i) {
  return *reinterpret_cast<Host6Entry*>(host6_element(t, i));
}

// Adds a batch of flows decoded from an nfdump file, in file order: an
// IPv4 flow exactly as tally_records adds a record of ours that holds the
// same flow (its start and end its own, its counters 64 bits wide); an
// IPv6 flow, where our.nets has IPv6 supernets, by the same rules, its
// ends of ours in host6_tally and "Strange...SRC->DST" (RFC 5952 text)
// for one with neither. Exits 1 with a message naming the address and the
// counter when a counter would pass 2^64-1, and when host6_tally cannot
// grow. The table must be sealed.
void tally_flows(const FlowBatch& batch);

// The accounting as the flow input takes it (flowformat/flow_input.h).
struct TallyAccount {
  void records(const uint8_t* records, size_t count, uint64_t base_time) { tally_records(records, count, base_time); }
  void flows(const FlowBatch& batch) { tally_flows(batch); }
};
