// mkflow: makes flow files for tests, examples and benchmarks. nettally and
// recdump only ever read flow files; this is the one place that writes them.
// This file holds main, which hands the run to one of five tools, and the
// one way they fail.
//
//   mkflow text IN OUT [--fill ...]          tools/mkflow_text.cc
//   mkflow nflines IN OUT [--start T]        tools/mkflow_nflines.cc
//   mkflow synth --nets FILE ... --out DIR   tools/mkflow_synth.cc
//   mkflow custs --nets FILE --count N ...   tools/mkflow_synth.cc
//   mkflow synth6 --nets FILE --custs FILE   tools/mkflow_synth6.cc
//
// Each tool's file says what it takes and writes. The bytes of a flow file
// are encoded in one place, tools/mkflow_writer.cc; the text inputs' fields
// are read in tools/mkflow_fields.cc.

#include "tools/mkflow.h"

#include <cstdio>
#include <cstring>

#include "base/output.h"

void mkflow_fail(const char* what, const char* detail, long line) {
  char where[32] = "";
  if (line > 0) snprintf(where, sizeof where, "line %ld: ", line);
  err_printf("mkflow: %s%s%s%s\n", where, what, *detail ? ": " : "", detail);
  fail_exit();
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "text") == 0) return mkflow_text(argc - 2, argv + 2);
  if (argc >= 2 && strcmp(argv[1], "synth") == 0) return mkflow_synth(argc - 2, argv + 2);
  if (argc >= 2 && strcmp(argv[1], "custs") == 0) return mkflow_custs(argc - 2, argv + 2);
  if (argc >= 2 && strcmp(argv[1], "synth6") == 0) return mkflow_synth6(argc - 2, argv + 2);
  if (argc >= 2 && strcmp(argv[1], "nflines") == 0) return mkflow_nflines(argc - 2, argv + 2);
  err_printf(
      "usage: mkflow text IN OUT [--fill zero|ones|random:SEED]\n"
      "       mkflow synth --nets FILE --records N --files K --seed S --out DIR [--start T] [--fill F]\n"
      "                    [--outside-in BLOCKS --outside-share P] [--longest L]\n"
      "       mkflow custs --nets FILE --count N --seed S [--min-prefix P] [--max-prefix P]\n"
      "                    [--disjoint | --overlapping]\n"
      "       mkflow synth6 --nets FILE --custs FILE --flows N --seed S [--out LISTING] [--addresses A]\n"
      "                     [--files K] [--start T] [--longest L]\n"
      "       mkflow nflines IN OUT [--start T]\n");
  fail_exit();
}
