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
// Pacing: a collector that falls behind drops datagrams silently, so
// v5send watches the receiving socket's queue in /proc/net/udp (the socket
// bound to PORT on this machine) and pauses while it holds more than a
// quarter of the socket's buffer, until it is down to a sixteenth. BYTES
// is that buffer as the kernel holds it (`ss -m` shows it as rb): twice
// what the collector asked for with SO_RCVBUF, at most twice
// net.core.rmem_max; nfcapd -B 4194304 gets 8388608 where rmem_max allows.
// Without --rcvbuf it is net.core.rmem_default, what a socket gets when it
// asks for nothing. The queue is looked at often enough that it never holds
// more than half the buffer. The same line's drop counter is watched too:
// a datagram dropped ends the run with status 1. At the end v5send waits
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

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/output.h"
#include "flowformat/flow_format.h"
#include "flowformat/flow_reader.h"

namespace {

constexpr size_t V5_HEADER_SIZE = 24;
constexpr size_t V5_RECORD_SIZE = 48;
constexpr size_t V5_RECORDS_PER_DATAGRAM = 30;
constexpr size_t V5_DATAGRAM_MAX = V5_HEADER_SIZE + V5_RECORDS_PER_DATAGRAM * V5_RECORD_SIZE;
static_assert(V5_DATAGRAM_MAX == 1464);

// The boot time lies this far before the earliest header start.
constexpr uint32_t V5_BOOT_LEAD_SECONDS = 60;
// The largest whole-second uptime whose milliseconds fit in 32 bits.
constexpr uint64_t V5_UPTIME_MAX_SECONDS = UINT32_MAX / 1000;

// What a full datagram takes of the receiving socket's buffer in the
// kernel's accounting of /proc/net/udp, over loopback.
constexpr uint64_t V5_DATAGRAM_TRUESIZE = 2304;
// The smallest buffer v5send can pace for: a quarter of it holds a few
// datagrams.
constexpr uint64_t V5_RCVBUF_MIN = 16 * V5_DATAGRAM_TRUESIZE;
// How long the queue gets to drain at the end.
constexpr int V5_DRAIN_SECONDS = 120;

// Writes "v5send: what[: detail]" on standard error and exits 1.
[[noreturn]] void v5send_fail(const char* what, const char* detail = "") {
  err_printf("v5send: %s%s%s\n", what, *detail ? ": " : "", detail);
  fail_exit();
}

// Reports "v5send: NAME: <the system's reason>" in the perror form and
// exits 1.
[[noreturn]] void v5send_fail_errno(const char* name) {
  int saved = errno;
  std::string label = std::string("v5send: ") + name;
  errno = saved;
  fail_perror(label.c_str());
}

void put_be16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}

double now_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void pause_microseconds(long us) {
  timespec t = {0, us * 1000};
  nanosleep(&t, nullptr);
}

// ---- the collector's socket ------------------------------------------------

struct QueueState {
  uint64_t rx;     // bytes queued for the socket
  uint64_t drops;  // datagrams the socket dropped since it was made
};

// The receive queue and drop count of the UDP sockets bound to port on this
// machine (IPv4 and IPv6, any address, added up); false when none is.
bool read_queue(uint16_t port, QueueState* q) {
  static char buf[1 << 16];
  *q = {};
  bool found = false;
  for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
    if (found) break;  // an IPv4 collector: no need to walk IPv6's too
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, size_t(n));
    }
    close(fd);
    // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when
    //  retrnsmt   uid  timeout inode ref pointer drops"
    size_t at = text.find('\n');  // past the heading
    while (at != std::string::npos && at + 1 < text.size()) {
      size_t end = text.find('\n', at + 1);
      std::string line = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      at = end;
      char local[64], remote[64], queues[40];
      unsigned state;
      if (sscanf(line.c_str(), "%*s %63s %63s %x %39s", local, remote, &state, queues) != 4) continue;
      const char* colon = strrchr(local, ':');
      if (!colon || strtoul(colon + 1, nullptr, 16) != port) continue;
      const char* qcolon = strchr(queues, ':');
      if (!qcolon) continue;
      const char* last_blank = strrchr(line.c_str(), ' ');
      if (!last_blank) continue;
      q->rx += strtoull(qcolon + 1, nullptr, 16);
      q->drops += strtoull(last_blank + 1, nullptr, 10);
      found = true;
    }
  }
  return found;
}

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
  int sock;
  uint16_t port;
  uint64_t boot;  // B, seconds since the epoch
  uint8_t datagram[V5_DATAGRAM_MAX];
  size_t records;      // in the datagram being filled
  uint32_t uptime;     // its largest Last
  uint64_t sequence;   // records sent before it
  uint64_t datagrams;  // sent
  uint64_t drops_before;
  uint64_t queue_high;   // bytes: a quarter of the socket's buffer
  uint64_t queue_low;    // a sixteenth
  uint64_t check_every;  // datagrams between two looks at the queue
  uint64_t since_check;
  uint64_t pauses;       // looks at a queue above queue_high
};

// Exits 1 when the collector has dropped anything since the run began.
void check_drops(const Sender& s, const QueueState& q) {
  if (q.drops > s.drops_before) {
    err_printf("v5send: the collector's socket on port %u dropped %" PRIu64
               " datagrams (drops in /proc/net/udp): its flows are lost\n",
               s.port, q.drops - s.drops_before);
    fail_exit();
  }
}

