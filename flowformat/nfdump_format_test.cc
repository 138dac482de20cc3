// nfdump's format decoded from bytes: the worked example of a real file,
// V3 records built element by element, layout-1 records and their
// extension maps, and every size that must be refused, with its message.
#include "flowformat/nfdump_format.h"
#include "flowformat/nfdump_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace nfdump_test;

// What one whole-block decode leaves: the status of the last call, every record handed out across
// all calls in file order, the counts they added up, and the last call's problem text.
struct Decoded {
  NfDecodeStatus status;
  std::vector<NfRecord> records;
  NfCounts counts;
  std::string problem;
};

// Shared by every test and kept at namespace scope: its 65536 maps of 20 bytes each come to about
// 1.25 MiB. Each decode resets it unless told to keep the maps an earlier block defined.
NfDecoder decoder;

// Decodes a whole block of the given records, `cap` at a time.
Decoded decode(const Bytes& payload, uint32_t records, uint16_t type = NF_BLOCK_V2, size_t cap = 64,
               bool reset_maps = true) {
  // Leaving the maps keeps the extension maps of an earlier decode, as a later block of the same
  // file would need them.
  if (reset_maps) nf_decoder_reset(&decoder);
  // decoded and at start at 0, so the first call begins with the payload's first record.
  NfBlock b = {payload.data(), payload.size(), type, records, 0, 0};
  Decoded d = {};
  std::vector<NfRecord> out(cap);
  for (;;) {
    size_t n = 0;
    NfProblem why = {};
    // Each call resumes at b.at with what decoder remembers, and writes at most cap records into
    // out.
    d.status = nf_decode_records(&b, &decoder, out.data(), cap, &n, &d.counts, &why);
    // Only the first n entries of out were written by this call; the rest hold an earlier call's
    // records.
    d.records.insert(d.records.end(), out.begin(), out.begin() + long(n));
    // FULL means cap records came out and the block may hold more, so the loop calls again. DONE
    // and BAD both end the block.
    if (d.status != NF_DECODE_FULL) {
      d.problem = why.text;
      return d;
    }
  }
}

// Reads a sample file under NFCAPD_SAMPLES byte by byte. When it cannot be opened, the failure is
// recorded and an empty buffer comes back, so the caller's size assertion stops the test before
// any byte is indexed.
Bytes read_sample(const std::string& name) {
  std::string path = std::string(NFCAPD_SAMPLES) + "/" + name;
  FILE* f = fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr) << path;
  Bytes b;
  if (!f) return b;
  int c;
  while ((c = fgetc(f)) != EOF) b.push_back(uint8_t(c));
  fclose(f);
  return b;
}

std::string dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) + "." +
         std::to_string(a & 255);
}

