#include "bill/graph.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/output.h"
#include "bill/bill_text.h"


// The picture: the plot area, the margins that hold the axes' labels,
// and on the right the margin that holds the labels of the level lines.
constexpr int64_t GRAPH_WIDTH = 1200;
constexpr int64_t GRAPH_HEIGHT = 560;
constexpr int64_t PLOT_LEFT = 80;
constexpr int64_t PLOT_RIGHT = 1040;
constexpr int64_t PLOT_TOP = 90;
constexpr int64_t PLOT_BOTTOM = 500;
constexpr int64_t PLOT_WIDTH = PLOT_RIGHT - PLOT_LEFT;
constexpr int64_t PLOT_HEIGHT = PLOT_BOTTOM - PLOT_TOP;

// Colours that stay apart for readers who do not tell red from green, each
// dark enough on white: in a light blue area (deeper blue below each
// column's lowest rate, a blue edge where intervals are wide), out a
// vermillion line; the percentile lines darker shades of the same two, the
// billable line black, the commitment purple.
constexpr const char* IN_FILL = "#bfe0f5";
constexpr const char* IN_LOW_FILL = "#94c9ec";
constexpr const char* IN_COLOUR = "#0072b2";
constexpr const char* OUT_COLOUR = "#d55e00";
constexpr const char* P_IN_COLOUR = "#004c7a";
constexpr const char* P_OUT_COLOUR = "#a64a00";
constexpr const char* BILLABLE_COLOUR = "#000000";
constexpr const char* COMMIT_COLOUR = "#7b2d8e";
constexpr const char* GRID_COLOUR = "#e2e2e2";
constexpr const char* TEXT_COLOUR = "#222222";

// Widths of text in pixels are guessed from its length: 7 pixels a
// character of the 12-pixel sans-serif, a little over what the widest of
// the usual fonts takes on average, bold or not.
constexpr int64_t CHAR_WIDTH = 7;

// Room for at least n more bytes. Exits 1 when the memory cannot be had.
static void graph_reserve(GraphBuffer* buffer, size_t n) {
  if (buffer->capacity - buffer->length >= n) return;
  size_t capacity = buffer->capacity < 65536 ? 65536 : buffer->capacity;
  while (capacity - buffer->length < n) capacity *= 2;
  void* p = realloc(buffer->bytes, capacity);
  if (!p) {
    fail_perror("Making a graph");
  }
  buffer->bytes = static_cast<char*>(p);
  buffer->capacity = capacity;
}

void graph_append(GraphBuffer* buffer, const char* bytes, size_t n) {
  graph_reserve(buffer, n);
  memcpy(buffer->bytes + buffer->length, bytes, n);
  buffer->length += n;
}

void graph_buffer_free(GraphBuffer* buffer) {
  free(buffer->bytes);
  *buffer = {};
}

// Formats straight into the buffer; a piece longer than the room left is
// formatted again once the room is there.
void graph_printf(GraphBuffer* buffer, const char* fmt, ...) {
  graph_reserve(buffer, 256);
  for (int attempt = 0; attempt < 2; attempt++) {
    size_t room = buffer->capacity - buffer->length;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buffer->bytes + buffer->length, room, fmt, ap);
    va_end(ap);
    if (n < 0) return;  // no conversion here can fail
    if (size_t(n) < room) {
      buffer->length += size_t(n);
      return;
    }
    graph_reserve(buffer, size_t(n) + 1);
  }
}

void append_markup_name(GraphBuffer* svg, const char* name, size_t length) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(name);
  size_t i = 0;
  while (i < length) {
    uint8_t b = s[i];
    const char* entity = nullptr;
    switch (b) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&apos;"; break;
      default: break;
    }
    if (entity) {
      graph_append(svg, entity, strlen(entity));
      i++;
      continue;
    }
    size_t valid = b < 0x20 || b == 0x7F ? 0 : utf8_sequence_length(s + i, length - i);
    if (valid == 0) {
      graph_printf(svg, "%%%02X", unsigned{b});
      i++;
      continue;
    }
    graph_append(svg, name + i, valid);
    i += valid;
  }
}

// The top of the rate axis and its step: the step is the smallest 1, 2 or
// 5 · 10^j bit/s of which five reach the peak, the top a whole number of
// steps at or above it.
struct RateAxis {
  uint64_t top;
  uint64_t step;
};
static RateAxis rate_axis(uint64_t peak) {
  const uint64_t mantissas[3] = {1, 2, 5};
  for (uint64_t power = 1;; power *= 10) {
    for (uint64_t m : mantissas) {
      uint64_t step = m * power;
      if (step >= peak / 5 + (peak % 5 != 0)) {
        uint64_t ticks = peak / step + (peak % step != 0);
        if (ticks == 0) ticks = 1;
        uint64_t top;
        if (__builtin_mul_overflow(ticks, step, &top)) top = UINT64_MAX;  // rates near 2^64
        return {top, step};
      }
    }
    // 5 · 10^18 reaches a fifth of any 64-bit rate, so this is never met.
    if (power > UINT64_MAX / 100) return {UINT64_MAX, UINT64_MAX / 5};
  }
}

