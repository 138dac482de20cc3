// v5send: sends the flows of our flow files to a NetFlow v5 collector on
// this machine (nfcapd), so that tests and benchmarks get nfdump files
// that hold exactly the flows of files of ours.
//
//   v5send [--rcvbuf BYTES] HOST PORT PATH...
//
// PATH is a flow file, or a directory whose entries named flow.* are flow
// files, taken in name order. Every record becomes two v5 flow records,
// each PATH's records in file order:
//   forward  src -> dst, fwd_packets, fwd_bytes, src_port -> dst_port
//   reverse  dst -> src, rev_packets, rev_bytes, dst_port -> src_port
// For ICMP both carry type * 256 + code as the destination port (nfdump's
// place for them) and 0 as the source port. 30 records to a datagram.
//
// Times: a v5 record carries its start and end as the exporter's uptime in
// ms. One boot time B holds for the whole run: the earliest header start
// of the input less 60 s. A record's First and Last are (start - B) * 1000
// and (end - B) * 1000, and each datagram's header says SysUptime = the
// largest Last in it, unix_secs = B + SysUptime / 1000, unix_nsecs = 0, so
// that the collector, which takes unix time less uptime as the boot time,
// stores exactly start * 1000 and end * 1000 ms. Uptimes must stay below
// 2^32 ms: input that spans more than 4294967 s from B, or a flow that ends
// before it starts (which v5 cannot carry), ends the run with a message.
//
// Pacing: v5send paces itself by the collector's receive queue and fails
// on any datagram dropped, as tools/collector_socket.h says; BYTES is the
// collector's socket buffer as the kernel holds it. At the end it waits
// until the queue is empty, checks the drops once more and prints on
// standard error how many records and datagrams it sent, and how fast.
// Exit status 0 only when every datagram was sent and taken off the
// socket's queue without a drop.
//
// What nfcapd 1.7.1 makes of it, as checked against its files: every v5
// record is kept, in the order sent, those with 0 packets and 0 bytes too;
// times to the ms and counters (up to 4294967295) as sent; over loopback
// it takes 4 to 7 million records a second uncompressed or LZ4 with an
// 8 MiB buffer, and as fast as it compresses with BZIP2 (some 150,000).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/read_full.h"
#include "flowformat/flow_format.h"
#include "flowformat/flow_reader.h"
#include "tools/collector_socket.h"

namespace {

constexpr size_t V5_HEADER_SIZE = 24;
constexpr size_t V5_RECORD_SIZE = 48;
constexpr size_t V5_RECORDS_PER_DATAGRAM = 30;
constexpr size_t V5_DATAGRAM_MAX = V5_HEADER_SIZE + V5_RECORDS_PER_DATAGRAM * V5_RECORD_SIZE;
static_assert(V5_DATAGRAM_MAX == DATAGRAM_MAX);

// The boot time lies this far before the earliest header start.
constexpr uint32_t V5_BOOT_LEAD_SECONDS = 60;
// The largest whole-second uptime whose milliseconds fit in 32 bits.
constexpr uint64_t V5_UPTIME_MAX_SECONDS = UINT32_MAX / 1000;

[[noreturn]] void v5send_fail(const char* what, const char* detail = "") { sender_fail("v5send", what, detail); }
[[noreturn]] void v5send_fail_errno(const char* name) { sender_fail_errno("v5send", name); }

// ---- the input -------------------------------------------------------------

// The flow files a PATH stands for: itself, or a directory's flow.* entries
// in name order.
void add_paths(const char* path, std::vector<std::string>* files) {
  struct stat st;
  if (stat(path, &st) != 0) v5send_fail_errno(path);
  if (!S_ISDIR(st.st_mode)) {
    files->push_back(path);
    return;
  }
  DIR* d = opendir(path);
  if (!d) v5send_fail_errno(path);
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (strncmp(e->d_name, "flow.", 5) == 0) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) files->push_back(std::string(path) + "/" + n);
}

// Opens a flow file and reads its header; exits 1 if it cannot be read
// or is no flow file.
int open_flow(const std::string& path, FlowFileHeader* h) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) v5send_fail_errno(path.c_str());
  uint8_t raw[FLOW_HEADER_SIZE];
  ssize_t n = read_full(fd, raw, sizeof raw);
  if (n < 0) v5send_fail_errno(path.c_str());
  if (size_t(n) < sizeof raw || !header_has_magic(raw))
    v5send_fail(path.c_str(), "no flow file (a 272-byte header starting KVRZ)");
  *h = decode_header(raw);
  return fd;
}

// ---- datagrams -------------------------------------------------------------

struct Sender {
  CollectorSocket link;
  uint64_t boot;  // B, seconds since the epoch
  uint8_t datagram[V5_DATAGRAM_MAX];
  size_t records;     // in the datagram being filled
  uint32_t uptime;    // its largest Last
  uint64_t sequence;  // records sent before it
};

void flush(Sender* s) {
  if (s->records == 0) return;
  uint8_t* h = s->datagram;
  put_be16(h + 0, 5);  // version
  put_be16(h + 2, uint32_t(s->records));
  put_be32(h + 4, s->uptime);                                // SysUptime, ms
  put_be32(h + 8, uint32_t(s->boot + s->uptime / 1000));    // unix_secs
  put_be32(h + 12, 0);                                       // unix_nsecs
  put_be32(h + 16, uint32_t(s->sequence));                   // flow_sequence
  h[20] = 0;                                                 // engine_type
  h[21] = 0;                                                 // engine_id
  put_be16(h + 22, 0);                                       // sampling: none
  collector_send(&s->link, s->datagram, V5_HEADER_SIZE + s->records * V5_RECORD_SIZE);
  s->sequence += s->records;
  s->records = 0;
  s->uptime = 0;
}