// The worked example of the format's description: v9-tiny.nf, written by
// nfcapd from two IPv4 and two IPv6 NetFlow v9 flows, every field known.
TEST(NfdumpFormat, WorkedExample) {
  Bytes f = read_sample("v9-tiny.nf");
  // 823 bytes: the 40-byte header, one 12-byte block header at 40, its 600-byte payload from 52 to
  // 652, then the appendix block's header at 652 and its payload from 664 to the end.
  ASSERT_EQ(f.size(), 823u);
  ASSERT_TRUE(nf_is_nfdump(f.data(), f.size()));
  NfHeader h;
  NfProblem why;
  // A layout-2 header needs only its 40 bytes, not the 276 of layout 1.
  ASSERT_TRUE(nf_decode_header(f.data(), NF_HEADER_SIZE, &h, &why)) << why.text;
  EXPECT_EQ(h.layout, 2);
  EXPECT_EQ(h.codec, NF_CODEC_NONE);
  EXPECT_EQ(h.blocks, 1u);
  EXPECT_EQ(h.first_block, 40u);
  EXPECT_EQ(h.appendix_blocks, 1);
  EXPECT_EQ(h.appendix_offset, 652u);

  NfBlockHeader bh = nf_decode_block_header(f.data() + 40);
  EXPECT_EQ(bh.records, 6u);
  EXPECT_EQ(bh.size, 600u);
  EXPECT_EQ(bh.type, NF_BLOCK_V2);
  // The stored payload, bytes 52 to 652, is exactly bh.size, and with no compression it is already
  // the decompressed block.
  Decoded d = decode(Bytes(f.begin() + 52, f.begin() + 652), bh.records);
  ASSERT_EQ(d.status, NF_DECODE_DONE) << d.problem;
  ASSERT_EQ(d.records.size(), 4u);  // the exporter records are no flows
  // The two records that are no flows are of types the decoder knows, so they are not counted as
  // unknown.
  EXPECT_EQ(d.counts.unknown_records, 0u);

  const NfRecord& a = d.records[0];
  EXPECT_EQ(a.flow.family, AddressFamily::IPV4);
  EXPECT_EQ(dotted(a.flow.src_addr), "10.93.146.178");
  EXPECT_EQ(dotted(a.flow.dst_addr), "198.51.100.9");
  EXPECT_EQ(a.protocol, 6);
  EXPECT_EQ(a.src_port, 9934);
  EXPECT_EQ(a.dst_port, 80);
  EXPECT_EQ(a.flow.start, 1700002127u);  // 1700002127532 ms, rounded down
  EXPECT_EQ(a.flow.end, 1700002178u);    // 1700002178109 ms
  EXPECT_EQ(a.flow.fwd_packets, 11720u);
  EXPECT_EQ(a.flow.fwd_bytes, 10934760u);
  EXPECT_EQ(a.flow.rev_packets, 1228u);
  EXPECT_EQ(a.flow.rev_bytes, 1107656u);

  const NfRecord& b = d.records[1];
  EXPECT_EQ(dotted(b.flow.src_addr), "10.237.207.97");
  EXPECT_EQ(b.protocol, 17);
  EXPECT_EQ(b.flow.rev_bytes, 17235u);

  const NfRecord& c = d.records[2];
  EXPECT_EQ(c.flow.family, AddressFamily::IPV6);
  // 2001:db8::1 and 2001:67c:9a9a:80fd:ea7b:5bf5:5eb5:61a4.
  EXPECT_TRUE(c.src6 == (Address6{0x20010db800000000} << 64 | 1));
  EXPECT_TRUE(c.dst6 == (Address6{0x2001067c9a9a80fd} << 64 | 0xea7b5bf55eb561a4));
  EXPECT_EQ(c.flow.fwd_bytes, 356000u);
  EXPECT_EQ(c.flow.rev_bytes, 0u);
  EXPECT_TRUE(d.records[3].src6 == (Address6{0x20010db800010002} << 64 | 0x0003000400050006));

  NfBlockHeader ah = nf_decode_block_header(f.data() + 652);
  NfSummary s;
  // The appendix payload starts after the appendix block's own 12-byte header: 652 + 12 = 664.
  ASSERT_EQ(nf_decode_appendix(f.data() + 664, ah.size, ah.records, &s, &why), NF_APPENDIX_SUMMARY);
  EXPECT_EQ(s.first, 1700001982u);
  EXPECT_EQ(s.last, 1700003078u);
  EXPECT_EQ(s.flows, 4u);
  EXPECT_EQ(s.packets, 14941u);
  EXPECT_EQ(s.bytes, 13230631u);
}

constexpr uint32_t A = 0x0A000001, B = 0xC0000202;  // 10.0.0.1, 192.0.2.2