static int64_t rate_y(uint64_t rate, uint64_t top) {
  if (rate >= top) return PLOT_TOP;
  return PLOT_BOTTOM - int64_t((unsigned __int128){rate} * PLOT_HEIGHT / top);
}

static int64_t time_x(uint64_t t, Period period) {
  uint64_t span = period.to - period.from;
  return PLOT_LEFT + int64_t((unsigned __int128){t - period.from} * PLOT_WIDTH / span);
}

// A series' path as it is written: the pen, and the pixel column being
// gathered with its highest and lowest point (the smaller y is the higher
// rate), the interval where each was first reached, and its last point.
struct SeriesPen {
  int64_t x;  // a run of equal y is one H, written when it ends
  int64_t y;
  int64_t column_x;
  int64_t top_y, bottom_y, last_y;
  uint64_t top_at, bottom_at;
};

// Draws the gathered column: to its first extreme, its other extreme,
// then its last point, each only where the pen is not there yet.
static void draw_column(GraphBuffer* svg, SeriesPen* pen) {
  const bool top_first = pen->top_at <= pen->bottom_at;
  const int64_t steps[3] = {top_first ? pen->top_y : pen->bottom_y, top_first ? pen->bottom_y : pen->top_y,
                            pen->last_y};
  for (int64_t target : steps) {
    if (target == pen->y) continue;
    if (pen->x != pen->column_x) {
      graph_printf(svg, "H%ld", pen->column_x);
      pen->x = pen->column_x;
    }
    graph_printf(svg, "V%ld", target);
    pen->y = target;
  }
}

// The out line's points: a step line while intervals are wider than a
// pixel; where several share a pixel column, only their first extreme,
// the other extreme and the last value are drawn in it, so the size is
// bounded by the width; a run of equal values is one horizontal step.
static void append_line_points(GraphBuffer* svg, const uint64_t* bytes, const GraphInput& g, uint64_t top) {
  bool overflow = false;  // a rate past 2^64-1 is drawn at the top
  int64_t first_y = rate_y(interval_rate(bytes[0], g.interval, &overflow), top);
  graph_printf(svg, "M%ld,%ld", PLOT_LEFT, first_y);
  SeriesPen pen = {PLOT_LEFT, first_y, PLOT_LEFT, first_y, first_y, first_y, 0, 0};
  for (uint64_t k = 0; k < g.n; k++) {
    int64_t x = PLOT_LEFT + int64_t((unsigned __int128){k} * PLOT_WIDTH / g.n);
    int64_t v = rate_y(interval_rate(bytes[k], g.interval, &overflow), top);
    if (x != pen.column_x) {
      draw_column(svg, &pen);
      pen.column_x = x;
      pen.top_y = pen.bottom_y = v;
      pen.top_at = pen.bottom_at = k;
    }
    if (v < pen.top_y) {
      pen.top_y = v;
      pen.top_at = k;
    }
    if (v > pen.bottom_y) {
      pen.bottom_y = v;
      pen.bottom_at = k;
    }
    pen.last_y = v;
  }
  draw_column(svg, &pen);
  graph_printf(svg, "H%ld", PLOT_RIGHT);
}

// An area's outline: from the axis at the left, a step a pixel column to
// the highest rate of the intervals in it (or, for `lowest`, to the lowest),
// along the column, and down to the axis at the right; the fill closes it
// with the axis itself. A step line of the values where no column holds
// two intervals; a run of equal heights is one horizontal step.
static void append_envelope_points(GraphBuffer* svg, const uint64_t* bytes, const GraphInput& g, uint64_t top,
                                   bool lowest) {
  bool overflow = false;  // a rate past 2^64-1 is drawn at the top
  graph_printf(svg, "M%ld,%ld", PLOT_LEFT, PLOT_BOTTOM);
  int64_t pen_x = PLOT_LEFT, pen_y = PLOT_BOTTOM;
  int64_t column_x = PLOT_LEFT, column_y = 0;
  auto draw = [&] {
    if (column_y == pen_y) return;
    if (pen_x != column_x) graph_printf(svg, "H%ld", column_x);
    graph_printf(svg, "V%ld", column_y);
    pen_x = column_x;
    pen_y = column_y;
  };
  for (uint64_t k = 0; k < g.n; k++) {
    int64_t x = PLOT_LEFT + int64_t((unsigned __int128){k} * PLOT_WIDTH / g.n);
    int64_t v = rate_y(interval_rate(bytes[k], g.interval, &overflow), top);
    if (k == 0 || x != column_x) {
      if (k > 0) draw();
      column_x = x;
      column_y = v;
    } else if (lowest ? v > column_y : v < column_y) {
      column_y = v;
    }
  }
  draw();
  graph_printf(svg, "H%ld", PLOT_RIGHT);
  if (pen_y != PLOT_BOTTOM) graph_printf(svg, "V%ld", PLOT_BOTTOM);
}

