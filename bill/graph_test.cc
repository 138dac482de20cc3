#include "bill/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bill/bill_text.h"
#include "bill/figures.h"
#include "bill/zone_test_util.h"

class GraphTest : public ZoneTest {
 protected:
  static std::string svg_of(const std::string& name, const std::vector<uint64_t>& in,
                            const std::vector<uint64_t>& out, Period period, uint32_t interval) {
    std::vector<uint64_t> scratch(4 * in.size() + 1);
    return svg_with(name, in, out, period, interval,
                    bill_figures(in.data(), out.data(), in.size(), interval, 95, scratch.data()));
  }
  // The same with figures of the test's own making, to put the levels
  // where a case needs them.
  static std::string svg_with(const std::string& name, const std::vector<uint64_t>& in,
                              const std::vector<uint64_t>& out, Period period, uint32_t interval,
                              const BillFigures& figures, uint32_t percentile = 95) {
    GraphInput g = {};
    g.name = name.data();
    g.name_length = name.size();
    g.in = in.data();
    g.out = out.data();
    g.n = in.size();
    g.period = period;
    g.interval = interval;
    g.percentile = percentile;
    g.figures = figures;
    GraphBuffer svg = {};
    write_graph_svg(&svg, g);
    std::string text(svg.bytes, svg.length);
    graph_buffer_free(&svg);
    EXPECT_EQ(svg.bytes, nullptr);
    return text;
  }
  // The d attribute of the path with this id ("in", "out"), or "" when none.
  static std::string series_path(const std::string& svg, const std::string& id) {
    size_t at = svg.find("<path id=\"" + id + "\"");
    if (at == std::string::npos) return "";
    size_t d = svg.find(" d=\"", at) + 4;
    return svg.substr(d, svg.find('"', d) - d);
  }
  // The document's attribute of the element that starts at `at`.
  static std::string attribute(const std::string& svg, size_t at, const std::string& name) {
    size_t end = svg.find('>', at);
    size_t a = svg.find(" " + name + "=\"", at);
    if (a == std::string::npos || a > end) return "";
    a += name.size() + 3;
    return svg.substr(a, svg.find('"', a) - a);
  }
  struct Text {
    long x, y;
    std::string text;
  };
  // Every <text> element: its position and its character data.
  static std::vector<Text> texts(const std::string& svg) {
    std::vector<Text> all;
    for (size_t at = svg.find("<text "); at != std::string::npos; at = svg.find("<text ", at + 1)) {
      size_t open = svg.find('>', at) + 1;
      all.push_back({std::stol(attribute(svg, at, "x")), std::stol(attribute(svg, at, "y")),
                     svg.substr(open, svg.find("</text>", open) - open)});
    }
    return all;
  }
  // The texts in the right margin, top to bottom.
  static std::vector<Text> margin_texts(const std::string& svg) {
    std::vector<Text> margin;
    for (const Text& t : texts(svg))
      if (t.x > PLOT_RIGHT) margin.push_back(t);
    std::stable_sort(margin.begin(), margin.end(), [](const Text& a, const Text& b) { return a.y < b.y; });
    return margin;
  }
  // The time axis's labels on one of its two rows, left to right, as
  // "text@x" joined by spaces.
  static std::string time_row(const std::string& svg, long y) {
    std::string row;
    for (const Text& t : texts(svg))
      if (t.y == y) row += (row.empty() ? "" : " ") + t.text + "@" + std::to_string(t.x);
    return row;
  }
  static constexpr long PLOT_LEFT = 80, PLOT_RIGHT = 1040, PLOT_TOP = 90, PLOT_BOTTOM = 500;
  static constexpr long LINE_HEIGHT = 14;  // of a label's lines
  static constexpr long TIME_ROW = PLOT_BOTTOM + 18, DATE_ROW = PLOT_BOTTOM + 32;
};