// Records built element by element: found by id in any order, the last of
// an id holding, short ones counting as absent, and the choice between
// the two address kinds.
TEST(NfdumpFormat, V3Elements) {
  struct Case {
    const char* name;
    Bytes record;
    AddressFamily family;
    uint32_t src, dst;
    uint64_t start, end, fwd_bytes, rev_bytes;
  };
  // Times are given in milliseconds and come out in whole seconds: 1700000000999 ms gives
  // 1700000000, because the 999 ms are dropped. The fourth argument becomes fwd_bytes.
  const Bytes g = generic(1700000000999, 1700000061000, 5, 500, 1234, 80, 6);
  // An element of id 1 with only 47 bytes of payload is too short to be read; the case below
  // expects its times and counters to be zeros rather than damage.
  const Bytes short_generic = element(1, Bytes(47, 0xff));
  // The address family is chosen in this order: a layer-2 element saying 4 or 6 decides; without
  // one, an IPv4 element of all zeros gives way to the IPv6 element, and a non-zero IPv4 element
  // wins. When the generic start is 0, the first 8 bytes of element 19 stand in: 1700000050000 ms
  // gives 1700000050.
  const Case cases[] = {
      {"usual_order", v3({ipv4(A, B), g, counters(3, 300)}), AddressFamily::IPV4, A, B, 1700000000, 1700000061, 500, 300},
      {"any_order", v3({counters(3, 300), g, element(12, Bytes(4, 1)), ipv4(A, B)}), AddressFamily::IPV4, A, B,
       1700000000, 1700000061, 500, 300},
      {"the_last_of_an_id_holds", v3({ipv4(B, B), g, ipv4(A, B)}), AddressFamily::IPV4, A, B, 1700000000, 1700000061, 500, 0},
      {"unknown_ids_and_id_0_passed_over", v3({element(0, {}), element(77, Bytes(9, 7)), ipv4(A, B), g}),
       AddressFamily::IPV4, A, B, 1700000000, 1700000061, 500, 0},
      {"a_short_generic_element_is_absent", v3({ipv4(A, B), short_generic}), AddressFamily::IPV4, A, B, 0, 0, 0, 0},
      {"no_address_is_0_0_0_0", v3({g}), AddressFamily::IPV4, 0, 0, 1700000000, 1700000061, 500, 0},
      {"both_kinds_layer2_says_6", v3({ipv4(A, B), ipv6(1, 2, 3, 4), g, layer2(6)}), AddressFamily::IPV6, 0, 0, 1700000000,
       1700000061, 500, 0},
      {"both_kinds_layer2_says_4", v3({ipv6(1, 2, 3, 4), ipv4(A, B), g, layer2(4)}), AddressFamily::IPV4, A, B, 1700000000,
       1700000061, 500, 0},
      {"both_kinds_ipv4_of_zeros", v3({ipv4(0, 0), ipv6(1, 2, 3, 4), g}), AddressFamily::IPV6, 0, 0, 1700000000, 1700000061,
       500, 0},
      {"both_kinds_ipv4_not_zeros", v3({ipv6(1, 2, 3, 4), ipv4(A, 0), g}), AddressFamily::IPV4, A, 0, 1700000000,
       1700000061, 500, 0},
      {"event_without_start", v3({ipv4(A, B), generic(0, 1700000100000, 1, 2, 0, 0, 6),
                                  element(19, le(1700000050000, 8) + Bytes(8, 0))}),
       AddressFamily::IPV4, A, B, 1700000050, 1700000100, 2, 0},
      {"counters_beyond_32_bits", v3({ipv4(A, B), generic(1000, 2000, 1, 0x500000000, 0, 0, 6),
                                      counters(1, 0xFFFFFFFFFFFFFFFF)}),
       AddressFamily::IPV4, A, B, 1, 2, 0x500000000, 0xFFFFFFFFFFFFFFFF},
  };
  // Each case is a one-record block decoded with its maps reset, so no case sees another's state.
  for (const Case& c : cases) {
    Decoded d = decode(c.record, 1);
    ASSERT_EQ(d.status, NF_DECODE_DONE) << c.name << ": " << d.problem;
    ASSERT_EQ(d.records.size(), 1u) << c.name;
    const NfRecord& r = d.records[0];
    EXPECT_EQ(r.flow.family, c.family) << c.name;
    EXPECT_EQ(r.flow.src_addr, c.src) << c.name;
    EXPECT_EQ(r.flow.dst_addr, c.dst) << c.name;
    EXPECT_EQ(r.flow.start, c.start) << c.name;
    EXPECT_EQ(r.flow.end, c.end) << c.name;
    EXPECT_EQ(r.flow.fwd_bytes, c.fwd_bytes) << c.name;
    EXPECT_EQ(r.flow.rev_bytes, c.rev_bytes) << c.name;
  }
  // The high half comes first: 2001:db8::1 and 2001:db8:1:2:3:4:5:6.
  Decoded d = decode(v3({ipv6(0x20010db800000000, 1, 0x20010db800010002, 0x0003000400050006), g}), 1);
  // ipv6(a, b, c, d) takes the source's high and low halves, then the destination's.
  EXPECT_TRUE(d.records.at(0).src6 == (Address6{0x20010db800000000} << 64 | 1));
  EXPECT_TRUE(d.records.at(0).dst6 == (Address6{0x20010db800010002} << 64 | 0x0003000400050006));
}

