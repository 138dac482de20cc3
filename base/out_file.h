// A descriptor written through a buffer of its own: standard output and
// standard error of every program, and the files netbill writes. Bytes go
// out through write_all (base/write_all.h), a block at a time, by stdio's
// rule for a fully buffered stream: the buffer is filled to the end of its
// block before it is written, whole blocks of a long text go straight
// through, and in line mode every newline sends what is gathered. The
// standard streams (base/output.h) stand on this file, so a failed write
// is reported through the function the file was given, not from here.
#pragma once

#include <climits>
#include <cstddef>

constexpr size_t OUT_FILE_SIZE = 64 * 1024;
constexpr size_t OUT_LABEL_MAX = PATH_MAX + 64;

// What a failed write or close calls, with the file's label: a report in
// the perror form that ends the run with status 1 (fail_perror). Should it
// return, the bytes are dropped.
using OutFileFailed = void (*)(const char* label);

struct OutFile {
  int fd;
  // Called when a write fails; nullptr: a failed write is dropped
  // (standard error has nowhere to report to).
  OutFileFailed failed;
  char label[OUT_LABEL_MAX];  // what failed reports
  size_t block;    // bytes gathered before they go out: 1 .. OUT_FILE_SIZE
  bool line_mode;  // a terminal: out at every newline
  bool sent;       // a byte has gone to fd
  size_t used;
  char bytes[OUT_FILE_SIZE];
};

// Makes f write to fd a block of `block` bytes at a time; a failed write
// calls failed (nullptr: is dropped) with the label, formatted as printf
// formats it and cut at OUT_LABEL_MAX - 1 bytes.
void out_file_start(OutFile* f, int fd, size_t block, OutFileFailed failed, const char* label_format, ...)
    __attribute__((format(printf, 5, 6)));

// Gathers n bytes. Fails as out_file_flush does when a write fails.
void out_file_put(OutFile* f, const char* bytes, size_t n);

// Room for n bytes (at most the block) at the end of what is gathered, the
// gathered bytes written out first when they leave less: a formatter
// writes there, then out_file_commit says how much it wrote.
char* out_file_room(OutFile* f, size_t n);
void out_file_commit(OutFile* f, size_t n);

// Writes out what is gathered. A failed write calls f->failed with the
// label, which reports "label: description of errno" and exits 1; without
// it the bytes are dropped.
void out_file_flush(OutFile* f);

// Writes out what is gathered and closes fd, reporting a close that fails
// as a failed write: some file systems (NFS, quotas) say only there that
// the bytes were not kept.
void out_file_close(OutFile* f);
