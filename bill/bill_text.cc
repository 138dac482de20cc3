/*
 * Turns a customer's bill figures into text: CSV rows, pieces of the JSON document, and an aligned
 * table for a terminal. Each writer walks a pointer forward through the caller's buffer and
 * returns how many bytes it put there. Shared helpers (put_csv_name, put_json_string, put_si,
 * put_shown_name) serve several writers. The text table takes two passes: bill_text_start sets the
 * headings and starting widths, bill_text_measure widens the columns over every row, and then
 * put_bill_text_head and put_bill_text_row pad each cell to those widths in the order text_cells
 * makes them. Row writers given a name longer than BILL_NAME_MAX return 0 and write nothing.
 */
#include "bill/bill_text.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/number_text.h"


// Only a comma, a double quote, CR or LF forces quoting; spaces and other bytes pass as they are.
static bool csv_needs_quotes(const char* name, size_t length) {
  for (size_t i = 0; i < length; i++) {
    char c = name[i];
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

static char* put_csv_name(char* p, const char* name, size_t length) {
  if (!csv_needs_quotes(name, length)) {
    memcpy(p, name, length);
    return p + length;
  }
  *p++ = '"';
  // Each double quote is written twice inside the quotes, so a"b becomes "a""b"; at most 2·length
  // + 2 bytes.
  for (size_t i = 0; i < length; i++) {
    if (name[i] == '"') *p++ = '"';
    *p++ = name[i];
  }
  *p++ = '"';
  return p;
}

// Every figure is preceded by its comma, so a row is the name followed by ",N" pieces.
static char* put_field(char* p, uint64_t value) {
  *p++ = ',';
  return put_decimal(p, value);
}

size_t put_bill_csv_header(char* buffer, BillColumns columns) {
  // The header's own newline is dropped here and put back last, after the optional columns.
  size_t n = strlen(BILL_CSV_HEADER) - 1;  // without its newline
  memcpy(buffer, BILL_CSV_HEADER, n);
  if (columns.ipv6) {
    static constexpr char IPV6[] = ",bytes_in6,bytes_out6";
    memcpy(buffer + n, IPV6, sizeof IPV6 - 1);
    n += sizeof IPV6 - 1;
  }
  if (columns.commits) {
    static constexpr char COMMITS[] = ",commit_bps,overage_bps,over_commit_intervals";
    memcpy(buffer + n, COMMITS, sizeof COMMITS - 1);
    n += sizeof COMMITS - 1;
  }
  buffer[n++] = '\n';
  return n;
}

size_t put_bill_csv_row(char* buffer, const char* name, size_t name_length, const BillFigures& f,
                        BillColumns columns) {
  // The length check runs before anything is written, so an overlong name leaves the buffer
  // untouched.
  if (name_length > BILL_NAME_MAX) return 0;
  char* p = put_csv_name(buffer, name, name_length);
  // These nine figures follow BILL_CSV_HEADER's order; the optional columns come after them in the
  // header's order.
  const uint64_t fields[] = {f.bytes_in,  f.bytes_out,   f.billable_bps, f.p_in_bps,        f.p_out_bps,
                             f.p_sum_bps, f.peak_in_bps, f.peak_out_bps, f.active_intervals};
  for (uint64_t v : fields) p = put_field(p, v);
  if (columns.ipv6) {
    p = put_field(p, f.bytes_in6);
    p = put_field(p, f.bytes_out6);
  }
  if (columns.commits && f.committed) {
    p = put_field(p, f.commit_bps);
    p = put_field(p, f.overage_bps);
    p = put_field(p, f.over_commit_intervals);
  } else if (columns.commits) {
    // Three empty fields keep a row without a commitment as wide as the header.
    memcpy(p, ",,,", 3);
    p += 3;
  }
  *p++ = '\n';
  return size_t(p - buffer);
}

size_t put_series_csv_row(char* buffer, const char* name, size_t name_length, uint64_t interval_start,
                          uint64_t bytes_in, uint64_t bytes_out) {
  if (name_length > BILL_NAME_MAX) return 0;
  char* p = put_csv_name(buffer, name, name_length);
  p = put_field(p, interval_start);
  p = put_field(p, bytes_in);
  p = put_field(p, bytes_out);
  *p++ = '\n';
  return size_t(p - buffer);
}

size_t put_bill_json_head(char* buffer, Period period, uint32_t interval, uint32_t percentile, uint64_t intervals) {
  int n = snprintf(buffer, BILL_JSON_HEAD_MAX,
                   "{\"from\":%lu,\"to\":%lu,\"interval\":%u,\"percentile\":%u,\"intervals\":%lu,\"customers\":[",
                   period.from, period.to, interval, percentile, intervals);
  // A negative snprintf result (an encoding error) is reported as length 0.
  return n < 0 ? 0 : size_t(n);
}

size_t utf8_sequence_length(const uint8_t* p, size_t left) {
  uint8_t b = p[0];
  if (b < 0x80) return 1;
  size_t length;
  uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  // C0, C1, the continuation bytes 80..BF and F5..FF fail every branch and give 0, as none can
  // begin a valid sequence.
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;  // no overlong forms
    if (b == 0xED) high = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;  // no overlong forms
    if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (left < length) return 0;
  // Only the second byte has a narrowed range. For example, ED A0 80 would encode a surrogate and
  // fails here because A0 is above 9F.
  if (p[1] < low || p[1] > high) return 0;
  // The third and fourth bytes only need to be continuation bytes, 80..BF.
  for (size_t i = 2; i < length; i++)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return length;
}

size_t put_json_string(char* buffer, const char* bytes, size_t length) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  const uint8_t* s = reinterpret_cast<const uint8_t*>(bytes);
  char* p = buffer;
  *p++ = '"';
  size_t i = 0;
  while (i < length) {
    uint8_t b = s[i];
    char escape = 0;
    switch (b) {
      case '"': escape = '"'; break;
      case '\\': escape = '\\'; break;
      case '\b': escape = 'b'; break;
      case '\t': escape = 't'; break;
      case '\n': escape = 'n'; break;
      case '\f': escape = 'f'; break;
      case '\r': escape = 'r'; break;
      default: break;
    }
    if (escape) {
      *p++ = '\\';
      *p++ = escape;
      i++;
      continue;
    }
    size_t valid = b < 0x20 ? 0 : utf8_sequence_length(s + i, length - i);
    if (valid == 0) {
      memcpy(p, "\\u00", 4);
      p[4] = HEX[b >> 4];
      p[5] = HEX[b & 0xF];
      p += 6;
      i++;
      continue;
    }
    memcpy(p, s + i, valid);
    p += valid;
    i += valid;
  }
  *p++ = '"';
  return size_t(p - buffer);
}

// The key carries its own leading comma, quotes and colon, e.g. ",\"bytes_in\":".
static char* put_json_field(char* p, const char* key, uint64_t value) {
  size_t n = strlen(key);
  memcpy(p, key, n);
  return put_decimal(p + n, value);
}

size_t put_bill_json_object(char* buffer, bool first, const char* name, size_t name_length, const BillFigures& f,
                            BillColumns columns) {
  if (name_length > BILL_NAME_MAX) return 0;
  char* p = buffer;
  if (!first) *p++ = ',';
  // 12 is the length of {"customer": without a NUL.
  memcpy(p, "{\"customer\":", 12);
  p += 12;
  p += put_json_string(p, name, name_length);
  p = put_json_field(p, ",\"bytes_in\":", f.bytes_in);
  p = put_json_field(p, ",\"bytes_out\":", f.bytes_out);
  p = put_json_field(p, ",\"billable_bps\":", f.billable_bps);
  p = put_json_field(p, ",\"p_in_bps\":", f.p_in_bps);
  p = put_json_field(p, ",\"p_out_bps\":", f.p_out_bps);
  p = put_json_field(p, ",\"p_sum_bps\":", f.p_sum_bps);
  p = put_json_field(p, ",\"peak_in_bps\":", f.peak_in_bps);
  p = put_json_field(p, ",\"peak_out_bps\":", f.peak_out_bps);
  p = put_json_field(p, ",\"active_intervals\":", f.active_intervals);
  if (columns.ipv6) {
    p = put_json_field(p, ",\"bytes_in6\":", f.bytes_in6);
    p = put_json_field(p, ",\"bytes_out6\":", f.bytes_out6);
  }
  if (columns.commits && f.committed) {
    p = put_json_field(p, ",\"commit_bps\":", f.commit_bps);
    p = put_json_field(p, ",\"overage_bps\":", f.overage_bps);
    p = put_json_field(p, ",\"over_commit_intervals\":", f.over_commit_intervals);
  } else if (columns.commits) {
    // JSON nulls keep the same keys present for a customer without a commitment.
    static constexpr char NULLS[] = ",\"commit_bps\":null,\"overage_bps\":null,\"over_commit_intervals\":null";
    memcpy(p, NULLS, sizeof NULLS - 1);
    p += sizeof NULLS - 1;
  }
  *p++ = '}';
  return size_t(p - buffer);
}

// The whole number below 1,000, else two decimals of the unit that leaves
// 1 to 999.99 after rounding; units[0] is the unit of 1.
static size_t put_si(char* buffer, uint64_t value, const char* const units[7]) {
  // Below 1000 the value is written whole, with no decimals, in the unit of 1.
  if (value < 1000) return size_t(snprintf(buffer, SI_TEXT_MAX, "%lu %s", value, units[0]));
  int unit = 1;
  uint64_t scale = 1000;  // 10^(3·unit)
  // Climbs while the quotient is still 1000 or more, stopping at unit 6 (E). For 1,000,000:
  // 1,000,000/1000 = 1000 moves to unit 2, where the quotient 1 stops the loop.
  while (unit < 6 && value / scale >= 1000) {
    unit++;
    scale *= 1000;
  }
  // Hundredths of the unit, half up: in 128 bits, as value + half can pass 2^64.
  uint64_t step = scale / 100;
  uint64_t hundredths = uint64_t(((unsigned __int128){value} + step / 2) / step);
  // Rounding can reach 1000.00 of the unit. For 999,995 at unit 1, (999,995 + 5)/10 = 100,000, so
  // the value is redone at unit 2: (999,995 + 5000)/10,000 = 100, giving "1.00 Mbit/s".
  if (hundredths >= 100000 && unit < 6) {
    unit++;
    step *= 1000;
    hundredths = uint64_t(((unsigned __int128){value} + step / 2) / step);
  }
  return size_t(snprintf(buffer, SI_TEXT_MAX, "%lu.%02lu %s", hundredths / 100, hundredths % 100, units[unit]));
}

size_t put_rate_si(char* buffer, uint64_t bits_per_second) {
  static constexpr const char* UNITS[7] = {"bit/s", "kbit/s", "Mbit/s", "Gbit/s", "Tbit/s", "Pbit/s", "Ebit/s"};
  return put_si(buffer, bits_per_second, UNITS);
}

size_t put_bytes_si(char* buffer, uint64_t bytes) {
  static constexpr const char* UNITS[7] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  return put_si(buffer, bytes, UNITS);
}

// Converts in the process's local time zone; %Z writes that zone's abbreviation.
static void put_local_time(char (&text)[64], uint64_t epoch) {
  time_t t = time_t(epoch);
  struct tm local = {};
  localtime_r(&t, &local);
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local);
}

