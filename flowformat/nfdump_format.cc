#include "flowformat/nfdump_format.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Says what is wrong, in the words of a message the caller names the file in.
__attribute__((format(printf, 2, 3))) static void put_problem(NfProblem* why, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(why->text, sizeof why->text, fmt, ap);
  va_end(ap);
}

bool nf_is_nfdump(const uint8_t* p, size_t n) {
  if (n < NF_SNIFF_SIZE || load_le16(p) != NF_MAGIC) return false;
  uint16_t layout = load_le16(p + 2);
  return layout == 1 || layout == 2;
}

bool nf_foreign(const uint8_t* p, size_t n, NfProblem* why) {
  if (n >= 2 && p[0] == 0xA5 && p[1] == 0x0C) {
    put_problem(why, "an nfdump file written on a big-endian host, which this version does not read");
    return true;
  }
  if (n >= NF_SNIFF_SIZE && load_le16(p) == NF_MAGIC && !nf_is_nfdump(p, n)) {
    put_problem(why, "an nfdump file of layout %u: this version reads layouts 1 and 2", load_le16(p + 2));
    return true;
  }
  return false;
}

size_t nf_header_size(const uint8_t* p) { return load_le16(p + 2) == 1 ? NF_V1_HEADER_SIZE : NF_HEADER_SIZE; }

// The codec bits of a layout-1 header's flags.
static constexpr uint32_t V1_LZO = 0x01, V1_BZIP2 = 0x08, V1_LZ4 = 0x10;

bool nf_decode_header(const uint8_t* p, size_t n, NfHeader* h, NfProblem* why) {
  *h = {};
  size_t need = nf_header_size(p);
  if (n < need) {
    put_problem(why, "nfdump file cut short in its header: %zu of %zu bytes", n, need);
    return false;
  }
  if (load_le16(p + 2) == 1) {
    h->layout = 1;
    uint32_t flags = load_le32(p + 4);
    uint32_t codecs = flags & (V1_LZO | V1_BZIP2 | V1_LZ4);
    if (codecs & (codecs - 1)) {
      put_problem(why, "nfdump file whose flags 0x%x name more than one compression", flags);
      return false;
    }
    h->codec = codecs == V1_LZO ? NF_CODEC_LZO : codecs == V1_BZIP2 ? NF_CODEC_BZIP2
             : codecs == V1_LZ4 ? NF_CODEC_LZ4 : NF_CODEC_NONE;
    h->blocks = load_le32(p + 8);
    h->first_block = NF_V1_HEADER_SIZE;
    h->has_summary = true;
    h->summary.flows = load_le64(p + 140);
    h->summary.bytes = load_le64(p + 148);
    h->summary.packets = load_le64(p + 156);
    h->summary.first = (uint64_t{load_le32(p + 260)} * 1000 + load_le16(p + 268)) / 1000;
    h->summary.last = (uint64_t{load_le32(p + 264)} * 1000 + load_le16(p + 270)) / 1000;
    return true;
  }
  h->layout = 2;
  h->codec = p[16];
  if (p[17] != 0) {
    put_problem(why, "nfdump file encrypted (encryption %u), which cannot be read", p[17]);
    return false;
  }
  if (h->codec >= NF_CODEC_COUNT) {
    put_problem(why, "nfdump file of unknown compression %u (0 to 4 are known)", h->codec);
    return false;
  }
  h->appendix_blocks = load_le16(p + 18);
  h->appendix_offset = load_le64(p + 24);
  h->blocks = load_le32(p + 36);
  h->first_block = NF_HEADER_SIZE;
  return true;
}

NfBlockHeader nf_decode_block_header(const uint8_t* p) {
  return {load_le32(p), load_le32(p + 4), load_le16(p + 8)};
}

void nf_decoder_reset(NfDecoder* d) {
  // A new generation undefines every map without touching a megabyte of
  // them for each file; once in four billion files they are cleared.
  if (++d->generation == 0) {
    memset(d->map, 0, sizeof d->map);
    d->generation = 1;
  }
  d->shape = {};
}

// Bytes of data that each layout-1 extension adds to a common record; 0
// for an id this reader has no size for. Ids 1 to 3 are the fields every
// record has, and add nothing.
static constexpr uint8_t V1_EXTENSION_SIZE[49] = {
    0, 0, 0, 0, 4, 8, 4, 8, 4, 4, 16, 4, 16, 4, 4, 8, 4, 8, 4, 8, 16, 16, 40, 4, 16, 4,
    8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 4, 8, 32, 24, 24, 72, 0, 24, 12, 0, 8};