// Records of one size whose elements lie elsewhere, one after the other:
// each is read where its own elements are.
TEST(NfdumpFormat, RecordsOfOneSizeInOtherOrders) {
  // The five records differ in where their elements lie, or in which ones they carry. A layout
  // remembered from the previous record must only be reused when the element headers match, not
  // merely the size. Were it reused, the second record would read its addresses at the first
  // record's offsets.
  const Bytes g = generic(1000, 2000, 1, 10, 0, 0, 6);
  Bytes block = v3({ipv4(A, B), g, counters(2, 20)}) + v3({counters(3, 30), g, ipv4(B, A)}) +
                v3({ipv4(A, B), g, counters(4, 40)}) + v3({ipv4(A, A), element(9, Bytes(24, 0)), g}) +
                v3({g, ipv4(B, B), counters(5, 50)});
  Decoded d = decode(block, 5);
  ASSERT_EQ(d.status, NF_DECODE_DONE) << d.problem;
  ASSERT_EQ(d.records.size(), 5u);
  const uint32_t src[5] = {A, B, A, A, B}, dst[5] = {B, A, B, A, B};
  const uint64_t rev[5] = {20, 30, 40, 0, 50};
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(d.records[i].flow.src_addr, src[i]) << i;
    EXPECT_EQ(d.records[i].flow.dst_addr, dst[i]) << i;
    EXPECT_EQ(d.records[i].flow.rev_bytes, rev[i]) << i;
    EXPECT_EQ(d.records[i].flow.fwd_bytes, 10u) << i;
  }
}

// Sizes that cannot be are damage, each with the message that says where.
TEST(NfdumpFormat, ImpossibleSizes) {
  // A valid 76-byte record: the 12-byte V3 header, then the IPv4 and generic elements, each with a
  // 4-byte header.
  const Bytes good = v3({ipv4(A, B), generic(1000, 2000, 1, 2, 3, 4, 6)});
  Bytes element_past_record = good;
  // An element header holds u16 id then u16 length. The first element starts at byte 12, so its
  // length may run from 4, the header alone, to 76 - 12 = 64.
  element_past_record[12 + 2] = 200;  // the first element's length
  Bytes element_of_length_zero = good;
  element_of_length_zero[12 + 2] = 0;
  Bytes elements_beyond = good;
  // The record header's element count: with 3, the third element would start at byte 76, the
  // record's end.
  elements_beyond[4] = 3;  // numElements
  Bytes size_3 = good;
  // The record size's low byte. In a 152-byte block, the second record at byte 76 may take 4 to 76
  // bytes, and 3 is below that.
  size_3[2] = 3;
  Bytes size_past_block = good;
  // 77 is one byte more than the block holds.
  size_past_block[2] = uint8_t(good.size() + 1);
  struct Case {
    const char* name;
    Bytes payload;
    uint32_t records;
    std::string problem;
  };
  // Each message names the record's index and its byte offset, and gives the range a size could
  // have had.
  const Case cases[] = {
      {"record_size_below_4", good + size_3, 2, "record 1 at byte 76: impossible size 3 (4 to 76)"},
      {"record_past_the_block", size_past_block, 1, "record 0 at byte 0: impossible size 77 (4 to 76)"},
      {"more_records_than_bytes", good, 2, "record 1 of 2 at byte 76: its header runs past the block's 76 bytes"},
      {"bytes_after_the_last_record", good + Bytes(8, 0), 1, "its 1 records end at byte 76 of its 84"},
      {"v3_record_shorter_than_its_header", record(NF_REC_V3, Bytes(6, 0)), 1,
       "record 0 at byte 0: a flow record of 10 bytes, shorter than its 12-byte header"},
      {"element_past_the_record", element_past_record, 1,
       "record 0 at byte 0: element 0 (id 2) has the impossible length 200 (4 to 64)"},
      {"element_of_length_zero", element_of_length_zero, 1,
       "record 0 at byte 0: element 0 (id 2) has the impossible length 0 (4 to 64)"},
      {"more_elements_than_bytes", elements_beyond, 1,
       "record 0 at byte 0: element 2 of 3 starts at byte 76, beyond the record's 76 bytes"},
  };
  for (const Case& c : cases) {
    // Maps are reset and 64 records are allowed per call, so each failure comes from the payload
    // alone.
    Decoded d = decode(c.payload, c.records);
    EXPECT_EQ(d.status, NF_DECODE_BAD) << c.name;
    EXPECT_EQ(d.problem, c.problem) << c.name;
  }
}