// A rate drawn as a line across the plot (a percentile, the billable
// rate, the commitment), named in the legend and labelled with its value
// in the right margin. Each line lies on a white casing, a solid stroke
// two pixels wider than the line: where lines nearly meet, the one drawn
// later cuts the other back to its own edge, so that a dashed line's gaps
// show white rather than the line beside it, and lines three pixels apart
// or more are two lines with white between.
struct Level {
  uint64_t rate;
  const char* name;  // in its label, LABEL_LINE_CHARS at most: "billable", "95th in"
  const char* legend;  // "95th percentile in"
  const char* colour;
  const char* dash;  // a stroke-dasharray, or nullptr for a solid line
  const char* width;  // of the line, in pixels
  const char* casing;  // width + 2
  bool bold;
};
constexpr size_t LEVELS_MAX = 8;

// Labels in the right margin: lines of names, at most LABEL_LINE_CHARS
// each, then the value; they share the height from LABEL_TOP to
// LABEL_BOTTOM, clear of the legend above and the time axis's last label
// below.
constexpr int64_t LABEL_X = PLOT_RIGHT + 26;
constexpr int64_t LABEL_LINE_HEIGHT = 14;
constexpr int64_t LABEL_BASELINE = 11;  // below the top of its line
constexpr int64_t LABEL_GAP = 6;
constexpr int64_t LABEL_TOP = PLOT_TOP - 8;
constexpr int64_t LABEL_BOTTOM = PLOT_BOTTOM + 4;
constexpr size_t LABEL_LINE_CHARS = 19;  // "billable = 95th out"
constexpr size_t LABEL_TEXT_MAX = LEVELS_MAX * (LABEL_LINE_CHARS + 4);  // a name, " = ", '\n'
// At most a line for each level's name and a value line for each level.
static_assert(2 * int64_t{LEVELS_MAX} * LABEL_LINE_HEIGHT + (int64_t{LEVELS_MAX} - 1) * LABEL_GAP <=
                  LABEL_BOTTOM - LABEL_TOP,
              "the labels of LEVELS_MAX levels fit beside the plot however they are grouped");
static_assert(GRAPH_WIDTH - LABEL_X >= int64_t(LABEL_LINE_CHARS) * CHAR_WIDTH, "a label line fits in the margin");

// The label of the levels of one rate: their names joined by " = ", a line
// broken before a " = " that would make it too long; styled as the first.
struct LevelLabel {
  const Level* style;
  uint64_t rate;
  int64_t line_y;
  char text[LABEL_TEXT_MAX];  // the name lines, each ending in '\n'
  size_t length;
  size_t line_length;  // of the last name line
  int64_t lines;  // names and value
  int64_t top;
};

static void label_add_name(LevelLabel* label, const char* name) {
  size_t n = strlen(name);
  if (n > LABEL_LINE_CHARS) n = LABEL_LINE_CHARS;
  if (label->length == 0) {
    label->lines = 2;
  } else if (label->line_length + 3 + n <= LABEL_LINE_CHARS) {
    label->length--;  // the line goes on, past its '\n'
    memcpy(label->text + label->length, " = ", 3);
    label->length += 3;
    label->line_length += 3;
  } else {
    memcpy(label->text + label->length, "= ", 2);
    label->length += 2;
    label->line_length = 2;
    label->lines++;
  }
  memcpy(label->text + label->length, name, n);
  label->length += n;
  label->line_length += n;
  label->text[label->length++] = '\n';
}

static int64_t label_height(const LevelLabel& label) {
  return label.lines * LABEL_LINE_HEIGHT;
}

// The top of a block of labels a .. b (a run of touching ones, each below
// the last with LABEL_GAP between): where its labels are on average
// centred on their lines, moved to lie within LABEL_TOP .. LABEL_BOTTOM.
static int64_t block_top(const LevelLabel* labels, size_t a, size_t b) {
  int64_t offset = 0, sum = 0;
  for (size_t k = a; k <= b; k++) {
    sum += labels[k].line_y - label_height(labels[k]) / 2 - offset;
    offset += label_height(labels[k]) + LABEL_GAP;
  }
  int64_t top = sum / int64_t(b - a + 1);
  int64_t lowest = LABEL_BOTTOM - (offset - LABEL_GAP);
  if (top > lowest) top = lowest;
  if (top < LABEL_TOP) top = LABEL_TOP;
  return top;
}