TEST_F(GraphTest, InIsAnAreaAndOutALineOverIt) {
  zone("UTC");
  // 1,000 bit/s in one-second intervals: the axis reaches 1,000 in steps
  // of 200, x of interval k is 80 + k · 960 / 4.
  struct Case {
    std::vector<uint64_t> in, out;
    std::string in_path, out_path;
  };
  const Case cases[] = {
      // The area starts and ends on the axis, with its fill closed along it.
      {{0, 125, 125, 0}, {0, 0, 0, 0}, "M80,500H320V90H800V500H1040", "M80,500H1040"},
      {{125, 0, 0, 125}, {0, 125, 0, 0}, "M80,500V90H320V500H800V90H1040V500", "M80,500H320V90H560V500H1040"},
      // The line starts where its first interval is.
      {{0, 0, 0, 0}, {125, 125, 0, 125}, "M80,500H1040", "M80,90H560V500H800V90H1040"},
  };
  for (const Case& c : cases) {
    std::string svg = svg_of("acme", c.in, c.out, Period{1000, 1004}, 1);
    EXPECT_EQ(series_path(svg, "in"), c.in_path);
    EXPECT_EQ(series_path(svg, "out"), c.out_path);
    size_t in = svg.find("<path id=\"in\""), out = svg.find("<path id=\"out\"");
    EXPECT_LT(in, out);  // out drawn over in
    EXPECT_NE(attribute(svg, in, "fill"), "none");
    EXPECT_EQ(attribute(svg, out, "fill"), "none");
  }
}

TEST_F(GraphTest, ManyIntervalsInAColumnKeepTheirExtremes) {
  zone("UTC");
  // 20 intervals on 960 pixels share none; 3,840 share each column by 4.
  std::vector<uint64_t> in(3840, 0), out(3840, 0);
  in[9] = 1000;  // column 2: 0, 1000, 0, 0
  out[3839] = 1000;  // the last column: 0, 0, 0, 1000
  std::string svg = svg_of("a", in, out, Period{0, 3840}, 1);
  EXPECT_EQ(series_path(svg, "in"), "M80,500H82V90V500H1040");
  EXPECT_EQ(series_path(svg, "out"), "M80,500H1039V90H1040");
}

TEST_F(GraphTest, RateAxisAndLegend) {
  zone("UTC");
  // The rate axis without needless decimals; the legend with the bytes
  // of the period each way, as the text table writes them.
  std::string svg = svg_of("acme", {0, 125, 125, 0}, {0, 0, 1500000, 0}, Period{1000, 1004}, 1);
  for (const char* label : {">0 bit/s<", ">5 Mbit/s<", ">10 Mbit/s<", ">15 Mbit/s<"})
    EXPECT_NE(svg.find(label), std::string::npos) << label;
  EXPECT_NE(svg.find(">in, total 250 B</text>"), std::string::npos);
  EXPECT_NE(svg.find(">out, total 1.50 MB</text>"), std::string::npos);
  for (const char* name : {">billable</text>", ">95th percentile in</text>", ">95th percentile out</text>"})
    EXPECT_NE(svg.find(name), std::string::npos) << name;

  struct Case {
    uint64_t rate;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 bit/s"},
      {100, "100 bit/s"},  // the whole number keeps its zeros
      {999, "999 bit/s"},
      {1000, "1 kbit/s"},
      {1500, "1.5 kbit/s"},
      {10000, "10 kbit/s"},
      {50000, "50 kbit/s"},
      {1050000, "1.05 Mbit/s"},
      {1204999, "1.2 Mbit/s"},
      {999995, "1 Mbit/s"},  // rounds to the next unit, as put_rate_si does
      {400000000, "400 Mbit/s"},
      {15000000000000000000u, "15 Ebit/s"},
      {UINT64_MAX, "18.45 Ebit/s"},
  };
  for (const Case& c : cases) {
    char buffer[SI_TEXT_MAX];
    size_t n = put_rate_si_compact(buffer, c.rate);
    EXPECT_EQ(std::string(buffer, n), c.text) << c.rate;
    EXPECT_EQ(buffer[n], '\0');
  }
}

