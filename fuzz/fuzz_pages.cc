// Fuzz target: netbill's web pages with any customer name. The input
// chooses the bill's columns, the progress of its period and the figures,
// then gives the name (1 to 200 bytes, any byte). The index's row, its
// head and foot, and the statement are written with that name, and again
// with the plain name "R".
//
// Every page must be UTF-8 throughout, and its markup must not depend on
// the name: the sequence of tags (each `<...>`, with the statement's link
// made alike) of the pages with the name must be that of the pages with
// "R". So no name can open or close an element or an attribute, or reach
// the script. The name's text must be the one a plain model makes here:
// & < > " ' as entities, valid UTF-8 as it is, any other byte as %XX; and
// the link must name the statement's file, of safe bytes and short enough
// for any file system, each % of it written %25.
//
// The input:
//   off  width  field
//     0    1    bit 0: IPv6 columns; bit 1: commitments; bit 2: this
//                 customer has one; bit 3: the period is not over
//     1    2    the intervals that passed, for a period not over
//     3   8·14  the figures, big-endian
//   115         the name (the rest, at most 200 bytes; none makes it "R")

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "bill/report_html.h"

static uint64_t load_be(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

// The name as the pages must show it.
static std::string model_text(const std::string& name) {
  std::string out;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(name.data());
  for (size_t i = 0; i < name.size();) {
    char c = name[i];
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else if (c == '\'') out += "&apos;";
    if (c == '&' || c == '<' || c == '>' || c == '"' || c == '\'') {
      i++;
      continue;
    }
    size_t n = s[i] < 0x20 || s[i] == 0x7F ? 0 : utf8_sequence_length(s + i, name.size() - i);
    if (n == 0) {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", unsigned{s[i]});
      out += hex;
      i++;
    } else {
      out.append(name, i, n);
      i += n;
    }
  }
  return out;
}

// The link to the name's statement, as the index writes it: its file
// name, which must be of bytes that stand for themselves in a URL and short
// enough for any file system, each % written %25.
static std::string model_href(const std::string& name) {
  char file[REPORT_FILE_NAME_MAX];
  size_t n = put_report_file_name(file, name.data(), name.size());
  if (n > 250 || n < 6 || strcmp(file + n - 5, ".html") != 0) abort();
  std::string out = "customer/";
  for (size_t i = 0; i < n; i++) {
    char c = file[i];
    bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '_' || c == '-' || c == '~' || c == '%';
    if (!safe) abort();
    out += c == '%' ? "%25" : std::string(1, c);
  }
  return out;
}

// The tags of a page, in order, each with every text of the name's link
// made one.
static std::vector<std::string> tags(const std::string& page, const std::string& href) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = page.find('<', at)) != std::string::npos;) {
    size_t end = page.find('>', at);
    if (end == std::string::npos) abort();  // a tag left open
    std::string tag = page.substr(at, end + 1 - at);
    size_t link = tag.find(href);
    if (!href.empty() && link != std::string::npos) tag.replace(link, href.size(), "LINK");
    out.push_back(tag);
    at = end + 1;
  }
  return out;
}

struct Pages {
  std::string index, statement;
};

static Pages write_pages(const ReportBill& bill, const BillFigures& f, const std::string& name) {
  static GraphBuffer buffer;
  Pages p;
  buffer.length = 0;
  put_report_index_head(&buffer, bill);
  Sparkline spark = {};
  spark.slots = 3;
  spark.count = 2;
  spark.peaks[0] = f.peak_in_bps;
  spark.peaks[1] = f.bytes_out;
  put_report_index_row(&buffer, bill, name.data(), name.size(), f, spark);
  ReportTotals totals = {};
  report_totals_add(&totals, bill, f);
  put_report_index_tail(&buffer, bill, totals);
  p.index.assign(buffer.bytes, buffer.length);
  buffer.length = 0;
  static const char SVG[] = "<?xml version=\"1.0\"?>\n<svg><text>graph</text></svg>\n";
  const uint64_t in[2] = {f.bytes_in, 0}, out[2] = {f.bytes_out, 1};
  Busiest busiest = {};
  busiest_of(&busiest, in, out, 2);
  put_report_statement(&buffer, bill, name.data(), name.size(), f, SVG, sizeof SVG - 1, busiest, in, out);
  p.statement.assign(buffer.bytes, buffer.length);
  return p;
}

static void check_utf8(const std::string& page) {
  size_t bad = 0;
  if (!is_utf8(reinterpret_cast<const uint8_t*>(page.data()), page.size(), &bad)) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t NAME_AT = 3 + 8 * 14;
  if (size <= NAME_AT || size - NAME_AT > BILL_NAME_MAX) return 0;
  std::string name(reinterpret_cast<const char*>(data + NAME_AT), size - NAME_AT);
  if (name == "R") return 0;

  ReportBill bill = {};
  bill.period = {1796083200, 1798761600};  // December 2026 in UTC
  bill.interval = 300;
  bill.percentile = 95;
  bill.intervals = 8928;
  bill.columns = {(data[0] & 1) != 0, (data[0] & 2) != 0};
  bill.customers = 1;
  uint64_t passed = load_be(data + 1, 2) % bill.intervals;
  report_progress(&bill, (data[0] & 8) == 0 || passed > 0,
                  (data[0] & 8) ? bill.period.from + passed * 300 - 1 : bill.period.to - 1);
  BillFigures f = {};
  uint64_t* fields[] = {&f.bytes_in,     &f.bytes_out,   &f.billable_bps,     &f.p_in_bps,   &f.p_out_bps,
                        &f.p_sum_bps,    &f.peak_in_bps, &f.peak_out_bps,     &f.active_intervals,
                        &f.bytes_in6,    &f.bytes_out6,  &f.commit_bps,       &f.overage_bps,
                        &f.over_commit_intervals};
  for (size_t i = 0; i < 14; i++) *fields[i] = load_be(data + 3 + 8 * i, 8);
  f.committed = (data[0] & 4) != 0;

  Pages hostile = write_pages(bill, f, name);
  Pages plain = write_pages(bill, f, "R");
  check_utf8(hostile.index);
  check_utf8(hostile.statement);
  if (tags(hostile.index, model_href(name)) != tags(plain.index, model_href("R"))) abort();
  if (tags(hostile.statement, "") != tags(plain.statement, "")) abort();
  std::string text = model_text(name);
  if (hostile.index.find("<a href=\"" + model_href(name) + "\">" + text + "</a>") == std::string::npos) abort();
  if (hostile.statement.find("<h1>" + text + "</h1>") == std::string::npos) abort();
  if (hostile.statement.find("<title>Statement: " + text + "</title>") == std::string::npos) abort();
  return 0;
}
