// What mkflow's tools share besides the bytes of a flow file: the one way a
// run of any of them fails, and the entry point of each, which main calls
// with the arguments that follow the tool's name.
#pragma once

// Writes "mkflow: [line N: ]what[: detail]" on standard error and exits 1.
// line 0 leaves the line out, an empty detail its colon.
[[noreturn]] void mkflow_fail(const char* what, const char* detail = "", long line = 0);

// Each returns exit status 0 once its output is written and closed; any
// failure exits 1 with a message on standard error.
int mkflow_text(int argc, char** argv);     // tools/mkflow_text.cc
int mkflow_nflines(int argc, char** argv);  // tools/mkflow_nflines.cc
int mkflow_synth(int argc, char** argv);    // tools/mkflow_synth.cc
int mkflow_custs(int argc, char** argv);    // tools/mkflow_synth.cc