static bool known_extension(uint16_t id) {
  return (id >= 1 && id <= 3) || (id < sizeof V1_EXTENSION_SIZE && V1_EXTENSION_SIZE[id] != 0);
}

static void define_map(const uint8_t* p, size_t size, NfDecoder* maps) {
  NfMap m = {};
  m.generation = maps->generation;
  for (size_t at = 8; at + 2 <= size; at += 2) {
    uint16_t id = load_le16(p + at);
    if (id == 0) break;
    if (!known_extension(id)) {
      m.unknown_extension = id;
      break;
    }
    if (id == 14 || id == 15) {
      m.out_packets_at = m.data_size;
      m.out_packets_width = id == 14 ? 4 : 8;
    }
    if (id == 16 || id == 17) {
      m.out_bytes_at = m.data_size;
      m.out_bytes_width = id == 16 ? 4 : 8;
    }
    m.data_size += id <= 3 ? 0 : V1_EXTENSION_SIZE[id];
  }
  maps->map[load_le16(p + 4)] = m;
}

static uint64_t load_le(const uint8_t* p, uint8_t width) { return width == 8 ? load_le64(p) : load_le32(p); }

// An IPv6 address as both layouts store it: two u64, the high half first.
static Address6 load_address6(const uint8_t* p) { return Address6{load_le64(p)} << 64 | load_le64(p + 8); }

// Where a record stands, for a message.
struct RecordPlace {
  uint32_t index;
  size_t offset;
};

// A layout-1 common record: 32 bytes, then addresses, packets, bytes and
// the extension data its map describes.
//   off  width  field
//     4    1    flags: 0x01 IPv6, 0x02 64-bit packets, 0x04 64-bit bytes
//     6    2    extension map id
//     8    2    msecFirst        12  4  first (s)   → first ms
//    10    2    msecLast         16  4  last (s)    → last ms
//    22    1    protocol         24  2  srcPort     26  2  dstPort
static bool decode_common(const uint8_t* p, size_t size, const NfDecoder* maps, NfRecord* r, RecordPlace at,
                          NfProblem* why) {
  if (size < 32) {
    put_problem(why, "record %u at byte %zu: a flow record of %zu bytes, shorter than its 32-byte header", at.index,
        at.offset, size);
    return false;
  }
  uint8_t flags = p[4];
  uint16_t map_id = load_le16(p + 6);
  const NfMap& m = maps->map[map_id];
  if (m.generation != maps->generation) {
    put_problem(why, "record %u at byte %zu: refers to extension map %u, which no record before it defines", at.index,
        at.offset, map_id);
    return false;
  }
  if (m.unknown_extension != 0) {
    put_problem(why, "record %u at byte %zu: its extension map %u names extension %u, unknown to this version",
        at.index, at.offset, map_id, m.unknown_extension);
    return false;
  }
  size_t address_size = flags & 0x01 ? 32 : 8;
  uint8_t packets_width = flags & 0x02 ? 8 : 4;
  uint8_t bytes_width = flags & 0x04 ? 8 : 4;
  size_t need = 32 + address_size + packets_width + bytes_width + m.data_size;
  if (need > size) {
    put_problem(why, "record %u at byte %zu: %zu bytes, fewer than the %zu that its fields and extension map %u take",
        at.index, at.offset, size, need, map_id);
    return false;
  }
  *r = {};
  r->flow.start = (uint64_t{load_le32(p + 12)} * 1000 + load_le16(p + 8)) / 1000;
  r->flow.end = (uint64_t{load_le32(p + 16)} * 1000 + load_le16(p + 10)) / 1000;
  r->flow.timed = load_le32(p + 12) != 0 || load_le16(p + 8) != 0 || load_le32(p + 16) != 0 || load_le16(p + 10) != 0;
  r->protocol = p[22];
  r->src_port = load_le16(p + 24);
  r->dst_port = load_le16(p + 26);
  const uint8_t* d = p + 32;
  r->flow.family = flags & 0x01 ? AddressFamily::IPV6 : AddressFamily::IPV4;
  if (flags & 0x01) {
    r->src6 = load_address6(d);
    r->dst6 = load_address6(d + 16);
  } else {
    r->flow.src_addr = load_le32(d);
    r->flow.dst_addr = load_le32(d + 4);
  }
  d += address_size;
  r->flow.fwd_packets = load_le(d, packets_width);
  d += packets_width;
  r->flow.fwd_bytes = load_le(d, bytes_width);
  d += bytes_width;
  if (m.out_packets_width) r->flow.rev_packets = load_le(d + m.out_packets_at, m.out_packets_width);
  if (m.out_bytes_width) r->flow.rev_bytes = load_le(d + m.out_bytes_at, m.out_bytes_width);
  return true;
}

