// nfdump's flow files (nfcapd.*), the files most collectors already write,
// decoded from bytes in memory: the file header of layout 2 (nfdump 1.7)
// and layout 1 (1.6), the 12-byte block header, the records of a
// decompressed block, and the appendix's statistics. No I/O here; reading
// a file is nfdump_file.h's. Every integer is little-endian (the writers'
// hosts), read byte by byte: nothing below the file header is aligned.
// Every size is checked before it is used; what cannot be so is damage,
// said in an NfProblem without the file's name, which the caller adds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flowformat/flow.h"

// File header, layout 2, 40 bytes:
//   off  width  field           meaning
//     0    2    magic           0xA50C: on disk 0C A5
//     2    2    version         layout: 2 (1: a layout-1 file, below)
//     4    4    nfdversion      the writer's version; not interpreted
//     8    8    created         seconds since the epoch; not interpreted
//    16    1    compression     codec of every block: NfCodec
//    17    1    encryption      0; any other value cannot be read
//    18    2    appendixBlocks  blocks at offAppendix (ident, statistics)
//    20    4    creator         not interpreted
//    24    8    offAppendix     file offset of the first appendix block
//    32    4    BlockSize       not interpreted
//    36    4    NumBlocks       data blocks, from offset 40, appendix excluded
// Layout 1, 140 bytes and a 136-byte statistics record, blocks from 276:
//     0    2    magic           0xA50C
//     2    2    version         1
//     4    4    flags           0x01 LZO, 0x08 BZIP2, 0x10 LZ4; none: stored
//     8    4    NumBlocks
//    12  128    ident           not interpreted
//   140    8    flows           statistics: 15 u64 (flows, bytes, packets,
//   148    8    bytes           then per protocol), u32 firstSeen at 260,
//   156    8    packets         u32 lastSeen at 264 (seconds), u16 msecFirst
//                               at 268, u16 msecLast at 270, u32 at 272
constexpr size_t NF_HEADER_SIZE = 40;
constexpr size_t NF_V1_HEADER_SIZE = 276;  // with the statistics record
constexpr size_t NF_SNIFF_SIZE = 4;        // magic and layout tell the file
constexpr uint16_t NF_MAGIC = 0xA50C;

// Block header, 12 bytes, before every block's payload:
//     0    4    NumRecords      records in the payload, once decompressed
//     4    4    size            bytes of payload as stored (compressed)
//     8    2    type            3: layout-2 records; 2: layout-1 records;
//                               4: an array block; others unknown
//    10    2    flags           not interpreted
constexpr size_t NF_BLOCK_HEADER_SIZE = 12;
// No block's payload, stored or decompressed, exceeds the buffer that
// nfdump reads into: 5 MiB with the block header.
constexpr size_t NF_BUFFER_SIZE = 5 * 1024 * 1024;
constexpr uint32_t NF_BLOCK_SIZE_MAX = uint32_t(NF_BUFFER_SIZE - NF_BLOCK_HEADER_SIZE);

constexpr uint16_t NF_BLOCK_V1 = 2;
constexpr uint16_t NF_BLOCK_V2 = 3;
constexpr uint16_t NF_BLOCK_ARRAY = 4;

// Record types: every record starts with u16 type, u16 size (the whole
// record). Flows are V3 records in type-3 blocks and common records
// (after the extension map they name) in type-2 blocks.
constexpr uint16_t NF_REC_EXTENSION_MAP = 2;
constexpr uint16_t NF_REC_COMMON_V1 = 10;
constexpr uint16_t NF_REC_V3 = 11;
constexpr uint16_t NF_REC_STAT = 0x8002;  // appendix: the file's statistics

enum NfCodec : uint8_t {
  NF_CODEC_NONE = 0,
  NF_CODEC_LZO = 1,
  NF_CODEC_BZIP2 = 2,
  NF_CODEC_LZ4 = 3,
  NF_CODEC_ZSTD = 4,
};
constexpr uint8_t NF_CODEC_COUNT = 5;

// What is wrong with a file, in words, for a message that names it.
constexpr size_t NF_PROBLEM_MAX = 256;
struct NfProblem {
  char text[NF_PROBLEM_MAX];
};

// The statistics a file carries (layout 1 in its header, layout 2 in its
// appendix), or that its records add up to: recdump's summary lines.
struct NfSummary {
  uint64_t first;  // seconds since the epoch of the earliest start
  uint64_t last;   // of the latest end
  uint64_t flows;
  uint64_t packets;  // both directions
  uint64_t bytes;
};

struct NfHeader {
  uint8_t layout;  // 1 or 2
  uint8_t codec;   // NfCodec
  uint32_t blocks;
  uint64_t first_block;  // file offset of data block 0
  uint16_t appendix_blocks;
  uint64_t appendix_offset;
  bool has_summary;  // layout 1: the header's statistics
  NfSummary summary;
};

// A little-endian field at any offset: p may have any alignment.
constexpr uint16_t load_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
constexpr uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
constexpr uint64_t load_le64(const uint8_t* p) { return uint64_t{load_le32(p)} | uint64_t{load_le32(p + 4)} << 32; }

// True when the first n bytes begin an nfdump file this reader takes: the
// magic and layout 1 or 2 (n >= NF_SNIFF_SIZE).
bool nf_is_nfdump(const uint8_t* p, size_t n);

