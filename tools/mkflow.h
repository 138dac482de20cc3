// What mkflow's tools share besides the bytes of a flow file: the one way a
// run of any of them fails, and the entry point of each, which main calls
// with the arguments that follow the tool's name.
#pragma once

#include <cstdint>

#include "tools/mkflow_rng.h"

// Writes "mkflow: [line N: ]what[: detail]" on standard error and exits 1.
// line 0 leaves the line out, an empty detail its colon.
[[noreturn]] void mkflow_fail(const char* what, const char* detail = "", long line = 0);

// Each returns exit status 0 once its output is written and closed; any
// failure exits 1 with a message on standard error.
int mkflow_text(int argc, char** argv);     // tools/mkflow_text.cc
int mkflow_nflines(int argc, char** argv);  // tools/mkflow_nflines.cc
int mkflow_synth(int argc, char** argv);    // tools/mkflow_synth.cc
int mkflow_custs(int argc, char** argv);    // tools/mkflow_synth.cc
int mkflow_synth6(int argc, char** argv);   // tools/mkflow_synth6.cc

// The IPv6 side of mkflow custs (tools/mkflow_synth6.cc): whether the
// supernets file's first entry is IPv6, and the blocks drawn in its
// supernets, written as mkflow custs writes them.
bool nets_file_is_ipv6(const char* path);
int mkflow_custs6(const char* nets, uint64_t count, Rng rng, unsigned lo, unsigned hi, bool disjoint);
