// v9send: sends the IPv4 and IPv6 flows of listings to a NetFlow v9
// collector on this machine (nfcapd), so that tests and benchmarks get
// nfdump files that hold exactly the flows listed, as many as they like.
//
//   v9send [--rcvbuf BYTES] HOST PORT LISTING...
//
// LISTING is a file, or "-" for standard input, read in the order given;
// one flow a line, as tests/nfcapd/nfcapd.py lists an nfdump file's flows
// and mkflow nflines and mkflow synth6 take and write them:
//   proto src dst srcport dstport packets bytes out_packets out_bytes first_ms last_ms
// src and dst both IPv4 (dotted quads) or both IPv6 (any text inet_pton
// takes); counters 0..2^64-1; first_ms and last_ms in milliseconds since
// the epoch; for ICMP and ICMPv6 (proto 1, 58) dstport holds type * 256 +
// code. Blank lines are passed over; any other line that is not of this
// form ends the run with a message naming the listing, the line and the
// field (the datagrams already sent stay sent; the one being filled is
// not sent).
//
// The wire: each datagram a v9 header (version 9; count: the records in
// it, templates included; SysUptime; unix_secs; sequence: the datagrams
// sent before it; source ID 0) and flowsets, at most DATAGRAM_MAX bytes.
// Two data templates, in a template flowset of the first datagram and of
// every V9_TEMPLATE_EVERY-th one after it, as exporters repeat theirs:
//   256  IPv4: IPV4_SRC_ADDR(8,4) IPV4_DST_ADDR(12,4) L4_SRC_PORT(7,2)
//        L4_DST_PORT(11,2) PROTOCOL(4,1) IN_PKTS(2,8) IN_BYTES(1,8)
//        OUT_PKTS(24,8) OUT_BYTES(23,8) FIRST_SWITCHED(22,4)
//        LAST_SWITCHED(21,4) ICMP_TYPE(32,2)                    55 bytes
//   257  IPv6: the same with IPV6_SRC_ADDR(27,16) IPV6_DST_ADDR(28,16)
//                                                               79 bytes
// packets and bytes go in IN_*, out_packets and out_bytes in OUT_*;
// ICMP_TYPE is dstport for ICMP and ICMPv6, else 0 (nfcapd 1.7.1 stores an
// ICMP flow's type and code from ICMP_TYPE, not from L4_DST_PORT). The flows go in the
// listing's order, a data flowset for each run of one family, padded with
// zeros to a multiple of 4 bytes.
//
// Times: FIRST_SWITCHED and LAST_SWITCHED are the exporter's uptime in ms.
// One boot time B holds for the whole run: the first flow's first_ms in
// whole seconds (rounded down) less a day. A flow's First and Last are
// first_ms - B * 1000 and last_ms - B * 1000, and each datagram's header
// says SysUptime = the largest Last in it rounded up to the next whole
// second, unix_secs = B + SysUptime / 1000, so that the collector, which
// takes unix time less uptime as the boot time, stores exactly first_ms
// and last_ms. A flow that starts before B or ends more than
// V9_UPTIME_MAX_MS after it ends the run with a message.
//
// Pacing, the drop check and the drain at the end as tools/collector_socket.h
// says; then v9send prints on standard error how many flows of each family
// it sent in how many datagrams, and how fast. Exit status 0 only when
// every flow was sent and taken off the collector's queue without a drop.
//
// What nfcapd 1.7.1 makes of it, as checked against its files: every flow
// in the order sent, times to the ms and counters as sent.

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/output.h"
#include "tools/collector_socket.h"