// Element ids of a V3 record that a flow is made of, and the payload each
// must have at least to be read; a shorter one counts as absent.
static constexpr uint16_t EL_GENERIC = 1, EL_IPV4 = 2, EL_IPV6 = 3, EL_COUNTERS = 5, EL_NSEL = 19, EL_NAT = 25,
                          EL_LAYER2 = 38;

// A V3 record: a 12-byte header whose u16 at 4 counts the elements that
// follow, each u16 id, u16 length (header included), payload:
//   id  payload  fields used (offsets in the payload)
//    1    48     msecFirst 0, msecLast 8, inPackets 24, inBytes 32,
//                srcPort 40, dstPort 42 (ICMP: type × 256 + code), proto 44
//    2     8     IPv4 src 0, dst 4 (u32 numbers)
//    3    32     IPv6 src 0 (two u64: high, low half), dst 16
//    5    24     outPackets 8, outBytes 16 (dst → src)
//   19, 25  8    msecEvent 0: the start of an event record without msecFirst
//   38    27     ipVersion 26: which address element holds when both do
// The last element of an id holds; elements are found by id, skipped by
// their stored length. Where they lie is a V3Layout.

// Walks the elements of a V3 record of `size` bytes: false, with *why,
// when their lengths do not add up.
static bool walk_v3(const uint8_t* p, size_t size, V3Layout* l, V3Shape* shape, RecordPlace at, NfProblem* why) {
  if (size < 12) {
    put_problem(why, "record %u at byte %zu: a flow record of %zu bytes, shorter than its 12-byte header", at.index,
        at.offset, size);
    return false;
  }
  uint32_t elements = load_le16(p + 4);
  *l = {};
  shape->elements = 0;  // until this walk has succeeded
  uint16_t nsel = 0, nat = 0;
  size_t e = 12;
  for (uint32_t i = 0; i < elements; i++) {
    if (size - e < 4) {
      put_problem(why, "record %u at byte %zu: element %u of %u starts at byte %zu, beyond the record's %zu bytes",
          at.index, at.offset, i, elements, e, size);
      return false;
    }
    uint16_t id = load_le16(p + e);
    uint16_t len = load_le16(p + e + 2);
    if (len < 4 || len > size - e) {
      put_problem(why, "record %u at byte %zu: element %u (id %u) has the impossible length %u (4 to %zu)", at.index,
          at.offset, i, id, len, size - e);
      return false;
    }
    if (i < V3_SHAPE_ELEMENTS) {
      shape->at[i] = uint16_t(e);
      shape->heads[i] = load_le32(p + e);
    }
    // The offset of the payload when it is long enough to be read, else 0.
    uint16_t payload = uint16_t(e + 4);
    size_t have = len - 4u;
    switch (id) {
      case EL_GENERIC: l->generic = have >= 48 ? payload : 0; break;
      case EL_IPV4: l->ipv4 = have >= 8 ? payload : 0; break;
      case EL_IPV6: l->ipv6 = have >= 32 ? payload : 0; break;
      case EL_COUNTERS: l->counters = have >= 24 ? payload : 0; break;
      case EL_NSEL: nsel = have >= 8 ? payload : 0; break;
      case EL_NAT: nat = have >= 8 ? payload : 0; break;
      case EL_LAYER2: l->layer2 = have >= 27 ? payload : 0; break;
      default: break;
    }
    e += len;
  }
  l->event = nsel ? nsel : nat;
  // Records of one template have one shape: the next is compared with it
  // rather than walked again.
  shape->elements = elements <= V3_SHAPE_ELEMENTS ? uint8_t(elements) : 0;
  shape->head = load_le32(p + 2);
  shape->layout = *l;
  return true;
}