// A layout-1 extension map: its id, then extension ids ending with 0.
Bytes extension_map(uint16_t id, const std::vector<uint16_t>& extensions) {
  // Body: map id, a size field left at 0, the extension ids, and a terminating 0. It is padded to
  // a multiple of 4, so with the record's 4-byte header every map is a multiple of 4 long. For
  // example, id 3 with {4, 30} gives 10 bytes padded to 12, and a 16-byte record.
  Bytes body;
  put_le(body, id, 2);
  put_le(body, 0, 2);  // extensionSize, not relied on
  for (uint16_t e : extensions) put_le(body, e, 2);
  put_le(body, 0, 2);
  if (body.size() % 4) put_le(body, 0, 2);
  return record(NF_REC_EXTENSION_MAP, body);
}
// A layout-1 common record: flags, map, times, ports, then its data.
Bytes common(uint8_t flags, uint16_t map, uint32_t first, uint16_t msec_first, uint32_t last, uint16_t msec_last,
             const Bytes& data) {
  // A 28-byte body, so a common record is 32 bytes before its addresses, counters and extension
  // data.
  Bytes body;
  // Flags select the layout of the data that follows: 0x00 is IPv4 with u32 packets and bytes,
  // 0x06 makes both u64, and 0x01 gives IPv6 addresses, as the cases below decode them.
  body.push_back(flags);
  body.push_back(9);
  put_le(body, map, 2);
  put_le(body, msec_first, 2);
  put_le(body, msec_last, 2);
  put_le(body, first, 4);
  put_le(body, last, 4);
  body.insert(body.end(), {0, 0x10, 17, 0});  // fwdStatus, tcpFlags, proto, tos
  put_le(body, 53, 2);
  put_le(body, 5353, 2);
  put_le(body, 1, 2);
  body.insert(body.end(), {0, 0});
  return record(NF_REC_COMMON_V1, body + data);
}
TEST(NfdumpFormat, Layout1Records) {
  // Map 1: interfaces (4 bytes), out packets u32, out bytes u64; map 2: AS
  // numbers (4), then none of the out counters; map 1 redefined to carry
  // out bytes u32 only.
  Bytes block = extension_map(1, {4, 14, 17}) +
                common(0x00, 1, 1700000000, 999, 1700000001, 1, le(A, 4) + le(B, 4) + le(7, 4) + le(700, 4) +
                                                                     le(0xAAAA, 4) + le(3, 4) + le(0x600000000, 8)) +
                extension_map(2, {6}) +
                common(0x06, 2, 1700000002, 0, 1700000003, 0, le(B, 4) + le(A, 4) + le(8, 8) + le(0x700000000, 8) +
                                                                   le(0, 4)) +
                extension_map(1, {16}) +
                common(0x01, 1, 1700000004, 0, 1700000005, 500,
                       le(1, 8) + le(2, 8) + le(3, 8) + le(4, 8) + le(9, 4) + le(900, 4) + le(77, 4)) +
                record(7, Bytes(28, 0));
  // Seven records: three maps, three flows and one record of type 7. Only the flows come out.
  Decoded d = decode(block, 7, NF_BLOCK_V1);
  ASSERT_EQ(d.status, NF_DECODE_DONE) << d.problem;
  ASSERT_EQ(d.records.size(), 3u);
  const NfRecord& a = d.records[0];
  EXPECT_EQ(a.flow.family, AddressFamily::IPV4);
  EXPECT_EQ(a.flow.src_addr, A);
  EXPECT_EQ(a.flow.start, 1700000000u);  // 999 ms do not carry
  EXPECT_EQ(a.flow.end, 1700000001u);
  EXPECT_EQ(a.protocol, 17);
  EXPECT_EQ(a.src_port, 53);
  EXPECT_EQ(a.flow.fwd_packets, 7u);
  EXPECT_EQ(a.flow.fwd_bytes, 700u);
  EXPECT_EQ(a.flow.rev_packets, 3u);
  // Record a's data beyond its counters follows map 1: interfaces 0xAAAA (4 bytes), out packets 3
  // (u32), then out bytes as u64.
  EXPECT_EQ(a.flow.rev_bytes, 0x600000000u);
  const NfRecord& b = d.records[1];
  EXPECT_EQ(b.flow.fwd_packets, 8u);  // 64-bit packets and bytes (flags 0x06)
  EXPECT_EQ(b.flow.fwd_bytes, 0x700000000u);
  EXPECT_EQ(b.flow.rev_packets, 0u);
  EXPECT_EQ(b.flow.rev_bytes, 0u);
  const NfRecord& c = d.records[2];
  EXPECT_EQ(c.flow.family, AddressFamily::IPV6);
  // The flow uses the map as defined last before it, which carries out bytes as u32. The first
  // definition would have read out packets from the 77 instead.
  EXPECT_EQ(c.flow.rev_bytes, 77u);  // the map's newest definition
  EXPECT_EQ(uint8_t(c.src6 >> 64), 1);  // byte 7 of the address
  EXPECT_EQ(uint8_t(c.dst6), 4);         // byte 15

  struct Case {
    const char* name;
    Bytes payload;
    uint32_t records;
    std::string problem;
  };
  // Sixteen bytes: two IPv4 addresses and u32 packets and bytes, enough for a record whose map
  // adds nothing.
  const Bytes data = le(A, 4) + le(B, 4) + le(1, 4) + le(2, 4);
  // The shortfall case adds up as 32 fixed bytes + 16 of data + 4 for interfaces + 4 for out
  // packets = 56, while the record holds 32 + 20 = 52 bytes.
  const Case cases[] = {
      {"map_not_defined_before", common(0, 3, 1, 0, 2, 0, data) + extension_map(3, {}), 2,
       "record 0 at byte 0: refers to extension map 3, which no record before it defines"},
      {"map_with_an_unknown_extension", extension_map(3, {4, 30}) + common(0, 3, 1, 0, 2, 0, data + le(0, 4)), 2,
       "record 1 at byte 16: its extension map 3 names extension 30, unknown to this version"},
      {"record_shorter_than_its_map", extension_map(3, {4, 14}) + common(0, 3, 1, 0, 2, 0, data + le(0, 4)), 2,
       "record 1 at byte 16: 52 bytes, fewer than the 56 that its fields and extension map 3 take"},
  };
  for (const Case& k : cases) {
    Decoded e = decode(k.payload, k.records, NF_BLOCK_V1);
    EXPECT_EQ(e.status, NF_DECODE_BAD) << k.name;
    EXPECT_EQ(e.problem, k.problem) << k.name;
  }
  // Maps belong to one file: after a reset, map 1 is undefined again.
  Decoded e = decode(common(0, 1, 1, 0, 2, 0, data), 1, NF_BLOCK_V1);
  EXPECT_EQ(e.problem, "record 0 at byte 0: refers to extension map 1, which no record before it defines");
}