TEST_F(GraphTest, LevelLabelsShareEqualValuesAndNeverOverlap) {
  zone("UTC");
  // Levels placed by hand on an axis of 0 .. 2,000 bit/s, where a rate r
  // is drawn at y = 500 − ⌊410 r / 2000⌋: far apart, a pixel apart, equal,
  // at the bottom and at the top.
  struct Case {
    uint64_t billable, p_in, p_out;
    std::vector<std::string> lines;  // top to bottom
    std::vector<uint64_t> label_rates;  // top to bottom
    bool beside;  // every label centred on its line: none had to move
  };
  const Case cases[] = {
      {1000, 1000, 400, {"billable = 95th in", "1.00 kbit/s", "95th out", "400 bit/s"}, {1000, 400}, true},
      {1000, 400, 1000, {"billable = 95th out", "1.00 kbit/s", "95th in", "400 bit/s"}, {1000, 400}, true},
      {1000, 1000, 1000, {"billable = 95th in", "= 95th out", "1.00 kbit/s"}, {1000}, true},
      {1000, 1000, 995, {"billable = 95th in", "1.00 kbit/s", "95th out", "995 bit/s"}, {1000, 995}, false},
      {1000, 999, 1000, {"billable = 95th out", "1.00 kbit/s", "95th in", "999 bit/s"}, {1000, 999}, false},
      {1000, 998, 999,
       {"billable", "1.00 kbit/s", "95th out", "999 bit/s", "95th in", "998 bit/s"}, {1000, 999, 998}, false},
      {7, 7, 6, {"billable = 95th in", "7 bit/s", "95th out", "6 bit/s"}, {7, 6}, false},
      {0, 0, 0, {"billable = 95th in", "= 95th out", "0 bit/s"}, {0}, false},
      // Rates that differ keep their labels, even where they print alike.
      {2000, 1999, 2000, {"billable = 95th out", "2.00 kbit/s", "95th in", "2.00 kbit/s"}, {2000, 1999}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.billable) + " " + std::to_string(c.p_in) + " " + std::to_string(c.p_out));
    BillFigures f = {};
    f.billable_bps = c.billable;
    f.p_in_bps = c.p_in;
    f.p_out_bps = c.p_out;
    f.peak_in_bps = 2000;
    std::string svg = svg_with("a", {0, 0}, {0, 0}, Period{0, 600}, 300, f);
    std::vector<Text> margin = margin_texts(svg);
    std::vector<std::string> lines;
    for (const Text& t : margin) lines.push_back(t.text);
    EXPECT_EQ(lines, c.lines);
    for (size_t i = 0; i < margin.size(); i++) {
      // Clear of the legend above, of the time axis's labels below, and of
      // each other.
      EXPECT_GE(margin[i].y - 11, PLOT_TOP - 8);
      EXPECT_LE(margin[i].y + 3, PLOT_BOTTOM + 4);
      if (i > 0) {
        EXPECT_GE(margin[i].y - margin[i - 1].y, LINE_HEIGHT);
      }
    }
    // One leader a label, from the end of its line.
    size_t leaders = 0;
    for (size_t at = svg.find("H1046L"); at != std::string::npos; at = svg.find("H1046L", at + 1)) leaders++;
    EXPECT_EQ(leaders, c.label_rates.size());
    size_t first = 0;
    for (uint64_t rate : c.label_rates) {
      long y = PLOT_BOTTOM - long(rate * 410 / 2000);
      EXPECT_NE(svg.find("d=\"M1040," + std::to_string(y) + "H"), std::string::npos) << rate;
      size_t last = first;
      while (last < margin.size() && margin[last].text.find("bit/s") == std::string::npos) last++;
      if (c.beside && last < margin.size()) {
        EXPECT_EQ((margin[first].y - 11 + margin[last].y + 3) / 2, y) << rate;
      }
      first = last + 1;
    }
  }
}

