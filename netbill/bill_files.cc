/*
 * Writes a bill's side files and reads its commits file. Every output goes through the one static
 * OutFile: create opens the path and starts it, the content is put, and out_file_close ends it
 * before the next create, so files are written strictly one after another. write_graphs and
 * write_report build each file in a GraphBuffer that is reused by setting its length to zero, and
 * write_whole puts it out; write_series streams lines straight into the OutFile. A row's figures
 * come from bill_row_sums into the RowSums made once by row_sums_make. read_commits builds a list
 * from calloc, sorted by name, that free_commits gives back.
 */
#include "netbill/bill_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/out_file.h"
#include "base/output.h"
#include "bill/bill_text.h"
#include "bill/graph.h"
#include "bill/report_html.h"

// One file being written at a time.
static OutFile out_file;

static void create(const char* path) {
  // O_TRUNC cuts a file already at the path to nothing before the new content is written;
  // O_CLOEXEC keeps the descriptor out of any program this process executes.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail_perrorf("netbill: create %s", path);
  out_file_start(&out_file, fd, OUT_FILE_SIZE, fail_perror, "netbill: write %s", path);
}

// dir/name into path, or the run ends: a path too long for the system.
static void join_path(char (&path)[PATH_MAX], const char* dir, const char* name) {
  // snprintf returns the length it would have written, so a result at or past PATH_MAX means the
  // path was cut short.
  int len = snprintf(path, sizeof path, "%s/%s", dir, name);
  if (len < 0 || size_t(len) >= sizeof path) {
    err_printf("netbill: %s/%s: path too long\n", dir, name);
    fail_exit();
  }
}

static void make_directory(const char* dir) {
  // One that exists is written into.
  if (mkdir(dir, 0777) != 0 && errno != EEXIST) fail_perrorf("netbill: make directory %s", dir);
}

static void write_whole(const char* path, const GraphBuffer& bytes) {
  create(path);
  out_file_put(&out_file, bytes.bytes, bytes.length);
  out_file_close(&out_file);
}

RowSums row_sums_make(uint64_t intervals) {
  // One calloc holds both arrays, each intervals + 1 words long: in from words[0], out from
  // words[intervals + 1]. With 3 intervals that is 8 words and out starts at word 4; with 0 the
  // block still has 2 words.
  uint64_t* words = static_cast<uint64_t*>(calloc(size_t(intervals) * 2 + 2, sizeof(uint64_t)));
  if (!words) fail_perror("netbill: memory for the figures");
  return {words, words + intervals + 1};
}

void write_series(const char* path, const BillTable* t, RowSums sums) {
  create(path);
  out_file_put(&out_file, SERIES_CSV_HEADER, strlen(SERIES_CSV_HEADER));
  for (uint32_t r = 0; r < t->row_count; r++) {
    const BillRow& row = t->rows[r];
    bill_row_sums(t, r, sums.in, sums.out);
    for (uint64_t k = 0; k < t->intervals; k++) {
      uint64_t in = sums.in[k], out = sums.out[k];
      // An interval where both directions are zero gives no line, so a row with no traffic in the
      // period gives no lines at all.
      if (in == 0 && out == 0) continue;
      // The interval's first second: with period.from 3600 and a 300-second interval, k 2 gives
      // 4200.
      uint64_t start = t->period.from + k * t->interval;
      // Room for the longest possible line is asked first; the count that put_series_csv_row
      // returns is what gets committed.
      char* line = out_file_room(&out_file, SERIES_CSV_ROW_MAX);
      out_file_commit(&out_file, put_series_csv_row(line, row.name, row.name_length, start, in, out));
    }
  }
  out_file_close(&out_file);
}

void write_graphs(const char* dir, const BillTable* t, const BillFigures* figures, RowSums sums, uint32_t percentile) {
  make_directory(dir);
  GraphBuffer svg = {};
  for (uint32_t r = 0; r < t->row_count; r++) {
    const BillRow& row = t->rows[r];
    bill_row_sums(t, r, sums.in, sums.out);
    GraphInput g = {row.name, row.name_length, sums.in, sums.out, t->intervals, t->period, t->interval, percentile,
                    figures[r]};
    // The buffer keeps its memory from row to row; only its length goes back to zero, and it is
    // freed once, after the loop.
    svg.length = 0;
    write_graph_svg(&svg, g);
    char file_name[GRAPH_FILE_NAME_MAX];
    put_graph_file_name(file_name, row.name, row.name_length);
    char path[PATH_MAX];
    join_path(path, dir, file_name);
    write_whole(path, svg);
  }
  graph_buffer_free(&svg);
}

