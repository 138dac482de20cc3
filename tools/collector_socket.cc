// The socket to a collector on this machine and its pacing: see
// tools/collector_socket.h.

#include "tools/collector_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/output.h"

// Parses a sender's command line, opens a connected UDP socket to a collector that must run on
// this machine, and paces sending by that collector's receive queue and drop count as read from
// /proc/net/udp and /proc/net/udp6. sender_args comes first and yields the host, port and receive
// buffer size. collector_open then connects and records the drops seen so far and the start time.
// collector_send looks at the queue every check_every datagrams and waits while it is high, and
// collector_drain waits at the end for the queue to empty. Bad arguments, drops and a vanished
// collector end the program through fail_exit.
void sender_fail(const char* program, const char* what, const char* detail) {
  // An empty detail prints no colon, so the line reads just "program: what".
  err_printf("%s: %s%s%s\n", program, what, *detail ? ": " : "", detail);
  fail_exit();
}

void sender_fail_errno(const char* program, const char* name) {
  // Building the label may allocate and change errno, which fail_perror reads, so errno is put
  // back after it.
  int saved = errno;
  std::string label = std::string(program) + ": " + name;
  errno = saved;
  fail_perror(label.c_str());
}

static double now_seconds() {
  timespec t;
  // A monotonic clock keeps the drain timeout and the elapsed time clear of wall-clock changes.
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

static void pause_microseconds(long us) {
  // tv_nsec must stay below 1e9, so us must be under 1,000,000; the callers here pass 100, 200 and
  // 1000.
  timespec t = {0, us * 1000};
  nanosleep(&t, nullptr);
}

// A number in a file of /proc/sys; 0 when it cannot be read.
static uint64_t read_sysctl(const char* path) {
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  unsigned long long v = 0;
  // A file that does not begin with a number also gives 0, which sender_args then treats as below
  // RCVBUF_MIN.
  if (fscanf(f, "%llu", &v) != 1) v = 0;
  fclose(f);
  return v;
}

SenderArgs sender_args(const char* program, const char* usage, int* argc, char*** argv) {
  SenderArgs a = {};
  int n = *argc;
  char** v = *argv;
  // The system default is read first so that a --rcvbuf given after it replaces it.
  a.rcvbuf = read_sysctl("/proc/sys/net/core/rmem_default");
  // --rcvbuf is recognised only as the first option.
  if (n >= 3 && strcmp(v[1], "--rcvbuf") == 0) {
    char* end = nullptr;
    a.rcvbuf = strtoull(v[2], &end, 10);
    if (*v[2] == '\0' || *end != '\0' || a.rcvbuf < RCVBUF_MIN) {
      err_printf("%s: --rcvbuf must be a number of bytes, at least %" PRIu64 ": %s\n", program, RCVBUF_MIN, v[2]);
      fail_exit();
    }
    n -= 2;
    v += 2;
  }
  // Past any --rcvbuf, the program name, host, port and at least one more argument are needed.
  if (n < 4) {
    err_printf("usage: %s\n", usage);
    fail_exit();
  }
  if (a.rcvbuf < RCVBUF_MIN) {
    err_printf("%s: net.core.rmem_default is unreadable or below %" PRIu64 " bytes: give --rcvbuf\n", program,
               RCVBUF_MIN);
    fail_exit();
  }
  char* end = nullptr;
  unsigned long port = strtoul(v[2], &end, 10);
  // For example "0", "65536" and "80x" are refused.
  if (*v[2] == '\0' || *end != '\0' || port == 0 || port > 65535)
    sender_fail(program, "PORT must be a number from 1 to 65535", v[2]);
  a.host = v[1];
  a.port_text = v[2];
  a.port = uint16_t(port);
  *argc = n - 3;
  *argv = v + 3;
  return a;
}

struct QueueState {
  uint64_t rx;     // bytes queued for the socket
  uint64_t drops;  // datagrams the socket dropped since it was made
};

// The receive queue and drop count of the UDP sockets bound to port on this
// machine (IPv4 and IPv6, any address, added up); false when none is.
static bool read_queue(uint16_t port, QueueState* q) {
  static char buf[1 << 16];
  *q = {};
  bool found = false;
  // Both files are read so that a collector bound on IPv6 is found too.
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
    // Each pass takes the line after the newline at `at`; the test stops at the file's trailing
    // newline.
    while (at != std::string::npos && at + 1 < text.size()) {
      size_t end = text.find('\n', at + 1);
      std::string line = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      at = end;
      char local[64], remote[64], queues[40];
      unsigned state;
      // The first field is skipped; queues holds "tx:rx" in hex, so "00000000:00000340" gives rx
      // 0x340, that is 832 bytes.
      if (sscanf(line.c_str(), "%*s %63s %63s %x %39s", local, remote, &state, queues) != 4) continue;
      const char* colon = strrchr(local, ':');
      // The local port is the hex after the last colon: "0100007F:1F90" is port 8080.
      if (!colon || strtoul(colon + 1, nullptr, 16) != port) continue;
      const char* qcolon = strchr(queues, ':');
      if (!qcolon) continue;
      const char* last_blank = strrchr(line.c_str(), ' ');
      if (!last_blank) continue;
      q->rx += strtoull(qcolon + 1, nullptr, 16);
      // drops is the line's last field, in decimal.
      q->drops += strtoull(last_blank + 1, nullptr, 10);
      found = true;
    }
  }
  return found;
}

