// The flows that the accounting of nettally and netbill takes, from files of
// either format: runs of our 57-byte records, read in place with their
// file's base time, and runs of flows decoded from nfdump's files. Both
// answer the same questions, so that one accounting serves both and a
// flow counts the same whichever file held it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flowformat/flow_format.h"

// Flows handed on at a time, by every reader and to netbill's adder: a
// batch of records read, of flows decoded, of crossing flows to add.
constexpr size_t FLOW_BATCH = 4096;

// One IPv4 flow decoded from an nfdump file. Forward is from src_addr to
// dst_addr.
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
};

// Consecutive decoded flows.
struct FlowRun {
  const Flow* flows;

  uint32_t src_addr(size_t i) const { return flows[i].src_addr; }
  uint32_t dst_addr(size_t i) const { return flows[i].dst_addr; }
  uint64_t start(size_t i) const { return flows[i].start; }
  uint64_t end(size_t i) const { return flows[i].end; }
  uint64_t fwd_packets(size_t i) const { return flows[i].fwd_packets; }
  uint64_t fwd_bytes(size_t i) const { return flows[i].fwd_bytes; }
  uint64_t rev_packets(size_t i) const { return flows[i].rev_packets; }
  uint64_t rev_bytes(size_t i) const { return flows[i].rev_bytes; }
  bool timed(size_t i) const { return flows[i].timed; }
};