size_t put_bill_text_period(char* buffer, Period period, uint64_t intervals, uint32_t interval, uint32_t percentile) {
  int n;
  // An empty or inverted period (to ≤ from), such as [0, 0) when no crossing flow was read, gets
  // the "Period empty" line instead of dates.
  if (period.to > period.from) {
    char from[64], to[64];
    put_local_time(from, period.from);
    put_local_time(to, period.to);
    n = snprintf(buffer, BILL_TEXT_LINE_MAX, "Period %s to %s: %lu intervals of %u s, percentile %u\n", from, to,
                 intervals, interval, percentile);
  } else {
    n = snprintf(buffer, BILL_TEXT_LINE_MAX,
                 "Period empty (no crossing flow was read): 0 intervals of %u s, percentile %u\n", interval,
                 percentile);
  }
  return n < 0 ? 0 : size_t(n);
}

// A name for the terminal: bytes below 0x20 and 0x7F as \xNN, the rest as
// they are. Returns the length; *width gets the columns it takes, one per
// character of UTF-8 (continuation bytes take none).
static size_t put_shown_name(char* out, const char* name, size_t n, size_t* width) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  size_t length = 0, columns = 0;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // An escaped byte writes four bytes and takes four columns, so width and length agree for it.
    // The output can therefore grow to 4 · n bytes.
    if (c < 0x20 || c == 0x7F) {
      out[length++] = '\\';
      out[length++] = 'x';
      out[length++] = HEX[c >> 4];
      out[length++] = HEX[c & 0xF];
      columns += 4;
      continue;
    }
    out[length++] = char(c);
    // Only bytes that begin a character count a column, so é (C3 A9) is two bytes but one column.
    if ((c & 0xC0) != 0x80) columns++;
  }
  *width = columns;
  return length;
}