// The labels of the levels in the right margin: one a rate, beside its
// line where there is room; labels that would overlap are moved apart,
// in the order of their lines, and a leader runs from each line's end to
// its label.
static void append_level_labels(GraphBuffer* svg, const Level* levels, size_t count, uint64_t top) {
  LevelLabel labels[LEVELS_MAX];
  size_t n = 0;
  for (size_t i = 0; i < count && i < LEVELS_MAX; i++) {
    size_t j = 0;
    while (j < n && labels[j].rate != levels[i].rate) j++;
    if (j == n) {
      labels[n] = {};
      labels[n].style = &levels[i];
      labels[n].rate = levels[i].rate;
      labels[n].line_y = rate_y(levels[i].rate, top);
      n++;
    }
    label_add_name(&labels[j], levels[i].name);
  }
  // Top to bottom; of lines on one pixel row, the higher rate first.
  for (size_t i = 1; i < n; i++) {
    for (size_t j = i; j > 0; j--) {
      const LevelLabel& a = labels[j - 1];
      const LevelLabel& b = labels[j];
      if (a.line_y < b.line_y || (a.line_y == b.line_y && a.rate > b.rate)) break;
      LevelLabel swap = labels[j - 1];
      labels[j - 1] = labels[j];
      labels[j] = swap;
    }
  }
  // Each label starts a block of its own, which takes in the blocks above
  // it for as long as it would overlap them.
  size_t first[LEVELS_MAX];
  int64_t tops[LEVELS_MAX];
  size_t blocks = 0;
  for (size_t i = 0; i < n; i++) {
    first[blocks] = i;
    tops[blocks] = block_top(labels, i, i);
    blocks++;
    while (blocks > 1) {
      int64_t bottom = tops[blocks - 2];
      for (size_t k = first[blocks - 2]; k < first[blocks - 1]; k++) bottom += label_height(labels[k]) + LABEL_GAP;
      if (bottom <= tops[blocks - 1]) break;
      blocks--;
      tops[blocks - 1] = block_top(labels, first[blocks - 1], i);
    }
  }
  for (size_t b = 0; b < blocks; b++) {
    int64_t y = tops[b];
    size_t end = b + 1 < blocks ? first[b + 1] : n;
    for (size_t k = first[b]; k < end; k++) {
      labels[k].top = y;
      y += label_height(labels[k]) + LABEL_GAP;
    }
  }

  graph_printf(svg, "<g font-size=\"12\" shape-rendering=\"auto\">\n");
  for (size_t i = 0; i < n; i++) {
    const LevelLabel& l = labels[i];
    const char* weight = l.style->bold ? "bold" : "normal";
    graph_printf(svg, "<path fill=\"none\" stroke=\"%s\" d=\"M%ld,%ldH%ldL%ld,%ldH%ld\"/>\n", l.style->colour,
                 PLOT_RIGHT, l.line_y, PLOT_RIGHT + 6, LABEL_X - 8, l.top + LABEL_BASELINE - 4, LABEL_X - 3);
    int64_t y = l.top + LABEL_BASELINE;
    for (size_t at = 0; at < l.length; y += LABEL_LINE_HEIGHT) {
      size_t end = at;
      while (l.text[end] != '\n') end++;
      graph_printf(svg, "<text x=\"%ld\" y=\"%ld\" fill=\"%s\" font-weight=\"%s\">%.*s</text>\n", LABEL_X, y,
                   l.style->colour, weight, int(end - at), l.text + at);
      at = end + 1;
    }
    char value[SI_TEXT_MAX];
    size_t value_length = put_rate_si(value, l.rate);
    graph_printf(svg, "<text x=\"%ld\" y=\"%ld\" fill=\"%s\" font-weight=\"%s\">%.*s</text>\n", LABEL_X, y,
                 l.style->colour, weight, int(value_length), value);
  }
  graph_printf(svg, "</g>\n");
}

// A level's line from x0 to x1 at y: its casing, then the line over it.
static void append_level_stroke(GraphBuffer* svg, const Level& l, int64_t x0, int64_t y, int64_t x1) {
  graph_printf(svg, "<path stroke=\"white\" stroke-width=\"%s\" d=\"M%ld,%ldH%ld\"/>", l.casing, x0, y, x1);
  graph_printf(svg, "<path stroke=\"%s\" stroke-width=\"%s\"", l.colour, l.width);
  if (l.dash) graph_printf(svg, " stroke-dasharray=\"%s\"", l.dash);
  graph_printf(svg, " d=\"M%ld,%ldH%ld\"/>", x0, y, x1);
}

