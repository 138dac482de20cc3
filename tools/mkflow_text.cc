// mkflow text: a flow file from a text description, line by line, so that
// tests and examples keep their flow files as text. It owns the
// description's format; the bytes are encoded in tools/mkflow_writer.cc.
//
//   mkflow text IN OUT [--fill zero|ones|random:SEED]
//       IN is a text description (see below), "-" for standard input;
//       OUT the flow file, "-" for standard output.
//
// Text description: one item per line, written to the file in order; "#"
// starts a comment. A record needs a header line before it; raw lines may
// stand anywhere, so that an empty file or a short header can be made.
//   header START STOP TOTAL_BYTES FLOWS PACKETS [MAGIC]     272 bytes
//   PROTO SRC DST START_OFF END_OFF FPKTS FBYTES RPKTS RBYTES  57 bytes
//   raw HEX...                                        the bytes as given
// Numbers are decimal, or hexadecimal after "0x", in these ranges:
//   START, STOP       0..4294967295, seconds since the epoch (32 bits)
//   TOTAL_BYTES       0..18446744073709551615 (64 bits)
//   FLOWS, PACKETS    0..4294967295 (32 bits)
//   PROTO             tcp, udp, icmp or a number 0..255
//   START_OFF, END_OFF  0..65535, seconds after the header's START (16 bits)
//   FPKTS, FBYTES, RPKTS, RBYTES  0..4294967295 (32 bits): packets and bytes
//                     from SRC to DST, then back
//   PORT 0..65535; TYPE, CODE 0..255; raw HEX bytes 00..ff
// SRC and DST are a.b.c.d, optionally followed by ":PORT", the raw value of
// that end's port field. ICMP keeps its type and code in the source port
// field: write them as the source's ":TYPE/CODE" (10.0.0.1:8/0). MAGIC is
// four characters (default KVRZ). The not-interpreted bytes are zero unless
// --fill says otherwise. A number out of its range ends the run with a
// message that names the field and the range.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/output.h"
#include "flowformat/flow_format.h"
#include "tools/mkflow.h"
#include "tools/mkflow_fields.h"
#include "tools/mkflow_writer.h"

// "a.b.c.d" or "a.b.c.d:PORT" or "a.b.c.d:TYPE/CODE".
static void parse_end(const std::string& tok, uint32_t* addr, uint16_t* port, long line) {
  size_t colon = tok.find(':');
  *addr = parse_address(tok.substr(0, colon), line);
  *port = 0;
  if (colon == std::string::npos) return;
  std::string p = tok.substr(colon + 1);
  size_t slash = p.find('/');
  if (slash == std::string::npos) {
    *port = uint16_t(parse_number(p, "PORT", 65535, line));
  } else {
    uint64_t type = parse_number(p.substr(0, slash), "TYPE", 255, line);
    uint64_t code = parse_number(p.substr(slash + 1), "CODE", 255, line);
    *port = uint16_t(type << 8 | code);
  }
}

int mkflow_text(int argc, char** argv) {
  if (argc < 2) mkflow_fail("usage: mkflow text IN OUT [--fill zero|ones|random:SEED]");
  Fill fill;
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "--fill") == 0 && i + 1 < argc) fill = parse_fill(argv[++i]);
    else mkflow_fail("unknown option", argv[i]);
  }
  FILE* in = strcmp(argv[0], "-") == 0 ? stdin : fopen(argv[0], "r");
  if (!in) mkflow_fail("cannot open", argv[0]);
  OutStream out = out_stream_open(argv[1]);

  const char* in_name = strcmp(argv[0], "-") == 0 ? "standard input" : argv[0];
  bool have_header = false;
  char buf[4096];
  long line = 0;
  while (fgets(buf, sizeof buf, in)) {
    line++;
    std::string s(buf);
    size_t hash = s.find('#');
    if (hash != std::string::npos) s.resize(hash);
    std::vector<std::string> w = split_words(s);
    if (w.empty()) continue;
    if (w[0] == "header") {
      if (w.size() != 6 && w.size() != 7)
        mkflow_fail("header wants START STOP BYTES FLOWS PACKETS [MAGIC]", "", line);
      uint8_t magic[4];
      memcpy(magic, FLOW_MAGIC, 4);
      if (w.size() == 7) {
        if (w[6].size() != 4) mkflow_fail("magic must be four characters", w[6].c_str(), line);
        memcpy(magic, w[6].data(), 4);
      }
      uint8_t h[FLOW_HEADER_SIZE];
      fill_header(h, magic, uint32_t(parse_number(w[1], "START", UINT32_MAX, line)),
                    uint32_t(parse_number(w[2], "STOP", UINT32_MAX, line)),
                    parse_number(w[3], "TOTAL_BYTES", UINT64_MAX, line),
                    uint32_t(parse_number(w[4], "FLOWS", UINT32_MAX, line)),
                    uint32_t(parse_number(w[5], "PACKETS", UINT32_MAX, line)), fill);
      out_stream_put(&out, h, sizeof h);
      have_header = true;
    } else if (w[0] == "raw") {
      for (size_t i = 1; i < w.size(); i++) {
        uint8_t b = uint8_t(parse_number("0x" + w[i], "HEX", 255, line));
        out_stream_put(&out, &b, 1);
      }
    } else {
      // Records without a header make a file that no reader takes for a
      // flow file; a damaged one is written with raw lines instead.
      if (!have_header) {
        err_printf("mkflow: %s: line %ld: a record before any header line (only raw lines may come before it)\n",
                   in_name, line);
        fail_exit();
      }
      if (w.size() != 9) mkflow_fail("a record wants 9 fields", buf, line);
      RecordFields f = {};
      if (w[0] == "tcp") f.protocol = PROTO_TCP;
      else if (w[0] == "udp") f.protocol = PROTO_UDP;
      else if (w[0] == "icmp") f.protocol = PROTO_ICMP;
      else f.protocol = uint8_t(parse_number(w[0], "PROTO", 255, line));
      parse_end(w[1], &f.src, &f.sport, line);
      parse_end(w[2], &f.dst, &f.dport, line);
      f.start_off = uint16_t(parse_number(w[3], "START_OFF", 65535, line));
      f.end_off = uint16_t(parse_number(w[4], "END_OFF", 65535, line));
      f.fpkts = uint32_t(parse_number(w[5], "FPKTS", UINT32_MAX, line));
      f.fbytes = uint32_t(parse_number(w[6], "FBYTES", UINT32_MAX, line));
      f.rpkts = uint32_t(parse_number(w[7], "RPKTS", UINT32_MAX, line));
      f.rbytes = uint32_t(parse_number(w[8], "RBYTES", UINT32_MAX, line));
      uint8_t r[FLOW_RECORD_SIZE];
      fill_record(r, f, fill);
      out_stream_put(&out, r, sizeof r);
    }
  }
  if (in != stdin) fclose(in);
  out_stream_close(&out);
  return 0;
}