// The cells of one row, after the name; returns how many.
static int text_cells(const BillTextTable& t, const BillFigures& f,
                      char (&cells)[BILL_TEXT_COLUMNS_MAX - 1][SI_TEXT_MAX],
                      size_t (&lengths)[BILL_TEXT_COLUMNS_MAX - 1]) {
  // Cell c here belongs to heading c + 1 of bill_text_start. The order and the count must match,
  // or the widths would pad the wrong cells.
  int c = 0;
  lengths[c] = put_rate_si(cells[c], f.billable_bps), c++;
  if (t.columns.commits && f.committed) {
    lengths[c] = put_rate_si(cells[c], f.commit_bps), c++;
    lengths[c] = put_rate_si(cells[c], f.overage_bps), c++;
  } else if (t.columns.commits) {
    // The "-" placeholders give rows without a commitment the same number of cells as the
    // headings.
    lengths[c] = 1, cells[c][0] = '-', c++;
    lengths[c] = 1, cells[c][0] = '-', c++;
  }
  lengths[c] = put_rate_si(cells[c], f.p_in_bps), c++;
  lengths[c] = put_rate_si(cells[c], f.p_out_bps), c++;
  lengths[c] = put_rate_si(cells[c], f.p_sum_bps), c++;
  lengths[c] = put_rate_si(cells[c], f.peak_in_bps), c++;
  lengths[c] = put_rate_si(cells[c], f.peak_out_bps), c++;
  lengths[c] = put_bytes_si(cells[c], f.bytes_in), c++;
  lengths[c] = put_bytes_si(cells[c], f.bytes_out), c++;
  if (t.columns.ipv6) {
    lengths[c] = put_bytes_si(cells[c], f.bytes_in6), c++;
    lengths[c] = put_bytes_si(cells[c], f.bytes_out6), c++;
  }
  // The active interval count is written as a plain decimal, without an SI unit.
  lengths[c] = size_t(put_decimal(cells[c], f.active_intervals) - cells[c]), c++;
  return c;
}