// The levels' lines, the first drawn last: it stays whole where another
// lies under it or beside it. A line on the very row of one before it is
// not drawn, since that one's casing would hide it whole; their label
// names both where their rates are equal.
static void append_level_lines(GraphBuffer* svg, const Level* levels, size_t count, uint64_t top) {
  for (size_t i = count; i-- > 0;) {
    const int64_t y = rate_y(levels[i].rate, top);
    bool hidden = false;
    for (size_t j = 0; j < i; j++) hidden = hidden || rate_y(levels[j].rate, top) == y;
    if (hidden) continue;
    append_level_stroke(svg, levels[i], PLOT_LEFT, y, PLOT_RIGHT);
    graph_printf(svg, "\n");
  }
}

// How the in area is drawn for n intervals across the plot. Its light
// fill reaches each pixel column's highest rate, so that every interval's
// value is under it, peaks included. Where a column holds two intervals or
// more, a deeper fill reaches the column's lowest rate, so that the light
// part above it is the range the rate took there, as the out line's
// vertical steps show it for out. The dark edge only while intervals are
// at least EDGE_MIN pixels wide: narrower, its vertical steps, one where
// the rate changes, would cover much of the area (at a month's density,
// most of it) and it would read as a dark scribble.
constexpr int64_t EDGE_MIN = 3;
struct AreaStyle {
  bool range;  // draw the deeper fill: a pixel column holds two intervals or more
  bool edge;
};
static AreaStyle area_style(uint64_t n) {
  return {n > uint64_t{PLOT_WIDTH}, n <= uint64_t{PLOT_WIDTH / EDGE_MIN}};
}

// The legend above the plot, in a row: a swatch of the in area and a
// sample of the out line with each one's bytes over the period, then a
// sample of each level's line with its name.
static void append_legend(GraphBuffer* svg, const BillFigures& f, AreaStyle area, const Level* levels,
                          size_t count) {
  constexpr int64_t Y = 70;  // the text's baseline
  constexpr int64_t SAMPLE = 24;  // the sample's width
  graph_printf(svg, "<g font-size=\"12\" fill=\"%s\">\n", TEXT_COLOUR);
  int64_t x = PLOT_LEFT;
  char bytes[SI_TEXT_MAX];
  char text[64];
  size_t length = put_bytes_si(bytes, f.bytes_in);
  int n = snprintf(text, sizeof text, "in, total %.*s", int(length), bytes);
  if (area.range) {
    graph_printf(svg, "<rect x=\"%ld\" y=\"%ld\" width=\"%ld\" height=\"10\" fill=\"%s\"/>", x, Y - 9, SAMPLE,
                 IN_FILL);
    graph_printf(svg, "<rect x=\"%ld\" y=\"%ld\" width=\"%ld\" height=\"5\" fill=\"%s\"/>", x, Y - 4, SAMPLE,
                 IN_LOW_FILL);
  } else {
    graph_printf(svg, "<rect x=\"%ld\" y=\"%ld\" width=\"%ld\" height=\"10\" fill=\"%s\" stroke=\"%s\"/>", x,
                 Y - 9, SAMPLE, IN_FILL, area.edge ? IN_COLOUR : "none");
  }
  graph_printf(svg, "<text x=\"%ld\" y=\"%ld\">%s</text>\n", x + SAMPLE + 6, Y, text);
  x += SAMPLE + 6 + n * CHAR_WIDTH + 20;
  length = put_bytes_si(bytes, f.bytes_out);
  n = snprintf(text, sizeof text, "out, total %.*s", int(length), bytes);
  graph_printf(svg, "<path stroke=\"%s\" stroke-width=\"2\" d=\"M%ld,%ldh%ld\"/>", OUT_COLOUR, x, Y - 4, SAMPLE);
  graph_printf(svg, "<text x=\"%ld\" y=\"%ld\">%s</text>\n", x + SAMPLE + 6, Y, text);
  x += SAMPLE + 6 + n * CHAR_WIDTH + 20;
  for (size_t i = 0; i < count; i++) {
    const Level& l = levels[i];
    append_level_stroke(svg, l, x, Y - 4, x + SAMPLE);
    graph_printf(svg, "<text x=\"%ld\" y=\"%ld\">%s</text>\n", x + SAMPLE + 6, Y, l.legend);
    x += SAMPLE + 6 + int64_t(strlen(l.legend)) * CHAR_WIDTH + 20;
  }
  graph_printf(svg, "</g>\n");
}

size_t put_rate_si_compact(char* buffer, uint64_t bits_per_second) {
  size_t n = put_rate_si(buffer, bits_per_second);
  const char* dot = static_cast<const char*>(memchr(buffer, '.', n));
  if (!dot) return n;
  size_t decimals = size_t(dot - buffer) + 1;
  size_t end = decimals + 2, keep = end;
  while (keep > decimals && buffer[keep - 1] == '0') keep--;
  if (keep == decimals) keep--;  // no decimals left, nor their point
  memmove(buffer + keep, buffer + end, n - end);
  n -= end - keep;
  buffer[n] = '\0';
  return n;
}