// Where the elements of a V3 record lie: those of the last record when it
// has the same size and element headers, else walked.
[[gnu::always_inline]] static inline bool v3_layout(const uint8_t* p, size_t size, V3Shape* shape, V3Layout* l,
                                                    RecordPlace at, NfProblem* why) {
  uint32_t n = shape->elements;
  if (n > 0 && load_le32(p + 2) == shape->head) {
    bool same = true;
    for (uint32_t i = 0; i < n; i++) same &= load_le32(p + shape->at[i]) == shape->heads[i];
    if (same) {
      *l = shape->layout;
      return true;
    }
  }
  return walk_v3(p, size, l, shape, at, why);
}

// Which address element of a record holds: IPv4 (true) or IPv6.
static bool v3_is_ipv4(const uint8_t* p, const V3Layout& l) {
  if (!l.ipv6) return true;
  if (!l.ipv4) return false;
  // Exporters that send both kinds: the layer-2 element says which holds;
  // else the IPv4 one, unless it holds only zeros.
  uint8_t version = l.layer2 ? p[l.layer2 + 26] : 0;
  if (version == 4 || version == 6) return version == 4;
  return load_le64(p + l.ipv4) != 0;
}

// The flow of a V3 record, its addresses aside.
[[gnu::always_inline]] static inline void v3_flow(const uint8_t* p, const V3Layout& l, Flow* f) {
  uint64_t first_ms = 0, last_ms = 0;
  f->fwd_packets = f->fwd_bytes = 0;
  if (l.generic) {
    const uint8_t* g = p + l.generic;
    first_ms = load_le64(g);
    last_ms = load_le64(g + 8);
    f->fwd_packets = load_le64(g + 24);
    f->fwd_bytes = load_le64(g + 32);
  }
  // An event record without a start starts at its event.
  if (first_ms == 0 && l.event) first_ms = load_le64(p + l.event);
  f->start = first_ms / 1000;
  f->end = last_ms / 1000;
  f->timed = first_ms != 0 || last_ms != 0;
  f->rev_packets = l.counters ? load_le64(p + l.counters + 8) : 0;
  f->rev_bytes = l.counters ? load_le64(p + l.counters + 16) : 0;
  f->src_addr = l.ipv4 ? load_le32(p + l.ipv4) : 0;
  f->dst_addr = l.ipv4 ? load_le32(p + l.ipv4 + 4) : 0;
}

// A V3 record into the accounting's flows, in file order: an IPv6 one
// with its addresses beside it, and counted.
[[gnu::always_inline]] static inline void put_v3(NfFlowOut* out, size_t* k, const uint8_t* p, const V3Layout& l,
                                                 NfCounts* counts) {
  Flow& f = out->flows[*k];
  v3_flow(p, l, &f);
  f.family = AddressFamily::IPV4;
  if (!v3_is_ipv4(p, l)) [[unlikely]] {
    f.family = AddressFamily::IPV6;
    f.src_addr = f.dst_addr = 0;
    out->v6[*k] = {load_address6(p + l.ipv6), load_address6(p + l.ipv6 + 16)};
    counts->ipv6_flows++;
  }
  (*k)++;
}

// A V3 record whole, for recdump.
static inline void put_v3(NfRecord* out, size_t* k, const uint8_t* p, const V3Layout& l, NfCounts*) {
  NfRecord& r = out[(*k)++];
  r = {};
  v3_flow(p, l, &r.flow);
  if (l.generic) {
    const uint8_t* g = p + l.generic;
    r.src_port = load_le16(g + 40);
    r.dst_port = load_le16(g + 42);
    r.protocol = g[44];
  }
  r.flow.family = AddressFamily::IPV4;
  if (!v3_is_ipv4(p, l)) {
    r.flow.family = AddressFamily::IPV6;
    r.flow.src_addr = r.flow.dst_addr = 0;
    r.src6 = load_address6(p + l.ipv6);
    r.dst6 = load_address6(p + l.ipv6 + 16);
  }
}

// Record types that are no flows and that a reader passes over: exporter
// information and statistics, samplers, the name tables, padding.
static bool known_other(uint16_t type) {
  switch (type) {
    case 7: case 8: case 9: case 12: case 13: case 14: case 15: case 256: return true;
    default: return false;
  }
}

// Where a decoded layout-1 record goes: a flow for the accounting, or
// every record whole for recdump.
static inline void put(NfFlowOut* out, size_t* k, const NfRecord& r, NfCounts* counts) {
  Flow& f = out->flows[*k];
  f = r.flow;
  if (f.family == AddressFamily::IPV6) {
    out->v6[*k] = {r.src6, r.dst6};
    counts->ipv6_flows++;
  }
  (*k)++;
}
static inline void put(NfRecord* out, size_t* k, const NfRecord& r, NfCounts*) { out[(*k)++] = r; }