void bill_text_start(BillTextTable* t, uint32_t percentile, BillColumns columns) {
  t->columns = columns;
  int c = 0;
  // Headings are cut to 15 bytes by snprintf. With both options there are 14 columns, which is
  // BILL_TEXT_COLUMNS_MAX.
  snprintf(t->heads[c++], sizeof t->heads[0], "customer");
  snprintf(t->heads[c++], sizeof t->heads[0], "billable");
  if (columns.commits) {
    snprintf(t->heads[c++], sizeof t->heads[0], "commit");
    snprintf(t->heads[c++], sizeof t->heads[0], "overage");
  }
  snprintf(t->heads[c++], sizeof t->heads[0], "p%u_in", percentile);
  snprintf(t->heads[c++], sizeof t->heads[0], "p%u_out", percentile);
  snprintf(t->heads[c++], sizeof t->heads[0], "p%u_sum", percentile);
  snprintf(t->heads[c++], sizeof t->heads[0], "peak_in");
  snprintf(t->heads[c++], sizeof t->heads[0], "peak_out");
  snprintf(t->heads[c++], sizeof t->heads[0], "bytes_in");
  snprintf(t->heads[c++], sizeof t->heads[0], "bytes_out");
  if (columns.ipv6) {
    snprintf(t->heads[c++], sizeof t->heads[0], "bytes_in6");
    snprintf(t->heads[c++], sizeof t->heads[0], "bytes_out6");
  }
  snprintf(t->heads[c++], sizeof t->heads[0], "active");
  t->count = c;
  // Each column starts as wide as its heading; bill_text_measure only widens it.
  for (c = 0; c < t->count; c++) t->widths[c] = strlen(t->heads[c]);
}

