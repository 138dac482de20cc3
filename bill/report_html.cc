#include "bill/report_html.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/number_text.h"

// ---- The columns ----

// How a column's figures read: bytes, a rate, or a count of intervals.
enum ReportUnit : uint8_t { UNIT_BYTES, UNIT_RATE, UNIT_COUNT };
// Which bills have the column, as the CSV has it.
enum ReportNeeds : uint8_t { NEEDS_NOTHING, NEEDS_IPV6, NEEDS_COMMITS };

// The figures of a bill, in the CSV's order: the key is the CSV's column,
// the head the index's, the words the statement's.
struct ReportColumn {
  const char* key;
  const char* head;   // "%s" stands for the percentile's ordinal
  const char* words;  // likewise
  ReportUnit unit;
  ReportNeeds needs;
  uint64_t BillFigures::*field;
};
constexpr ReportColumn REPORT_COLUMNS[] = {
    {"bytes_in", "Bytes in", "Received (in)", UNIT_BYTES, NEEDS_NOTHING, &BillFigures::bytes_in},
    {"bytes_out", "Bytes out", "Sent (out)", UNIT_BYTES, NEEDS_NOTHING, &BillFigures::bytes_out},
    {"billable_bps", "Billable", "Billable rate (the larger %s percentile)", UNIT_RATE, NEEDS_NOTHING,
     &BillFigures::billable_bps},
    {"p_in_bps", "%s in", "%s percentile in", UNIT_RATE, NEEDS_NOTHING, &BillFigures::p_in_bps},
    {"p_out_bps", "%s out", "%s percentile out", UNIT_RATE, NEEDS_NOTHING, &BillFigures::p_out_bps},
    {"p_sum_bps", "%s in+out", "%s percentile of in + out", UNIT_RATE, NEEDS_NOTHING, &BillFigures::p_sum_bps},
    {"peak_in_bps", "Peak in", "Peak rate in", UNIT_RATE, NEEDS_NOTHING, &BillFigures::peak_in_bps},
    {"peak_out_bps", "Peak out", "Peak rate out", UNIT_RATE, NEEDS_NOTHING, &BillFigures::peak_out_bps},
    {"active_intervals", "Active", "Intervals with traffic", UNIT_COUNT, NEEDS_NOTHING,
     &BillFigures::active_intervals},
    {"bytes_in6", "IPv6 in", "Received over IPv6", UNIT_BYTES, NEEDS_IPV6, &BillFigures::bytes_in6},
    {"bytes_out6", "IPv6 out", "Sent over IPv6", UNIT_BYTES, NEEDS_IPV6, &BillFigures::bytes_out6},
    {"commit_bps", "Commitment", "Committed rate", UNIT_RATE, NEEDS_COMMITS, &BillFigures::commit_bps},
    {"overage_bps", "Overage", "Overage (billable rate above the committed)", UNIT_RATE, NEEDS_COMMITS,
     &BillFigures::overage_bps},
    {"over_commit_intervals", "Over commit", "Intervals above the committed rate", UNIT_COUNT, NEEDS_COMMITS,
     &BillFigures::over_commit_intervals},
};
constexpr size_t REPORT_COLUMN_COUNT = sizeof REPORT_COLUMNS / sizeof REPORT_COLUMNS[0];
static_assert(REPORT_COLUMN_COUNT <= REPORT_COLUMNS_MAX);

static bool has_column(const ReportBill& bill, const ReportColumn& c) {
  return c.needs == NEEDS_NOTHING || (c.needs == NEEDS_IPV6 && bill.columns.ipv6) ||
         (c.needs == NEEDS_COMMITS && bill.columns.commits);
}

// A figure's value, or none where the CSV leaves it empty: the
// commitment's of a customer without one.
static bool column_value(const ReportColumn& c, const BillFigures& f, uint64_t* value) {
  if (c.needs == NEEDS_COMMITS && !f.committed) return false;
  *value = f.*c.field;
  return true;
}

// The unit's letter in the index's heads, which its script reads.
static const char* unit_letter(ReportUnit u) { return u == UNIT_BYTES ? "B" : u == UNIT_RATE ? "b" : "n"; }

// ---- Numbers ----

constexpr size_t DECIMAL_MAX = 40;  // 2^128 has 39 digits