// For a file that is no nfdump file this reader takes but looks like one
// written elsewhere (the magic of a big-endian host, or a layout other
// than 1 and 2): true, with the reason in *why.
bool nf_foreign(const uint8_t* p, size_t n, NfProblem* why);

// Decodes the file header from its first n bytes: NF_HEADER_SIZE for
// layout 2, NF_V1_HEADER_SIZE for layout 1 (nf_is_nfdump must hold).
// False, with *why, when the header is cut short or says the file cannot
// be read: encrypted, or compressed with a codec unknown here.
bool nf_decode_header(const uint8_t* p, size_t n, NfHeader* h, NfProblem* why);
// The bytes nf_decode_header needs for the layout at p (nf_is_nfdump).
size_t nf_header_size(const uint8_t* p);

struct NfBlockHeader {
  uint32_t records;
  uint32_t size;
  uint16_t type;
};
NfBlockHeader nf_decode_block_header(const uint8_t* p);

// A layout-1 extension map: what a common record that names it carries
// after its counters. A map holds from its record to the end of the file
// or its next definition.
struct NfMap {
  uint32_t generation;        // the file's generation when defined
  uint32_t data_size;         // bytes of extension data
  uint32_t out_packets_at;    // offset in the extension data; width 0: none
  uint32_t out_bytes_at;
  uint16_t unknown_extension;  // an id this reader has no size for, or 0
  uint8_t out_packets_width;  // 4 or 8
  uint8_t out_bytes_width;
};
// Where the elements a flow is made of lie in a V3 record: the offset of
// each one's payload from the record's start; 0 when absent or too short
// to be read. `event` is the NSEL element's, else the NAT element's.
struct V3Layout {
  uint16_t generic, ipv4, ipv6, counters, event, layer2;
};
// The element headers of a V3 record, and their layout: the records of one
// exporter's template all have the same, and a record whose size and
// element headers equal the last one's has its layout too.
constexpr size_t V3_SHAPE_ELEMENTS = 8;
struct V3Shape {
  uint32_t head;      // bytes 2..5: size and element count
  uint8_t elements;   // headers compared; 0: none to compare with
  uint16_t at[V3_SHAPE_ELEMENTS];
  uint32_t heads[V3_SHAPE_ELEMENTS];
  V3Layout layout;
};

// What decoding one file keeps from record to record: its layout-1
// extension maps by id, and the shape of the last V3 record.
struct NfDecoder {
  uint32_t generation;  // nf_decoder_reset makes every map undefined
  NfMap map[65536];
  V3Shape shape;
};
// Readies d for a new file.
void nf_decoder_reset(NfDecoder* d);

// A decompressed block being decoded, and where the decoding stands.
struct NfBlock {
  const uint8_t* payload;
  size_t length;
  uint16_t type;      // NF_BLOCK_V1 or NF_BLOCK_V2
  uint32_t records;   // NumRecords
  uint32_t decoded;   // records decoded so far
  size_t at;          // offset of the next record
};

// What a file holds besides the flows it hands on.
struct NfCounts {
  uint64_t ipv6_flows;     // flows of IPv6 addresses
  uint64_t unknown_records;  // records of types this reader does not know
};

// One flow record whole, as recdump shows it. A record without addresses
// is an IPv4 flow of 0.0.0.0 to 0.0.0.0; one without times and counters
// has zeros there.
struct NfRecord {
  Flow flow;          // times, counters, the family and the addresses of IPv4
  Address6 src6;      // the addresses of IPv6
  Address6 dst6;
  uint16_t src_port;
  uint16_t dst_port;  // ICMP: type × 256 + code
  uint8_t protocol;
};

enum NfDecodeStatus {
  NF_DECODE_FULL,  // *n == cap: call again for the rest of the block
  NF_DECODE_DONE,  // the block is decoded; *n may be below cap
  NF_DECODE_BAD,   // the block is damaged: *why says how
};

// Where decoded flows go: flow k into flows[k], and, for an IPv6 flow,
// its addresses into v6[k]; both hold the cap of nf_decode_flows.
struct NfFlowOut {
  Flow* flows;
  FlowAddresses6* v6;
};

// Decodes records of block b from where it stands, until cap flows are
// out or the block ends: the flows of both families into out, in file
// order, the IPv6 ones also counted; records of unknown types only
// counted. decoder holds what the file's earlier records left. The
// records must fill the payload exactly; a size that runs past it, or an
// element or map that cannot be, is damage.
NfDecodeStatus nf_decode_flows(NfBlock* b, NfDecoder* decoder, NfFlowOut* out, size_t cap, size_t* n,
                               NfCounts* counts, NfProblem* why);

// The same for recdump: every flow record, IPv6 too, whole.
NfDecodeStatus nf_decode_records(NfBlock* b, NfDecoder* decoder, NfRecord* out, size_t cap, size_t* n,
                                 NfCounts* counts, NfProblem* why);

// The statistics record of an appendix block; false when it has none. A
// damaged block is damage (*why).
enum NfAppendixStatus { NF_APPENDIX_SUMMARY, NF_APPENDIX_NONE, NF_APPENDIX_BAD };
NfAppendixStatus nf_decode_appendix(const uint8_t* payload, size_t length, uint32_t records, NfSummary* s,
                                    NfProblem* why);
