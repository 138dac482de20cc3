// A stand-in for a collector in the senders' end-to-end tests (v5send,
// v9send): a UDP socket on 127.0.0.1 and a thread that keeps reading it, as
// a collector would, so that the sender sees its queue drain; and the
// big-endian fields of the datagrams it keeps.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class Collector {
 public:
  Collector() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("cannot bind a UDP socket on 127.0.0.1");
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    timeval t = {0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    reader_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        ssize_t got = recv(fd_, buf, sizeof buf, 0);
        if (got >= 0) datagrams_.emplace_back(buf, size_t(got));
      }
    });
  }
  ~Collector() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    close(fd_);
  }
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
  unsigned port() const { return port_; }
  // Every datagram received; call once the sender has ended.
  std::vector<std::string> datagrams() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    return datagrams_;
  }

 private:
  int fd_;
  unsigned port_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::vector<std::string> datagrams_;
};

// The big-endian field at byte `at` of a datagram.
inline uint32_t be16(const std::string& d, size_t at) { return uint32_t(uint8_t(d[at])) << 8 | uint8_t(d[at + 1]); }
inline uint32_t be32(const std::string& d, size_t at) { return be16(d, at) << 16 | be16(d, at + 2); }
inline uint64_t be64(const std::string& d, size_t at) { return uint64_t(be32(d, at)) << 32 | be32(d, at + 4); }