TEST_F(GraphTest, LongLabelLinesBreakBeforeTheirJoin) {
  zone("UTC");
  // "billable = 100th out" would pass the margin's 19 characters a line.
  struct Case {
    uint64_t p_in, p_out;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {1000, 400, {"billable = 100th in", "1.00 kbit/s", "100th out", "400 bit/s"}},
      {400, 1000, {"billable", "= 100th out", "1.00 kbit/s", "100th in", "400 bit/s"}},
      {1000, 1000, {"billable = 100th in", "= 100th out", "1.00 kbit/s"}},
  };
  for (const Case& c : cases) {
    BillFigures f = {};
    f.billable_bps = std::max(c.p_in, c.p_out);
    f.p_in_bps = c.p_in;
    f.p_out_bps = c.p_out;
    f.peak_in_bps = 2000;
    std::vector<std::string> lines;
    for (const Text& t : margin_texts(svg_with("a", {0, 0}, {0, 0}, Period{0, 600}, 300, f, 100)))
      lines.push_back(t.text);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(GraphTest, TimeAxisByTheLocalClockAndCalendar) {
  // Months: a tick a local midnight, the end's included, a label every
  // other day, the month under the first; a day or two: ticks hours apart
  // on the local clock, the date under the first label and where it
  // changes. Both across a change of offset (October's last Sunday has 25
  // hours, March's 23).
  struct Case {
    const char* zone;
    Period period;
    size_t ticks;
    std::string times, dates;  // the label rows, as text@x
  };
  const Case cases[] = {
      {"Europe/Berlin", {1782856800, 1785535200}, 32,
       "1@80 3@141 5@203 7@265 9@327 11@389 13@451 15@513 17@575 19@637 21@699 23@761 25@823 27@885 29@947 31@1009",
       "Jul 2026@80"},  // July
      {"Europe/Berlin", {1780264800, 1782856800}, 31,
       "1@80 3@144 5@208 7@272 9@336 11@400 13@464 15@528 17@592 19@656 21@720 23@784 25@848 27@912 29@976 1@1040",
       "Jun 2026@80 Jul 2026@1040"},  // June
      {"Europe/Berlin", {1790805600, 1793487600}, 32,
       "1@80 3@141 5@203 7@265 9@327 11@389 13@451 15@512 17@574 19@636 21@698 23@760 25@822 27@885 29@947 31@1009",
       "Oct 2026@80"},  // October
      {"Europe/Berlin", {1783461600, 1783634400}, 17,
       "00:00@80 06:00@200 12:00@320 18:00@440 00:00@560 06:00@680 12:00@800 18:00@920 00:00@1040",
       "Jul 8@80 Jul 9@560 Jul 10@1040"},  // two days
      {"Europe/Berlin", {1792792800, 1792969200}, 17,
       "00:00@80 06:00@197 12:00@315 18:00@432 00:00@550 06:00@687 12:00@804 18:00@922 00:00@1040",
       "Oct 24@80 Oct 25@550 Oct 26@1040"},  // fall back
      {"Europe/Berlin", {1774652400, 1774821600}, 17,
       "00:00@80 06:00@202 12:00@325 18:00@447 00:00@570 06:00@672 12:00@794 18:00@917 00:00@1040",
       "Mar 28@80 Mar 29@570 Mar 30@1040"},  // spring fwd
      {"UTC", {1773100800, 1773187200}, 25,
       "00:00@80 02:00@160 04:00@240 06:00@320 08:00@400 10:00@480 12:00@560 14:00@640 16:00@720 18:00@800 20:00@880 22:00@960 00:00@1040",
       "Mar 10@80 Mar 11@1040"},  // a day
      {"Europe/Berlin", {1783508700, 1783530300}, 36,
       "13:30@146 14:00@226 14:30@306 15:00@386 15:30@466 16:00@546 16:30@626 17:00@706 17:30@786 18:00@866 18:30@946 19:00@1026",
       "Jul 8@146"},  // 6 hours
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.period.from));
    zone(c.zone);
    std::vector<uint64_t> none((c.period.to - c.period.from) / 300, 0);
    std::string svg = svg_of("a", none, none, c.period, 300);
    EXPECT_EQ(time_row(svg, TIME_ROW), c.times);
    EXPECT_EQ(time_row(svg, DATE_ROW), c.dates);
    size_t ticks = 0;
    for (size_t at = svg.find(",500v"); at != std::string::npos; at = svg.find(",500v", at + 1)) ticks++;
    EXPECT_EQ(ticks, c.ticks);
  }
}

TEST_F(GraphTest, NamesAreEscapedAndFileNamesPercentEncoded) {
  zone("UTC");
  std::string name = "a<b&\"c'>\x01\xFF caf\xC3\xA9";
  std::string svg = svg_of(name, {1, 2}, {3, 4}, Period{0, 600}, 300);
  EXPECT_NE(svg.find(">a&lt;b&amp;&quot;c&apos;&gt;%01%FF caf\xC3\xA9</text>"), std::string::npos) << svg;

  struct Case {
    std::string name, file;
  };
  const Case cases[] = {
      {"acme", "acme.svg"},
      {"acme,inc", "acme%2Cinc.svg"},
      {"A-Z_a.z-09", "A-Z_a.z-09.svg"},
      {"a/b", "a%2Fb.svg"},
      {"..", "...svg"},
      {"caf\xC3\xA9", "caf%C3%A9.svg"},
      {"%", "%25.svg"},
      {"\"'", "%22%27.svg"},
  };
  for (const Case& c : cases) {
    char buffer[GRAPH_FILE_NAME_MAX];
    size_t n = put_graph_file_name(buffer, c.name.data(), c.name.size());
    EXPECT_EQ(std::string(buffer, n), c.file);
    EXPECT_EQ(buffer[n], '\0');
  }
  char buffer[GRAPH_FILE_NAME_MAX];
  std::string worst(200, ',');
  EXPECT_EQ(put_graph_file_name(buffer, worst.data(), worst.size()), GRAPH_FILE_NAME_MAX - 1);
}

