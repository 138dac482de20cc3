// The two standard streams of every program and tool, and the one way a
// run fails: a message where the failure is met, then exit status 1.
// Both streams are OutFiles (base/out_file.h). Standard output is gathered
// by stdio's rules (line-buffered on a terminal, else fully buffered in
// blocks of the descriptor's preferred size) and flushed where the run says
// so, when its buffer is full, and at the end, where it is also closed and
// checked. Standard error is gathered so that thousands of "Strange..."
// lines do not cost a system call each, and written out before anything
// that could put its bytes behind later ones: a write to or flush of
// standard output, an error report, and the end of the process. Both
// streams thus come out in the same order as if standard error were
// written at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/number_text.h"

// The programs print uint64_t with %lu (and size_t with %zu), in their
// literal formats: the targets are LP64.
static_assert(sizeof(unsigned long) == sizeof(uint64_t), "%lu prints uint64_t");

// Write to standard output (through its buffer). A failed write reports
// "Writing standard output: ..." in the perror form and exits 1.
void out_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void out_puts(const char* line);  // the line and a newline
void out_write(const char* bytes, size_t n);
// Room for n bytes (at most 64 KiB) at the end of standard output's
// buffer, for a formatter that writes in place; out_commit then says how
// many it wrote.
char* out_room(size_t n);
void out_commit(size_t n);
// Flushes standard output, after any standard error bytes still pending.
void out_flush();
// From here on standard output goes out 64 KiB at a time, on a terminal
// too: for a program whose output is one long dump (recdump).
void out_whole_blocks();

// Writes to standard error, in order with everything else.
void err_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void err_write(const char* bytes, size_t n);
void err_flush();

// A status line on standard error (a progress line on a terminal): shown
// at once, and erased before any other byte goes to either stream, so
// that it never stands inside a message or the output.
void err_status(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// For a program of one argument: when that argument is exactly "--help" or
// "--version" and no such path exists (a file of that name is still read),
// prints the usage text or "NAME VERSION" on standard output and ends the
// process with status 0; else returns.
void answer_help_or_version(const char* argument, const char* usage, const char* name, const char* version);

// The platform's perror report "label: description of errno" on standard
// error, then exit status 1.
[[noreturn]] void fail_perror(const char* label);
// fail_perror with the label formatted as printf formats it (a path in
// the program's words: "netbill: create %s"), reporting errno as it was
// when called. A label longer than a path and a few words (PATH_MAX + 63
// bytes) is cut there.
[[noreturn]] void fail_perrorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Ends the process with status 1 after the messages already written.
[[noreturn]] void fail_exit();
// Flushes and closes standard output, then ends the process with status 0;
// with status 1 and "Writing standard output: ..." when either fails.
[[noreturn]] void finish();

// ---- Output held back ----
// A thread that reads ahead of what has been written (the next file's
// header while the flows before are still being counted) holds its output
// back: what it writes to either stream, its flushes and its failure are
// kept in order in an OutputHold, to be replayed where they belong.

enum HeldKind : uint8_t {
  HELD_ERR,     // bytes for standard error
  HELD_OUT,     // bytes for standard output
  HELD_FLUSH,   // out_flush
  HELD_MARK,    // a place the holder marked (output_hold_mark), with its pointer as bytes
  HELD_PERROR,  // fail_perror with the bytes as label and `error` as errno
  HELD_EXIT,    // fail_exit
};

struct HeldRun {
  HeldKind kind;
  int error;
  uint32_t at;  // of the bytes
  uint32_t length;
};

struct OutputHold {
  char* bytes;
  size_t used, capacity;
  HeldRun* runs;
  size_t run_count, run_capacity;
  // Called when the holding thread fails: it must not return (it waits
  // until the output before is written, replays this and ends the run).
  void (*on_failure)(void* context);
  void* context;
};

// From here on this thread's output goes into h (nullptr: to the streams
// again). Memory for it that cannot be had ends the run at once.
void output_hold(OutputHold* h);
// Empties h.
void output_hold_clear(OutputHold* h);
// Marks the present place in the held output with a pointer, for the
// replay to act there.
void output_hold_mark(OutputHold* h, void* mark);
// Writes what h holds, in order, as it would have been written, calling
// at(mark, context) at each mark. A held failure ends the run here.
void output_replay(const OutputHold* h, void (*at)(void* mark, void* context), void* context);