static void append_rate_axis(GraphBuffer* svg, RateAxis axis) {
  graph_printf(svg, "<g font-size=\"11\" text-anchor=\"end\" fill=\"%s\">\n", TEXT_COLOUR);
  for (uint64_t r = 0;; r += axis.step) {
    char text[SI_TEXT_MAX];
    size_t n = put_rate_si_compact(text, r);
    int64_t y = rate_y(r, axis.top);
    graph_printf(svg, "<path stroke=\"%s\" d=\"M%ld,%ldH%ld\"/>", GRID_COLOUR, PLOT_LEFT, y, PLOT_RIGHT);
    graph_printf(svg, "<text x=\"%ld\" y=\"%ld\">%.*s</text>\n", PLOT_LEFT - 6, y + 4, int(n), text);
    if (r >= axis.top || axis.top - r < axis.step) break;
  }
  graph_printf(svg, "</g>\n");
}

static int64_t offset_at(uint64_t t) {
  time_t x = time_t(t);
  struct tm local = {};
  localtime_r(&x, &local);
  return local.tm_gmtoff;
}

// Steps of the time axis in seconds: from tick to tick, and from label to
// label. Under a day they are multiples of the step on the local clock;
// from a day up, whole days by the calendar from the first local midnight
// (a day around a change of offset has its 23 or 25 hours).
struct TimeStep {
  uint64_t tick;
  uint64_t label;
};
constexpr uint64_t HOUR = 3600;
constexpr uint64_t DAY = 86400;
constexpr TimeStep TIME_STEPS[] = {
    {60, 300},           {300, 600},           {300, 900},           {600, 1800},          {900, 3600},
    {1800, 3600},        {HOUR, 2 * HOUR},     {HOUR, 3 * HOUR},     {3 * HOUR, 6 * HOUR}, {3 * HOUR, 12 * HOUR},
    {6 * HOUR, 12 * HOUR}, {6 * HOUR, DAY},    {DAY, DAY},           {DAY, 2 * DAY},       {2 * DAY, 4 * DAY},
    {7 * DAY, 7 * DAY},  {7 * DAY, 28 * DAY},  {28 * DAY, 28 * DAY}, {28 * DAY, 56 * DAY}, {91 * DAY, 91 * DAY},
    {91 * DAY, 364 * DAY}, {364 * DAY, 364 * DAY},
};
constexpr int64_t TICK_SPACING_MIN = 24;  // pixels
constexpr int64_t LABEL_SPACING_MIN = 50;  // "00:00" and room on either side
constexpr int TIME_TICKS_MAX = 64;

// The first steps whose ticks and labels are far enough apart.
static TimeStep time_step(uint64_t span) {
  for (const TimeStep& s : TIME_STEPS) {
    if ((unsigned __int128){s.tick} * PLOT_WIDTH >= (unsigned __int128){span} * TICK_SPACING_MIN &&
        (unsigned __int128){s.label} * PLOT_WIDTH >= (unsigned __int128){span} * LABEL_SPACING_MIN)
      return s;
  }
  return TIME_STEPS[sizeof TIME_STEPS / sizeof TIME_STEPS[0] - 1];
}

// A tick of the time axis: its grid line, its mark under the axis, and
// its label with, under that, the date when it is given.
static void append_time_tick(GraphBuffer* svg, Period period, uint64_t t, const char* label, const char* date) {
  int64_t x = time_x(t, period);
  graph_printf(svg, "<path stroke=\"%s\" d=\"M%ld,%ldV%ld\"/><path stroke=\"%s\" d=\"M%ld,%ldv%d\"/>", GRID_COLOUR,
               x, PLOT_TOP, PLOT_BOTTOM, TEXT_COLOUR, x, PLOT_BOTTOM, label[0] ? 6 : 3);
  if (label[0]) graph_printf(svg, "<text x=\"%ld\" y=\"%ld\">%s</text>", x, PLOT_BOTTOM + 18, label);
  if (date[0]) graph_printf(svg, "<text x=\"%ld\" y=\"%ld\">%s</text>", x, PLOT_BOTTOM + 32, date);
  graph_printf(svg, "\n");
}

// How far t is past a multiple of the step on the local clock.
static uint64_t clock_remainder(uint64_t t, uint64_t step) {
  int64_t wall = int64_t(t) + offset_at(t);
  int64_t r = wall % int64_t(step);
  return uint64_t(r < 0 ? r + int64_t(step) : r);
}

// The tick after prev on the local clock: a step on, unless the clock's
// offset changed in between; then the multiple of the step next to that,
// before it if the clock jumped forward, after it if it went back.
static uint64_t next_clock_tick(uint64_t prev, uint64_t step) {
  uint64_t t = prev + step;
  uint64_t r = clock_remainder(t, step);
  if (r == 0) return t;
  if (t - r > prev && clock_remainder(t - r, step) == 0) return t - r;
  return t + (step - r);
}

