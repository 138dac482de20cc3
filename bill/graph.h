// One customer's graph as an SVG document: in and out bit rate per
// interval over the period, the percentile of each and the billable line
// with their values, a time axis in local time (TZ) and a rate axis in SI
// units. Written into a growing buffer; the caller writes it to its file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bill/figures.h"
#include "bill/period.h"

// Bytes that grow as a document is written, from malloc and realloc.
// Zero it with = {} before the first use; graph_buffer_free gives the
// memory back and leaves it empty again.
struct GraphBuffer {
  char* bytes;
  size_t length;
  size_t capacity;
};

// Appends n bytes. Exits 1 with the perror report "Making a graph" when
// the memory cannot be had.
void graph_append(GraphBuffer* buffer, const char* bytes, size_t n);
void graph_buffer_free(GraphBuffer* buffer);
// Appends a printf formatting, as graph_append does.
__attribute__((format(printf, 2, 3))) void graph_printf(GraphBuffer* buffer, const char* fmt, ...);

// A customer name as the character data of XML or HTML, or a quoted
// attribute's value: & < > " ' as entities, valid UTF-8 as it is, control
// bytes and bytes of no valid sequence as %XX, since XML allows neither.
// No name can so open or close an element or an attribute.
void append_markup_name(GraphBuffer* buffer, const char* name, size_t length);

// What one graph shows: bytes per interval k = 0 .. n−1 of the period
// (n = period_intervals), the interval length in seconds, the percentile
// 1..100, and the figures bill_figures gave for the same arrays.
struct GraphInput {
  const char* name;
  size_t name_length;  // at most 200 bytes
  const uint64_t* in;
  const uint64_t* out;
  uint64_t n;
  Period period;
  uint32_t interval;
  uint32_t percentile;
  BillFigures figures;
};

// The whole SVG document of one graph, appended to *svg: 1200 × 560
// pixels. In is a light area (path id "in") and out a line over it (id
// "out"), of integer coordinates. The area's path steps, in each pixel
// column, to the highest rate of the intervals there: one vertical step a
// column, so that its fill covers every interval's value, peaks included;
// it runs down to the axis at both ends. While intervals are at least 3
// pixels wide the same path is stroked with a darker edge; narrower, it
// has none, since the edge's vertical steps would cover the area (at a
// month's density, most of it). Where a column holds several intervals, a
// deeper fill of the same form (id "in-low") reaches their lowest rate,
// so that the light band above it shows the range the rate took. The out
// line draws in each pixel column its first extreme, other extreme and
// last value, at most three vertical steps; a month of 5-minute intervals
// takes under 40 KB whatever the traffic. The percentile of each (dashed,
// thin), the billable rate (solid, heavier, black) and the commitment
// where there is one (solid, purple) are lines across the plot, each over
// a white casing two pixels wider, so that lines three pixels apart stay
// two lines and a dashed line's gaps show white; a line on the very row
// of one drawn over it is left out. They are labelled with their values in
// the right margin, one label for lines of equal value, labels moved
// apart where lines are close; a legend above the plot shows the area and
// every line as drawn with, for in and out, the bytes of the period. The
// rate axis is in SI units with no needless decimals; the time axis is in
// local time (TZ): a month has a tick a day, a day or two ticks hours
// apart with the date where it changes. The name is shown with & < > " '
// escaped and every byte that is a control byte or of no valid UTF-8
// sequence as %XX, so that the document is well-formed XML whatever the
// name holds. Exits 1 as graph_append does.
void write_graph_svg(GraphBuffer* svg, const GraphInput& graph);

// A rate as put_rate_si writes it less the decimals' trailing zeros, for
// the rate axis, whose values are round: "0 bit/s", "50 kbit/s", "1.5
// Mbit/s", "1.05 Gbit/s". buffer holds SI_TEXT_MAX bytes; returns the
// length and writes a NUL after it.
size_t put_rate_si_compact(char* buffer, uint64_t bits_per_second);

// The file name of a customer's graph: the name with every byte outside
// A-Z a-z 0-9 . _ - as %XX (hexadecimal in capitals), then ".svg"; so
// "acme,inc" is "acme%2Cinc.svg". A file system takes names of 255 bytes
// at most: where that text passes FILE_STEM_MAX bytes, as a long name of
// accented letters does, it is cut after its first FILE_STEM_KEPT bytes
// (at the start of an escape that would not fit) and "~" and 16 hex digits
// of a 64-bit FNV-1a hash of the whole name follow, so that names that
// begin alike keep files of their own; a "~" is otherwise always %7E.
// Names of 1 to 200 bytes; buffer holds GRAPH_FILE_NAME_MAX bytes. Returns
// the length, and writes a NUL after it.
constexpr size_t FILE_STEM_MAX = 240;
constexpr size_t FILE_STEM_KEPT = FILE_STEM_MAX - 17;
constexpr size_t GRAPH_FILE_NAME_MAX = FILE_STEM_MAX + 4 + 1;
size_t put_graph_file_name(char* buffer, const char* name, size_t name_length);
