#include "dump/print_record.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/number_text.h"
#include "base/output.h"
#include "nets/address.h"
#include "nets/address6.h"


double record_rate(uint64_t bytes, uint64_t duration) {
  if (duration < 3) return 0;
  // The single-precision step is part of the output: 4294967295 bytes over
  // 3 seconds print 11166915.00, not 11166914.97.
  return double(float(double(bytes) * 0.0078 / double(duration)));
}

// The line is written by hand rather than by snprintf, which costs more
// than all the rest of recdump put together. Each piece below prints
// exactly what its conversion in the line's format prints:
// "ICMP(1) %s %s %u %u", "UDP(17) %s:%-u %s:%-u", "TCP(6) %s:%-u %s:%-u",
// "OTHER(%u) %s %s", then " %lu %lu %.2f %lu %lu %.2f %s %u\n", the address
// texts being "%u.%u.%u.%u" of the four bytes in file order.

static char* put_text(char* p, const char* text) {
  size_t n = strlen(text);
  memcpy(p, text, n);
  return p + n;
}

// An address as "%u.%u.%u.%u" of its four bytes in file order. The caller
// leaves room for 16 bytes.
static inline char* put_address(char* p, const uint8_t (&b)[4]) {
  return put_dotted_quad(p, b[0], b[1], b[2], b[3]);
}

// "%.2f" of a rate. A rate is a single-precision value, whose significand
// has 24 bits: times 100 (7 bits) it is exact in double precision, so
// rounding that product to an integer in the current rounding mode is the
// rounding of the exact decimal value to two places that "%.2f" makes.
// Anything else goes to snprintf.
static char* put_rate(char* p, double rate) {
  if (!(rate >= 0 && rate < 1e9 && !std::signbit(rate) && double(float(rate)) == rate))
    return p + snprintf(p, 48, "%.2f", rate);
  uint64_t cents = uint64_t(std::nearbyint(rate * 100));
  p = put_decimal(p, cents / 100);
  *p++ = '.';
  *p++ = char('0' + cents % 100 / 10);
  *p++ = char('0' + cents % 10);
  return p;
}

// "%T" of the local time of second t, as strftime writes it; 00:00:00 if
// localtime_r fails. The zone is read once, at the first call.
static void local_time_of_day(uint64_t t, char (&text)[8]) {
  char when[9] = "00:00:00";
  time_t start = time_t(t);
  // localtime_r: lines are formatted on several threads at once.
  struct tm local;
  const struct tm* tm = localtime_r(&start, &local);
  if (tm) strftime(when, sizeof when, "%T", tm);
  memcpy(text, when, sizeof text);
}

// The ends of one of our records: dotted quads of the address bytes, ICMP
// type and code from bytes 53 and 54.
struct RecordEnds {
  const FlowRecord& r;
  char* put_src(char* p) const { return put_address(p, r.src_bytes); }
  char* put_dst(char* p) const { return put_address(p, r.dst_bytes); }
  uint16_t src_port() const { return r.src_port; }
  uint16_t dst_port() const { return r.dst_port; }
  uint8_t icmp_type() const { return r.icmp_type; }
  uint8_t icmp_code() const { return r.icmp_code; }
};

// The ends of an nfdump record: IPv4 as dotted quads, IPv6 in its usual
// text (RFC 5952), in brackets where a port follows; ICMP type and code
// from the destination port, type × 256 + code.
struct NfEnds {
  const NfRecord& r;
  bool ports;  // TCP or UDP: a port follows each address
  static char* put_end(char* p, const NfRecord& r, uint32_t v4, Address6 v6, bool ports) {
    if (r.flow.family != AddressFamily::IPV6) return put_address_text(p, v4);
    uint8_t bytes[16];
    address6_bytes(v6, bytes);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, bytes, text, sizeof text);
    if (ports) *p++ = '[';
    p = put_text(p, text);
    if (ports) *p++ = ']';
    return p;
  }
  char* put_src(char* p) const { return put_end(p, r, r.flow.src_addr, r.src6, ports); }
  char* put_dst(char* p) const { return put_end(p, r, r.flow.dst_addr, r.dst6, ports); }
  uint16_t src_port() const { return r.src_port; }
  uint16_t dst_port() const { return r.dst_port; }
  uint8_t icmp_type() const { return uint8_t(r.dst_port >> 8); }
  uint8_t icmp_code() const { return uint8_t(r.dst_port); }
};