// Ticks under a day apart, labelled with their time of day; the date
// under the first label and under each that falls on another date.
static void append_clock_ticks(GraphBuffer* svg, Period period, TimeStep step) {
  uint64_t t = period.from;
  uint64_t r = clock_remainder(t, step.tick);
  if (r != 0) t += step.tick - r;
  int64_t labelled_day = -1;
  for (int ticks = 0; t <= period.to && ticks < TIME_TICKS_MAX; ticks++) {
    char label[16] = "", date[32] = "";
    if (clock_remainder(t, step.label) == 0) {
      time_t x = time_t(t);
      struct tm local = {};
      localtime_r(&x, &local);
      strftime(label, sizeof label, "%H:%M", &local);
      int64_t day = int64_t(local.tm_year) * 400 + local.tm_yday;
      if (day != labelled_day) {
        char month[16] = "";
        strftime(month, sizeof month, "%b", &local);
        snprintf(date, sizeof date, "%s %d", month, local.tm_mday);
        labelled_day = day;
      }
    }
    append_time_tick(svg, period, t, label, date);
    if (t > UINT64_MAX - 2 * step.tick) break;
    t = next_clock_tick(t, step.tick);
  }
}

// Ticks at local midnights a whole number of days apart, labelled with
// the day of the month; the month under the first label and under each
// that falls in another month.
static void append_day_ticks(GraphBuffer* svg, Period period, TimeStep step) {
  time_t x = time_t(period.from);
  struct tm day = {};
  localtime_r(&x, &day);
  bool midnight = day.tm_hour == 0 && day.tm_min == 0 && day.tm_sec == 0;
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  if (!midnight) day.tm_mday++;
  const int days = int(step.tick / DAY);
  const int every = int(step.label / step.tick);
  int64_t labelled_month = -1;
  for (int ticks = 0; ticks < TIME_TICKS_MAX; ticks++) {
    struct tm probe = day;
    probe.tm_isdst = -1;
    time_t at = mktime(&probe);
    if (at < 0 || uint64_t(at) > period.to) break;
    char label[16] = "", date[32] = "";
    if (ticks % every == 0) {
      snprintf(label, sizeof label, "%d", probe.tm_mday);
      int64_t month = int64_t(probe.tm_year) * 12 + probe.tm_mon;
      if (month != labelled_month) {
        strftime(date, sizeof date, "%b %Y", &probe);
        labelled_month = month;
      }
    }
    append_time_tick(svg, period, uint64_t(at), label, date);
    day.tm_mday += days;
  }
}

// The time axis from the start of the period to its end, both ticks of it
// where they fall on one, in local time (TZ).
static void append_time_axis(GraphBuffer* svg, Period period) {
  TimeStep step = time_step(period.to - period.from);
  graph_printf(svg, "<g font-size=\"11\" text-anchor=\"middle\" fill=\"%s\">\n", TEXT_COLOUR);
  if (step.tick < DAY)
    append_clock_ticks(svg, period, step);
  else
    append_day_ticks(svg, period, step);
  graph_printf(svg, "</g>\n");
}