// Exits 1 when the collector has dropped anything since the run began.
static void check_drops(const CollectorSocket& c, const QueueState& q) {
  // Only drops since collector_open count, not ones the socket had before.
  if (q.drops > c.drops_before) {
    err_printf("%s: the collector's socket on port %u dropped %" PRIu64
               " datagrams (drops in /proc/net/udp): its flows are lost\n",
               c.program, c.port, q.drops - c.drops_before);
    fail_exit();
  }
}

static QueueState look(const CollectorSocket& c) {
  QueueState q;
  if (!read_queue(c.port, &q)) {
    err_printf("%s: no UDP socket is bound to port %u any more: the collector has gone\n", c.program, c.port);
    fail_exit();
  }
  check_drops(c, q);
  return q;
}

void collector_open(CollectorSocket* c, const char* program, const SenderArgs& args) {
  *c = {};
  c->program = program;
  c->host = args.host;
  c->port = args.port;
  // Never more than half the buffer: a quarter, and a quarter's worth of
  // datagrams sent before the next look.
  c->queue_high = args.rcvbuf / 4;
  c->queue_low = args.rcvbuf / 16;
  c->check_every = c->queue_high / DATAGRAM_TRUESIZE;

  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(args.host, args.port_text, &hints, &res);
  if (rc != 0) sender_fail(program, args.host, gai_strerror(rc));
  // Only the first address getaddrinfo returns is tried.
  c->sock = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (c->sock < 0) sender_fail_errno(program, "socket");
  if (connect(c->sock, res->ai_addr, res->ai_addrlen) != 0) sender_fail_errno(program, "connect");
  freeaddrinfo(res);

  QueueState q;
  // The port must be found in /proc, so a collector on another host is refused even though connect
  // succeeded.
  if (!read_queue(c->port, &q)) {
    err_printf("%s: no UDP socket is bound to port %u on this machine (/proc/net/udp): %s "
               "paces itself by the collector's receive queue, so the collector must run here\n",
               program, c->port, program);
    fail_exit();
  }
  c->drops_before = q.drops;
  c->started = now_seconds();
}

void collector_send(CollectorSocket* c, const uint8_t* datagram, size_t n) {
  for (;;) {
    ssize_t sent = send(c->sock, datagram, n, 0);
    if (sent == ssize_t(n)) break;
    // These errors mean the send may succeed later, so it is retried after 100 µs.
    if (sent < 0 && (errno == EINTR || errno == ENOBUFS || errno == EAGAIN)) {
      pause_microseconds(100);
      continue;
    }
    sender_fail_errno(c->program, "send");
  }
  c->datagrams++;
  // When check_every is 0 the queue is looked at after every datagram.
  if (++c->since_check >= c->check_every) {
    c->since_check = 0;
    QueueState q = look(*c);
    // Once above the high mark the sender waits down to the low mark, not just below high, and
    // counts one pause for it.
    if (q.rx > c->queue_high) {
      c->pauses++;
      while (q.rx > c->queue_low) {
        pause_microseconds(200);
        q = look(*c);
      }
    }
  }
}

double collector_drain(CollectorSocket* c) {
  double sent_at = now_seconds();
  for (;;) {
    QueueState q = look(*c);
    if (q.rx == 0) break;
    // The timeout runs from the start of draining, while the value returned runs from
    // collector_open.
    if (now_seconds() - sent_at > DRAIN_SECONDS) {
      err_printf("%s: the collector's queue on port %u still holds %" PRIu64 " bytes after %d s\n", c->program,
                 c->port, q.rx, DRAIN_SECONDS);
      fail_exit();
    }
    pause_microseconds(1000);
  }
  return now_seconds() - c->started;
}