// A block decoded a few flows at a time hands them on in file order, both
// families, the IPv6 ones with their addresses beside them and counted;
// records of unknown types are counted, not the known ones that hold no
// flow.
TEST(NfdumpFormat, BatchesInFileOrder) {
  Bytes block;
  uint32_t records = 0;
  // Ten IPv4 flows whose source is A + i and whose forward bytes are i. After those where i is 0,
  // 3, 6 and 9 come one IPv6 flow, a type-8 record and a type-16 record. That makes 10 + 4 × 3 =
  // 22 records and 14 flows.
  for (uint32_t i = 0; i < 10; i++, records++) {
    block = block + v3({ipv4(A + i, B), generic(1000 * i, 1000 * i, i, i, 0, 0, 6)});
    if (i % 3 == 0) {
      block = block + v3({ipv6(1, 2, 3, 4), generic(0, 0, 1, 1, 0, 0, 6)}) + record(8, Bytes(28, 0)) +
              record(16, Bytes(8, 0));
      records += 3;
    }
  }
  nf_decoder_reset(&decoder);
  // One block, handed out three flows per call: 14 flows make calls of 3, 3, 3, 3 and 2.
  NfBlock b = {block.data(), block.size(), NF_BLOCK_V2, records, 0, 0};
  NfCounts counts = {};
  std::vector<std::string> got;
  std::vector<size_t> sizes;
  for (;;) {
    Flow flows[3];
    FlowAddresses6 v6[3];
    NfFlowOut out = {flows, v6};
    size_t n = 0;
    NfProblem why;
    NfDecodeStatus st = nf_decode_flows(&b, &decoder, &out, 3, &n, &counts, &why);
    ASSERT_NE(st, NF_DECODE_BAD) << why.text;
    sizes.push_back(n);
    for (size_t i = 0; i < n; i++) {
      if (flows[i].family == AddressFamily::IPV6) {
        // An IPv6 flow's Flow holds no address; its addresses are in v6 at the same index.
        EXPECT_EQ(flows[i].src_addr, 0u);
        EXPECT_TRUE(v6[i].src == (Address6{1} << 64 | 2) && v6[i].dst == (Address6{3} << 64 | 4));
        got.push_back("v6");
        continue;
      }
      EXPECT_EQ(flows[i].family, AddressFamily::IPV4);
      // The offset from A is the flow's index, which fwd_bytes also holds, so a flow out of order
      // or mismatched shows here.
      got.push_back(std::to_string(flows[i].src_addr - A));
      EXPECT_EQ(flows[i].fwd_bytes, flows[i].src_addr - A);
    }
    if (st == NF_DECODE_DONE) break;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"0", "v6", "1", "2", "3", "v6", "4", "5", "6", "v6", "7", "8", "9", "v6"}));
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 3, 3, 3, 2}));
  EXPECT_EQ(counts.ipv6_flows, 4u);
  EXPECT_EQ(counts.unknown_records, 4u);  // the type-16 records; type 8 is known
}

