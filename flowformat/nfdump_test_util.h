// For tests: nfdump's records and files built from their parts, element
// by element, as the format lays them out (all little-endian).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flowformat/nfdump_format.h"

namespace nfdump_test {

using Bytes = std::vector<uint8_t>;

inline void put_le(Bytes& b, uint64_t v, int width) {
  for (int i = 0; i < width; i++) b.push_back(uint8_t(v >> (8 * i)));
}
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes le(uint64_t v, int width) {
  Bytes b;
  put_le(b, v, width);
  return b;
}

// One element: id, length with its 4-byte header, payload.
inline Bytes element(uint16_t id, const Bytes& payload) {
  Bytes b;
  put_le(b, id, 2);
  put_le(b, payload.size() + 4, 2);
  return b + payload;
}
inline Bytes generic(uint64_t first_ms, uint64_t last_ms, uint64_t packets, uint64_t bytes, uint16_t sport,
              uint16_t dport, uint8_t proto) {
  Bytes p;
  put_le(p, first_ms, 8);
  put_le(p, last_ms, 8);
  put_le(p, 0, 8);  // received
  put_le(p, packets, 8);
  put_le(p, bytes, 8);
  put_le(p, sport, 2);
  put_le(p, dport, 2);
  p.push_back(proto);
  p.push_back(0x1b);  // TCP flags
  p.push_back(0);
  p.push_back(0);
  return element(1, p);
}
inline Bytes ipv4(uint32_t src, uint32_t dst) {
  Bytes p;
  put_le(p, src, 4);
  put_le(p, dst, 4);
  return element(2, p);
}
inline Bytes ipv6(uint64_t src_hi, uint64_t src_lo, uint64_t dst_hi, uint64_t dst_lo) {
  Bytes p;
  put_le(p, src_hi, 8);
  put_le(p, src_lo, 8);
  put_le(p, dst_hi, 8);
  put_le(p, dst_lo, 8);
  return element(3, p);
}
inline Bytes counters(uint64_t out_packets, uint64_t out_bytes) {
  Bytes p;
  put_le(p, 1, 8);
  put_le(p, out_packets, 8);
  put_le(p, out_bytes, 8);
  return element(5, p);
}
inline Bytes layer2(uint8_t ip_version) {
  Bytes p(32, 0);
  p[26] = ip_version;
  return element(38, p);
}
// A record of `type` with `body` after its 4-byte header.
inline Bytes record(uint16_t type, const Bytes& body) {
  Bytes b;
  put_le(b, type, 2);
  put_le(b, body.size() + 4, 2);
  return b + body;
}
// A V3 record of the given elements.
inline Bytes v3(const std::vector<Bytes>& elements) {
  Bytes body;
  put_le(body, elements.size(), 2);
  body.insert(body.end(), {0, 1, 1, 0, 0, 9});  // engine, exporter, flags, version
  for (const Bytes& e : elements) body = body + e;
  return record(NF_REC_V3, body);
}

// A layout-2 file, uncompressed, of one data block of these records.
inline std::string nfdump_file_of(const std::vector<Bytes>& records) {
  Bytes payload;
  for (const Bytes& r : records) payload = payload + r;
  Bytes file;
  put_le(file, NF_MAGIC, 2);
  put_le(file, 2, 2);   // layout
  put_le(file, 0, 4);   // writer's version
  put_le(file, 0, 8);   // created
  file.push_back(NF_CODEC_NONE);
  file.push_back(0);    // not encrypted
  put_le(file, 0, 2);   // no appendix
  put_le(file, 0, 4);   // creator
  put_le(file, 0, 8);   // appendix offset
  put_le(file, 0, 4);   // block size
  put_le(file, 1, 4);   // one data block
  put_le(file, records.size(), 4);
  put_le(file, payload.size(), 4);
  put_le(file, NF_BLOCK_V2, 2);
  put_le(file, 0, 2);
  file = file + payload;
  return std::string(file.begin(), file.end());
}

}  // namespace nfdump_test