// With a comma between each three digits: "8,928".
static size_t put_grouped(char* buffer, unsigned __int128 v) {
  char plain[DECIMAL_MAX];
  size_t n = put_decimal128(plain, v), out = 0;
  for (size_t i = 0; i < n; i++) {
    if (i > 0 && (n - i) % 3 == 0) buffer[out++] = ',';
    buffer[out++] = plain[i];
  }
  buffer[out] = '\0';
  return out;
}

// A value as a person reads it: bytes and rates in SI units, counts
// grouped. A sum past 2^64-1 (possible in the foot only) is shown as more
// than the largest 64-bit value; its exact value stays in data-v.
static void put_shown(char (&shown)[SI_TEXT_MAX + 8], ReportUnit unit, unsigned __int128 v) {
  if (unit == UNIT_COUNT) {
    put_grouped(shown, v);
    return;
  }
  bool past = v > UINT64_MAX;
  char si[SI_TEXT_MAX + 1];
  size_t n = unit == UNIT_BYTES ? put_bytes_si(si, past ? UINT64_MAX : uint64_t(v))
                                : put_rate_si(si, past ? UINT64_MAX : uint64_t(v));
  snprintf(shown, sizeof shown, "%s%.*s", past ? "&gt; " : "", int(n), si);
}

// A figure's cell: <td data-v="EXACT">SHOWN</td>, or an empty value and a
// dash where it has none.
static void put_figure_cell(GraphBuffer* page, ReportUnit unit, bool any, unsigned __int128 v,
                            const char* extra = "") {
  if (!any) {
    graph_printf(page, "<td data-v=\"\"%s>-</td>", extra);
    return;
  }
  char exact[DECIMAL_MAX], shown[SI_TEXT_MAX + 8];
  put_decimal128(exact, v);
  put_shown(shown, unit, v);
  graph_printf(page, "<td data-v=\"%s\"%s>%s</td>", exact, extra, shown);
}

// ---- Times ----