template <class Out>
static NfDecodeStatus decode_block(NfBlock* b, NfDecoder* decoder, Out* out, size_t cap, size_t* n,
                                   NfCounts* counts, NfProblem* why) {
  size_t k = 0;
  *n = 0;
  while (b->decoded < b->records) {
    if (k == cap) {
      *n = k;
      return NF_DECODE_FULL;
    }
    size_t left = b->length - b->at;
    RecordPlace at = {b->decoded, b->at};
    if (left < 4) {
      put_problem(why, "record %u of %u at byte %zu: its header runs past the block's %zu bytes", at.index, b->records,
          at.offset, b->length);
      return NF_DECODE_BAD;
    }
    const uint8_t* p = b->payload + b->at;
    uint16_t type = load_le16(p);
    uint16_t size = load_le16(p + 2);
    if (size < 4 || size > left) {
      put_problem(why, "record %u at byte %zu: impossible size %u (4 to %zu)", at.index, at.offset, size, left);
      return NF_DECODE_BAD;
    }
    if (b->type == NF_BLOCK_V2 && type == NF_REC_V3) {
      V3Layout l;
      if (!v3_layout(p, size, &decoder->shape, &l, at, why)) return NF_DECODE_BAD;
      put_v3(out, &k, p, l, counts);
    } else if (b->type == NF_BLOCK_V1 && type == NF_REC_COMMON_V1) {
      NfRecord r;
      if (!decode_common(p, size, decoder, &r, at, why)) return NF_DECODE_BAD;
      put(out, &k, r, counts);
    } else if (b->type == NF_BLOCK_V1 && type == NF_REC_EXTENSION_MAP) {
      if (size < 8) {
        put_problem(why, "record %u at byte %zu: an extension map of %u bytes, shorter than its 8-byte header", at.index,
            at.offset, size);
        return NF_DECODE_BAD;
      }
      define_map(p, size, decoder);
    } else if (!known_other(type)) {
      counts->unknown_records++;
    }
    b->at += size;
    b->decoded++;
  }
  if (b->at != b->length) {
    put_problem(why, "its %u records end at byte %zu of its %zu", b->records, b->at, b->length);
    return NF_DECODE_BAD;
  }
  *n = k;
  return NF_DECODE_DONE;
}

NfDecodeStatus nf_decode_flows(NfBlock* b, NfDecoder* decoder, NfFlowOut* out, size_t cap, size_t* n,
                               NfCounts* counts, NfProblem* why) {
  return decode_block(b, decoder, out, cap, n, counts, why);
}

NfDecodeStatus nf_decode_records(NfBlock* b, NfDecoder* decoder, NfRecord* out, size_t cap, size_t* n,
                                 NfCounts* counts, NfProblem* why) {
  return decode_block(b, decoder, out, cap, n, counts, why);
}

// The statistics record: u64 flows 0, bytes 8, packets 16, ... first seen
// (ms) 120, last seen (ms) 128, after its 4-byte header.
static constexpr size_t STAT_SIZE = 4 + 18 * 8;

NfAppendixStatus nf_decode_appendix(const uint8_t* payload, size_t length, uint32_t records, NfSummary* s,
                                    NfProblem* why) {
  bool found = false;
  size_t at = 0;
  for (uint32_t i = 0; i < records; i++) {
    if (length - at < 4) {
      put_problem(why, "record %u of %u at byte %zu: its header runs past the block's %zu bytes", i, records, at, length);
      return NF_APPENDIX_BAD;
    }
    uint16_t type = load_le16(payload + at);
    uint16_t size = load_le16(payload + at + 2);
    if (size < 4 || size > length - at) {
      put_problem(why, "record %u at byte %zu: impossible size %u (4 to %zu)", i, at, size, length - at);
      return NF_APPENDIX_BAD;
    }
    if (type == NF_REC_STAT && size >= STAT_SIZE) {
      const uint8_t* p = payload + at + 4;
      *s = {load_le64(p + 120) / 1000, load_le64(p + 128) / 1000, load_le64(p), load_le64(p + 16),
            load_le64(p + 8)};
      found = true;
    }
    at += size;
  }
  return found ? NF_APPENDIX_SUMMARY : NF_APPENDIX_NONE;
}
