// Fuzz target: the reader of nfdump's files. The input is one file. It is
// read as the programs read it, by a reader with producer threads, from a
// descriptor after its first 272
// bytes were taken to tell the format, twice: whole records (recdump's),
// with the file's statistics first, and the accounting's flows; then once
// more from its first byte. All three must end alike, with the same
// message; the flows must be exactly the records, an IPv6 one with its
// addresses; and the records must be those of a plain model of the format
// below, which walks every block and every element as the format's
// description says, with no shortcut, and finds damage where the reader
// does. A fourth reading takes the flows in chunks on three threads, as
// the programs do on several: it must give the same flows and end alike.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/ordered_pass.h"
#include "flowformat/flow_chunk.h"
#include "flowformat/nfdump_codec.h"
#include "flowformat/nfdump_file.h"
#include "flowformat/nfdump_format.h"

// The current input is held here: each input is truncated and written over it, and every reading
// seeks past the prefix it is handed so the reader takes the rest from this descriptor.
static int memory_fd = -1;

// The reader the programs use, with producer threads that read and
// decompress ahead as on a machine of several processors: the flows and
// the messages must not depend on them.
static NfReader reader;

// The memfd and the shared reader are set up once for the process; the reader is reused by the
// first three readings of every input, while the chunked reading opens its own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  memory_fd = memfd_create("nfdump", 0);
  if (memory_fd < 0) abort();
  nf_reader_open(&reader, 2);
  return 0;
}

// The reason is printed before aborting so a crash says which comparison came apart.
[[noreturn]] static void fail(const char* what) {
  fprintf(stderr, "fuzz_nfdump: %s\n", what);
  abort();
}

// ---- The plain model ----

struct Model {
  // Set true at the start of the walk and cleared only when every block has been walked, so any
  // early return in model reports damage.
  bool damaged;
  std::vector<NfRecord> records;
  uint64_t unknown_records;
  uint64_t unknown_blocks;
};