// "ICMP(1) %s %s %u %u", "UDP(17) %s:%-u %s:%-u", "TCP(6) %s:%-u %s:%-u" or
// "OTHER(%u) %s %s".
template <class Ends>
static inline char* put_ends(char* p, uint8_t protocol, const Ends& e) {
  switch (protocol) {
    case PROTO_ICMP:
      p = put_text(p, "ICMP(1) ");
      p = e.put_src(p);
      *p++ = ' ';
      p = e.put_dst(p);
      *p++ = ' ';
      p = put_decimal(p, e.icmp_type());
      *p++ = ' ';
      p = put_decimal(p, e.icmp_code());
      break;
    case PROTO_UDP:
    case PROTO_TCP:
      p = put_text(p, protocol == PROTO_UDP ? "UDP(17) " : "TCP(6) ");
      p = e.put_src(p);
      *p++ = ':';
      p = put_decimal(p, e.src_port());
      *p++ = ' ';
      p = e.put_dst(p);
      *p++ = ':';
      p = put_decimal(p, e.dst_port());
      break;
    default:
      p = put_text(p, "OTHER(");
      p = put_decimal(p, protocol);
      p = put_text(p, ") ");
      p = e.put_src(p);
      *p++ = ' ';
      p = e.put_dst(p);
      break;
  }
  return p;
}

// " %lu %lu %.2f %lu %lu %.2f %s %u\n": the counts and rates of both
// directions, the local time of day of the start and the duration.
static inline char* put_counts(char* p, uint64_t fwd_packets, uint64_t fwd_bytes, uint64_t rev_packets,
                               uint64_t rev_bytes, uint64_t start, uint64_t duration, TimeTextCache* cache) {
  *p++ = ' ';
  p = put_decimal(p, fwd_packets);
  *p++ = ' ';
  p = put_decimal(p, fwd_bytes);
  *p++ = ' ';
  p = put_rate(p, record_rate(fwd_bytes, duration));
  *p++ = ' ';
  p = put_decimal(p, rev_packets);
  *p++ = ' ';
  p = put_decimal(p, rev_bytes);
  *p++ = ' ';
  p = put_rate(p, record_rate(rev_bytes, duration));
  *p++ = ' ';
  if (cache) {
    size_t slot = start % TIME_TEXT_SLOTS;
    if (cache->second[slot] != start + 1) {
      local_time_of_day(start, cache->text[slot]);
      cache->second[slot] = start + 1;
    }
    memcpy(p, cache->text[slot], 8);
  } else {
    char text[8];
    local_time_of_day(start, text);
    memcpy(p, text, 8);
  }
  p += 8;
  *p++ = ' ';
  p = put_decimal(p, duration);
  *p++ = '\n';
  return p;
}

size_t format_record_cached(char* line, const FlowRecord& r, uint32_t start_time, TimeTextCache* cache) {
  char* p = put_ends(line, r.protocol, RecordEnds{r});
  // Both sums wrap on purpose: the duration in 16 bits, the start in 32.
  uint16_t duration = uint16_t(r.end_offset - r.start_offset);
  uint32_t start = uint32_t(start_time + r.start_offset);
  p = put_counts(p, r.fwd_packets, r.fwd_bytes, r.rev_packets, r.rev_bytes, start, duration, cache);
  return size_t(p - line);
}

size_t format_nf_record(char* line, const NfRecord& r, TimeTextCache* cache) {
  bool ports = r.protocol == PROTO_TCP || r.protocol == PROTO_UDP;
  char* p = put_ends(line, r.protocol, NfEnds{r, ports});
  // An end before the start (no collector writes one) shows as 0 seconds.
  uint64_t duration = r.flow.end >= r.flow.start ? r.flow.end - r.flow.start : 0;
  const Flow& f = r.flow;
  p = put_counts(p, f.fwd_packets, f.fwd_bytes, f.rev_packets, f.rev_bytes, f.start, duration, cache);
  return size_t(p - line);
}

size_t format_record(char* line, const FlowRecord& r, uint32_t start_time) {
  return format_record_cached(line, r, start_time, nullptr);
}

// One run shows one file in one time zone: a cache for the whole run.
static TimeTextCache time_cache;

void print_record(const FlowRecord& r, uint32_t start_time) {
  out_commit(format_record_cached(out_room(RECORD_LINE_MAX), r, start_time, &time_cache));
}

void print_nf_record(const NfRecord& r) {
  out_commit(format_nf_record(out_room(RECORD_LINE_MAX), r, &time_cache));
}
