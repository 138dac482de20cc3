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

// The output this thread holds back, if any.
static thread_local OutputHold* held;

static void hold_grow(OutputHold* h, size_t bytes) {
  if (h->used + bytes > h->capacity) {
    size_t capacity = 2 * (h->used + bytes) + 1024;
    char* grown = static_cast<char*>(realloc(h->bytes, capacity));
    if (!grown) {
      held = nullptr;
      fail_perror("memory for the output held back");
    }
    h->bytes = grown;
    h->capacity = capacity;
  }
  if (h->run_count == h->run_capacity) {
    size_t capacity = 2 * h->run_capacity + 16;
    HeldRun* grown = static_cast<HeldRun*>(realloc(h->runs, capacity * sizeof(HeldRun)));
    if (!grown) {
      held = nullptr;
      fail_perror("memory for the output held back");
    }
    h->runs = grown;
    h->run_capacity = capacity;
  }
}

// Adds a run; bytes of a stream join the run before them of that stream.
static void hold_put(HeldKind kind, const char* bytes, size_t n, int error = 0) {
  OutputHold* h = held;
  hold_grow(h, n);
  HeldRun* last = h->run_count > 0 ? &h->runs[h->run_count - 1] : nullptr;
  if ((kind == HELD_ERR || kind == HELD_OUT) && last && last->kind == kind) {
    last->length += uint32_t(n);
  } else {
    h->runs[h->run_count++] = {kind, error, uint32_t(h->used), uint32_t(n)};
  }
  if (n > 0) memcpy(h->bytes + h->used, bytes, n);
  h->used += n;
}

// A held failure: kept, then the holder's hook, which does not return.
[[noreturn]] static void hold_failure(HeldKind kind, const char* label, int error) {
  hold_put(kind, label, label ? strlen(label) + 1 : 0, error);
  OutputHold* h = held;
  held = nullptr;
  h->on_failure(h->context);
  abort();  // the hook ends the run
}

void output_hold(OutputHold* h) { held = h; }

void output_hold_clear(OutputHold* h) {
  h->used = 0;
  h->run_count = 0;
}

void output_hold_mark(OutputHold* h, void* mark) {
  OutputHold* was = held;
  held = h;
  hold_put(HELD_MARK, reinterpret_cast<const char*>(&mark), sizeof mark);
  held = was;
}

static void erase_status() {
  if (!status_shown) return;
  status_shown = false;
  static constexpr char ERASE[] = "\r                                                            \r";
  out_file_put(&standard_error, ERASE, sizeof ERASE - 1);
}

void err_flush() {
  if (held) return;
  erase_status();
  out_file_flush(&standard_error);
}

void err_write(const char* bytes, size_t n) {
  if (held) return hold_put(HELD_ERR, bytes, n);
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

// Formats into memory of its own, for output held back.
__attribute__((format(printf, 2, 0))) static void hold_formatted(HeldKind kind, const char* fmt, va_list ap) {
  char line[1024];
  va_list again;
  va_copy(again, ap);
  int k = vsnprintf(line, sizeof line, fmt, ap);
  if (k >= 0 && size_t(k) < sizeof line) {
    hold_put(kind, line, size_t(k));
  } else if (k >= 0) {
    char* text = static_cast<char*>(malloc(size_t(k) + 1));
    if (text) {
      vsnprintf(text, size_t(k) + 1, fmt, again);
      hold_put(kind, text, size_t(k));
      free(text);
    }
  }
  va_end(again);
}

void err_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (held) {
    hold_formatted(HELD_ERR, fmt, ap);
  } else {
    erase_status();
    put_formatted(&standard_error, fmt, ap);
  }
  va_end(ap);
}

void err_status(const char* fmt, ...) {
  if (held) return;  // a passing status is not worth holding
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
  if (held) {
    va_list ap;
    va_start(ap, fmt);
    hold_formatted(HELD_OUT, fmt, ap);
    va_end(ap);
    return;
  }
  OutFile* f = output();
  va_list ap;
  va_start(ap, fmt);
  bool put = put_formatted(f, fmt, ap);
  va_end(ap);
  if (!put) fail_perror(OUT_FAILED_LABEL);
}

void out_puts(const char* line) {
  if (held) {
    hold_put(HELD_OUT, line, strlen(line));
    return hold_put(HELD_OUT, "\n", 1);
  }
  OutFile* f = output();
  out_file_put(f, line, strlen(line));
  out_file_put(f, "\n", 1);
}

void out_write(const char* bytes, size_t n) {
  if (held) return hold_put(HELD_OUT, bytes, n);
  out_file_put(output(), bytes, n);
}

char* out_room(size_t n) {
  if (held) {
    hold_grow(held, n);
    return held->bytes + held->used;
  }
  return out_file_room(output(), n);
}

void out_commit(size_t n) {
  if (held) {
    // The bytes are in place, behind the bytes held before.
    OutputHold* h = held;
    HeldRun* last = h->run_count > 0 ? &h->runs[h->run_count - 1] : nullptr;
    if (last && last->kind == HELD_OUT && last->at + last->length == h->used)
      last->length += uint32_t(n);
    else
      h->runs[h->run_count++] = {HELD_OUT, 0, uint32_t(h->used), uint32_t(n)};
    h->used += n;
    return;
  }
  out_file_commit(&standard_output, n);
}

void out_flush() {
  if (held) return hold_put(HELD_FLUSH, nullptr, 0);
  out_file_flush(output());
}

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
  if (held) hold_failure(HELD_PERROR, label, saved);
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
  if (held) hold_failure(HELD_EXIT, nullptr, 0);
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

void output_replay(const OutputHold* h, void (*at)(void* mark, void* context), void* context) {
  for (size_t i = 0; i < h->run_count; i++) {
    const HeldRun& r = h->runs[i];
    const char* bytes = h->bytes + r.at;
    switch (r.kind) {
      case HELD_ERR:
        err_write(bytes, r.length);
        break;
      case HELD_OUT:
        out_write(bytes, r.length);
        break;
      case HELD_FLUSH:
        out_flush();
        break;
      case HELD_MARK: {
        void* mark;
        memcpy(&mark, bytes, sizeof mark);
        at(mark, context);
        break;
      }
      case HELD_PERROR:
        errno = r.error;
        fail_perror(bytes);
      case HELD_EXIT:
        fail_exit();
    }
  }
}