namespace {

constexpr size_t V9_HEADER_SIZE = 20;
constexpr size_t V9_FLOWSET_HEADER_SIZE = 4;
constexpr uint16_t V9_TEMPLATE_IPV4 = 256;
constexpr uint16_t V9_TEMPLATE_IPV6 = 257;
// A template flowset every this many datagrams, the first one included.
constexpr uint64_t V9_TEMPLATE_EVERY = 20;

// The templates' elements, (type, length), in the order of the record.
struct Element {
  uint16_t type, length;
};
constexpr Element V9_IPV4_ELEMENTS[] = {{8, 4},  {12, 4}, {7, 2},  {11, 2}, {4, 1},  {2, 8},
                                        {1, 8},  {24, 8}, {23, 8}, {22, 4}, {21, 4}, {32, 2}};
constexpr Element V9_IPV6_ELEMENTS[] = {{27, 16}, {28, 16}, {7, 2},  {11, 2}, {4, 1},  {2, 8},
                                        {1, 8},   {24, 8},  {23, 8}, {22, 4}, {21, 4}, {32, 2}};
constexpr size_t V9_IPV4_RECORD_SIZE = 55;
constexpr size_t V9_IPV6_RECORD_SIZE = 79;
constexpr size_t record_size_of(const Element* e, size_t n) {
  size_t size = 0;
  for (size_t i = 0; i < n; i++) size += e[i].length;
  return size;
}
static_assert(record_size_of(V9_IPV4_ELEMENTS, std::size(V9_IPV4_ELEMENTS)) == V9_IPV4_RECORD_SIZE);
static_assert(record_size_of(V9_IPV6_ELEMENTS, std::size(V9_IPV6_ELEMENTS)) == V9_IPV6_RECORD_SIZE);
// The template flowset: its header, and each template's ID, count and
// elements.
constexpr size_t V9_TEMPLATE_FLOWSET_SIZE =
    V9_FLOWSET_HEADER_SIZE + 2 * 4 + 4 * (std::size(V9_IPV4_ELEMENTS) + std::size(V9_IPV6_ELEMENTS));
static_assert(V9_TEMPLATE_FLOWSET_SIZE == 108);

// The boot time lies this far before the first flow's start.
constexpr uint64_t V9_BOOT_LEAD_SECONDS = 86400;
// The latest Last whose header uptime, the next whole second, fits 32 bits.
constexpr uint64_t V9_UPTIME_MAX_MS = uint64_t{UINT32_MAX} / 1000 * 1000 - 1;
static_assert(V9_UPTIME_MAX_MS == 4294966999);

constexpr uint8_t PROTO_ICMP = 1;
constexpr uint8_t PROTO_ICMPV6 = 58;

// One flow of a listing, as read.
struct Flow {
  bool ipv6;
  uint8_t src[16], dst[16];  // network order; IPv4 in the first 4 bytes
  uint8_t protocol;
  uint16_t sport, dport;
  uint64_t packets, bytes, out_packets, out_bytes;
  uint64_t first_ms, last_ms;
};

// ---- the listing -------------------------------------------------------------

struct Listing {
  int fd;
  const char* name;  // in messages: the path, or "standard input"
  long line;
  char buf[1 << 20];
  size_t start, end;  // the bytes of buf not yet taken
  bool eof;
};

// "v9send: LISTING: line N: what: WORD" on standard error, then exit 1.
[[noreturn]] void listing_fail(const Listing& l, const char* what, const char* word, size_t word_length) {
  err_printf("v9send: %s: line %ld: %s%s%.*s\n", l.name, l.line, what, word_length ? ": " : "", int(word_length),
             word);
  fail_exit();
}

// The next line of the listing, without its newline, NUL-terminated in
// place; false at the end. A last line without a newline counts as one.
bool next_line(Listing* l, char** line, size_t* length) {
  for (;;) {
    char* from = l->buf + l->start;
    char* nl = static_cast<char*>(memchr(from, '\n', l->end - l->start));
    if (nl || (l->eof && l->end > l->start)) {
      size_t n = nl ? size_t(nl - from) : l->end - l->start;
      from[n] = '\0';  // the newline's place, or the spare byte past end
      l->start += nl ? n + 1 : n;
      l->line++;
      *line = from;
      *length = n;
      return true;
    }
    if (l->eof) return false;
    memmove(l->buf, from, l->end - l->start);
    l->end -= l->start;
    l->start = 0;
    if (l->end == sizeof l->buf - 1) {
      l->line++;
      listing_fail(*l, "a line longer than the reader's buffer", "", 0);
    }
    ssize_t got = read(l->fd, l->buf + l->end, sizeof l->buf - 1 - l->end);
    if (got < 0) {
      if (errno == EINTR) continue;
      sender_fail_errno("v9send", l->name);
    }
    if (got == 0) l->eof = true;
    l->end += size_t(got);
  }
}

// A decimal field from 0 to max; exits 1 naming the field otherwise.
uint64_t parse_field(const Listing& l, const char* word, size_t n, const char* field, uint64_t max) {
  uint64_t v = 0;
  bool ok = n > 0 && n <= 20;
  for (size_t i = 0; ok && i < n; i++) {
    unsigned d = unsigned(word[i] - '0');
    if (d > 9 || v > (UINT64_MAX - d) / 10) ok = false;
    else v = v * 10 + d;
  }
  if (!ok || v > max) {
    char what[96];
    snprintf(what, sizeof what, "%s must be a number from 0 to %" PRIu64, field, max);
    listing_fail(l, what, word, n);
  }
  return v;
}

// An address field into bytes (16 for IPv6, 4 for IPv4); true for IPv6.
bool parse_end(const Listing& l, char* word, size_t n, const char* field, uint8_t* bytes) {
  char end = word[n];
  word[n] = '\0';
  bool ipv6 = memchr(word, ':', n) != nullptr;
  int ok = inet_pton(ipv6 ? AF_INET6 : AF_INET, word, bytes);
  word[n] = end;
  if (ok != 1) {
    char what[64];
    snprintf(what, sizeof what, "%s is no IPv4 or IPv6 address", field);
    listing_fail(l, what, word, n);
  }
  return ipv6;
}

constexpr size_t LISTING_FIELDS = 11;

// A line's flow; false for a blank line. Exits 1 on any other line that
// is no listing line.
bool parse_flow(const Listing& l, char* line, size_t length, Flow* f) {
  char* words[LISTING_FIELDS];
  size_t lengths[LISTING_FIELDS];
  size_t count = 0;
  for (size_t i = 0; i < length;) {
    while (i < length && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
    if (i == length) break;
    size_t from = i;
    while (i < length && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') i++;
    if (count == LISTING_FIELDS) {
      count++;
      break;
    }
    words[count] = line + from;
    lengths[count] = i - from;
    count++;
  }
  if (count == 0) return false;
  if (count != LISTING_FIELDS)
    listing_fail(l,
                 "a listing line wants 11 fields: proto src dst srcport dstport packets bytes out_packets out_bytes "
                 "first_ms last_ms",
                 line, length);
  *f = {};
  f->protocol = uint8_t(parse_field(l, words[0], lengths[0], "proto", 255));
  f->ipv6 = parse_end(l, words[1], lengths[1], "src", f->src);
  if (parse_end(l, words[2], lengths[2], "dst", f->dst) != f->ipv6)
    listing_fail(l, "src and dst are of two families, which no template carries", line, length);
  f->sport = uint16_t(parse_field(l, words[3], lengths[3], "srcport", 65535));
  f->dport = uint16_t(parse_field(l, words[4], lengths[4], "dstport", 65535));
  f->packets = parse_field(l, words[5], lengths[5], "packets", UINT64_MAX);
  f->bytes = parse_field(l, words[6], lengths[6], "bytes", UINT64_MAX);
  f->out_packets = parse_field(l, words[7], lengths[7], "out_packets", UINT64_MAX);
  f->out_bytes = parse_field(l, words[8], lengths[8], "out_bytes", UINT64_MAX);
  f->first_ms = parse_field(l, words[9], lengths[9], "first_ms", UINT64_MAX);
  f->last_ms = parse_field(l, words[10], lengths[10], "last_ms", UINT64_MAX);
  return true;
}

// ---- datagrams -------------------------------------------------------------

struct Sender {
  CollectorSocket link;
  bool have_boot;
  uint64_t boot;  // B, seconds since the epoch
  uint8_t datagram[DATAGRAM_MAX];
  size_t size;          // bytes of the datagram being filled, its header included
  uint32_t records;     // records in it, templates included
  size_t flowset_at;    // where its open data flowset starts; 0 when none is
  uint16_t flowset_id;  // the open flowset's template
  uint32_t uptime;      // its largest Last
  uint64_t flows[2];    // sent: IPv4, IPv6
};

size_t padded(size_t n) { return (n + 3) / 4 * 4; }

// Closes the open data flowset: its length, and zeros up to a multiple
// of 4 bytes.
void close_flowset(Sender* s) {
  if (s->flowset_at == 0) return;
  size_t length = padded(s->size - s->flowset_at);
  memset(s->datagram + s->size, 0, length - (s->size - s->flowset_at));
  put_be16(s->datagram + s->flowset_at + 2, uint32_t(length));
  s->size = s->flowset_at + length;
  s->flowset_at = 0;
}

void put_template(uint8_t* p, uint16_t id, const Element* e, size_t n) {
  put_be16(p, id);
  put_be16(p + 2, uint32_t(n));
  for (size_t i = 0; i < n; i++) {
    put_be16(p + 4 + 4 * i, e[i].type);
    put_be16(p + 6 + 4 * i, e[i].length);
  }
}

// Starts the next datagram: room for its header, and the templates when
// they are due.
void start_datagram(Sender* s) {
  s->size = V9_HEADER_SIZE;
  s->records = 0;
  s->flowset_at = 0;
  s->uptime = 0;
  if (s->link.datagrams % V9_TEMPLATE_EVERY == 0) {
    uint8_t* p = s->datagram + s->size;
    put_be16(p, 0);  // the template flowset
    put_be16(p + 2, uint32_t(V9_TEMPLATE_FLOWSET_SIZE));
    put_template(p + 4, V9_TEMPLATE_IPV4, V9_IPV4_ELEMENTS, std::size(V9_IPV4_ELEMENTS));
    put_template(p + 8 + 4 * std::size(V9_IPV4_ELEMENTS), V9_TEMPLATE_IPV6, V9_IPV6_ELEMENTS,
                 std::size(V9_IPV6_ELEMENTS));
    s->size += V9_TEMPLATE_FLOWSET_SIZE;
    s->records = 2;
  }
}

void flush(Sender* s) {
  close_flowset(s);
  uint8_t* h = s->datagram;
  // SysUptime: the largest Last rounded up to the next whole second, so
  // that unix_secs less it is B exactly.
  uint32_t uptime = (s->uptime / 1000 + 1) * 1000;
  put_be16(h + 0, 9);  // version
  put_be16(h + 2, s->records);
  put_be32(h + 4, uptime);
  put_be32(h + 8, uint32_t(s->boot + uptime / 1000));  // unix_secs
  put_be32(h + 12, uint32_t(s->link.datagrams));        // package sequence
  put_be32(h + 16, 0);                                  // source ID
  collector_send(&s->link, s->datagram, s->size);
  start_datagram(s);
}

// A flow's time as uptime ms; exits 1 beyond what v9 carries.
uint32_t uptime_ms(const Sender& s, const Listing& l, uint64_t ms, const char* field) {
  uint64_t boot_ms = s.boot * 1000;
  if (ms < boot_ms || ms - boot_ms > V9_UPTIME_MAX_MS) {
    err_printf("v9send: %s: line %ld: %s %" PRIu64 " lies outside the %" PRIu64 " ms from the boot time %" PRIu64
               " s (the first flow's start less %" PRIu64 " s) that v9's 32-bit uptime can carry; "
               "send the listing in parts\n",
               l.name, l.line, field, ms, V9_UPTIME_MAX_MS, s.boot, V9_BOOT_LEAD_SECONDS);
    fail_exit();
  }
  return uint32_t(ms - boot_ms);
}

void add_flow(Sender* s, const Listing& l, const Flow& f) {
  if (!s->have_boot) {
    s->boot = f.first_ms / 1000 >= V9_BOOT_LEAD_SECONDS ? f.first_ms / 1000 - V9_BOOT_LEAD_SECONDS : 0;
    s->have_boot = true;
  }
  uint32_t first = uptime_ms(*s, l, f.first_ms, "first_ms");
  uint32_t last = uptime_ms(*s, l, f.last_ms, "last_ms");
  uint16_t id = f.ipv6 ? V9_TEMPLATE_IPV6 : V9_TEMPLATE_IPV4;
  size_t record_size = f.ipv6 ? V9_IPV6_RECORD_SIZE : V9_IPV4_RECORD_SIZE;
  // Room for the record, a flowset header if it opens one, and the padding
  // that closes its flowset.
  for (;;) {
    // Where the record's flowset starts (the open one, or a new one after
    // the open one's padding) and where the record would end.
    bool same = s->flowset_at != 0 && s->flowset_id == id;
    size_t at = same ? s->flowset_at : s->flowset_at ? s->flowset_at + padded(s->size - s->flowset_at) : s->size;
    size_t end = same ? s->size + record_size : at + V9_FLOWSET_HEADER_SIZE + record_size;
    if (at + padded(end - at) <= DATAGRAM_MAX) break;
    flush(s);
  }
  if (s->flowset_at == 0 || s->flowset_id != id) {
    close_flowset(s);
    s->flowset_at = s->size;
    s->flowset_id = id;
    put_be16(s->datagram + s->size, id);
    s->size += V9_FLOWSET_HEADER_SIZE;
  }
  uint8_t* r = s->datagram + s->size;
  size_t a = f.ipv6 ? 16 : 4;
  memcpy(r, f.src, a);
  memcpy(r + a, f.dst, a);
  r += 2 * a;
  put_be16(r, f.sport);
  put_be16(r + 2, f.dport);
  r[4] = f.protocol;
  put_be64(r + 5, f.packets);
  put_be64(r + 13, f.bytes);
  put_be64(r + 21, f.out_packets);
  put_be64(r + 29, f.out_bytes);
  put_be32(r + 37, first);
  put_be32(r + 41, last);
  put_be16(r + 45, f.protocol == PROTO_ICMP || f.protocol == PROTO_ICMPV6 ? f.dport : 0);
  s->size += record_size;
  s->records++;
  s->uptime = std::max(s->uptime, last);
  s->flows[f.ipv6]++;
}

}  // namespace

int main(int argc, char** argv) {
  SenderArgs args = sender_args("v9send", "v9send [--rcvbuf BYTES] HOST PORT LISTING...", &argc, &argv);
  static Sender s;
  collector_open(&s.link, "v9send", args);
  start_datagram(&s);

  static Listing listing;
  for (int i = 0; i < argc; i++) {
    Listing& l = listing;
    bool standard_input = strcmp(argv[i], "-") == 0;
    l.fd = standard_input ? 0 : open(argv[i], O_RDONLY | O_CLOEXEC);
    if (l.fd < 0) sender_fail_errno("v9send", argv[i]);
    l.name = standard_input ? "standard input" : argv[i];
    l.line = 0;
    l.start = l.end = 0;
    l.eof = false;
    char* line;
    size_t length;
    Flow f;
    while (next_line(&l, &line, &length))
      if (parse_flow(l, line, length, &f)) add_flow(&s, l, f);
    if (!standard_input) close(l.fd);
  }
  if (s.flows[0] + s.flows[1] > 0) flush(&s);

  double t = collector_drain(&s.link);
  uint64_t flows = s.flows[0] + s.flows[1];
  err_printf("v9send: %" PRIu64 " flows (%" PRIu64 " IPv4, %" PRIu64 " IPv6) sent in %" PRIu64
             " datagrams to %s port %u in %.2f s (%.0f flows/s, %" PRIu64 " pauses), boot time %" PRIu64
             ", none dropped\n",
             flows, s.flows[0], s.flows[1], s.link.datagrams, args.host, args.port, t,
             t > 0 ? double(flows) / t : 0.0, s.link.pauses, s.boot);
  err_flush();
  return 0;
}
