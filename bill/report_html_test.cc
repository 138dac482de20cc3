/*
 * Tests of the bill's web pages. They build a December bill, render index rows, heads, tails and
 * statements into a GraphBuffer, and search the HTML text. The checks cover escaped names and
 * their links, the data-v values, the period's progress and projection, foot sums past 2^64, the
 * busiest intervals and sparklines. A page buffer is freed before it is written again.
 */
#include "bill/report_html.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bill/zone_test_util.h"

namespace {

// A buffer never written may have no bytes; an empty literal then stands in, so the string
// constructor never gets a null pointer.
std::string text_of(const GraphBuffer& b) { return std::string(b.bytes ? b.bytes : "", b.length); }

// A bill of December 2026 in UTC, 5-minute intervals.
ReportBill december(BillColumns columns = {}) {
  ReportBill bill = {};
  bill.period = {1796083200, 1798761600};
  bill.interval = 300;
  bill.percentile = 95;
  // 2,678,400 seconds / 300 = 8,928 intervals, 288 a day for 31 days.
  bill.intervals = (bill.period.to - bill.period.from) / 300;
  bill.columns = columns;
  bill.customers = 1;
  // The newest second, to − 1, lies in the last interval, so the bill starts out over: so_far
  // false, elapsed = N.
  report_progress(&bill, true, bill.period.to - 1);
  return bill;
}

// The values of every data-v attribute, in order.
std::vector<std::string> data_values(const std::string& html) {
  std::vector<std::string> values;
  for (size_t at = 0; (at = html.find("data-v=\"", at)) != std::string::npos;) {
    // Skips the 8 characters of `data-v="`; an empty attribute yields "".
    at += 8;
    values.push_back(html.substr(at, html.find('"', at) - at));
  }
  return values;
}

TEST(ReportHtml, HostileNamesAreTextAndLinkToSafeFileNames) {
  struct Case {
    std::string name;
    std::string shown;  // as the page's text holds it
    std::string href;
  };
  // The text escapes & < > " '. The href percent-encodes the file name once more, so "<" becomes
  // "%3C" in the file name and "%253C" in the link. Bytes that are not UTF-8 show as %FF%01, while
  // valid UTF-8 ("Müller") is kept. ".." gains only ".html", giving "...html".
  const Case cases[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;",
       "customer/%253Cscript%253Ealert%25281%2529%253C%252Fscript%253E.html"},
      {"a&b\"c'd", "a&amp;b&quot;c&apos;d", "customer/a%2526b%2522c%2527d.html"},
      {"x</td><td>", "x&lt;/td&gt;&lt;td&gt;", "customer/x%253C%252Ftd%253E%253Ctd%253E.html"},
      {"acme,inc", "acme,inc", "customer/acme%252Cinc.html"},
      {"..", "..", "customer/...html"},
      {"%41", "%41", "customer/%252541.html"},
      {std::string("bad\xff\x01", 5), "bad%FF%01", "customer/bad%25FF%2501.html"},
      {"M\xc3\xbcller", "M\xc3\xbcller", "customer/M%25C3%25BCller.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportBill bill = december();
    GraphBuffer page = {};
    Sparkline spark = {};
    put_report_index_row(&page, bill, c.name.data(), c.name.size(), BillFigures{}, spark);
    std::string html = text_of(page);
    EXPECT_NE(html.find("<a href=\"" + c.href + "\">" + c.shown + "</a>"), std::string::npos) << html;
    // Nothing of the name opens an element: the row's only tags are ours.
    EXPECT_EQ(html.find("<script"), std::string::npos);
    // Would appear if "x</td><td>" had closed the name's cell.
    EXPECT_EQ(html.find("<td><td>"), std::string::npos);

    graph_buffer_free(&page);
    // Busiest{} has a count of zero, so there are no intervals to list from the null in and out.
    put_report_statement(&page, bill, c.name.data(), c.name.size(), BillFigures{}, "", 0, Busiest{}, nullptr,
                         nullptr);
    html = text_of(page);
    EXPECT_NE(html.find("<title>Statement: " + c.shown + "</title>"), std::string::npos);
    EXPECT_NE(html.find("<h1>" + c.shown + "</h1>"), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    graph_buffer_free(&page);
  }
}

TEST(ReportHtml, FileNamesAreTheGraphsWithHtml) {
  char buffer[REPORT_FILE_NAME_MAX];
  // The comma becomes %2C: 10 bytes, plus ".html" makes 15.
  EXPECT_EQ(put_report_file_name(buffer, "acme,inc", 8), 15u);
  EXPECT_STREQ(buffer, "acme%2Cinc.html");
  std::string longest(200, '\xff');
  // 200 bytes of 0xff would need 600 characters. The name is cut after 222, then comes "~" and 16
  // characters, then ".html": 244.
  EXPECT_EQ(put_report_file_name(buffer, longest.data(), longest.size()), 222 + 17 + 5u);
  EXPECT_EQ(std::string(buffer).substr(222), "~" + std::string(buffer).substr(223, 16) + ".html");
}

TEST(ReportHtml, ProgressOfThePeriod) {
  const uint64_t from = 1796083200, to = 1798761600, n = 8928;
  struct Case {
    const char* what;
    bool any;
    uint64_t newest;
    bool so_far;
    uint64_t up_to, elapsed;
  };
  // to − 300 opens the last interval, which ends at to, so the period is over. to − 301 lies in
  // the interval ending at to − 300. Mid-month: 3,605 s into day 13 is interval 13·288 + 12, which
  // ends at +3,900.
  const Case cases[] = {
      {"the last second of the last interval", true, to - 1, false, to, n},
      {"the first second of the last interval", true, to - 300, false, to, n},
      {"after the period", true, to + 86400, false, to, n},
      {"the second before the last interval", true, to - 301, true, to - 300, n - 1},
      {"within the first interval", true, from + 10, true, from + 300, 1},
      {"before the period", true, from - 1, true, from, 0},
      {"no traffic held", false, 0, true, from, 0},
      {"mid-month", true, from + 13 * 86400 + 3600 + 5, true, from + 13 * 86400 + 3900, 13 * 288 + 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReportBill bill = december();
    report_progress(&bill, c.any, c.newest);
    EXPECT_EQ(bill.so_far, c.so_far);
    EXPECT_EQ(bill.up_to, c.up_to);
    EXPECT_EQ(bill.elapsed, c.elapsed);
  }
  // The empty period of a bill with no crossing flow is never "so far".
  ReportBill empty = {};
  empty.interval = 300;
  report_progress(&empty, false, 0);
  EXPECT_FALSE(empty.so_far);
}

class ReportHtmlZone : public ZoneTest {};

TEST_F(ReportHtmlZone, ProjectionIsLinearOnTheElapsedIntervals) {
  zone("Europe/Berlin");
  ReportBill bill = december();
  // from + 9,299 is the last second of interval 30, so 31 intervals have elapsed.
  report_progress(&bill, true, bill.period.from + 31 * 300 - 1);  // 31 of 8,928 intervals
  ASSERT_TRUE(bill.so_far);
  unsigned __int128 projected = 0;
  ASSERT_TRUE(report_projection(bill, 1000, &projected));
  // 1000 · 8928 / 31 = 288,000 exactly.
  EXPECT_EQ(uint64_t(projected), 1000u * 8928 / 31);
  // Past 2^64: both families' whole bytes of a busy month.
  unsigned __int128 most = (unsigned __int128){UINT64_MAX} * 2;
  ASSERT_TRUE(report_projection(bill, most, &projected));
  EXPECT_TRUE(projected == most * 8928 / 31);
  // No traffic: nothing has elapsed, so there is no projection.
  report_progress(&bill, false, 0);
  EXPECT_FALSE(report_projection(bill, 1000, &projected));

  // The pages mark it and give its exact value.
  report_progress(&bill, true, bill.period.from + 31 * 300 - 1);
  BillFigures f = {};
  f.bytes_in = 600;
  f.bytes_out = 400;
  GraphBuffer page = {};
  put_report_index_row(&page, bill, "a", 1, f, Sparkline{});
  std::string html = text_of(page);
  // In and out together, 600 + 400 = 1000, project to 288,000 bytes, shown in decimal kB.
  EXPECT_NE(html.find("<td data-v=\"288000\" class=\"projected\">288.00 kB</td>"), std::string::npos) << html;
  graph_buffer_free(&page);
  put_report_index_head(&page, bill);
  html = text_of(page);
  // up_to = from + 9,300 s = 02:35 UTC, which is 03:35 in Berlin's winter offset.
  EXPECT_NE(html.find("<p id=\"so-far\"><b>Not over: so far, up to 2026-12-01 03:35 CET</b> (2026-12-01 02:35 UTC)"), std::string::npos) << html;
  EXPECT_NE(html.find("31 of its 8,928 intervals"), std::string::npos);
  EXPECT_NE(html.find("data-col=\"projected_bytes\""), std::string::npos);
  graph_buffer_free(&page);
}

TEST(ReportHtml, RowsHoldTheCsvValuesInTheCsvOrder) {
  BillFigures f = {};
  f.bytes_in = 18446744073709551615u;
  f.bytes_out = 1;
  f.billable_bps = 8390000;
  f.p_in_bps = 8390000;
  f.p_out_bps = 100;
  f.p_sum_bps = 8390100;
  f.peak_in_bps = 9000000;
  f.peak_out_bps = 999995;
  f.active_intervals = 8928;
  f.bytes_in6 = 7;
  f.bytes_out6 = 0;
  struct Case {
    BillColumns columns;
    bool committed;
    std::vector<std::string> values;
  };
  const std::vector<std::string> always = {"18446744073709551615", "1", "8390000", "8390000", "100",
                                           "8390100", "9000000", "999995", "8928"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> v = always;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  // The first flag of BillColumns adds the bytes_in6 and bytes_out6 values. The second adds three
  // more, empty when the figures are not committed.
  const Case cases[] = {
      {{false, false}, false, always},
      {{true, false}, false, with({"7", "0"})},
      {{false, true}, false, with({"", "", ""})},
      {{true, true}, true, with({"7", "0", "8500000", "0", "12"})},
  };
  for (const Case& c : cases) {
    BillFigures g = f;
    g.committed = c.committed;
    if (c.committed) {
      g.commit_bps = 8500000;
      g.over_commit_intervals = 12;
    }
    GraphBuffer page = {};
    put_report_index_row(&page, december(c.columns), "acme", 4, g, Sparkline{});
    std::string html = text_of(page);
    EXPECT_EQ(data_values(html), c.values) << html;
    // 2^64 − 1 bytes in decimal units; 999,995 bit/s rounds up to 1.00 Mbit/s.
    EXPECT_NE(html.find(">18.45 EB</td>"), std::string::npos);
    EXPECT_NE(html.find(">8.39 Mbit/s</td>"), std::string::npos);
    EXPECT_NE(html.find(">1.00 Mbit/s</td>"), std::string::npos);
    EXPECT_NE(html.find(">8,928</td>"), std::string::npos);
    graph_buffer_free(&page);
  }
}

TEST(ReportHtml, FootSumsPassTwoToTheSixtyFour) {
  ReportBill bill = december();
  ReportTotals totals = {};
  BillFigures f = {};
  f.bytes_in = UINT64_MAX;
  f.active_intervals = 5;
  // Three times 2^64 − 1 only fits in the 128-bit sums.
  for (int i = 0; i < 3; i++) report_totals_add(&totals, bill, f);
  bill.customers = 3;
  GraphBuffer page = {};
  put_report_index_tail(&page, bill, totals);
  std::string html = text_of(page);
  std::vector<std::string> values = data_values(html);
  // No optional columns: nine sums, the last being active intervals, 3 · 5 = 15.
  ASSERT_EQ(values.size(), 9u);
  EXPECT_EQ(values[0], "55340232221128654845");  // 3 · (2^64 − 1)
  EXPECT_EQ(values[8], "15");
  // data-v keeps the exact sum, while the text shows "> 18.45 EB", the figure of 2^64 − 1.
  EXPECT_NE(html.find("<th>3 customers</th><td data-v=\"55340232221128654845\">&gt; 18.45 EB</td>"),
            std::string::npos)
      << html;
  graph_buffer_free(&page);
}

TEST(ReportHtml, BusiestIntervalsMostFirstTiesEarliest) {
  std::vector<uint64_t> in(40, 0), out(40, 0);
  for (uint64_t k = 0; k < 40; k++) in[k] = k % 7;  // many ties
  in[33] = UINT64_MAX;
  // UINT64_MAX + 5 would wrap in 64 bits; 33 must still come first.
  out[33] = 5;  // a sum past 2^64
  Busiest b;
  busiest_of(&b, in.data(), out.data(), in.size());
  ASSERT_EQ(b.count, BUSIEST_MAX);
  // After 33 come the five intervals with 6 (6, 13, 20, 27, 34), then the earliest four with 5.
  // Interval 33 is already counted.
  const uint64_t expected[] = {33, 6, 13, 20, 27, 34, 5, 12, 19, 26};
  for (size_t i = 0; i < BUSIEST_MAX; i++) EXPECT_EQ(b.k[i], expected[i]) << i;

  std::vector<uint64_t> quiet(5, 0);
  quiet[3] = 1;
  // The same array serves as in and out. Only interval 3 has traffic, and intervals without any
  // are left out.
  busiest_of(&b, quiet.data(), quiet.data(), quiet.size());
  ASSERT_EQ(b.count, 1u);
  EXPECT_EQ(b.k[0], 3u);
}

TEST(ReportHtml, SparklineTakesEachStretchsPeakAsFarAsThePeriodWent) {
  ReportBill bill = december();
  std::vector<uint64_t> in(bill.intervals, 0), out(bill.intervals, 0);
  in[0] = 5;
  // 8,928 / 48 = 186 intervals per stretch, so interval 185 ends stretch 0 and 186 opens stretch
  // 1.
  out[185] = 9;  // stretch 0 is intervals 0 .. 185 (8,928 / 48 = 186 each)
  in[186] = 1;
  // The last interval falls in stretch 47.
  out[8927] = 77;
  Sparkline s;
  sparkline_of(&s, bill, in.data(), out.data());
  ASSERT_EQ(s.slots, SPARK_POINTS);
  ASSERT_EQ(s.count, SPARK_POINTS);
  // max(in 5, out 9) within stretch 0.
  EXPECT_EQ(s.peaks[0], 9u);
  EXPECT_EQ(s.peaks[1], 1u);
  EXPECT_EQ(s.peaks[47], 77u);

  // 400 intervals have elapsed: stretches 0 and 1 are whole, and stretch 2 covers intervals 372 to
  // 399, so three are drawn.
  report_progress(&bill, true, bill.period.from + 400 * 300 - 1);  // into stretch 2
  sparkline_of(&s, bill, in.data(), out.data());
  EXPECT_EQ(s.slots, SPARK_POINTS);
  EXPECT_EQ(s.count, 3u);

  GraphBuffer page = {};
  put_report_index_row(&page, bill, "a", 1, BillFigures{}, s);
  std::string html = text_of(page);
  // Three points two units apart. The peak of 9 is drawn highest, then 1 and the 0 of stretch 2.
  EXPECT_NE(html.find("<svg width=\"96\" height=\"20\" viewBox=\"0 0 96 20\"><path d=\"M1 2l2 16 2 1\"/>"),
            std::string::npos)
      << html;
  graph_buffer_free(&page);
}

}  // namespace
