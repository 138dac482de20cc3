/*
 * Writes netbill's output files: write_series writes one CSV of every row's nonzero intervals, and
 * write_graphs writes one SVG per row into a directory. Both go through the single static OutFile,
 * which create opens and each writer closes before the next file, so only one file is open at a
 * time. For each row, bill_row_sums fills the RowSums buffers that row_sums_make allocates once,
 * and the same buffers are reused for every row.
 */
#include "bill/bill_files.h"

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

// One file being written at a time.
static OutFile out_file;

// A perror label that names the path: "netbill: <what><path>".
static const char* path_label(const char* what, const char* path) {
  // The label is static, so each call overwrites the text that the call before it returned.
  static char label[PATH_MAX + 64];
  snprintf(label, sizeof label, "netbill: %s%s", what, path);
  return label;
}

static void create(const char* path) {
  // O_TRUNC empties a file left by an earlier run, and 0666 leaves the permissions to the umask.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail_perror(path_label("create ", path));
  out_file_start(&out_file, fd, OUT_FILE_SIZE, path_label("write ", path));
}

RowSums row_sums_make(uint64_t intervals) {
  // One zeroed block holds both arrays, each with a spare word. out starts at word intervals + 1,
  // so 3 intervals take 8 words with out at word 4.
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
      // An interval with nothing in either direction makes no line, so a customer with no traffic
      // gets no line at all.
      if (in == 0 && out == 0) continue;
      // Interval k starts k intervals after the period's start: with from = 1000 and interval =
      // 300, k = 2 starts at 1600.
      uint64_t start = t->period.from + k * t->interval;
      char* line = out_file_room(&out_file, SERIES_CSV_ROW_MAX);
      out_file_commit(&out_file, put_series_csv_row(line, row.name, row.name_length, start, in, out));
    }
  }
  out_file_close(&out_file);
}

void write_graphs(const char* dir, const BillTable* t, const BillFigures* figures, RowSums sums, uint32_t percentile) {
  // The directory is made when missing; one that exists is written into.
  if (mkdir(dir, 0777) != 0 && errno != EEXIST) fail_perror(path_label("make directory ", dir));
  GraphBuffer svg = {};
  for (uint32_t r = 0; r < t->row_count; r++) {
    const BillRow& row = t->rows[r];
    bill_row_sums(t, r, sums.in, sums.out);
    GraphInput g = {row.name, row.name_length, sums.in, sums.out, t->intervals, t->period, t->interval, percentile,
                    figures[r]};
    // The buffer is reused for every row, and emptying it keeps the last graph out of this one.
    svg.length = 0;
    write_graph_svg(&svg, g);
    char file_name[GRAPH_FILE_NAME_MAX];
    put_graph_file_name(file_name, row.name, row.name_length);
    char path[PATH_MAX];
    int len = snprintf(path, sizeof path, "%s/%s", dir, file_name);
    // A path that does not fit in PATH_MAX ends the run instead of writing to a truncated path.
    if (len < 0 || size_t(len) >= sizeof path) {
      err_printf("netbill: %s/%s: path too long\n", dir, file_name);
      fail_exit();
    }
    create(path);
    out_file_put(&out_file, svg.bytes, svg.length);
    out_file_close(&out_file);
  }
  graph_buffer_free(&svg);
}