// Adds one v5 record: addresses and ports as they go on the wire.
void add_record(Sender* s, uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t protocol,
                uint64_t packets, uint64_t bytes, uint32_t first, uint32_t last) {
  uint8_t* r = s->datagram + V5_HEADER_SIZE + s->records * V5_RECORD_SIZE;
  memset(r, 0, V5_RECORD_SIZE);  // next hop, interfaces, flags, TOS, AS, masks: 0
  put_be32(r + 0, src);
  put_be32(r + 4, dst);
  put_be32(r + 16, uint32_t(packets));  // dPkts
  put_be32(r + 20, uint32_t(bytes));    // dOctets
  put_be32(r + 24, first);
  put_be32(r + 28, last);
  put_be16(r + 32, sport);
  put_be16(r + 34, dport);
  r[38] = protocol;
  s->uptime = std::max(s->uptime, last);
  if (++s->records == V5_RECORDS_PER_DATAGRAM) flush(s);
}

// The record's start or end as uptime ms; exits 1 beyond 32 bits.
uint32_t uptime_ms(const Sender& s, uint64_t t, const std::string& path) {
  if (t - s.boot > V5_UPTIME_MAX_SECONDS) {
    err_printf("v5send: %s: a flow ends at %" PRIu64 ", more than %" PRIu64
               " s after the boot time %" PRIu64 " (the earliest start less %u s): "
               "v5's 32-bit uptime in ms cannot carry it; send the input in parts\n",
               path.c_str(), t, V5_UPTIME_MAX_SECONDS, s.boot, V5_BOOT_LEAD_SECONDS);
    fail_exit();
  }
  return uint32_t((t - s.boot) * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  SenderArgs args = sender_args("v5send", "v5send [--rcvbuf BYTES] HOST PORT PATH...", &argc, &argv);
  std::vector<std::string> files;
  for (int i = 0; i < argc; i++) add_paths(argv[i], &files);
  if (files.empty()) v5send_fail("no flow files in the paths given");

  // B from the headers alone: no record starts before its file's start.
  uint64_t earliest = UINT64_MAX;
  for (const std::string& f : files) {
    FlowFileHeader h;
    close(open_flow(f, &h));
    earliest = std::min<uint64_t>(earliest, h.start_time);
  }

  static Sender s;
  s.boot = earliest >= V5_BOOT_LEAD_SECONDS ? earliest - V5_BOOT_LEAD_SECONDS : 0;
  collector_open(&s.link, "v5send", args);

  uint64_t flows = 0;
  static FlowReader reader;
  static ByteSource source;
  for (const std::string& f : files) {
    FlowFileHeader h;
    int fd = open_flow(f, &h);
    byte_source_start(&source, fd, nullptr, 0, {});
    flow_reader_start(&reader, &source);
    for (;;) {
      const uint8_t* records;
      size_t count;
      FlowReadStatus st = flow_reader_next(&reader, &records, &count);
      if (st == FLOW_READ_ERROR) {
        errno = reader.error;
        v5send_fail_errno(f.c_str());
      }
      if (st == FLOW_READ_PARTIAL) {
        err_printf("v5send: %s: the %zu bytes after the last whole record are passed over\n", f.c_str(),
                   reader.trailing);
        err_flush();  // at once: the run goes on
      }
      if (st != FLOW_READ_RECORDS) break;
      for (size_t i = 0; i < count; i++) {
        FlowRecord r = decode_record(std::span<const uint8_t, FLOW_RECORD_SIZE>(records + i * FLOW_RECORD_SIZE,
                                                                               FLOW_RECORD_SIZE));
        if (r.end_offset < r.start_offset) {
          err_printf("v5send: %s: record %" PRIu64 " ends before it starts (offsets %u, %u), which v5 cannot carry\n",
                     f.c_str(), flows, r.start_offset, r.end_offset);
          fail_exit();
        }
        uint32_t last = uptime_ms(s, uint64_t(h.start_time) + r.end_offset, f);  // the later one first
        uint32_t first = uptime_ms(s, uint64_t(h.start_time) + r.start_offset, f);
        if (r.protocol == PROTO_ICMP) {
          uint16_t type_code = uint16_t(r.icmp_type << 8 | r.icmp_code);
          add_record(&s, r.src_addr, r.dst_addr, 0, type_code, r.protocol, r.fwd_packets, r.fwd_bytes, first, last);
          add_record(&s, r.dst_addr, r.src_addr, 0, type_code, r.protocol, r.rev_packets, r.rev_bytes, first, last);
        } else {
          add_record(&s, r.src_addr, r.dst_addr, r.src_port, r.dst_port, r.protocol, r.fwd_packets, r.fwd_bytes,
                     first, last);
          add_record(&s, r.dst_addr, r.src_addr, r.dst_port, r.src_port, r.protocol, r.rev_packets, r.rev_bytes,
                     first, last);
        }
        flows++;
      }
    }
    close(fd);
  }
  flush(&s);

  // Every datagram off the queue, and none dropped.
  double t = collector_drain(&s.link);
  err_printf("v5send: %" PRIu64 " flows sent as %" PRIu64 " v5 records in %" PRIu64
             " datagrams to %s port %u in %.2f s (%.0f records/s, %" PRIu64 " pauses), boot time %" PRIu64
             ", none dropped\n",
             flows, s.sequence, s.link.datagrams, args.host, args.port, t, t > 0 ? double(s.sequence) / t : 0.0,
             s.link.pauses, s.boot);
  err_flush();
  return 0;
}
