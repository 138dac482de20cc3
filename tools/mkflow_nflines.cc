// mkflow nflines: an nfcapd listing made into the flow file of ours that
// holds its IPv4 flows, so that a program's report on an nfdump file can be
// checked against its report on a flow file. It owns the listing's reading
// and the twin's header; the bytes are encoded in tools/mkflow_writer.cc.
//
//   mkflow nflines IN OUT [--start T]
//       IN is an nfcapd listing (see below), "-" for standard input; OUT
//       the flow file of its IPv4 flows, "-" for standard output.
//
// nfcapd listing: one flow per line, as tests/nfcapd/nfcapd.py prints the
// flows of an nfdump file and to_nfcapd_v9.py --truth lists those it sent:
//   proto src dst srcport dstport packets bytes out_packets out_bytes first_ms last_ms
// first_ms and last_ms in milliseconds since the epoch. mkflow nflines
// makes of it the flow file of ours that holds the same IPv4 flows (their
// twin), one record per line in the listing's order; a line with an IPv6
// address (one with a ':') is passed over, and counted on standard error.
// Header: START the smallest first_ms/1000 (rounded down) of the IPv4
// lines, or --start T; STOP the largest last_ms/1000; FLOWS the IPv4
// lines; PACKETS and TOTAL_BYTES the sums over both directions. Records:
//   START_OFF, END_OFF  first_ms/1000 - START, last_ms/1000 - START: 0..65535
//   FPKTS, FBYTES       packets, bytes: 0..4294967295
//   RPKTS, RBYTES       out_packets, out_bytes: 0..4294967295
//   ports               srcport and dstport as given; for ICMP (proto 1),
//                       whose dstport holds type*256+code, byte 53 the type,
//                       byte 54 the code and bytes 55-56 zero
// A value out of its range, a total beyond its 32-bit header field or a
// line that is no listing line ends the run with a message naming the line
// and the field.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/output.h"
#include "flowformat/flow_format.h"
#include "tools/mkflow.h"
#include "tools/mkflow_fields.h"
#include "tools/mkflow_writer.h"


// One IPv4 line of a listing, its times in whole seconds (rounded down).
struct ListedFlow {
  RecordFields f;
  uint64_t first_s, last_s;
  long line;
};

// A listing time in seconds less START, as a record's 16-bit offset; out of
// range ends the run naming the line.
static uint16_t listed_offset(uint64_t seconds, uint64_t start, const char* field, long line) {
  int64_t offset = int64_t(seconds) - int64_t(start);
  if (offset < 0 || offset > 65535) {
    char what[160];
    snprintf(what, sizeof what, "%s must be from 0 to 65535 seconds after START %" PRIu64, field, start);
    char detail[64];
    snprintf(detail, sizeof detail, "%" PRId64, offset);
    mkflow_fail(what, detail, line);
  }
  return uint16_t(offset);
}