TEST(NfdumpFormat, Headers) {
  // Only the header bytes of each sample are kept; each case then patches one byte of a copy.
  Bytes v2 = read_sample("v9-lz4.nf");
  v2.resize(NF_HEADER_SIZE);
  Bytes v1 = read_sample("v1-none.nf");
  v1.resize(NF_V1_HEADER_SIZE);
  // Takes the buffer by value, so every case patches its own copy and leaves v2 and v1 unchanged.
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  struct Case {
    const char* name;
    Bytes header;
    size_t n;
    bool ok;
    uint8_t codec;
    std::string problem;
  };
  // Layout 2 keeps its codec in byte 16 and its encryption in byte 17. Layout 1 keeps its
  // compression flags in bytes 4 to 7: 0x12 is read as LZ4, and 0x11 names both LZO and LZ4.
  const Case cases[] = {
      {"layout_2_lz4", v2, NF_HEADER_SIZE, true, NF_CODEC_LZ4, ""},
      {"layout_2_encrypted", with(v2, 17, 1), NF_HEADER_SIZE, false, 0,
       "nfdump file encrypted (encryption 1), which cannot be read"},
      {"layout_2_codec_9", with(v2, 16, 9), NF_HEADER_SIZE, false, 0,
       "nfdump file of unknown compression 9 (0 to 4 are known)"},
      {"layout_2_cut_short", v2, 39, false, 0, "nfdump file cut short in its header: 39 of 40 bytes"},
      {"layout_1_stored", v1, NF_V1_HEADER_SIZE, true, NF_CODEC_NONE, ""},
      {"layout_1_lzo", with(v1, 4, 0x01), NF_V1_HEADER_SIZE, true, NF_CODEC_LZO, ""},
      {"layout_1_bzip2", with(v1, 4, 0x08), NF_V1_HEADER_SIZE, true, NF_CODEC_BZIP2, ""},
      {"layout_1_lz4_anonymised", with(v1, 4, 0x12), NF_V1_HEADER_SIZE, true, NF_CODEC_LZ4, ""},
      {"layout_1_two_codecs", with(v1, 4, 0x11), NF_V1_HEADER_SIZE, false, 0,
       "nfdump file whose flags 0x11 name more than one compression"},
      {"layout_1_cut_short", v1, 275, false, 0, "nfdump file cut short in its header: 275 of 276 bytes"},
  };
  for (const Case& c : cases) {
    NfHeader h;
    // Zeroed so that a successful decode must leave the text empty to match the "" of the good
    // cases.
    NfProblem why = {};
    EXPECT_EQ(nf_decode_header(c.header.data(), c.n, &h, &why), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(h.codec, c.codec) << c.name;
    }
    EXPECT_EQ(why.text, c.problem) << c.name;
  }
  NfHeader h;
  NfProblem why;
  // Given all 276 bytes, layout 1 also yields the statistics record that follows the 140-byte
  // header.
  ASSERT_TRUE(nf_decode_header(v1.data(), v1.size(), &h, &why));
  EXPECT_EQ(h.blocks, 2u);
  EXPECT_EQ(h.first_block, 276u);
  EXPECT_TRUE(h.has_summary);
  EXPECT_EQ(h.summary.flows, 3000u);
  EXPECT_EQ(h.summary.first, 1700000000u);

  // What tells an nfdump file, and what looks like one written elsewhere.
  const uint8_t kvrz[4] = {'K', 'V', 'R', 'Z'}, big_endian[4] = {0xA5, 0x0C, 0, 2},
                layout3[4] = {0x0C, 0xA5, 3, 0}, layout1[4] = {0x0C, 0xA5, 1, 0};
  // 0C A5 01 00 is the little-endian magic 0xA50C followed by layout 1.
  EXPECT_TRUE(nf_is_nfdump(layout1, 4));
  // Three bytes are fewer than the four that magic and layout need.
  EXPECT_FALSE(nf_is_nfdump(layout1, 3));
  EXPECT_FALSE(nf_is_nfdump(kvrz, 4));
  EXPECT_FALSE(nf_is_nfdump(layout3, 4));
  // Neither the magic nor its byte-swapped form, so the file is not taken as an nfdump file from
  // elsewhere.
  EXPECT_FALSE(nf_foreign(kvrz, 4, &why));
  EXPECT_TRUE(nf_foreign(big_endian, 4, &why));
  EXPECT_STREQ(why.text, "an nfdump file written on a big-endian host, which this version does not read");
  EXPECT_TRUE(nf_foreign(layout3, 4, &why));
  EXPECT_STREQ(why.text, "an nfdump file of layout 3: this version reads layouts 1 and 2");
}