// Little-endian, built from the highest byte down: bytes 34 12 with width 2 give 0x1234.
static uint64_t le(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

// The first 8 bytes, read little-endian, become the upper 64 bits and the next 8 the lower.
static Address6 halves(const uint8_t* from) { return Address6{le(from, 8)} << 64 | le(from + 8, 8); }

// A V3 record: every element found by id, the last one holding.
static bool model_v3(const uint8_t* p, size_t size, NfRecord* r) {
  // A V3 record has a 12-byte head with its element count as 16 bits at offset 4; elements follow
  // from offset 12.
  if (size < 12) return false;
  std::map<uint16_t, std::pair<size_t, size_t>> found;  // id: payload offset, length
  size_t at = 12;
  // Each element has its id at +0 and a length at +2 that includes its 4-byte head, so a length
  // under 4 or one running past the record is damage; a repeated id overwrites the earlier entry
  // in found.
  for (uint64_t i = 0, n = le(p + 4, 2); i < n; i++) {
    if (at + 4 > size) return false;
    uint16_t id = uint16_t(le(p + at, 2)), length = uint16_t(le(p + at + 2, 2));
    if (length < 4 || at + length > size) return false;
    found[id] = {at + 4, length - 4u};
    at += length;
  }
  // Yields the element's payload only when the id was seen and its payload has at least need
  // bytes; a short element is ignored, not damage.
  auto usable = [&](uint16_t id, size_t need) -> const uint8_t* {
    auto it = found.find(id);
    return it != found.end() && it->second.second >= need ? p + it->second.first : nullptr;
  };
  *r = {};
  uint64_t first = 0, last = 0;
  // Element 1 needs 48 bytes: first and last times at 0 and 8, packets at 24, bytes at 32, ports
  // at 40 and 42, protocol at 44.
  if (const uint8_t* g = usable(1, 48)) {
    first = le(g, 8);
    last = le(g + 8, 8);
    r->flow.fwd_packets = le(g + 24, 8);
    r->flow.fwd_bytes = le(g + 32, 8);
    r->src_port = uint16_t(le(g + 40, 2));
    r->dst_port = uint16_t(le(g + 42, 2));
    r->protocol = g[44];
  }
  // With no first time from element 1, element 19 is tried and then element 25.
  if (first == 0) {
    if (const uint8_t* e = usable(19, 8)) first = le(e, 8);
    else if (const uint8_t* e2 = usable(25, 8)) first = le(e2, 8);
  }
  // Milliseconds become whole seconds, e.g. 1500 gives 1; the flow is timed if either time is
  // non-zero.
  r->flow.start = first / 1000;
  r->flow.end = last / 1000;
  r->flow.timed = first != 0 || last != 0;
  if (const uint8_t* c = usable(5, 24)) {
    r->flow.rev_packets = le(c + 8, 8);
    r->flow.rev_bytes = le(c + 16, 8);
  }
  const uint8_t* v4 = usable(2, 8);
  const uint8_t* v6 = usable(3, 32);
  // With both address elements, byte 26 of element 38 picks the family: 4 keeps IPv4, 6 keeps
  // IPv6, anything else keeps IPv4 only if its 8 bytes are not all zero. Example: no element 38
  // and zero IPv4 bytes keep IPv6.
  if (v4 && v6) {
    const uint8_t* l2 = usable(38, 27);
    int version = l2 ? l2[26] : 0;
    bool keep4 = version == 4 || (version != 6 && le(v4, 8) != 0);
    (keep4 ? v6 : v4) = nullptr;
  }
  r->flow.family = v6 ? AddressFamily::IPV6 : AddressFamily::IPV4;
  if (v6) {
    r->src6 = halves(v6);
    r->dst6 = halves(v6 + 16);
  } else if (v4) {
    r->flow.src_addr = uint32_t(le(v4, 4));
    r->flow.dst_addr = uint32_t(le(v4 + 4, 4));
  }
  return true;
}

// Layout 1: the bytes each extension adds, by id.
static const std::map<uint16_t, size_t> EXTENSION_BYTES = {
    {1, 0},   {2, 0},   {3, 0},   {4, 4},   {5, 8},   {6, 4},   {7, 8},   {8, 4},   {9, 4},   {10, 16},
    {11, 4},  {12, 16}, {13, 4},  {14, 4},  {15, 8},  {16, 4},  {17, 8},  {18, 4},  {19, 8},  {20, 16},
    {21, 16}, {22, 40}, {23, 4},  {24, 16}, {25, 4},  {26, 8},  {27, 8},  {37, 20}, {38, 4},  {39, 8},
    {40, 32}, {41, 24}, {42, 24}, {43, 72}, {45, 24}, {46, 12}, {48, 8}};

static bool model_common(const uint8_t* p, size_t size, const std::map<uint16_t, std::vector<uint16_t>>& maps,
                         NfRecord* r) {
  // The fixed head is 32 bytes, with the extension map id at 6 and flags at 4: bit 0 makes the
  // addresses 32 bytes instead of 8, bits 1 and 2 make packets and bytes 8 bytes instead of 4.
  // Flags 5 give 32+32+4+8 = 76 bytes before the extensions.
  if (size < 32) return false;
  auto map = maps.find(uint16_t(le(p + 6, 2)));
  if (map == maps.end()) return false;
  uint8_t flags = p[4];
  size_t address = flags & 1 ? 32 : 8, packets = flags & 2 ? 8 : 4, bytes = flags & 4 ? 8 : 4;
  size_t at = 32 + address + packets + bytes;
  size_t out_packets = 0, out_bytes = 0, out_packets_width = 0, out_bytes_width = 0;
  for (uint16_t id : map->second) {
    auto known = EXTENSION_BYTES.find(id);
    // An extension id absent from EXTENSION_BYTES makes the record damaged, as its size cannot be
    // known.
    if (known == EXTENSION_BYTES.end()) return false;
    // Ids 14 and 15 place the reverse packets (4 or 8 bytes), 16 and 17 the reverse bytes, at the
    // offset reached so far.
    if (id == 14 || id == 15) out_packets = at, out_packets_width = id == 14 ? 4 : 8;
    if (id == 16 || id == 17) out_bytes = at, out_bytes_width = id == 16 ? 4 : 8;
    at += known->second;
  }
  // Only a layout longer than the record fails; bytes left after it are allowed.
  if (at > size) return false;
  *r = {};
  // Seconds at 12 and 16 times 1000, plus milliseconds at 8 and 10: 7 s and 250 ms give 7250 ms,
  // so start 7.
  uint64_t first_ms = le(p + 12, 4) * 1000 + le(p + 8, 2), last_ms = le(p + 16, 4) * 1000 + le(p + 10, 2);
  r->flow.start = first_ms / 1000;
  r->flow.end = last_ms / 1000;
  r->flow.timed = first_ms != 0 || last_ms != 0;
  r->protocol = p[22];
  r->src_port = uint16_t(le(p + 24, 2));
  r->dst_port = uint16_t(le(p + 26, 2));
  r->flow.family = flags & 1 ? AddressFamily::IPV6 : AddressFamily::IPV4;
  if (flags & 1) {
    r->src6 = halves(p + 32);
    r->dst6 = halves(p + 48);
  } else {
    r->flow.src_addr = uint32_t(le(p + 32, 4));
    r->flow.dst_addr = uint32_t(le(p + 36, 4));
  }
  r->flow.fwd_packets = le(p + 32 + address, int(packets));
  r->flow.fwd_bytes = le(p + 32 + address + packets, int(bytes));
  if (out_packets_width) r->flow.rev_packets = le(p + out_packets, int(out_packets_width));
  if (out_bytes_width) r->flow.rev_bytes = le(p + out_bytes, int(out_bytes_width));
  return true;
}

static Model model(const uint8_t* data, size_t size) {
  Model m = {};
  m.damaged = true;
  NfHeader h;
  NfProblem why;
  // A non-nfdump input, a header that does not decode, or a codec not built in leaves the model
  // damaged.
  if (!nf_is_nfdump(data, size) || !nf_decode_header(data, size, &h, &why) || !nf_codec_built_in(h.codec)) return m;
  static uint8_t payload[NF_BUFFER_SIZE];
  // Extension maps by id; a later map record with the same id clears and replaces the earlier
  // list.
  std::map<uint16_t, std::vector<uint16_t>> maps;
  size_t off = h.first_block;
  for (uint32_t b = 0; b < h.blocks; b++) {
    // Each block has a 12-byte head: record count at 0, stored length at 4, type at 8.
    if (size - off < 12) return m;
    uint32_t records = uint32_t(le(data + off, 4)), stored = uint32_t(le(data + off + 4, 4));
    uint16_t type = uint16_t(le(data + off + 8, 2));
    // A stored length of zero or beyond the buffer less its head, a zero record count, or a block
    // running past the input is damage.
    if (stored == 0 || stored > NF_BUFFER_SIZE - 12 || records == 0 || size - off - 12 < stored) return m;
    const uint8_t* in = data + off + 12;
    // The offset moves past the block before its type is checked, so skipped blocks are passed
    // over whole.
    off += 12 + stored;
    // Only types 2 and 3 hold records; type 4 is skipped uncounted, any other type counted
    // unknown.
    if (type != 2 && type != 3) {
      if (type != 4) m.unknown_blocks++;
      continue;
    }
    size_t length = stored;
    const uint8_t* p = in;
    if (h.codec != NF_CODEC_NONE) {
      if (nf_decompress(h.codec, in, stored, payload, sizeof payload, &length) != NF_CODEC_OK) return m;
      p = payload;
    }
    size_t at = 0;
    for (uint32_t i = 0; i < records; i++) {
      // Each record has a 4-byte head with its type and a size that includes the head; a size
      // under 4 or beyond the payload is damage.
      if (length - at < 4) return m;
      uint16_t rtype = uint16_t(le(p + at, 2)), rsize = uint16_t(le(p + at + 2, 2));
      if (rsize < 4 || rsize > length - at) return m;
      const uint8_t* rec = p + at;
      NfRecord r;
      // Type 3 blocks decode type-11 records and type 2 blocks decode type-10 ones through a map;
      // pairings across blocks fall to the unknown count unless the type is among those listed as
      // ignored.
      if (type == 3 && rtype == 11) {
        if (!model_v3(rec, rsize, &r)) return m;
        m.records.push_back(r);
      } else if (type == 2 && rtype == 10) {
        if (!model_common(rec, rsize, maps, &r)) return m;
        m.records.push_back(r);
      } else if (type == 2 && rtype == 2) {
        if (rsize < 8) return m;
        std::vector<uint16_t>& ids = maps[uint16_t(le(rec + 4, 2))];
        ids.clear();
        // A map record names its map at offset 4 and lists 16-bit ids from offset 8 up to a zero
        // id or the record's end.
        for (size_t k = 8; k + 2 <= rsize && le(rec + k, 2) != 0; k += 2) ids.push_back(uint16_t(le(rec + k, 2)));
      } else if (!(rtype == 7 || rtype == 8 || rtype == 9 || rtype == 12 || rtype == 13 || rtype == 14 ||
                   rtype == 15 || rtype == 256)) {
        m.unknown_records++;
      }
      at += rsize;
    }
    // The records must fill the payload exactly; bytes left over are damage.
    if (at != length) return m;
  }
  m.damaged = false;
  return m;
}

// ---- The reader ----

struct Reading {
  // problem is filled only for a damaged end; v6 runs beside flows with zeroes for IPv4 flows.
  NfReadStatus status;
  std::string problem;
  std::vector<NfRecord> records;
  std::vector<Flow> flows;
  std::vector<FlowAddresses6> v6;
  uint64_t ipv6_flows;
  uint64_t unknown_records;
  uint64_t unknown_blocks;
};

// The first prefix_length bytes come from data as if already read, and the descriptor is placed
// just after them; whole selects records, with the summary first, over flows.
static Reading read(size_t prefix_length, const uint8_t* data, bool whole) {
  NfReader& r = reader;
  Reading out = {};
  if (lseek(memory_fd, off_t(prefix_length), SEEK_SET) < 0) fail("lseek");
  ByteSource source;
  byte_source_start(&source, memory_fd, data, prefix_length, {});
  NfReadStatus st = nf_reader_start(&r, &source);
  if (st == NF_READ_DATA && whole) {
    NfSummary s;
    bool found;
    st = nf_reader_summary(&r, &s, &found);
    // The appendix is recdump's; a damaged one ends its dump, not the flows.
    if (st == NF_READ_DAMAGED) st = NF_READ_DATA;
  }
  // Batches are kept only while the status is data, so the batch that ends the reading adds
  // nothing.
  while (st == NF_READ_DATA) {
    size_t count = 0;
    if (whole) {
      const NfRecord* records;
      st = nf_reader_records(&r, &records, &count);
      if (st == NF_READ_DATA) out.records.insert(out.records.end(), records, records + count);
    } else {
      FlowBatch batch;
      st = nf_reader_flows(&r, &batch);
      count = batch.count;
      size_t v6 = 0;
      for (size_t i = 0; st == NF_READ_DATA && i < batch.count; i++) {
        out.flows.push_back(batch.flows[i]);
        out.v6.push_back(batch.flows[i].family == AddressFamily::IPV6 ? batch.v6[i] : FlowAddresses6{});
        v6 += batch.flows[i].family == AddressFamily::IPV6;
      }
      // The batch's own IPv6 count must match its flows' families.
      if (st == NF_READ_DATA && v6 != batch.v6_count) fail("a batch miscounts its IPv6 flows");
    }
    if (st == NF_READ_DATA && (count == 0 || count > FLOW_BATCH)) fail("a batch of no flows, or too many");
  }
  // A read error comes from the memfd, not from the input, so it aborts rather than being
  // compared.
  if (st == NF_READ_ERROR) fail("a read from memory failed");
  out.status = st;
  out.problem = st == NF_READ_DAMAGED ? r.problem.text : "";
  out.ipv6_flows = r.counts.ipv6_flows;
  out.unknown_records = r.counts.unknown_records;
  out.unknown_blocks = r.unknown_blocks;
  return out;
}

// The flows read in chunks on three threads, emitted in order.
static OrderedPass pass;
static FlowInput chunked_input;
static FlowChunk chunks[PASS_WINDOW_MAX];
// One decoder per worker index, allocated on its first chunk and reused for every later input.
static NfDecoder* decoders[THREADS_MAX];
static Reading* chunked_out;
static const FlowChunk* chunk_failed;

// Slots are reused cyclically: chunk k uses slot k modulo the pass's window.
static PassClaim claim_chunk(void*, uint32_t, uint64_t k) {
  return flow_input_claim_chunk(&chunked_input, &chunks[k % pass.window]);
}
static void decode_chunk(void*, uint32_t t, uint64_t k) {
  if (!decoders[t]) decoders[t] = static_cast<NfDecoder*>(calloc(1, sizeof(NfDecoder)));
  flow_chunk_decode(&chunks[k % pass.window], decoders[t]);
}
// Chunks are taken in order; the chunk's flows are appended before its status is checked, IPv6
// flows are counted only from chunks that read cleanly, and a failing chunk is recorded and stops
// the pass.
static bool take_chunk(void*, uint64_t k) {
  const FlowChunk& c = chunks[k % pass.window];
  for (size_t i = 0; i < c.count; i++) {
    chunked_out->flows.push_back(c.flows[i]);
    chunked_out->v6.push_back(c.flows[i].family == AddressFamily::IPV6 ? c.v6[i] : FlowAddresses6{});
  }
  chunked_out->ipv6_flows += c.status == NF_READ_DATA ? c.counts.ipv6_flows : 0;
  if (c.status == NF_READ_DATA) return true;
  chunk_failed = &c;
  return false;
}
static constexpr PassSteps CHUNK_STEPS = {claim_chunk, decode_chunk, nullptr, take_chunk};

static Reading read_chunked(size_t prefix_length, const uint8_t* data) {
  // The reader and the three-thread pass are opened on the first call and kept for the process.
  static bool opened = false;
  if (!opened) {
    nf_reader_open(&chunked_input.nfdump, 0);
    ordered_pass_open(&pass, 3, pass_window_for(3));
    opened = true;
  }
  NfReader& r = chunked_input.nfdump;
  Reading out = {};
  if (lseek(memory_fd, off_t(prefix_length), SEEK_SET) < 0) fail("lseek");
  byte_source_start(&chunked_input.source, memory_fd, data, prefix_length, {});
  // If the start already fails, no chunk is claimed and the start's status stands.
  out.status = nf_reader_start(&r, &chunked_input.source);
  if (out.status != NF_READ_DATA) {
    out.problem = out.status == NF_READ_DAMAGED ? r.problem.text : "";
    return out;
  }
  chunked_input.kind = FLOW_FILE_NFDUMP;
  flow_input_chunks_start(&chunked_input, CHUNK_FLOWS);
  chunked_out = &out;
  chunk_failed = nullptr;
  bool whole = ordered_pass_run(&pass, &CHUNK_STEPS, nullptr);
  // A pass that take_chunk stopped counts as damaged, with the failing chunk's message; otherwise
  // the input's recorded end is used.
  out.status = whole ? chunked_input.nfdump_end : NF_READ_DAMAGED;
  if (out.status == NF_READ_ERROR) fail("a read from memory failed");
  out.problem = !whole ? chunk_failed->problem.text : out.status == NF_READ_DAMAGED ? r.problem.text : "";
  return out;
}

// Field by field: a Flow has padding, which no decoder writes.
static bool same_flow(const Flow& a, const Flow& b) {
  // The family is not among the fields; callers compare it apart.
  return a.start == b.start && a.end == b.end && a.timed == b.timed && a.fwd_packets == b.fwd_packets &&
         a.fwd_bytes == b.fwd_bytes && a.rev_packets == b.rev_packets && a.rev_bytes == b.rev_bytes &&
         a.src_addr == b.src_addr && a.dst_addr == b.dst_addr;
}

static bool same_record(const NfRecord& a, const NfRecord& b) {
  // IPv6 addresses are compared only for IPv6 records, since IPv4 ones leave them unset.
  return a.flow.family == b.flow.family && a.protocol == b.protocol && a.src_port == b.src_port && a.dst_port == b.dst_port &&
         same_flow(a.flow, b.flow) &&
         (a.flow.family != AddressFamily::IPV6 || (a.src6 == b.src6 && a.dst6 == b.dst6));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs too big for the reader's buffer return -1, which libFuzzer takes as an input not to
  // keep.
  if (size > NF_BUFFER_SIZE) return -1;
  // Truncating first keeps a longer earlier input's bytes from lingering past the new end.
  if (ftruncate(memory_fd, 0) != 0 || pwrite(memory_fd, data, size, 0) != ssize_t(size)) fail("memfd");
  if (!nf_is_nfdump(data, size)) return 0;
  // At most 272 bytes, fewer for a shorter input, are passed as already read.
  size_t prefix = size < 272 ? size : 272;  // what the programs read to tell the format

  Reading whole = read(prefix, data, true);
  Reading flows = read(prefix, data, false);
  Reading again = read(0, data, true);
  Reading chunked = read_chunked(prefix, data);
  if (chunked.status != flows.status || chunked.problem != flows.problem) fail("read in chunks, it ends apart");
  if (chunked.flows.size() != flows.flows.size()) fail("read in chunks, other flows");
  for (size_t i = 0; i < flows.flows.size(); i++)
    if (!same_flow(chunked.flows[i], flows.flows[i]) || chunked.flows[i].family != flows.flows[i].family ||
        chunked.v6[i].src != flows.v6[i].src || chunked.v6[i].dst != flows.v6[i].dst)
      fail("read in chunks, another flow");
  // IPv6 counts are compared only for a clean end, since a damaged chunk's flows are not counted.
  if (flows.status == NF_READ_END && chunked.ipv6_flows != flows.ipv6_flows) fail("read in chunks, IPv6 miscounted");
  if (whole.status != flows.status || whole.problem != flows.problem) fail("records and flows end apart");
  if (again.status != whole.status || again.problem != whole.problem) fail("read from the first byte, it ends apart");
  if (again.records.size() != whole.records.size()) fail("read from the first byte, other records");
  for (size_t i = 0; i < whole.records.size(); i++)
    if (!same_record(whole.records[i], again.records[i])) fail("read from the first byte, another record");

  // Records and flows are matched one to one only when the reading ended cleanly; a damaged end
  // may cut them at different points.
  if (whole.status == NF_READ_END) {
    // The flows are the records, in order, an IPv6 one with its addresses
    // beside it (and 0 for its IPv4 ones); the IPv6 ones counted.
    uint64_t ipv6 = 0;
    if (whole.records.size() != flows.flows.size()) fail("the flows are not the records");
    for (size_t i = 0; i < whole.records.size(); i++) {
      const NfRecord& r = whole.records[i];
      if (!same_flow(r.flow, flows.flows[i]) || flows.flows[i].family != r.flow.family) fail("a flow is not its record");
      if (r.flow.family == AddressFamily::IPV6) {
        ipv6++;
        if (flows.v6[i].src != r.src6 || flows.v6[i].dst != r.dst6) fail("an IPv6 flow's addresses are not its record's");
      }
    }
    if (flows.ipv6_flows != ipv6) fail("IPv6 flows miscounted");
    if (whole.unknown_records != flows.unknown_records || whole.unknown_blocks != flows.unknown_blocks)
      fail("unknown records or blocks counted apart");
  }

  Model m = model(data, size);
  // Damage must be found by the model exactly when the reader reports it; records and unknown
  // counts are compared only when neither found any.
  if (m.damaged != (whole.status == NF_READ_DAMAGED)) fail("the model and the reader disagree on damage");
  if (!m.damaged) {
    if (m.records.size() != whole.records.size()) fail("the model has other records");
    for (size_t i = 0; i < m.records.size(); i++)
      if (!same_record(m.records[i], whole.records[i])) fail("the model has another record");
    if (m.unknown_records != whole.unknown_records || m.unknown_blocks != whole.unknown_blocks)
      fail("the model counts unknown records or blocks otherwise");
  }
  return 0;
}