// A time in the bill's zone (TZ) or in UTC: "2026-12-01 00:00 CET", the
// seconds only where there are any.
static void put_time(char (&text)[64], uint64_t epoch, bool utc) {
  time_t t = time_t(epoch);
  struct tm when = {};
  if (utc) gmtime_r(&t, &when);
  else localtime_r(&t, &when);
  size_t n = strftime(text, sizeof text, when.tm_sec != 0 ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M", &when);
  if (utc) snprintf(text + n, sizeof text - n, " UTC");
  else strftime(text + n, sizeof text - n, " %Z", &when);
}

// The period, in the bill's zone and in UTC, with its intervals and
// percentile; then, for a period not over yet, how far it has come.
static void put_period(GraphBuffer* page, const ReportBill& bill) {
  char count[DECIMAL_MAX];
  put_grouped(count, bill.intervals);
  if (bill.intervals == 0) {
    graph_printf(page,
                 "<p id=\"period\">Period: empty (no crossing flow was read), 0 intervals of %u s, billed at the "
                 "%u%s percentile.</p>\n",
                 bill.interval, bill.percentile, ordinal_suffix(bill.percentile));
    return;
  }
  char from[64], to[64], from_utc[64], to_utc[64];
  put_time(from, bill.period.from, false);
  put_time(to, bill.period.to, false);
  put_time(from_utc, bill.period.from, true);
  put_time(to_utc, bill.period.to, true);
  graph_printf(page,
               "<p id=\"period\">Period: <b>%s</b> to <b>%s</b> (%s to %s), %s intervals of %u s, billed at the "
               "%u%s percentile.</p>\n",
               from, to, from_utc, to_utc, count, bill.interval, bill.percentile, ordinal_suffix(bill.percentile));
  if (!bill.so_far) return;
  char up_to[64], up_to_utc[64], elapsed[DECIMAL_MAX];
  put_time(up_to, bill.up_to, false);
  put_time(up_to_utc, bill.up_to, true);
  put_grouped(elapsed, bill.elapsed);
  graph_printf(page,
               "<p id=\"so-far\"><b>Not over: so far, up to %s</b> (%s), %s of its %s intervals have "
               "passed. Transfers marked <i>projected</i> are a projection, linear on the intervals so far; the "
               "percentiles are those of the intervals so far.</p>\n",
               up_to, up_to_utc, elapsed, count);
}

void report_progress(ReportBill* bill, bool any, uint64_t newest_second) {
  bill->so_far = false;
  bill->up_to = bill->period.to;
  bill->elapsed = bill->intervals;
  if (bill->intervals == 0) return;
  uint64_t up_to = 0;  // the end of the newest interval held
  if (any) {
    uint64_t start = newest_second - newest_second % bill->interval;
    up_to = start > UINT64_MAX - bill->interval ? UINT64_MAX : start + bill->interval;
  }
  if (up_to >= bill->period.to) return;
  bill->so_far = true;
  bill->up_to = up_to > bill->period.from ? up_to : bill->period.from;
  bill->elapsed = (bill->up_to - bill->period.from) / bill->interval;
}

bool report_projection(const ReportBill& bill, unsigned __int128 bytes, unsigned __int128* projected) {
  if (bill.elapsed == 0) return false;
  // bytes < 2^65 and N < 2^64: the product stays within 128 bits.
  *projected = bytes * bill.intervals / bill.elapsed;
  return true;
}

// ---- Sparklines and busiest intervals ----

void sparkline_of(Sparkline* s, const ReportBill& bill, const uint64_t* in, const uint64_t* out) {
  const uint64_t n = bill.intervals;
  s->slots = n < SPARK_POINTS ? size_t(n) : SPARK_POINTS;
  s->count = 0;
  for (size_t b = 0; b < s->slots; b++) {
    uint64_t first = uint64_t((unsigned __int128){n} * b / s->slots);
    uint64_t end = uint64_t((unsigned __int128){n} * (b + 1) / s->slots);
    if (first >= bill.elapsed) break;
    if (end > bill.elapsed) end = bill.elapsed;
    uint64_t peak = 0;
    for (uint64_t k = first; k < end; k++) {
      if (in[k] > peak) peak = in[k];
      if (out[k] > peak) peak = out[k];
    }
    s->peaks[s->count++] = peak;
  }
}

void busiest_of(Busiest* b, const uint64_t* in, const uint64_t* out, uint64_t n) {
  unsigned __int128 sums[BUSIEST_MAX];
  b->count = 0;
  for (uint64_t k = 0; k < n; k++) {
    unsigned __int128 sum = (unsigned __int128){in[k]} + out[k];
    if (sum == 0) continue;
    // Kept most first; an equal sum stays behind the earlier interval.
    if (b->count == BUSIEST_MAX && sum <= sums[BUSIEST_MAX - 1]) continue;
    size_t at = b->count < BUSIEST_MAX ? b->count++ : BUSIEST_MAX - 1;
    while (at > 0 && sums[at - 1] < sum) {
      sums[at] = sums[at - 1];
      b->k[at] = b->k[at - 1];
      at--;
    }
    sums[at] = sum;
    b->k[at] = k;
  }
}

void report_totals_add(ReportTotals* t, const ReportBill& bill, const BillFigures& f) {
  for (size_t c = 0; c < REPORT_COLUMN_COUNT; c++) {
    uint64_t v;
    if (has_column(bill, REPORT_COLUMNS[c]) && column_value(REPORT_COLUMNS[c], f, &v)) t->sums[c] += v;
  }
  unsigned __int128 projected;
  if (bill.so_far && report_projection(bill, (unsigned __int128){f.bytes_in} + f.bytes_out, &projected)) {
    t->projected += projected;
    t->any_projected = true;
  }
}

// ---- The pages ----

// Shared by both pages: plain, legible on screen and on paper, figures
// right-aligned in tabular digits.
constexpr const char* BASE_STYLE =
    "body{font:14px/1.4 system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;color:#222;margin:1.5em}"
    "h1{font-size:1.5em;margin:0 0 .3em;overflow-wrap:anywhere}"
    "table{border-collapse:collapse}"
    "th,td{padding:.25em .6em;border-bottom:1px solid #e2e2e2;white-space:nowrap}"
    "td[data-v]{text-align:right;font-variant-numeric:tabular-nums}"
    "#so-far{background:#fff4e0;border-left:4px solid #d55e00;padding:.4em .7em}"
    ".projected{font-style:italic}"
    "a{color:#00588a}";

// The index's table is laid out as rows of fixed columns rather than as a
// table sized to its content, so that the browser lays out only the rows
// in view (content-visibility): 2,000 rows of a table sized to its cells
// took most of a second to lay out, and again after every sort.
constexpr const char* INDEX_STYLE =
    "#tools{margin:.8em 0}#filter{font:inherit;padding:.2em .4em;width:16em}#shown{color:#666;margin-left:1em}"
    "#bills{display:block;width:max-content}#bills thead,#bills tbody,#bills tfoot{display:block}"
    "#bills tr{display:flex}"
    "#bills th,#bills td{display:block;flex:none;width:8.5em;box-sizing:border-box;overflow:hidden;"
    "text-overflow:ellipsis}"
    "#bills .name,#bills th[data-col=customer],#bills tfoot th{width:15em}"
    "#bills th[data-col=projected_bytes],#bills td.projected{width:10em}"
    "#bills .rates,#bills th[data-col=rates]{width:110px}"
    // Every row of one height, which rows not laid out yet are taken to
    // have: a row that comes into view moves nothing.
    "#bills tbody tr{height:28px;content-visibility:auto;contain-intrinsic-size:none 28px}"
    "#bills td{line-height:19px;padding-top:4px;padding-bottom:4px}"
    "#bills thead{position:sticky;top:0;z-index:1}"
    "thead th{background:#f2f2f2;text-align:right;cursor:pointer;user-select:none}"
    "thead th[data-col=customer]{text-align:left}thead th[data-col=rates]{cursor:default;text-align:left}"
    "thead th[aria-sort=ascending]::after{content:' \\25B2'}thead th[aria-sort=descending]::after{content:' \\25BC'}"
    "tbody tr:hover{background:#f3f8fc}"
    "tfoot th,tfoot td{font-weight:bold;border-top:2px solid #444;text-align:right}tfoot th{text-align:left}"
    ".rates svg{display:block}.rates path{fill:none;stroke:#0072b2;stroke-width:1.2}"
    "@media print{#tools{display:none}#bills thead{position:static}}";

constexpr const char* STATEMENT_STYLE =
    "body{max-width:1200px}nav{margin-bottom:1em}"
    "#figures tbody{display:grid;grid-auto-flow:column;grid-template-columns:1fr 1fr;column-gap:2.5em}"
    "#figures tr{display:flex;justify-content:space-between;border-bottom:1px solid #e2e2e2}"
    "#figures th,#figures td{border:0}#figures th{text-align:left;font-weight:normal}"
    "#figures tr.main th,#figures tr.main td{font-weight:bold}"
    "#figures,#busiest{margin:.6em 0}"
    ".graph{margin:.8em 0}.graph svg{display:block;width:100%;height:auto}"
    "#busiest th{text-align:right}#busiest th:first-child{text-align:left}h2{font-size:1.1em;margin:.8em 0 .2em}"
    "@page{margin:12mm}"
    "@media print{nav{display:none}body{margin:0;max-width:none;font-size:9pt}"
    "th,td{padding:.05em .5em}.graph{margin:.4em 0;break-inside:avoid}p{margin:.3em 0}}";

static void put_page_start(GraphBuffer* page, const char* title_prefix, const char* name, size_t name_length,
                           const char* style) {
  graph_printf(page,
               "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>%s",
               title_prefix);
  if (name) append_markup_name(page, name, name_length);
  graph_printf(page, "</title>\n<style>%s%s</style>\n</head>\n<body>\n", BASE_STYLE, style);
}

// The row's rates as a line, each stretch's peak against the row's own
// highest, over the width of the whole period.
static void put_sparkline(GraphBuffer* page, const Sparkline& s) {
  constexpr uint64_t STEP = 2, HEIGHT = 20, TOP = 2, BOTTOM = HEIGHT - 1;
  const uint64_t width = s.slots > 0 ? STEP * (s.slots - 1) : 0;
  graph_printf(page, "<td class=\"rates\"><svg width=\"%lu\" height=\"%lu\" viewBox=\"0 0 %lu %lu\">",
               width + 2, HEIGHT, width + 2, HEIGHT);
  if (s.count > 0) {
    uint64_t highest = 0;
    for (size_t i = 0; i < s.count; i++)
      if (s.peaks[i] > highest) highest = s.peaks[i];
    auto y_of = [&](uint64_t v) {
      if (highest == 0) return int64_t(BOTTOM);
      return int64_t(BOTTOM - uint64_t((unsigned __int128){v} * (BOTTOM - TOP) / highest));
    };
    int64_t y = y_of(s.peaks[0]);
    graph_printf(page, "<path d=\"M1 %ld%s", y, s.count == 1 ? "h1" : "l");
    // Relative steps, a minus sign standing for the blank before it.
    for (size_t i = 1; i < s.count; i++) {
      int64_t next = y_of(s.peaks[i]);
      graph_printf(page, next < y ? "%s%lu%ld" : "%s%lu %ld", i > 1 ? " " : "", STEP, next - y);
      y = next;
    }
    graph_printf(page, "\"/>");
  }
  graph_printf(page, "</svg></td>");
}

// A column's head or words, the percentile's ordinal put in.
static void put_column_text(char (&text)[96], const char* format, uint32_t percentile) {
  const char* at = strstr(format, "%s");
  if (!at) {
    snprintf(text, sizeof text, "%s", format);
    return;
  }
  snprintf(text, sizeof text, "%.*s%u%s%s", int(at - format), format, percentile, ordinal_suffix(percentile), at + 2);
}

void put_report_index_head(GraphBuffer* page, const ReportBill& bill) {
  // The title, as a browser's tab and history show it: the period's days.
  char title[160] = "Bills";
  if (bill.intervals > 0) {
    char from[64], to[64];
    put_time(from, bill.period.from, false);
    put_time(to, bill.period.to, false);
    snprintf(title, sizeof title, "Bills, %s to %s", from, to);
  }
  put_page_start(page, title, nullptr, 0, INDEX_STYLE);
  graph_printf(page, "<h1>Bills</h1>\n");
  put_period(page, bill);
  graph_printf(page,
               "<div id=\"tools\"><input id=\"filter\" type=\"search\" placeholder=\"Filter by name\" "
               "aria-label=\"Filter by name\" autocomplete=\"off\"><span id=\"shown\">%u of %u shown</span></div>\n",
               bill.customers, bill.customers);
  graph_printf(page, "<table id=\"bills\">\n<thead><tr><th data-col=\"customer\">Customer</th>");
  for (const ReportColumn& c : REPORT_COLUMNS) {
    if (!has_column(bill, c)) continue;
    char head[96];
    put_column_text(head, c.head, bill.percentile);
    graph_printf(page, "<th data-col=\"%s\" data-unit=\"%s\">%s</th>", c.key, unit_letter(c.unit), head);
  }
  if (bill.so_far) graph_printf(page, "<th data-col=\"projected_bytes\" data-unit=\"B\">Projected in+out</th>");
  graph_printf(page, "<th data-col=\"rates\">Rates</th></tr></thead>\n<tbody>\n");
}

void put_report_index_row(GraphBuffer* page, const ReportBill& bill, const char* name, size_t name_length,
                          const BillFigures& f, const Sparkline& spark) {
  char file[REPORT_FILE_NAME_MAX];
  size_t file_length = put_report_file_name(file, name, name_length);
  graph_printf(page, "<tr><td class=\"name\"><a href=\"%s/", REPORT_STATEMENTS);
  // The file name's bytes are letters, digits, . _ - and %: the last
  // written %25 in a URL, so that it names the file.
  for (size_t i = 0; i < file_length; i++) {
    if (file[i] == '%') graph_append(page, "%25", 3);
    else graph_append(page, file + i, 1);
  }
  graph_printf(page, "\">");
  append_markup_name(page, name, name_length);
  graph_printf(page, "</a></td>");
  for (const ReportColumn& c : REPORT_COLUMNS) {
    if (!has_column(bill, c)) continue;
    uint64_t v = 0;
    bool any = column_value(c, f, &v);
    put_figure_cell(page, c.unit, any, v);
  }
  if (bill.so_far) {
    unsigned __int128 projected = 0;
    bool any = report_projection(bill, (unsigned __int128){f.bytes_in} + f.bytes_out, &projected);
    put_figure_cell(page, UNIT_BYTES, any, projected, " class=\"projected\"");
  }
  put_sparkline(page, spark);
  graph_printf(page, "</tr>\n");
}

// The index's script: the exact values as tooltips, sorting by a click on
// a head (numbers compared as the decimal texts they are, so that values
// past 2^53 keep their order), and the filter of names.
constexpr const char* INDEX_SCRIPT = R"JS(<script>
(function () {
  'use strict';
  var table = document.getElementById('bills');
  var heads = table.tHead.rows[0].cells;
  var body = table.tBodies[0];
  var rows = Array.prototype.slice.call(body.rows);
  var units = {B: ' B', b: ' bit/s', n: ' intervals'};
  function grouped(v) { return v.replace(/\B(?=(\d{3})+(?!\d))/g, ','); }
  function titled(row) {
    for (var i = 1; i < row.cells.length && i < heads.length; i++) {
      var cell = row.cells[i], v = cell.getAttribute('data-v'), unit = heads[i].getAttribute('data-unit');
      if (v && unit) cell.title = grouped(v) + units[unit];
    }
  }
  rows.forEach(titled);
  if (table.tFoot) titled(table.tFoot.rows[0]);
  var order = rows.map(function (row, at) {
    return {row: row, at: at, name: row.cells[0].textContent.toLowerCase()};
  });
  function compare(a, b) {
    if (a.length !== b.length) return a.length - b.length;
    return a < b ? -1 : a > b ? 1 : 0;
  }
  var sorted = -1, descending = false;
  function sortBy(i) {
    var numeric = heads[i].hasAttribute('data-unit');
    if (sorted === i) descending = !descending;
    else { sorted = i; descending = numeric; }
    var keys = numeric ? order.map(function (o) { return o.row.cells[i].getAttribute('data-v'); }) : null;
    var indexed = order.map(function (o, j) { return {o: o, k: keys ? keys[j] : null}; });
    indexed.sort(function (x, y) {
      var d = numeric ? compare(x.k, y.k) : x.o.at - y.o.at;
      return descending ? -d : d;
    });
    order = indexed.map(function (x) { return x.o; });
    var rowsInOrder = document.createDocumentFragment();
    order.forEach(function (o) { rowsInOrder.appendChild(o.row); });
    body.appendChild(rowsInOrder);
    for (var j = 0; j < heads.length; j++) heads[j].removeAttribute('aria-sort');
    heads[i].setAttribute('aria-sort', descending ? 'descending' : 'ascending');
  }
  Array.prototype.forEach.call(heads, function (head, i) {
    if (head.getAttribute('data-col') === 'rates') return;
    head.tabIndex = 0;
    head.addEventListener('click', function () { sortBy(i); });
    head.addEventListener('keydown', function (e) {
      if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); sortBy(i); }
    });
  });
  var filter = document.getElementById('filter'), shown = document.getElementById('shown');
  function apply() {
    var q = filter.value.toLowerCase(), n = 0;
    order.forEach(function (o) {
      var hide = o.name.indexOf(q) < 0;
      o.row.hidden = hide;
      if (!hide) n++;
    });
    shown.textContent = n + ' of ' + order.length + ' shown';
  }
  filter.addEventListener('input', apply);
  if (filter.value) apply();
})();
</script>
)JS";