QueueState look(const Sender& s) {
  QueueState q;
  if (!read_queue(s.port, &q)) {
    err_printf("v5send: no UDP socket is bound to port %u any more: the collector has gone\n", s.port);
    fail_exit();
  }
  check_drops(s, q);
  return q;
}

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
  size_t n = V5_HEADER_SIZE + s->records * V5_RECORD_SIZE;
  for (;;) {
    ssize_t sent = send(s->sock, s->datagram, n, 0);
    if (sent == ssize_t(n)) break;
    if (sent < 0 && (errno == EINTR || errno == ENOBUFS || errno == EAGAIN)) {
      pause_microseconds(100);
      continue;
    }
    fail_perror("v5send: send");
  }
  s->sequence += s->records;
  s->datagrams++;
  s->records = 0;
  s->uptime = 0;
  if (++s->since_check >= s->check_every) {
    s->since_check = 0;
    QueueState q = look(*s);
    if (q.rx > s->queue_high) {
      s->pauses++;
      while (q.rx > s->queue_low) {
        pause_microseconds(200);
        q = look(*s);
      }
    }
  }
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

int connect_to(const char* host, const char* port) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host, port, &hints, &res);
  if (rc != 0) v5send_fail(host, gai_strerror(rc));
  int sock = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (sock < 0) fail_perror("v5send: socket");
  if (connect(sock, res->ai_addr, res->ai_addrlen) != 0) fail_perror("v5send: connect");
  freeaddrinfo(res);
  return sock;
}

}  // namespace

// A number in a file of /proc/sys; 0 when it cannot be read.
static uint64_t read_sysctl(const char* path) {
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  unsigned long long v = 0;
  if (fscanf(f, "%llu", &v) != 1) v = 0;
  fclose(f);
  return v;
}

int main(int argc, char** argv) {
  uint64_t rcvbuf = read_sysctl("/proc/sys/net/core/rmem_default");
  if (argc >= 3 && strcmp(argv[1], "--rcvbuf") == 0) {
    char* end = nullptr;
    rcvbuf = strtoull(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || rcvbuf < V5_RCVBUF_MIN) {
      err_printf("v5send: --rcvbuf must be a number of bytes, at least %" PRIu64 ": %s\n", V5_RCVBUF_MIN,
                 argv[2]);
      fail_exit();
    }
    argc -= 2;
    argv += 2;
  }
  if (argc < 4) {
    err_printf("usage: v5send [--rcvbuf BYTES] HOST PORT PATH...\n");
    fail_exit();
  }
  if (rcvbuf < V5_RCVBUF_MIN) {
    err_printf("v5send: net.core.rmem_default is unreadable or below %" PRIu64 " bytes: give --rcvbuf\n",
               V5_RCVBUF_MIN);
    fail_exit();
  }
  char* end = nullptr;
  unsigned long port = strtoul(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0' || port == 0 || port > 65535)
    v5send_fail("PORT must be a number from 1 to 65535", argv[2]);

  std::vector<std::string> files;
  for (int i = 3; i < argc; i++) add_paths(argv[i], &files);
  if (files.empty()) v5send_fail("no flow files in the paths given");

  // B from the headers alone: no record starts before its file's start.
  uint64_t earliest = UINT64_MAX;
  for (const std::string& f : files) {
    FlowFileHeader h;
    close(open_flow(f, &h));
    earliest = std::min<uint64_t>(earliest, h.start_time);
  }

  static Sender s;
  s.port = uint16_t(port);
  // Never more than half the buffer: a quarter, and a quarter's worth of
  // datagrams sent before the next look.
  s.queue_high = rcvbuf / 4;
  s.queue_low = rcvbuf / 16;
  s.check_every = s.queue_high / V5_DATAGRAM_TRUESIZE;
  s.boot = earliest >= V5_BOOT_LEAD_SECONDS ? earliest - V5_BOOT_LEAD_SECONDS : 0;
  s.sock = connect_to(argv[1], argv[2]);
  QueueState q;
  if (!read_queue(s.port, &q)) {
    err_printf("v5send: no UDP socket is bound to port %u on this machine (/proc/net/udp): v5send "
               "paces itself by the collector's receive queue, so the collector must run here\n",
               s.port);
    fail_exit();
  }
  s.drops_before = q.drops;

  double t0 = now_seconds();
  uint64_t flows = 0;
  static FlowReader reader;
  for (const std::string& f : files) {
    FlowFileHeader h;
    int fd = open_flow(f, &h);
    flow_reader_start(&reader, fd);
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
  double sent_at = now_seconds();

  // Every datagram off the queue, and none dropped.
  for (;;) {
    q = look(s);
    if (q.rx == 0) break;
    if (now_seconds() - sent_at > V5_DRAIN_SECONDS) {
      err_printf("v5send: the collector's queue on port %u still holds %" PRIu64 " bytes after %d s\n", s.port,
                 q.rx, V5_DRAIN_SECONDS);
      fail_exit();
    }
    pause_microseconds(1000);
  }
  double t = now_seconds() - t0;
  err_printf("v5send: %" PRIu64 " flows sent as %" PRIu64 " v5 records in %" PRIu64
             " datagrams to %s port %u in %.2f s (%.0f records/s, %" PRIu64 " pauses), boot time %" PRIu64
             ", none dropped\n",
             flows, s.sequence, s.datagrams, argv[1], s.port, t, t > 0 ? double(s.sequence) / t : 0.0, s.pauses,
             s.boot);
  err_flush();
  return 0;
}