void bill_text_measure(BillTextTable* t, const char* name, size_t name_length, const BillFigures& f) {
  char shown[4 * BILL_NAME_MAX + 1];
  size_t width;
  // The name is clipped to BILL_NAME_MAX so that its shown form fits in `shown`.
  put_shown_name(shown, name, name_length < BILL_NAME_MAX ? name_length : BILL_NAME_MAX, &width);
  if (width > t->widths[0]) t->widths[0] = width;
  char cells[BILL_TEXT_COLUMNS_MAX - 1][SI_TEXT_MAX];
  size_t lengths[BILL_TEXT_COLUMNS_MAX - 1];
  text_cells(*t, f, cells, lengths);
  for (int c = 1; c < t->count; c++)
    if (lengths[c - 1] > t->widths[c]) t->widths[c] = lengths[c - 1];
}

static char* put_padding(char* p, size_t n) {
  memset(p, ' ', n);
  return p + n;
}

size_t put_bill_text_head(char* buffer, const BillTextTable& t) {
  char* p = buffer;
  size_t n = strlen(t.heads[0]);
  memcpy(p, t.heads[0], n);
  // The name column is left-aligned: heading first, padding after.
  p = put_padding(p + n, t.widths[0] - n);
  for (int c = 1; c < t.count; c++) {
    n = strlen(t.heads[c]);
    // Each figure column gets two blanks plus whatever its width exceeds the text by. The width
    // must already cover the text, as bill_text_measure makes sure, or this unsigned difference
    // would wrap.
    p = put_padding(p, 2 + t.widths[c] - n);
    memcpy(p, t.heads[c], n);
    p += n;
  }
  *p++ = '\n';
  return size_t(p - buffer);
}

size_t put_bill_text_row(char* buffer, const BillTextTable& t, const char* name, size_t name_length,
                         const BillFigures& f) {
  if (name_length > BILL_NAME_MAX) return 0;
  size_t width;
  char* p = buffer;
  p += put_shown_name(p, name, name_length, &width);
  // Padding is by display width, not byte length, so a UTF-8 name lines up with ASCII ones.
  p = put_padding(p, t.widths[0] - width);
  char cells[BILL_TEXT_COLUMNS_MAX - 1][SI_TEXT_MAX];
  size_t lengths[BILL_TEXT_COLUMNS_MAX - 1];
  text_cells(t, f, cells, lengths);
  for (int c = 1; c < t.count; c++) {
    p = put_padding(p, 2 + t.widths[c] - lengths[c - 1]);
    memcpy(p, cells[c - 1], lengths[c - 1]);
    p += lengths[c - 1];
  }
  *p++ = '\n';
  return size_t(p - buffer);
}