void put_report_index_tail(GraphBuffer* page, const ReportBill& bill, const ReportTotals& totals) {
  char count[DECIMAL_MAX];
  put_grouped(count, bill.customers);
  graph_printf(page, "</tbody>\n<tfoot><tr><th>%s customer%s</th>", count, bill.customers == 1 ? "" : "s");
  for (size_t c = 0; c < REPORT_COLUMN_COUNT; c++) {
    if (has_column(bill, REPORT_COLUMNS[c])) put_figure_cell(page, REPORT_COLUMNS[c].unit, true, totals.sums[c]);
  }
  if (bill.so_far) put_figure_cell(page, UNIT_BYTES, totals.any_projected, totals.projected, " class=\"projected\"");
  graph_printf(page, "<td></td></tr></tfoot>\n</table>\n%s</body>\n</html>\n", INDEX_SCRIPT);
}

// One line of the statement's figures.
static void put_figure_line(GraphBuffer* page, const char* key, const char* words, ReportUnit unit, bool any,
                            unsigned __int128 v, const char* row_class = nullptr) {
  graph_printf(page, "<tr data-col=\"%s\"%s%s%s><th>%s</th>", key, row_class ? " class=\"" : "",
               row_class ? row_class : "", row_class ? "\"" : "", words);
  put_figure_cell(page, unit, any, v);
  graph_printf(page, "</tr>\n");
}