static std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "popen failed";
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  int status = pclose(p);
  if (status != 0) out += "\nexit status " + std::to_string(status);
  return out;
}

// A month of 5-minute intervals, busy in every one of them: small, and
// well-formed wherever the tools to check it are installed.
TEST_F(GraphTest, AMonthStaysSmallAndRenders) {
  zone("Europe/Berlin");
  Period october = {1790805600, 1793487600};  // 8,940 intervals: October has 25 hours one day
  std::mt19937_64 random(10);
  std::vector<uint64_t> in(8940), out(8940);
  for (size_t k = 0; k < in.size(); k++) {  // a day's swing, noise, and idle spells
    double day = 0.6 + 0.4 * std::sin(double(k % 288) / 288 * 6.283);
    in[k] = uint64_t(day * double(random() % 40000000));
    out[k] = k % 1000 < 30 ? 0 : uint64_t(day * double(100000000 + random() % 300000000));
  }
  std::string svg = svg_of("acme & \"sons\" \xFF", in, out, october, 300);
  EXPECT_LE(svg.size(), 44u * 1024);  // a second copy of a series, for the fill, would pass it
  EXPECT_NE(svg.find("CEST to 2026-11-01 00:00 CET"), std::string::npos);
  // Each series one path of integer coordinates, at most four vertical
  // steps in a pixel column: the area's may close on the axis at the end.
  for (const char* id : {"in", "out"}) {
    std::string d = series_path(svg, id);
    EXPECT_EQ(d.find_first_not_of("MHV0123456789,"), std::string::npos);
    size_t most = 0, steps = 0;
    for (char command : d) {
      if (command == 'H') steps = 0;
      if (command == 'V') most = std::max(most, ++steps);
    }
    EXPECT_LE(most, 4u) << id;
    EXPECT_GE(most, 3u) << id;  // the noise keeps every column's extremes
  }

  std::string file = testing::TempDir() + "bill_graph_month.svg";
  std::ofstream(file, std::ios::binary) << svg;
  if (system("command -v xmllint >/dev/null 2>&1") == 0) {
    EXPECT_EQ(run("xmllint --noout '" + file + "' 2>&1"), "");
  }
  if (system("command -v rsvg-convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "rsvg-convert is not installed";
  EXPECT_EQ(run("rsvg-convert -o '" + file + ".png' '" + file + "' 2>&1"), "");
}

TEST_F(GraphTest, RatesNearTheTopOf64Bits) {
  zone("UTC");
  std::string svg = svg_of("big", {(uint64_t{1} << 61) - 1, 0}, {0, 1}, Period{0, 2}, 1);
  // 2^64 - 8 bit/s at rank 2 of 2; the axis, in steps of 5 Ebit/s, ends at
  // 2^64 - 1 rather than at 20 Ebit/s, which no 64-bit rate reaches.
  std::vector<std::string> labels;
  for (const Text& t : margin_texts(svg)) labels.push_back(t.text);
  EXPECT_EQ(labels, (std::vector<std::string>{"billable = 95th in", "18.45 Ebit/s", "95th out", "8 bit/s"}));
  EXPECT_NE(svg.find(">15 Ebit/s</text>"), std::string::npos);
  EXPECT_EQ(svg.find(">20 Ebit/s</text>"), std::string::npos);
  EXPECT_EQ(series_path(svg, "in"), "M80,500V91H560V500H1040");
}

TEST_F(GraphTest, NoTrafficAndNoIntervals) {
  zone("America/New_York");
  std::string svg = svg_of("idle", std::vector<uint64_t>(288, 0), std::vector<uint64_t>(288, 0),
                           Period{1793505600, 1793505600 + 288 * 300}, 300);
  std::vector<std::string> labels;
  for (const Text& t : margin_texts(svg)) labels.push_back(t.text);
  EXPECT_EQ(labels, (std::vector<std::string>{"billable = 95th in", "= 95th out", "0 bit/s"}));
  EXPECT_EQ(series_path(svg, "in"), "M80,500H1040");
  EXPECT_NE(svg.find("</svg>\n"), std::string::npos);
  svg = svg_of("empty", {}, {}, Period{0, 0}, 300);
  EXPECT_EQ(series_path(svg, "in"), "");
  labels.clear();
  for (const Text& t : margin_texts(svg)) labels.push_back(t.text);
  EXPECT_EQ(labels, (std::vector<std::string>{"billable = 95th in", "= 95th out", "0 bit/s"}));
  EXPECT_NE(svg.find(">in, total 0 B</text>"), std::string::npos);
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
}
