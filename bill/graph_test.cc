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
  // The axis reaches 8,000 bit/s (1,000 bytes a second): y = 500 − ⌊410 r / 8000⌋.
  std::vector<uint64_t> in(3840, 0), out(3840, 0);
  in[9] = 1000;  // column 2: 0, 1000, 0, 0
  in[12] = 500, in[13] = 1000, in[14] = 250, in[15] = 750;  // column 3: 295, 90, 398, 193
  out[3839] = 1000;  // the last column: 0, 0, 0, 1000
  std::string svg = svg_of("a", in, out, Period{0, 3840}, 1);
  // The area's fill reaches each column's highest rate, the whole column
  // wide; the deeper fill its lowest.
  EXPECT_EQ(series_path(svg, "in"), "M80,500H82V90H84V500H1040");
  EXPECT_EQ(series_path(svg, "in-low"), "M80,500H83V398H84V500H1040");
  // The line: each column's first extreme, the other, then its last value.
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
  // Names whose escaped text would pass what a file system takes: cut,
  // with the whole name's hash, apart from each other and from a name
  // that fits.
  struct Long {
    std::string name;
    size_t kept;  // escaped bytes before the '~'
  };
  const Long longs[] = {
      {std::string(200, ','), 222},                         // 74 escapes: 222 bytes
      {std::string(100, '\xC3') + std::string(100, 'a'), 222},
      {"a" + std::string(199, ','), 223},                   // 'a' and 74 escapes
      {std::string(200, ',').replace(199, 1, "x"), 222},    // differs only past the cut
  };
  std::vector<std::string> seen;
  for (const Long& l : longs) {
    char buffer[GRAPH_FILE_NAME_MAX];
    size_t n = put_graph_file_name(buffer, l.name.data(), l.name.size());
    std::string file(buffer, n);
    EXPECT_LE(n, FILE_STEM_MAX + 4);
    EXPECT_EQ(file.find('~'), l.kept) << file;
    EXPECT_EQ(file.size(), l.kept + 1 + 16 + 4) << file;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), file), 0) << file;
    seen.push_back(file);
  }
  // 80 escapes fit whole (240 bytes); 81 do not.
  char buffer[GRAPH_FILE_NAME_MAX];
  std::string fits(80, ',');
  EXPECT_EQ(std::string(buffer, put_graph_file_name(buffer, fits.data(), fits.size())).find('~'), std::string::npos);
  EXPECT_EQ(put_graph_file_name(buffer, fits.data(), fits.size()), 244u);
  fits += ",";
  EXPECT_EQ(put_graph_file_name(buffer, fits.data(), fits.size()), 222 + 17 + 4u);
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
  EXPECT_LE(svg.size(), 40u * 1024);
  EXPECT_NE(svg.find("CEST to 2026-11-01 00:00 CET"), std::string::npos);
  // Each series of integer coordinates, at most four vertical steps in a
  // pixel column: the line's first extreme, other extreme and last value
  // (the noise keeps them all), the area's fills one step a column.
  for (const char* id : {"in", "in-low", "out"}) {
    std::string d = series_path(svg, id);
    EXPECT_EQ(d.find_first_not_of("MHV0123456789,"), std::string::npos);
    size_t most = 0, steps = 0;
    for (char command : d) {
      if (command == 'H') steps = 0;
      if (command == 'V') most = std::max(most, ++steps);
    }
    if (std::string(id) == "out") {
      EXPECT_LE(most, 4u) << id;
      EXPECT_GE(most, 3u) << id;
    } else {
      EXPECT_EQ(most, 1u) << id;
    }
  }

  std::string file = testing::TempDir() + "bill_graph_month.svg";
  std::ofstream(file, std::ios::binary) << svg;
  if (system("command -v xmllint >/dev/null 2>&1") == 0) {
    EXPECT_EQ(run("xmllint --noout '" + file + "' 2>&1"), "");
  }
  if (system("command -v rsvg-convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "rsvg-convert is not installed";
  EXPECT_EQ(run("rsvg-convert -o '" + file + ".png' '" + file + "' 2>&1"), "");
}

// A PNG as rsvg-convert writes it (8 bits a sample, RGB or RGBA, not
// interlaced), decoded by the few lines of inflate and unfiltering it
// takes, so that a test can look at the pixels a reader would see.
class Inflate {
 public:
  Inflate(const uint8_t* in, size_t n) : in_(in), n_(n) {}
  // The zlib stream's data, or false where it is not one that decodes.
  bool run(std::vector<uint8_t>* out) {
    if (n_ < 2) return false;
    at_ = 2;  // the zlib header
    for (bool last = false; !last;) {
      last = bits(1) == 1;
      uint32_t type = bits(2);
      if (type == 0) {
        bit_count_ = 0;
        if (at_ + 4 > n_) return false;
        size_t length = in_[at_] | size_t{in_[at_ + 1]} << 8;
        at_ += 4;
        if (at_ + length > n_) return false;
        out->insert(out->end(), in_ + at_, in_ + at_ + length);
        at_ += length;
      } else if (type == 1) {
        uint8_t lengths[288 + 30];
        for (int i = 0; i < 288; i++) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        for (int i = 0; i < 30; i++) lengths[288 + i] = 5;
        if (!codes(Huffman(lengths, 288), Huffman(lengths + 288, 30), out)) return false;
      } else if (type == 2) {
        size_t nlen = bits(5) + 257, ndist = bits(5) + 1, ncode = bits(4) + 4;
        static const uint8_t ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        uint8_t lengths[320] = {};
        for (size_t i = 0; i < ncode; i++) lengths[ORDER[i]] = uint8_t(bits(3));
        Huffman code_lengths(lengths, 19);
        for (size_t i = 0; i < nlen + ndist;) {
          int symbol = decode(code_lengths);
          if (symbol < 0) return false;
          if (symbol < 16) {
            lengths[i++] = uint8_t(symbol);
            continue;
          }
          uint8_t length = 0;
          size_t repeat;
          if (symbol == 16) {
            if (i == 0) return false;
            length = lengths[i - 1];
            repeat = 3 + bits(2);
          } else {
            repeat = symbol == 17 ? 3 + bits(3) : 11 + bits(7);
          }
          if (i + repeat > nlen + ndist) return false;
          while (repeat--) lengths[i++] = length;
        }
        if (!codes(Huffman(lengths, nlen), Huffman(lengths + nlen, ndist), out)) return false;
      } else {
        return false;
      }
      if (at_ > n_) return false;
    }
    return true;
  }

 private:
  struct Huffman {
    uint16_t count[16] = {};
    uint16_t symbol[288] = {};
    Huffman(const uint8_t* lengths, size_t n) {
      for (size_t s = 0; s < n; s++) count[lengths[s]]++;
      count[0] = 0;
      uint16_t offset[16] = {};
      for (int l = 1; l < 15; l++) offset[l + 1] = uint16_t(offset[l] + count[l]);
      for (size_t s = 0; s < n; s++)
        if (lengths[s]) symbol[offset[lengths[s]]++] = uint16_t(s);
    }
  };
  uint32_t bits(int n) {
    uint32_t value = 0;
    for (int i = 0; i < n; i++) {
      if (bit_count_ == 0) {
        byte_ = at_ < n_ ? in_[at_] : 0;
        at_++;  // past the end shows as at_ > n_
        bit_count_ = 8;
      }
      value |= uint32_t(byte_ & 1) << i;
      byte_ >>= 1;
      bit_count_--;
    }
    return value;
  }
  int decode(const Huffman& h) {
    int code = 0, first = 0, index = 0;
    for (int length = 1; length < 16; length++) {
      code |= int(bits(1));
      int count = h.count[length];
      if (code - count < first) return h.symbol[index + (code - first)];
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return -1;
  }
  bool codes(const Huffman& literals, const Huffman& distances, std::vector<uint8_t>* out) {
    static const uint16_t LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                             2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const uint16_t DISTANCE_BASE[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                               33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                               1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static const uint8_t DISTANCE_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                               6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    for (;;) {
      int symbol = decode(literals);
      if (symbol < 0 || at_ > n_) return false;
      if (symbol < 256) {
        out->push_back(uint8_t(symbol));
      } else if (symbol == 256) {
        return true;
      } else {
        symbol -= 257;
        if (symbol >= 29) return false;
        size_t length = LENGTH_BASE[symbol] + bits(LENGTH_EXTRA[symbol]);
        int d = decode(distances);
        if (d < 0 || d >= 30) return false;
        size_t distance = DISTANCE_BASE[d] + bits(DISTANCE_EXTRA[d]);
        if (distance > out->size()) return false;
        for (size_t i = 0; i < length; i++) out->push_back((*out)[out->size() - distance]);
      }
    }
  }
  const uint8_t* in_;
  size_t n_;
  size_t at_ = 0;
  uint32_t byte_ = 0;
  int bit_count_ = 0;
};

// A picture's pixels as 0xRRGGBB, row after row.
struct Picture {
  long width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(long x, long y) const { return pixels[size_t(y * width + x)]; }
};

static uint32_t big_endian(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint8_t(s[at + 3]);
}

static bool read_png(const std::string& file, Picture* picture) {
  std::ifstream stream(file, std::ios::binary);
  std::string png((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return false;
  std::string data;
  int channels = 0;
  for (size_t at = 8; at + 12 <= png.size();) {
    size_t length = big_endian(png, at);
    std::string type = png.substr(at + 4, 4);
    if (at + 12 + length > png.size()) return false;
    if (type == "IHDR") {
      picture->width = long(big_endian(png, at + 8));
      picture->height = long(big_endian(png, at + 12));
      uint8_t depth = uint8_t(png[at + 16]), colour = uint8_t(png[at + 17]), interlace = uint8_t(png[at + 20]);
      if (depth != 8 || interlace != 0 || (colour != 2 && colour != 6)) return false;
      channels = colour == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      data += png.substr(at + 8, length);
    }
    at += 12 + length;
  }
  std::vector<uint8_t> raw;
  if (channels == 0 || !Inflate(reinterpret_cast<const uint8_t*>(data.data()), data.size()).run(&raw)) return false;
  const size_t stride = size_t(picture->width) * size_t(channels);
  if (raw.size() < (stride + 1) * size_t(picture->height)) return false;
  std::vector<uint8_t> previous(stride, 0), row(stride);
  picture->pixels.clear();
  for (long y = 0; y < picture->height; y++) {
    const uint8_t* line = raw.data() + size_t(y) * (stride + 1);
    for (size_t i = 0; i < stride; i++) {
      int a = i >= size_t(channels) ? row[i - size_t(channels)] : 0, b = previous[i];
      int c = i >= size_t(channels) ? previous[i - size_t(channels)] : 0;
      int predictor = 0;
      switch (line[0]) {
        case 1: predictor = a; break;
        case 2: predictor = b; break;
        case 3: predictor = (a + b) / 2; break;
        case 4: {
          int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: break;
      }
      row[i] = uint8_t(line[1 + i] + predictor);
    }
    for (long x = 0; x < picture->width; x++) {
      const uint8_t* p = row.data() + size_t(x) * size_t(channels);
      picture->pixels.push_back(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);  // opaque: a white ground
    }
    previous = row;
  }
  return true;
}

// The document rendered by rsvg-convert, or an empty picture (and the
// reason in *skip) where it is not installed.
static Picture render(const std::string& svg, const std::string& name, std::string* skip) {
  Picture picture;
  if (system("command -v rsvg-convert >/dev/null 2>&1") != 0) {
    *skip = "rsvg-convert is not installed";
    return picture;
  }
  std::string file = testing::TempDir() + name + ".svg";
  std::ofstream(file, std::ios::binary) << svg;
  EXPECT_EQ(run("rsvg-convert -o '" + file + ".png' '" + file + "' 2>&1"), "");
  EXPECT_TRUE(read_png(file + ".png", &picture)) << file;
  return picture;
}

// Every <path> element's id, stroke, stroke-width, stroke-dasharray and d,
// in the order of the document.
struct Stroke {
  std::string id, colour, width, dash, d;
};
static std::vector<Stroke> strokes(const std::string& svg) {
  std::vector<Stroke> all;
  for (size_t at = svg.find("<path "); at != std::string::npos; at = svg.find("<path ", at + 1)) {
    auto attribute = [&](const std::string& name) {
      size_t end = svg.find('>', at);
      size_t a = svg.find(" " + name + "=\"", at);
      if (a == std::string::npos || a > end) return std::string();
      a += name.size() + 3;
      return svg.substr(a, svg.find('"', a) - a);
    };
    all.push_back({attribute("id"), attribute("stroke"), attribute("stroke-width"), attribute("stroke-dasharray"), attribute("d")});
  }
  return all;
}

// The colours of the drawing, as rendered.
constexpr uint32_t WHITE = 0xffffff, IN_FILL = 0xbfe0f5, IN_LOW_FILL = 0x94c9ec, IN_EDGE = 0x0072b2,
                   P_IN = 0x004c7a, COMMIT = 0x7b2d8e, BILLABLE = 0x000000;

// The level lines across the plot: each on a white casing two pixels
// wider, the casing solid and just before it; and its sample in the
// legend drawn alike. Returns the lines' y and whether each is dashed.
struct LevelLine {
  long y;
  std::string colour;
  bool dashed;
};
static std::vector<LevelLine> checked_level_lines(const std::string& svg) {
  std::vector<LevelLine> lines;
  std::vector<Stroke> all = strokes(svg);
  for (size_t i = 0; i < all.size(); i++) {
    const Stroke& s = all[i];
    long x0 = 0, y = 0, x1 = 0;
    int end = 0;
    if (sscanf(s.d.c_str(), "M%ld,%ldH%ld%n", &x0, &y, &x1, &end) != 3 || size_t(end) != s.d.size()) continue;
    if (!s.id.empty() || s.colour == "white" || s.colour == "#e2e2e2") continue;  // the series, casings, the grid
    SCOPED_TRACE(s.colour + " " + s.d);
    bool in_plot = x0 == 80 && x1 == 1040;
    EXPECT_TRUE(in_plot || (y == 66 && x1 == x0 + 24));  // across the plot or in the legend
    EXPECT_GT(i, 0u);
    if (i == 0) continue;
    const Stroke& casing = all[i - 1];
    EXPECT_EQ(casing.colour, "white");
    EXPECT_EQ(casing.d, s.d);
    EXPECT_EQ(casing.dash, "");
    EXPECT_EQ(std::stod(casing.width), std::stod(s.width) + 2);
    if (!in_plot) continue;
    lines.push_back({y, s.colour, !s.dash.empty()});
    bool sample = false;  // the legend's sample of the line, drawn alike
    for (const Stroke& t : all)
      sample = sample || (t.colour == s.colour && t.width == s.width && t.dash == s.dash &&
                          t.d.find(",66H") != std::string::npos);
    EXPECT_TRUE(sample);
  }
  return lines;
}

// Levels a few pixels apart: the commitment a contractual threshold, solid
// in its own colour; only percentiles dashed, and the higher of them always
// under the billable line, so that of two lines within a few pixels one at
// most is dashed; each on its white casing.
TEST_F(GraphTest, LevelsAFewPixelsApartStayTwoLines) {
  zone("UTC");
  // The axis reaches 10 Mbit/s: y = 500 − ⌊410 r / 10^7⌋. 8.39 Mbit/s is
  // at 157, 8.45 at 154, 8.50 at 152, 8.60 at 148. The higher percentile
  // is the billable rate, its line drawn over it, so it is not drawn.
  struct Case {
    uint64_t p_in, p_out, commit;
    size_t lines;  // drawn across the plot
  };
  const Case cases[] = {
      {8390000, 5000000, 8500000, 3},  // billable = 95th in, 5 pixels under the commitment
      {5000000, 8390000, 8500000, 3},
      {8390000, 8600000, 8500000, 3},  // 95th in dashed, between them the commitment
      {8450000, 8390000, 8500000, 3},  // billable, 95th out and the commitment within 6 pixels
      {8390000, 8420000, 8500000, 3},  // the two percentiles a pixel apart
      {8390000, 8390000, 8500000, 2},  // equal: one line, one label
      {8500000, 8390000, 8500000, 2},  // the commitment on the billable line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.p_in) + " " + std::to_string(c.p_out) + " " + std::to_string(c.commit));
    BillFigures f = {};
    f.p_in_bps = c.p_in;
    f.p_out_bps = c.p_out;
    f.billable_bps = std::max(c.p_in, c.p_out);
    f.peak_in_bps = 9500000;
    f.committed = true;
    f.commit_bps = c.commit;
    std::string svg = svg_with("a", {356250000, 356250000}, {0, 0}, Period{0, 600}, 300, f);
    std::vector<LevelLine> lines = checked_level_lines(svg);
    EXPECT_EQ(lines.size(), c.lines);
    for (size_t i = 0; i < lines.size(); i++) {
      if (lines[i].colour == "#7b2d8e" || lines[i].colour == "#000000") {
        EXPECT_FALSE(lines[i].dashed) << lines[i].colour;  // the commitment and the billable line solid
      }
      for (size_t j = i + 1; j < lines.size(); j++) {
        EXPECT_NE(lines[i].y, lines[j].y);  // one line a row
        if (std::abs(lines[i].y - lines[j].y) <= 8) {
          EXPECT_FALSE(lines[i].dashed && lines[j].dashed) << lines[i].y << " " << lines[j].y;
        }
      }
    }
    // The labels stay apart, in the order of their lines.
    std::vector<Text> margin = margin_texts(svg);
    for (size_t i = 1; i < margin.size(); i++) EXPECT_GE(margin[i].y - margin[i - 1].y, LINE_HEIGHT);
  }
}

// What a reader sees of two lines 3 to 6 pixels apart over the in area:
// the rows of each hold its colour alone (a dashed line's gaps white, not
// the area's nor the other line's), and a row of neither lies between.
TEST_F(GraphTest, LevelsAFewPixelsApartAsRendered) {
  zone("UTC");
  auto rate_at = [](long y) { return uint64_t((500 - y) * 10000000 + 409) / 410; };  // y = 500 − ⌊410 r / 10^7⌋
  struct Pair {
    const char* what;
    uint32_t upper, lower;  // the colours of the line above and of the one below
    bool lower_dashed;
    long p_out_y;  // the 95th out, the billable rate where it is the higher
  };
  const Pair pairs[] = {
      {"commitment over 95th in", COMMIT, P_IN, true, 120},
      {"commitment over billable = 95th in", COMMIT, BILLABLE, false, 400},
  };
  for (const Pair& pair : pairs) {
    for (long apart = 3; apart <= 6; apart++) {
      SCOPED_TRACE(std::string(pair.what) + ", " + std::to_string(apart) + " pixels apart");
      BillFigures f = {};
      f.p_in_bps = rate_at(157);
      f.p_out_bps = rate_at(pair.p_out_y);
      f.billable_bps = std::max(f.p_in_bps, f.p_out_bps);
      f.peak_in_bps = 9500000;  // the area reaches over both lines
      f.committed = true;
      f.commit_bps = rate_at(157 - apart);
      std::string skip;
      Picture picture =
          render(svg_with("a", {356250000, 356250000}, {0, 0}, Period{0, 600}, 300, f), "bill_graph_levels", &skip);
      if (!skip.empty()) GTEST_SKIP() << skip;
      ASSERT_EQ(picture.width, 1200);
      // Each row near the lines: the share of its pixels across the plot
      // in each line's colour, and whether any other colour than white
      // and the area's is there.
      std::vector<long> upper_rows, lower_rows;
      for (long y = 157 - apart - 4; y <= 157 + 4; y++) {
        long upper = 0, lower = 0, white = 0, other = 0, width = 0;
        for (long x = 90; x < 1030; x++, width++) {
          uint32_t p = picture.at(x, y);
          if (p == pair.upper) upper++;
          else if (p == pair.lower) lower++;
          else if (p == WHITE) white++;
          else if (p != IN_FILL) other++;
        }
        EXPECT_EQ(other, 0) << "row " << y;
        EXPECT_TRUE(upper == 0 || lower == 0) << "row " << y << ": the two lines' colours in one row";
        if (upper > 0) {
          EXPECT_EQ(upper, width) << "row " << y << ": the upper line solid";
          upper_rows.push_back(y);
        }
        if (lower > 0) {
          lower_rows.push_back(y);
          if (pair.lower_dashed) {
            EXPECT_LT(lower, width) << "row " << y;
            EXPECT_EQ(lower + white, width) << "row " << y << ": the dashes' gaps white";
          } else {
            EXPECT_EQ(lower, width) << "row " << y;
          }
        }
      }
      ASSERT_FALSE(upper_rows.empty());
      ASSERT_FALSE(lower_rows.empty());
      EXPECT_GE(lower_rows.front() - upper_rows.back(), 2) << "a row of neither between them";
    }
  }
}

// The in area as the plot's density asks: a dark edge only while
// intervals are 3 pixels wide or more, the deeper fill only where a column
// holds two intervals or more; the legend's swatch drawn alike.
TEST_F(GraphTest, TheAreaEdgeAndRangeByDensity) {
  zone("UTC");
  struct Case {
    size_t n;
    bool edge, low;
  };
  const Case cases[] = {
      {2, true, false},   {24, true, false},   {288, true, false},  {320, true, false},  {321, false, false},
      {576, false, false}, {960, false, false}, {961, false, true}, {8928, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<uint64_t> in(c.n), out(c.n, 1000);
    for (size_t k = 0; k < c.n; k++) in[k] = 10000 + (k * 7919 % 13) * 1000;
    std::string svg = svg_of("a", in, out, Period{0, c.n * 300}, 300);
    size_t at = svg.find("<path id=\"in\"");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(attribute(svg, at, "fill"), "#bfe0f5");
    EXPECT_EQ(attribute(svg, at, "stroke"), c.edge ? "#0072b2" : "none");
    size_t low = svg.find("<path id=\"in-low\"");
    EXPECT_EQ(low != std::string::npos, c.low);
    if (low != std::string::npos) {
      EXPECT_EQ(attribute(svg, low, "fill"), "#94c9ec");
      EXPECT_EQ(attribute(svg, low, "stroke"), "none");
      EXPECT_LT(at, low);
      EXPECT_LT(low, svg.find("<path id=\"out\""));
    }
    // The swatch: the light fill, with the edge or without, and the
    // deeper fill under it where the area has one.
    size_t swatch = svg.find("<rect x=\"80\"");
    ASSERT_NE(swatch, std::string::npos);
    EXPECT_EQ(attribute(svg, swatch, "fill"), "#bfe0f5");
    EXPECT_EQ(attribute(svg, swatch, "stroke"), c.low ? "" : c.edge ? "#0072b2" : "none");
    EXPECT_EQ(svg.find("fill=\"#94c9ec\"/>") != std::string::npos, c.low);
  }
}

// The heights of an area's path, column by column: where its fill reaches
// in each pixel column of the plot.
static std::vector<long> fill_heights(const std::string& d) {
  std::vector<long> heights(960, -1);
  long x = 0, y = 0;
  for (size_t at = 0; at < d.size();) {
    char command = d[at++];
    size_t used = 0;
    long value = std::stol(d.substr(at), &used);
    at += used;
    if (command == 'M') {
      x = value;
      at++;  // the comma
      y = std::stol(d.substr(at), &used);
      at += used;
    } else if (command == 'H') {
      for (long c = x; c < value; c++) heights[size_t(c - 80)] = y;
      x = value;
    } else {
      y = value;
    }
  }
  return heights;
}

// A month of noisy 5-minute intervals: the area's fill reaches each
// column's highest rate, one step a column, and nothing of the dark edge's
// colour is drawn in it; as rendered, the area is its light fills.
TEST_F(GraphTest, AMonthsAreaIsAnArea) {
  zone("UTC");
  const size_t n = 8928;  // January
  std::mt19937_64 random(3);
  std::vector<uint64_t> in(n), out(n);
  for (size_t k = 0; k < n; k++) {  // up to 10 Mbit/s in, 2 out
    double day = 0.55 + 0.45 * std::sin(double(k % 288) / 288 * 6.283);
    in[k] = uint64_t(day * double(150000000 + random() % 225000000));
    out[k] = uint64_t(day * double(random() % 75000000));
  }
  in[100] = 375000000;  // 10 Mbit/s: the axis's top
  std::string svg = svg_of("acme", in, out, Period{1798761600, 1798761600 + n * 300}, 300);
  std::vector<long> top(960, 500), bottom(960, 90);
  for (size_t k = 0; k < n; k++) {
    size_t column = k * 960 / n;
    long y = 500 - long(in[k] * 8 / 300 * 410 / 10000000);
    top[column] = std::min(top[column], y);
    bottom[column] = std::max(bottom[column], y);
  }
  EXPECT_EQ(fill_heights(series_path(svg, "in")), top);
  EXPECT_EQ(fill_heights(series_path(svg, "in-low")), bottom);
  for (const char* id : {"in", "in-low"}) {
    std::string d = series_path(svg, id);
    size_t verticals = 0;
    for (char command : d) verticals += command == 'V';
    EXPECT_LE(verticals, 960u + 1) << id;  // one a column, and the last down to the axis
    EXPECT_GE(verticals, 900u) << id;
  }
  for (const Stroke& s : strokes(svg)) EXPECT_NE(s.colour, "#0072b2") << s.d.substr(0, 40);

  std::string skip;
  Picture picture = render(svg, "bill_graph_month_area", &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_EQ(picture.width, 1200);
  // Inside the area, under its top and clear of the axis: the light fills,
  // the out line over them (at most a fifth of the area here) and the
  // level lines; never the edge's colour.
  long fill = 0, edge = 0, all = 0;
  for (long x = 80; x < 1040; x++) {
    for (long y = top[size_t(x - 80)] + 1; y < 499; y++, all++) {
      uint32_t p = picture.at(x, y);
      fill += p == IN_FILL || p == IN_LOW_FILL;
      edge += p == IN_EDGE;
    }
  }
  EXPECT_EQ(edge, 0);
  EXPECT_GE(double(fill) / double(all), 0.7) << fill << " of " << all;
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