void put_report_statement(GraphBuffer* page, const ReportBill& bill, const char* name, size_t name_length,
                          const BillFigures& f, const char* svg, size_t svg_length, const Busiest& busiest,
                          const uint64_t* in, const uint64_t* out) {
  put_page_start(page, "Statement: ", name, name_length, STATEMENT_STYLE);
  graph_printf(page, "<nav><a href=\"../index.html\">&larr; All bills</a></nav>\n<h1>");
  append_markup_name(page, name, name_length);
  graph_printf(page, "</h1>\n");
  put_period(page, bill);

  // Two columns of lines, read down the first, then the second.
  size_t lines = bill.so_far ? 2 : 1;
  for (const ReportColumn& c : REPORT_COLUMNS) lines += has_column(bill, c) ? 1u : 0u;
  graph_printf(page, "<table id=\"figures\">\n<tbody style=\"grid-template-rows:repeat(%zu,auto)\">\n",
               (lines + 1) / 2);
  unsigned __int128 total = (unsigned __int128){f.bytes_in} + f.bytes_out;
  put_figure_line(page, "bytes_total", "Total transferred (in + out)", UNIT_BYTES, true, total, "main");
  if (bill.so_far) {
    unsigned __int128 projected = 0;
    bool any = report_projection(bill, total, &projected);
    put_figure_line(page, "projected_bytes", "Projected for the whole period (a projection)", UNIT_BYTES, any,
                    projected, "projected");
  }
  // In the order an invoice reads: what was transferred, what is billed
  // against what was committed, then the rates it comes from.
  static constexpr size_t INVOICE_ORDER[] = {0, 1, 9, 10, 2, 11, 12, 13, 3, 4, 5, 6, 7, 8};
  static_assert(sizeof INVOICE_ORDER / sizeof INVOICE_ORDER[0] == REPORT_COLUMN_COUNT);
  for (size_t at : INVOICE_ORDER) {
    const ReportColumn& c = REPORT_COLUMNS[at];
    if (!has_column(bill, c)) continue;
    char words[96];
    put_column_text(words, c.words, bill.percentile);
    uint64_t v = 0;
    bool any = column_value(c, f, &v);
    bool main = c.field == &BillFigures::billable_bps || c.field == &BillFigures::overage_bps;
    put_figure_line(page, c.key, words, c.unit, any, v, main ? "main" : nullptr);
  }
  graph_printf(page, "</tbody>\n</table>\n<figure class=\"graph\">\n");
  // The graph as -g writes it, less its XML declaration: inline in HTML
  // the svg element stands alone.
  const char* start = static_cast<const char*>(memmem(svg, svg_length, "<svg", 4));
  if (start) graph_append(page, start, svg_length - size_t(start - svg));
  graph_printf(page, "</figure>\n");

  graph_printf(page,
               "<h2>The busiest intervals</h2>\n<table id=\"busiest\">\n<thead><tr><th>Interval start</th>"
               "<th>Bytes in</th><th>Bytes out</th><th>Rate in</th><th>Rate out</th></tr></thead>\n<tbody>\n");
  for (size_t i = 0; i < busiest.count; i++) {
    uint64_t k = busiest.k[i];
    char when[64];
    put_time(when, bill.period.from + k * bill.interval, false);
    bool overflow = false;
    graph_printf(page, "<tr><td>%s</td>", when);
    put_figure_cell(page, UNIT_BYTES, true, in[k]);
    put_figure_cell(page, UNIT_BYTES, true, out[k]);
    put_figure_cell(page, UNIT_RATE, true, interval_rate(in[k], bill.interval, &overflow));
    put_figure_cell(page, UNIT_RATE, true, interval_rate(out[k], bill.interval, &overflow));
    graph_printf(page, "</tr>\n");
  }
  if (busiest.count == 0) graph_printf(page, "<tr><td colspan=\"5\">No traffic in the period.</td></tr>\n");
  graph_printf(page, "</tbody>\n</table>\n</body>\n</html>\n");
}

size_t put_report_file_name(char* buffer, const char* name, size_t name_length) {
  size_t n = put_graph_file_name(buffer, name, name_length) - 4;  // less ".svg"
  memcpy(buffer + n, ".html", 6);
  return n + 5;
}
