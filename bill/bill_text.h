// The text of a bill: CSV and series rows, the JSON document, and the SI
// rates and byte counts of the table a person reads. Each writer fills a
// caller's buffer of its documented size and returns the length, no NUL
// counted (one may follow inside the buffer); none does any I/O.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bill/figures.h"
#include "bill/period.h"

// Customer names are words of custs: 1 to 200 bytes, any byte but white
// space. A writer given a longer name writes nothing and returns 0.
constexpr size_t BILL_NAME_MAX = 200;

// The columns a bill has besides those it always has: bytes_in6 and
// bytes_out6 where our.nets has IPv6 supernets (an operator of IPv4 alone
// gets the bill he always got), then commit_bps, overage_bps and
// over_commit_intervals where a commits file is given.
struct BillColumns {
  bool ipv6;
  bool commits;
};

constexpr const char* BILL_CSV_HEADER =
    "customer,bytes_in,bytes_out,billable_bps,p_in_bps,p_out_bps,p_sum_bps,peak_in_bps,peak_out_bps,"
    "active_intervals\n";
// The header with the columns a bill has: BILL_CSV_HEADER's, then
// ",bytes_in6,bytes_out6" with ipv6, then
// ",commit_bps,overage_bps,over_commit_intervals" with commits. buffer
// holds BILL_CSV_HEADER_MAX bytes.
constexpr size_t BILL_CSV_HEADER_MAX = 256;
size_t put_bill_csv_header(char* buffer, BillColumns columns);
constexpr const char* SERIES_CSV_HEADER = "customer,interval_start,bytes_in,bytes_out\n";

// A name quoted with every quote doubled, then up to fourteen numbers of
// up to 20 digits with their commas, and the newline.
constexpr size_t BILL_CSV_ROW_MAX = 2 * BILL_NAME_MAX + 2 + 14 * 21 + 1;
// A name quoted, then three numbers with their commas, and the newline.
constexpr size_t SERIES_CSV_ROW_MAX = 2 * BILL_NAME_MAX + 2 + 3 * 21 + 1;

// One CSV row of a bill (RFC 4180), in the header's order, ending in
// "\n": the name as it is unless it holds a comma, a double quote, CR or
// LF, then in double quotes with each double quote doubled; the figures
// in decimal, the commitment's empty for a customer without one. buffer
// holds BILL_CSV_ROW_MAX bytes.
size_t put_bill_csv_row(char* buffer, const char* name, size_t name_length, const BillFigures& f,
                        BillColumns columns = {});

// One CSV row of the series: name (quoted as in put_bill_csv_row),
// interval_start (epoch seconds of the interval's start), bytes_in,
// bytes_out, then "\n". buffer holds SERIES_CSV_ROW_MAX bytes.
size_t put_series_csv_row(char* buffer, const char* name, size_t name_length, uint64_t interval_start,
                          uint64_t bytes_in, uint64_t bytes_out);

// The JSON document is the head, the objects of the customers and the
// tail, with no white space but the tail's final newline:
//   {"from":F,"to":T,"interval":L,"percentile":P,"intervals":N,"customers":[{…},{…}]}
// The head, for a period in epoch seconds, the interval length in
// seconds, the percentile and the number of intervals. buffer holds
// BILL_JSON_HEAD_MAX bytes.
constexpr size_t BILL_JSON_HEAD_MAX = 100 + 5 * 20;
size_t put_bill_json_head(char* buffer, Period period, uint32_t interval, uint32_t percentile, uint64_t intervals);
constexpr const char* BILL_JSON_TAIL = "]}\n";

// One customer's object, with the CSV's fields in its order, the name as
// "customer", the commitment's null for a customer without one; preceded
// by a comma unless it is the first. buffer holds BILL_JSON_OBJECT_MAX
// bytes.
constexpr size_t BILL_JSON_OBJECT_MAX = 1 + 14 + 6 * BILL_NAME_MAX + 11 * (20 + 20) + 3 * (25 + 20) + 1;
size_t put_bill_json_object(char* buffer, bool first, const char* name, size_t name_length, const BillFigures& f,
                            BillColumns columns = {});

