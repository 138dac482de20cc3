#include "base/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/out_file.h"
#include "base/write_all.h"

// A report cut short by a full disk, a closed descriptor or a reader that
// went away must not look complete: any failed write of standard output
// ends the run with status 1, reported where it is met, while errno still
// tells why.
static constexpr const char* OUT_FAILED_LABEL = "Writing standard output";

// Standard output's block is chosen at its first byte, as stdio chooses
// it: a terminal is line-buffered; else the descriptor's preferred size,
// at most BUFSIZ. Its label is set then too.
static OutFile standard_output = {.fd = STDOUT_FILENO, .failed = fail_perror, .label = {}, .block = 0,
                                  .line_mode = false, .sent = false, .used = 0, .bytes = {}};
// A failed write of standard error is dropped: it has nowhere to report to.
static OutFile standard_error = {.fd = STDERR_FILENO, .failed = nullptr, .label = {}, .block = OUT_FILE_SIZE,
                                 .line_mode = false, .sent = false, .used = 0, .bytes = {}};
static bool status_shown;

static void erase_status() {
  if (!status_shown) return;
  status_shown = false;
  static constexpr char ERASE[] = "\r                                                            \r";
  out_file_put(&standard_error, ERASE, sizeof ERASE - 1);
}

void err_flush() {
  erase_status();
  out_file_flush(&standard_error);
}

void err_write(const char* bytes, size_t n) {
  erase_status();
  out_file_put(&standard_error, bytes, n);
}

// Formats a message and puts it into f whole, whatever its length: one
// longer than a line is formatted again into memory of its own. False
// when it cannot be formatted or the memory cannot be had.
__attribute__((format(printf, 2, 0))) static bool put_formatted(OutFile* f, const char* fmt, va_list ap) {
  char line[1024];
  va_list again;
  va_copy(again, ap);
  int k = vsnprintf(line, sizeof line, fmt, ap);
  char* text = k < 0 ? nullptr : line;
  if (k >= 0 && size_t(k) >= sizeof line) {
    text = static_cast<char*>(malloc(size_t(k) + 1));
    if (text) vsnprintf(text, size_t(k) + 1, fmt, again);
  }
  va_end(again);
  if (text) out_file_put(f, text, size_t(k));
  if (text != line) free(text);
  return text != nullptr;
}

void err_printf(const char* fmt, ...) {
  erase_status();
  va_list ap;
  va_start(ap, fmt);
  put_formatted(&standard_error, fmt, ap);
  va_end(ap);
}

void err_status(const char* fmt, ...) {
  erase_status();
  va_list ap;
  va_start(ap, fmt);
  put_formatted(&standard_error, fmt, ap);
  va_end(ap);
  out_file_flush(&standard_error);
  status_shown = true;
}

static void choose_mode() {
  OutFile& f = standard_output;
  struct stat st;
  f.block = BUFSIZ;
  if (fstat(STDOUT_FILENO, &st) == 0) {
    f.line_mode = S_ISCHR(st.st_mode) && isatty(STDOUT_FILENO);
    if (st.st_blksize > 0 && size_t(st.st_blksize) < f.block) f.block = size_t(st.st_blksize);
  }
  snprintf(f.label, sizeof f.label, "%s", OUT_FAILED_LABEL);
}

// The one way bytes enter standard output: standard error's first.
static OutFile* output() {
  err_flush();
  if (standard_output.block == 0) choose_mode();
  return &standard_output;
}

void out_whole_blocks() {
  out_file_flush(output());
  standard_output.block = OUT_FILE_SIZE;
  standard_output.line_mode = false;
}

void out_printf(const char* fmt, ...) {
  OutFile* f = output();
  va_list ap;
  va_start(ap, fmt);
  bool put = put_formatted(f, fmt, ap);
  va_end(ap);
  if (!put) fail_perror(OUT_FAILED_LABEL);
}

void out_puts(const char* line) {
  OutFile* f = output();
  out_file_put(f, line, strlen(line));
  out_file_put(f, "\n", 1);
}

void out_write(const char* bytes, size_t n) { out_file_put(output(), bytes, n); }

char* out_room(size_t n) { return out_file_room(output(), n); }

void out_commit(size_t n) { out_file_commit(&standard_output, n); }

void out_flush() { out_file_flush(output()); }

void answer_help_or_version(const char* argument, const char* usage, const char* name, const char* version) {
  bool help = strcmp(argument, "--help") == 0, version_asked = strcmp(argument, "--version") == 0;
  struct stat st;
  if (!(help || version_asked) || lstat(argument, &st) == 0) return;
  if (help)
    out_write(usage, strlen(usage));
  else
    out_printf("%s %s\n", name, version);
  finish();
}

// What waits for standard output (the line "File") still goes out after
// an error, behind it, as stdio wrote it at exit. True when it went.
static bool send_rest() {
  OutFile& f = standard_output;
  size_t n = f.used;
  f.used = 0;
  if (n == 0) return true;
  return write_all(f.fd, f.bytes, n);
}

void fail_perror(const char* label) {
  int saved = errno;
  err_flush();
  errno = saved;
  perror(label);
  send_rest();
  exit(1);
}

// A label is cut at one length, reported at once or kept by a file.
static constexpr size_t FAIL_LABEL_MAX = OUT_LABEL_MAX;

void fail_perrorf(const char* fmt, ...) {
  int saved = errno;
  char label[FAIL_LABEL_MAX];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(label, sizeof label, fmt, ap);
  va_end(ap);
  errno = saved;
  fail_perror(label);
}

void fail_exit() {
  err_flush();
  // A line that did not reach standard output ("No KVRZ File") is still
  // worth saying.
  if (!send_rest()) perror(OUT_FAILED_LABEL);
  exit(1);
}

void finish() {
  out_flush();
  // Status 0 only once every byte has been taken, including by file
  // systems (NFS, quotas) that report a failed write only at close. A
  // descriptor that was never open and never written lost nothing.
  if (close(STDOUT_FILENO) != 0 && !(errno == EBADF && !standard_output.sent))
    fail_perror(OUT_FAILED_LABEL);
  exit(0);
}