void write_report(const char* dir, const BillTable* t, const BillFigures* figures, RowSums sums, uint32_t percentile,
                  BillColumns columns, const FlowSpan& held) {
  ReportBill bill = {};
  bill.period = t->period;
  bill.interval = t->interval;
  bill.percentile = percentile;
  bill.intervals = t->intervals;
  bill.columns = columns;
  bill.customers = t->row_count;
  report_progress(&bill, held.any, held.last);

  char statements[PATH_MAX];
  make_directory(dir);
  join_path(statements, dir, REPORT_STATEMENTS);
  make_directory(statements);
  GraphBuffer index = {}, page = {}, svg = {};
  put_report_index_head(&index, bill);
  // Being static, it is reset at each call; it gathers every row's figures for the index's tail.
  static ReportTotals totals;
  totals = {};
  for (uint32_t r = 0; r < t->row_count; r++) {
    const BillRow& row = t->rows[r];
    bill_row_sums(t, r, sums.in, sums.out);
    Sparkline spark;
    sparkline_of(&spark, bill, sums.in, sums.out);
    put_report_index_row(&index, bill, row.name, row.name_length, figures[r], spark);
    report_totals_add(&totals, bill, figures[r]);

    GraphInput g = {row.name, row.name_length, sums.in, sums.out, t->intervals, t->period, t->interval, percentile,
                    figures[r]};
    svg.length = 0;
    write_graph_svg(&svg, g);
    Busiest busiest;
    busiest_of(&busiest, sums.in, sums.out, t->intervals);
    page.length = 0;
    put_report_statement(&page, bill, row.name, row.name_length, figures[r], svg.bytes, svg.length, busiest, sums.in,
                         sums.out);
    char file_name[REPORT_FILE_NAME_MAX], path[PATH_MAX];
    put_report_file_name(file_name, row.name, row.name_length);
    join_path(path, statements, file_name);
    write_whole(path, page);
  }
  put_report_index_tail(&index, bill, totals);
  char path[PATH_MAX];
  join_path(path, dir, "index.html");
  write_whole(path, index);
  graph_buffer_free(&svg);
  graph_buffer_free(&page);
  graph_buffer_free(&index);
}

// The words of a line, split at white space; false when it holds no word.
static size_t split_words(char* line, char** words, size_t max) {
  size_t n = 0;
  char* save = nullptr;
  // strtok_r writes NULs into line, which is why read_commits copies the line for its messages
  // first. Words past max are counted but not stored, so a line of three or more words is told
  // apart from one of two.
  for (char* w = strtok_r(line, " \t\r\n\v\f", &save); w; w = strtok_r(nullptr, " \t\r\n\v\f", &save)) {
    if (n < max) words[n] = w;
    n++;
  }
  return n;
}

Commits read_commits(const char* path) {
  FILE* f = fopen(path, "re");
  if (!f) fail_perrorf("netbill: open commits file %s", path);
  Commits c = {};
  size_t capacity = 0;
  char* line = nullptr;
  size_t line_capacity = 0;
  uint64_t number = 0;
  // Names and the list from calloc, the line given back before a run
  // ends on a fault (a fuzz target repeats it thousands of times).
  auto fault = [&]() {
    free(line);
    fail_exit();
  };
  for (ssize_t length; (length = getline(&line, &line_capacity, f)) >= 0;) {
    number++;
    // Only a # in the first column makes a comment; a line whose first word starts with # after
    // white space is parsed as an entry.
    if (line[0] == '#') continue;
    // The line as it was, for a message: the words are cut out of it.
    char shown[128];
    // The copy leaves out a trailing newline and stops at 127 characters.
    snprintf(shown, sizeof shown, "%.*s", int(length > 0 && line[length - 1] == '\n' ? length - 1 : length), line);
    char* words[3];
    size_t n = split_words(line, words, 3);
    if (n == 0) continue;
    // For example, "acme 10M extra" gives n 3 and a lone "acme" gives 1; both end the run.
    if (n != 2) {
      err_printf("netbill: %s: line %lu: not a customer name and a rate: \"%s\"\n", path, number, shown);
      fault();
    }
    uint64_t rate = 0;
    switch (parse_rate(words[1], &rate)) {
      case RATE_OK: break;
      case RATE_BAD:
        err_printf("netbill: %s: line %lu: bad rate \"%s\": %s\n", path, number, words[1], RATE_FORMS);
        fault();
        break;
      case RATE_TOO_BIG:
        err_printf("netbill: %s: line %lu: the rate \"%s\" passes 2^64-1 bit/s\n", path, number, words[1]);
        fault();
        break;
    }
    size_t name_length = strlen(words[0]);
    char* name = static_cast<char*>(calloc(name_length + 1, 1));
    // capacity starts at 64 and doubles: the 65th entry moves the list to 128 slots. The old list
    // is freed even when the new calloc failed; that failure is then reported just below.
    if (c.count == capacity) {
      capacity = capacity == 0 ? 64 : 2 * capacity;
      Commit* grown = static_cast<Commit*>(calloc(capacity, sizeof(Commit)));
      if (grown && c.count > 0) memcpy(grown, c.list, c.count * sizeof(Commit));
      free(c.list);
      c.list = grown;
    }
    if (!name || !c.list) {
      free(line);
      fail_perror("netbill: memory for the commitments");
    }
    memcpy(name, words[0], name_length);
    // Each entry keeps its line number so that a duplicate can name both lines.
    c.list[c.count++] = {name, rate, number};
  }
  // ferror and errno are read before fclose, which may change errno.
  bool failed = ferror(f);
  int error = errno;
  fclose(f);
  free(line);
  line = nullptr;
  if (failed) {
    errno = error;
    fail_perrorf("netbill: read commits file %s", path);
  }
  // After sorting, equal names are neighbours, so comparing each entry with the one before it
  // finds every duplicate.
  sort_commits(c.list, c.count);
  for (size_t i = 1; i < c.count; i++) {
    if (strcmp(c.list[i].name, c.list[i - 1].name) == 0) {
      err_printf("netbill: %s: line %lu: %s is listed twice (first on line %lu)\n", path, c.list[i].line,
                 c.list[i].name, c.list[i - 1].line);
      fault();
    }
  }
  return c;
}

void free_commits(Commits* c) {
  // Each name was a calloc of its own in read_commits; the const_cast is needed only because
  // Commit holds it as const char*.
  for (size_t i = 0; i < c->count; i++) free(const_cast<char*>(c->list[i].name));
  free(c->list);
  *c = {};
}