// The length (1 to 4) of the valid UTF-8 sequence that starts at bytes[0]
// of the `left` bytes there, or 0 when none does: no overlong forms, no
// surrogates, nothing above U+10FFFF. left >= 1.
size_t utf8_sequence_length(const uint8_t* bytes, size_t left);

// A JSON string of any bytes, quotes included: valid UTF-8 passes
// through (no overlong forms, no surrogates, nothing above U+10FFFF);
// " and \ as \" and \\; the control bytes 08, 09, 0A, 0C, 0D as \b \t \n
// \f \r, every other byte below 20 and every byte of no valid sequence as
// \u00XX (hexadecimal in capitals), so that a reader gets the code point
// of the byte. buffer holds 6 · length + 2 bytes.
size_t put_json_string(char* buffer, const char* bytes, size_t length);

// A rate in bits per second with an SI unit, for the text table: below
// 1,000 the whole number and " bit/s" ("950 bit/s"); else the largest of
// k, M, G, T, P, E (10^3 .. 10^18) that leaves at least 1, with two
// decimals rounded half up in exact integers ("12.35 kbit/s", "1.20
// Mbit/s"); a value that rounds to 1000.00 takes the next unit (999,995
// bit/s is "1.00 Mbit/s"). At most SI_TEXT_MAX bytes.
constexpr size_t SI_TEXT_MAX = 24;
size_t put_rate_si(char* buffer, uint64_t bits_per_second);

// A byte count by the same rule with B, kB, MB, GB, TB, PB, EB (decimal):
// "950 B", "1.23 kB", "38.35 TB". At most SI_TEXT_MAX bytes.
size_t put_bytes_si(char* buffer, uint64_t bytes);

// The text table a person reads: the period's line, a heading row and one
// row per customer, the name left-aligned, every figure right-aligned, two
// blanks between columns:
//   customer  billable  pP_in  pP_out  pP_sum  peak_in  peak_out  bytes_in  bytes_out  active
// with IPv6 columns, bytes_in6 and bytes_out6 after bytes_out; with
// commitments, commit and overage after billable ("-" for a customer
// without one). A name
// is shown with bytes below 0x20 and 0x7F as \xNN, and takes one column
// per character of UTF-8. The widths come from every row: measure each
// with bill_text_measure before the first put_bill_text_row.
constexpr int BILL_TEXT_COLUMNS_MAX = 14;
struct BillTextTable {
  BillColumns columns;
  int count;  // columns shown, the name's included
  char heads[BILL_TEXT_COLUMNS_MAX][16];
  size_t widths[BILL_TEXT_COLUMNS_MAX];
};
void bill_text_start(BillTextTable* t, uint32_t percentile, BillColumns columns = {});
void bill_text_measure(BillTextTable* t, const char* name, size_t name_length, const BillFigures& f);

// The period's line: "Period FROM to TO: N intervals of L s, percentile
// P\n" in local time ("%Y-%m-%d %H:%M:%S %Z"), or, for the empty period,
// "Period empty (no crossing flow was read): 0 intervals of L s,
// percentile P\n". buffer holds BILL_TEXT_LINE_MAX bytes.
constexpr size_t BILL_TEXT_LINE_MAX = 2 * 4 * BILL_NAME_MAX + (BILL_TEXT_COLUMNS_MAX - 1) * (2 + SI_TEXT_MAX) + 2;
size_t put_bill_text_period(char* buffer, Period period, uint64_t intervals, uint32_t interval, uint32_t percentile);
// The heading row, and one customer's row; each ends in "\n".
size_t put_bill_text_head(char* buffer, const BillTextTable& t);
size_t put_bill_text_row(char* buffer, const BillTextTable& t, const char* name, size_t name_length,
                         const BillFigures& f);
