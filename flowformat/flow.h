// The flows that the accounting of nettally and netbill takes, from files of
// either format: runs of our 57-byte records, read in place with their
// file's base time, and runs of flows decoded from nfdump's files. Both
// answer the same questions, so that one accounting serves both and a
// flow counts the same whichever file held it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flowformat/flow_format.h"

// An IPv6 address as a number: its 16 bytes in network order read as one
// big-endian 128-bit integer, so that a block of addresses is a range.
using Address6 = unsigned __int128;

// Flows handed on at a time, by every reader and to netbill's adder: a
// batch of records read, of flows decoded, of crossing flows to add.
constexpr size_t FLOW_BATCH = 4096;

// The family of a flow's addresses: the one place a flow, a record of
// recdump's and the accounting say which it is. Its values are the IP
// version numbers.
enum class AddressFamily : uint8_t { IPV4 = 4, IPV6 = 6 };

// One flow decoded from an nfdump file. Forward is from the source to the
// destination. An IPv6 flow's addresses are in the batch's FlowAddresses6
// of the same index. Its src_addr and dst_addr are 0, so that a batch's
// lookups of every flow's IPv4 ends find nothing for it; what it is, only
// its family says.
struct Flow {
  uint64_t start;  // seconds since the epoch: the first millisecond / 1000
  uint64_t end;    // likewise of the last millisecond
  uint64_t fwd_packets;
  uint64_t fwd_bytes;
  uint64_t rev_packets;
  uint64_t rev_bytes;
  uint32_t src_addr;  // host order
  uint32_t dst_addr;
  // False for a record that carries no times (the format allows one, and
  // a record whose times are both 0 says no more): its start and end are
  // 0 and say nothing of when it happened.
  bool timed;
  AddressFamily family;
};

// The addresses of an IPv6 flow.
struct FlowAddresses6 {
  Address6 src;
  Address6 dst;
};

// A batch of flows decoded from an nfdump file, in file order: v6[i] holds
// the addresses of flows[i] when its family is IPv6, and v6_count counts
// those flows, so that a batch without any takes IPv4's way whole.
struct FlowBatch {
  const Flow* flows;
  const FlowAddresses6* v6;
  size_t count;
  size_t v6_count;
};

// count consecutive records of one of our files, as read, and the file's
// base time (its header's start_time).
struct RecordRun {
  const uint8_t* records;
  uint64_t base_time;

  const uint8_t* at(size_t i) const { return records + i * FLOW_RECORD_SIZE; }
  uint32_t src_addr(size_t i) const { return load_be32(at(i) + REC_SRC_ADDR); }
  uint32_t dst_addr(size_t i) const { return load_be32(at(i) + REC_DST_ADDR); }
  uint64_t start(size_t i) const { return base_time + load_be16(at(i) + REC_START_OFFSET); }
  uint64_t end(size_t i) const { return base_time + load_be16(at(i) + REC_END_OFFSET); }
  uint64_t fwd_packets(size_t i) const { return load_be32(at(i) + REC_FWD_PACKETS); }
  uint64_t fwd_bytes(size_t i) const { return load_be32(at(i) + REC_FWD_BYTES); }
  uint64_t rev_packets(size_t i) const { return load_be32(at(i) + REC_REV_PACKETS); }
  uint64_t rev_bytes(size_t i) const { return load_be32(at(i) + REC_REV_BYTES); }
  static constexpr bool timed(size_t) { return true; }  // every record has its offsets
  static constexpr AddressFamily family(size_t) { return AddressFamily::IPV4; }  // our format holds IPv4 flows
};

// Consecutive decoded flows.
struct FlowRun {
  const Flow* flows;
  const FlowAddresses6* v6;

  uint32_t src_addr(size_t i) const { return flows[i].src_addr; }
  uint32_t dst_addr(size_t i) const { return flows[i].dst_addr; }
  uint64_t start(size_t i) const { return flows[i].start; }
  uint64_t end(size_t i) const { return flows[i].end; }
  uint64_t fwd_packets(size_t i) const { return flows[i].fwd_packets; }
  uint64_t fwd_bytes(size_t i) const { return flows[i].fwd_bytes; }
  uint64_t rev_packets(size_t i) const { return flows[i].rev_packets; }
  uint64_t rev_bytes(size_t i) const { return flows[i].rev_bytes; }
  bool timed(size_t i) const { return flows[i].timed; }
  AddressFamily family(size_t i) const { return flows[i].family; }
  Address6 src6(size_t i) const { return v6[i].src; }
  Address6 dst6(size_t i) const { return v6[i].dst; }
};
