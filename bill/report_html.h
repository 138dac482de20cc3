// The bill as web pages: an index of every customer's figures, sortable
// and filtered in the browser, and one statement per customer that prints
// on one page. Each page is one self-contained HTML document (its style
// and script inline, nothing fetched), written into a growing buffer that
// the caller writes to its file; none does any I/O.
//
// Every figure is shown with its unit and carries its exact value, as the
// CSV writes it, in a data-v attribute (empty where the CSV's field is);
// the index's script sorts by those values and shows them as tooltips.
// Customer names appear only as escaped text and attribute values
// (append_markup_name), never inside the script, and link to their
// statements by file names of safe bytes alone, so no name can add markup.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bill/bill_text.h"
#include "bill/figures.h"
#include "bill/graph.h"
#include "bill/period.h"

// What every page says of its bill.
struct ReportBill {
  Period period;
  uint32_t interval;  // seconds
  uint32_t percentile;
  uint64_t intervals;  // N, of the period
  BillColumns columns;
  uint32_t customers;
  // A period not over yet: the flows or the store hold intervals up to
  // up_to (epoch seconds, an interval's end), before the period's end;
  // `elapsed` of its N intervals end by then. The pages say "so far" and
  // project each transfer linearly on the elapsed intervals.
  bool so_far;
  uint64_t up_to;
  uint64_t elapsed;
};

// Settles the report's so_far, up_to and elapsed from the newest second of
// traffic the flows or stores hold (`any` false when they hold none): the
// period is over once the interval holding it ends at or after the
// period's end.
void report_progress(ReportBill* bill, bool any, uint64_t newest_second);

// The whole period's transfer projected from the bytes of the elapsed
// intervals: bytes · N / elapsed, rounded down; false when no interval has
// elapsed, and there is nothing to project from.
bool report_projection(const ReportBill& bill, unsigned __int128 bytes, unsigned __int128* projected);

// A row's sparkline: the largest of in and out in each of SPARK_POINTS
// stretches of the period (fewer when it has fewer intervals), as far as
// the period has elapsed.
constexpr size_t SPARK_POINTS = 48;
struct Sparkline {
  uint64_t peaks[SPARK_POINTS];
  size_t count;   // stretches drawn
  size_t slots;   // stretches of the whole period
};
void sparkline_of(Sparkline* s, const ReportBill& bill, const uint64_t* in, const uint64_t* out);

// The intervals with the most bytes in and out together, most first, ties
// the earliest first; only intervals with traffic.
constexpr size_t BUSIEST_MAX = 10;
struct Busiest {
  uint64_t k[BUSIEST_MAX];  // interval indexes in the period
  size_t count;
};
void busiest_of(Busiest* b, const uint64_t* in, const uint64_t* out, uint64_t n);

// The sums of every column of the index, for its foot.
constexpr size_t REPORT_COLUMNS_MAX = 16;
struct ReportTotals {
  unsigned __int128 sums[REPORT_COLUMNS_MAX];
  unsigned __int128 projected;
  bool any_projected;
};
void report_totals_add(ReportTotals* t, const ReportBill& bill, const BillFigures& f);

// The index: its head, one row per customer, then its foot and script.
void put_report_index_head(GraphBuffer* page, const ReportBill& bill);
void put_report_index_row(GraphBuffer* page, const ReportBill& bill, const char* name, size_t name_length,
                          const BillFigures& f, const Sparkline& spark);
void put_report_index_tail(GraphBuffer* page, const ReportBill& bill, const ReportTotals& totals);

// A customer's statement: the figures in an invoice's words, the graph
// (an SVG document as write_graph_svg writes it, its XML declaration left
// out) and the busiest intervals of in[] and out[].
void put_report_statement(GraphBuffer* page, const ReportBill& bill, const char* name, size_t name_length,
                          const BillFigures& f, const char* svg, size_t svg_length, const Busiest& busiest,
                          const uint64_t* in, const uint64_t* out);

// The file name of a customer's statement: the name as put_graph_file_name
// writes it, with ".html" for ".svg". buffer holds REPORT_FILE_NAME_MAX
// bytes; returns the length and writes a NUL after it.
constexpr size_t REPORT_FILE_NAME_MAX = GRAPH_FILE_NAME_MAX + 1;
size_t put_report_file_name(char* buffer, const char* name, size_t name_length);

// The directory of the statements under the report's.
constexpr const char* REPORT_STATEMENTS = "customer";
