// The files of a bill beside its table: the commits file it reads, and
// the series (every row's bytes per interval, as CSV) and one SVG graph
// per row that it writes. Each file is written whole through an OutFile
// (base/out_file.h); any failure ends the run with status 1, before the
// bill appears on standard output.
#pragma once

#include <cstdint>

#include "netbill/bill_table.h"
#include "bill/commits.h"
#include "bill/bill_text.h"
#include "bill/figures.h"

// One row's sums of the period at a time, gathered by bill_row_sums: two
// arrays of `intervals` words each.
struct RowSums {
  uint64_t* in;
  uint64_t* out;
};
// Exits 1 with a perror report when the memory cannot be had.
RowSums row_sums_make(uint64_t intervals);

// Writes the series file at path: SERIES_CSV_HEADER, then, row by row, a
// line per interval in which the row has traffic. Exits 1 with "netbill:
// create PATH" or "netbill: write PATH" in the perror form.
void write_series(const char* path, const BillTable* t, RowSums sums);

// Writes one graph per row into dir, made when missing, named by
// put_graph_file_name. Exits 1 with a perror report naming the directory
// or the file that cannot be made or written.
void write_graphs(const char* dir, const BillTable* t, const BillFigures* figures, RowSums sums, uint32_t percentile);

// Reads the commits file at path: per line a customer name and its rate
// (parse_rate), separated by white space; blank lines and lines that
// begin with # are passed over. Returns the commitments sorted by name
// (sort_commits), living to the end of the run. Exits 1 with a message
// that names the file and the line for a line of another shape, a rate
// that is none or passes 2^64-1, a name given twice; with a perror report
// when the file cannot be read.
struct Commits {
  Commit* list;
  size_t count;
};
Commits read_commits(const char* path);
void free_commits(Commits* c);

// Writes the bill as web pages into dir, made when missing, for the
// crossing flows `held` by the flows read or the stores, whose last second
// tells whether the period is over (report_progress):
// dir/index.html and a statement per row in dir/customer/, named by
// put_report_file_name, each with its graph. The statements first, the
// index last, so that a run that fails leaves no index of missing pages.
// Exits 1 with a perror report naming the directory or the file that
// cannot be made or written.
void write_report(const char* dir, const BillTable* t, const BillFigures* figures, RowSums sums, uint32_t percentile,
                  BillColumns columns, const FlowSpan& held);
