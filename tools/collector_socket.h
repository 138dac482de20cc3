// The UDP socket from a NetFlow sender of test data (v5send, v9send) to a
// collector on this machine, and what both senders share around it: their
// command line's socket part, big-endian fields, the way a run fails, and
// the pacing by the collector's receive queue that keeps a collector that
// falls behind from dropping datagrams silently.
//
// Pacing: the sender watches the receiving socket's queue in /proc/net/udp
// (the socket bound to PORT on this machine, IPv4 or IPv6) and pauses while
// it holds more than a quarter of the socket's buffer, until it is down to
// a sixteenth. That buffer is the --rcvbuf BYTES of the command line, as
// the kernel holds it (`ss -m` shows it as rb): twice what the collector
// asked for with SO_RCVBUF, at most twice net.core.rmem_max; nfcapd -B
// 4194304 gets 8388608 where rmem_max allows. Without --rcvbuf it is
// net.core.rmem_default, what a socket gets when it asks for nothing. The
// queue is looked at often enough that it never holds more than half the
// buffer. The same line's drop counter is watched too: a datagram dropped
// ends the run with status 1. At the end the sender waits until the queue
// is empty and checks the drops once more.
#pragma once

#include <cstddef>
#include <cstdint>

// The largest datagram a sender sends: a full v5 datagram (30 records).
constexpr size_t DATAGRAM_MAX = 1464;
// What a datagram of at most DATAGRAM_MAX bytes takes of the receiving
// socket's buffer in the kernel's accounting of /proc/net/udp, over
// loopback.
constexpr uint64_t DATAGRAM_TRUESIZE = 2304;
// The smallest buffer a sender can pace for: a quarter of it holds a few
// datagrams.
constexpr uint64_t RCVBUF_MIN = 16 * DATAGRAM_TRUESIZE;
// How long the queue gets to drain at the end.
constexpr int DRAIN_SECONDS = 120;

// Writes "PROGRAM: what[: detail]" on standard error and exits 1.
[[noreturn]] void sender_fail(const char* program, const char* what, const char* detail = "");
// Reports "PROGRAM: NAME: <the system's reason for errno>" in the perror
// form and exits 1.
[[noreturn]] void sender_fail_errno(const char* program, const char* name);

// A sender's command line, PROGRAM [--rcvbuf BYTES] HOST PORT INPUT...:
// reads the socket part; *argc and *argv are moved past it, to the
// INPUTs. Exits 1 with "usage: USAGE" on standard error when HOST, PORT or
// every INPUT is missing, and with a message on a bad BYTES or PORT, or
// without --rcvbuf on an rmem_default that is unreadable or too small for
// pacing.
struct SenderArgs {
  const char* host;
  const char* port_text;
  uint16_t port;
  uint64_t rcvbuf;  // bytes
};
SenderArgs sender_args(const char* program, const char* usage, int* argc, char*** argv);

// The socket, the pacing state and what was sent.
struct CollectorSocket {
  const char* program;  // the prefix of its messages
  const char* host;
  int sock;
  uint16_t port;
  uint64_t drops_before;  // the drops in /proc/net/udp when the run began
  uint64_t queue_high;    // bytes: a quarter of the socket's buffer
  uint64_t queue_low;     // a sixteenth
  uint64_t check_every;   // datagrams between two looks at the queue
  uint64_t since_check;
  uint64_t pauses;     // looks at a queue above queue_high
  uint64_t datagrams;  // sent
  double started;      // monotonic seconds at collector_open
};

// Connects a UDP socket to the collector; exits 1 when HOST does not
// resolve, the socket cannot be made, or no UDP socket is bound to PORT
// on this machine (the sender cannot pace itself then).
void collector_open(CollectorSocket* c, const char* program, const SenderArgs& args);
// Sends one datagram of n bytes (at most DATAGRAM_MAX), then looks at the
// collector's queue when it is due and pauses while the queue is too full;
// exits 1 when the send fails, the collector has dropped a datagram or its
// socket has gone.
void collector_send(CollectorSocket* c, const uint8_t* datagram, size_t n);
// Waits until the collector's queue is empty and checks the drops once
// more; exits 1 when it does not empty within DRAIN_SECONDS. Returns the
// seconds since collector_open.
double collector_drain(CollectorSocket* c);

// A big-endian field at p, of any alignment.
inline void put_be16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void put_be64(uint8_t* p, uint64_t v) {
  put_be32(p, uint32_t(v >> 32));
  put_be32(p + 4, uint32_t(v));
}