TEST(NfdumpFormat, Appendix) {
  Bytes stat;
  // Eighteen u64 values: flows 1, bytes 2 and packets 3 first. The 16th and 17th hold the first
  // and last times in milliseconds: 1700000000999 gives 1700000000, and 1700000100000 gives
  // 1700000100.
  for (uint64_t i = 0; i < 18; i++) put_le(stat, i == 15 ? 1700000000999 : i == 16 ? 1700000100000 : i + 1, 8);
  // A 7-byte record of type 0x8001 comes first, so the 148-byte statistics record starts at byte
  // 7, unaligned.
  Bytes block = record(0x8001, Bytes{'i', 'd', 0}) + record(NF_REC_STAT, stat);
  NfSummary s;
  NfProblem why;
  ASSERT_EQ(nf_decode_appendix(block.data(), block.size(), 2, &s, &why), NF_APPENDIX_SUMMARY);
  EXPECT_EQ(s.flows, 1u);
  EXPECT_EQ(s.bytes, 2u);
  EXPECT_EQ(s.packets, 3u);
  EXPECT_EQ(s.first, 1700000000u);
  EXPECT_EQ(s.last, 1700000100u);
  // Only the first record, 7 bytes, is given; it holds no statistics, and its absence is not
  // damage.
  EXPECT_EQ(nf_decode_appendix(block.data(), 7, 1, &s, &why), NF_APPENDIX_NONE);
  // One byte short: 154 - 7 leaves 147 bytes for a record of 4 + 144 = 148.
  EXPECT_EQ(nf_decode_appendix(block.data(), block.size() - 1, 2, &s, &why), NF_APPENDIX_BAD);
  EXPECT_STREQ(why.text, "record 1 at byte 7: impossible size 148 (4 to 147)");
}

}  // namespace