void write_graph_svg(GraphBuffer* svg, const GraphInput& g) {
  const BillFigures& f = g.figures;
  uint64_t peak = f.peak_in_bps > f.peak_out_bps ? f.peak_in_bps : f.peak_out_bps;
  // A commitment above every interval's rate is drawn too: the axis reaches it.
  if (f.committed && f.commit_bps > peak) peak = f.commit_bps;
  RateAxis axis = rate_axis(peak);
  graph_printf(svg,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%ld\" height=\"%ld\" viewBox=\"0 0 %ld %ld\" "
               "font-family=\"sans-serif\" font-size=\"13\" shape-rendering=\"crispEdges\">\n"
               "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
               GRAPH_WIDTH, GRAPH_HEIGHT, GRAPH_WIDTH, GRAPH_HEIGHT);
  graph_printf(svg, "<text x=\"%ld\" y=\"24\" font-size=\"16\" font-weight=\"bold\">", PLOT_LEFT);
  append_markup_name(svg, g.name, g.name_length);
  char from[64] = "", to[64] = "";
  time_t t = time_t(g.period.from);
  struct tm local = {};
  localtime_r(&t, &local);
  strftime(from, sizeof from, "%Y-%m-%d %H:%M %Z", &local);
  t = time_t(g.period.to);
  localtime_r(&t, &local);
  strftime(to, sizeof to, "%Y-%m-%d %H:%M %Z", &local);
  graph_printf(svg, "</text>\n<text x=\"%ld\" y=\"44\">%s to %s, %lu intervals of %u s</text>\n", PLOT_LEFT, from,
               to, g.n, g.interval);

  // The billable rate first: where it equals a percentile, as it mostly
  // does, its line is drawn over the other and its name leads their label.
  const char* suffix = ordinal_suffix(g.percentile);
  char p_in_name[32], p_out_name[32], p_in_legend[48], p_out_legend[48];
  snprintf(p_in_name, sizeof p_in_name, "%u%s in", g.percentile, suffix);
  snprintf(p_out_name, sizeof p_out_name, "%u%s out", g.percentile, suffix);
  snprintf(p_in_legend, sizeof p_in_legend, "%u%s percentile in", g.percentile, suffix);
  snprintf(p_out_legend, sizeof p_out_legend, "%u%s percentile out", g.percentile, suffix);
  // The commitment, where the customer has one, a line of its own: solid,
  // as the threshold of a contract, in its own colour. Only the
  // percentiles are dashed, and the higher of them always lies under the
  // billable line, so at most one dashed line is ever seen.
  const Level levels[] = {
      {f.billable_bps, "billable", "billable", BILLABLE_COLOUR, nullptr, "2.5", "4.5", true},
      {f.p_in_bps, p_in_name, p_in_legend, P_IN_COLOUR, "9 4", "1.5", "3.5", false},
      {f.p_out_bps, p_out_name, p_out_legend, P_OUT_COLOUR, "3 3", "1.5", "3.5", false},
      {f.commit_bps, "commit", "commitment", COMMIT_COLOUR, nullptr, "2", "4", false},
  };
  static_assert(sizeof levels / sizeof levels[0] <= LEVELS_MAX);
  const size_t LEVELS = sizeof levels / sizeof levels[0] - (f.committed ? 0 : 1);
  append_legend(svg, f, area_style(g.n), levels, LEVELS);

  append_rate_axis(svg, axis);
  if (g.n > 0 && g.period.to > g.period.from) {
    append_time_axis(svg, g.period);
    // In as an area, out as a line over it, so that neither hides the other.
    const AreaStyle area = area_style(g.n);
    graph_printf(svg, "<path id=\"in\" fill=\"%s\"", IN_FILL);
    if (area.edge)
      graph_printf(svg, " stroke=\"%s\" stroke-width=\"1\"", IN_COLOUR);
    else
      graph_printf(svg, " stroke=\"none\"");
    graph_printf(svg, " d=\"");
    append_envelope_points(svg, g.in, g, axis.top, false);
    if (area.range) {
      graph_printf(svg, "\"/>\n<path id=\"in-low\" fill=\"%s\" stroke=\"none\" d=\"", IN_LOW_FILL);
      append_envelope_points(svg, g.in, g, axis.top, true);
    }
    graph_printf(svg, "\"/>\n<path id=\"out\" fill=\"none\" stroke=\"%s\" stroke-width=\"1\" d=\"", OUT_COLOUR);
    append_line_points(svg, g.out, g, axis.top);
    graph_printf(svg, "\"/>\n");
  }
  append_level_lines(svg, levels, LEVELS, axis.top);
  graph_printf(svg, "<path fill=\"none\" stroke=\"black\" d=\"M%ld,%ldV%ldH%ld\"/>\n", PLOT_LEFT, PLOT_TOP,
               PLOT_BOTTOM, PLOT_RIGHT);
  append_level_labels(svg, levels, LEVELS, axis.top);
  graph_printf(svg, "</svg>\n");
}

// Whether a byte stands for itself in a file name.
static bool file_name_plain(uint8_t b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '.' || b == '_' ||
         b == '-';
}

size_t put_graph_file_name(char* buffer, const char* name, size_t name_length) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  if (name_length > 200) name_length = 200;
  size_t whole = 0;  // the escaped name's length
  for (size_t i = 0; i < name_length; i++) whole += file_name_plain(uint8_t(name[i])) ? 1u : 3u;
  const bool cut = whole > FILE_STEM_MAX;
  const size_t room = cut ? FILE_STEM_KEPT : whole;
  char* p = buffer;
  for (size_t i = 0, used = 0; i < name_length; i++) {
    uint8_t b = uint8_t(name[i]);
    size_t width = file_name_plain(b) ? 1 : 3;
    if (used + width > room) break;
    used += width;
    if (width == 1) {
      *p++ = char(b);
    } else {
      *p++ = '%';
      *p++ = HEX[b >> 4];
      *p++ = HEX[b & 0xF];
    }
  }
  if (cut) {
    uint64_t h = 0xcbf29ce484222325u;  // FNV-1a, 64 bits
    for (size_t i = 0; i < name_length; i++) h = (h ^ uint8_t(name[i])) * 0x100000001b3u;
    *p++ = '~';
    for (int shift = 60; shift >= 0; shift -= 4) *p++ = HEX[(h >> shift) & 0xF];
  }
  memcpy(p, ".svg", 5);
  return size_t(p - buffer) + 4;
}