int mkflow_nflines(int argc, char** argv) {
  if (argc < 2) mkflow_fail("usage: mkflow nflines IN OUT [--start T]");
  bool have_start = false;
  uint64_t start = 0;
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "--start") == 0 && i + 1 < argc) {
      start = parse_number(argv[++i], "--start", UINT32_MAX, 0);
      have_start = true;
    } else {
      mkflow_fail("unknown option", argv[i]);
    }
  }
  FILE* in = strcmp(argv[0], "-") == 0 ? stdin : fopen(argv[0], "r");
  if (!in) mkflow_fail("cannot open", argv[0]);

  // The whole listing first: START is known only after its last line.
  std::vector<ListedFlow> flows;
  uint64_t first_s = UINT64_MAX, last_s = 0, packets = 0, bytes = 0, ipv6_lines = 0;
  char buf[4096];
  long line = 0;
  while (fgets(buf, sizeof buf, in)) {
    line++;
    std::vector<std::string> w = split_words(buf);
    if (w.empty()) continue;
    if (w.size() != 11)
      mkflow_fail("a listing line wants 11 fields: proto src dst srcport dstport packets bytes out_packets "
          "out_bytes first_ms last_ms",
          "", line);
    if (w[1].find(':') != std::string::npos || w[2].find(':') != std::string::npos) {
      ipv6_lines++;
      continue;
    }
    ListedFlow l = {};
    l.line = line;
    l.f.protocol = uint8_t(parse_number(w[0], "proto", 255, line));
    l.f.src = parse_address(w[1], line);
    l.f.dst = parse_address(w[2], line);
    uint16_t sport = uint16_t(parse_number(w[3], "srcport", 65535, line));
    uint16_t dport = uint16_t(parse_number(w[4], "dstport", 65535, line));
    if (l.f.protocol == PROTO_ICMP) {
      l.f.sport = dport;  // bytes 53, 54: type, code
      l.f.dport = 0;
    } else {
      l.f.sport = sport;
      l.f.dport = dport;
    }
    l.f.fpkts = uint32_t(parse_number(w[5], "packets", UINT32_MAX, line));
    l.f.fbytes = uint32_t(parse_number(w[6], "bytes", UINT32_MAX, line));
    l.f.rpkts = uint32_t(parse_number(w[7], "out_packets", UINT32_MAX, line));
    l.f.rbytes = uint32_t(parse_number(w[8], "out_bytes", UINT32_MAX, line));
    l.first_s = parse_number(w[9], "first_ms", UINT64_MAX, line) / 1000;
    l.last_s = parse_number(w[10], "last_ms", UINT64_MAX, line) / 1000;
    first_s = std::min(first_s, l.first_s);
    last_s = std::max(last_s, l.last_s);
    packets += uint64_t(l.f.fpkts) + l.f.rpkts;
    bytes += uint64_t(l.f.fbytes) + l.f.rbytes;
    flows.push_back(l);
  }
  if (ferror(in)) mkflow_fail("reading", argv[0]);
  if (in != stdin) fclose(in);
  if (ipv6_lines > 0) {
    err_printf("mkflow: IPv6 lines passed over: %" PRIu64 "\n", ipv6_lines);
    err_flush();  // at once, before any byte of OUT, as the note always came
  }

  if (!have_start) start = flows.empty() ? 0 : first_s;
  if (flows.empty()) last_s = start;
  char detail[64];
  if (start > UINT32_MAX || last_s > UINT32_MAX) {
    snprintf(detail, sizeof detail, "%" PRIu64, std::max(start, last_s));
    mkflow_fail("START and STOP must be seconds from 0 to 4294967295", detail);
  }
  if (flows.size() > UINT32_MAX) {
    snprintf(detail, sizeof detail, "%zu", flows.size());
    mkflow_fail("the IPv4 lines are too many for the header's 32-bit FLOWS", detail);
  }
  if (packets > UINT32_MAX) {
    snprintf(detail, sizeof detail, "%" PRIu64, packets);
    mkflow_fail("the packets of the IPv4 lines add up to more than the header's 32-bit PACKETS", detail);
  }

  // Every offset is checked before OUT is made: a failed run leaves no file.
  for (ListedFlow& l : flows) {
    l.f.start_off = listed_offset(l.first_s, start, "first_ms/1000", l.line);
    l.f.end_off = listed_offset(l.last_s, start, "last_ms/1000", l.line);
  }

  OutStream out = out_stream_open(argv[1]);
  Fill fill;
  uint8_t h[FLOW_HEADER_SIZE];
  fill_header(h, FLOW_MAGIC, uint32_t(start), uint32_t(last_s), bytes, uint32_t(flows.size()),
                uint32_t(packets), fill);
  out_stream_put(&out, h, sizeof h);
  for (const ListedFlow& l : flows) {
    uint8_t r[FLOW_RECORD_SIZE];
    fill_record(r, l.f, fill);
    out_stream_put(&out, r, sizeof r);
  }
  out_stream_close(&out);
  return 0;
}

