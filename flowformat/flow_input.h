// The one flow input of nettally, netbill and recdump: a flow file opened
// (a named path, or an entry of a directory with its FIFO rule), its
// format told by its first bytes, our records or an nfdump file's flows
// handed to the program's accounting in file order (or, in recdump's
// records mode, our raw records and nfdump's whole records to print), and
// the notes and failures of reading it said in the program's own words.
// What differs between the programs is data (the words of FlowInputWords,
// the choices of FlowInputPolicy: each program's own, kept in its folder;
// the mode) and the accounting (a template parameter); the reading and the
// messages exist here once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "flowformat/byte_source.h"
#include "flowformat/flow.h"
#include "flowformat/flow_file.h"
#include "flowformat/flow_reader.h"
#include "flowformat/nfdump_file.h"

// How a program words the messages of its flow input: texts only.
struct FlowInputWords {
  const char* prefix;  // before every message: "" or "PROGRAM: "
  // perror labels: a file that cannot be opened, a header read that fails,
  // a later read that fails.
  const char* open_label;
  const char* header_label;
  const char* read_label;
};

// Whether a perror label names the file: the label alone, or the label,
// a blank and the file's path.
enum FlowLabels : uint8_t { FLOW_LABEL_ALONE, FLOW_LABEL_AND_PATH };
// Where a header without our magic is said: the line "No KVRZ File" on
// standard output, or "PREFIXNo KVRZ File: PATH" on standard error.
enum FlowNoMagic : uint8_t { FLOW_NO_MAGIC_ON_STDOUT, FLOW_NO_MAGIC_ON_STDERR };
// IPv6 flows where the accounting leaves them out: noted file by file, or
// summed in FlowInput::ipv6_flows for the program to say once.
enum FlowIpv6LeftOut : uint8_t { FLOW_IPV6_NOTED_PER_FILE, FLOW_IPV6_SUMMED };

// How a program's flow input behaves where the programs differ, apart
// from its words.
struct FlowInputPolicy {
  FlowLabels labels;
  FlowNoMagic no_magic;
  FlowIpv6LeftOut ipv6_left_out;
};

enum FlowFileKind { FLOW_FILE_OURS, FLOW_FILE_NFDUMP };

// Everything the flow input keeps from file to file: the readers of both
// formats and what the files held that no accounting takes.
struct FlowInput {
  const FlowInputWords* words;
  FlowInputPolicy policy;
  bool ipv6_accounted;  // the accounting takes IPv6 flows: no note of them
  uint64_t ipv6_flows;  // of every nfdump file read, when left out and not noted per file
  // The file being read.
  const char* path;
  int fd;
  FlowFileKind kind;
  uint64_t base_time;  // of one of our files: its header's start_time
  uint8_t header[FLOW_HEADER_SIZE];
  // When it has `add`, every byte of each file goes to it, in file order,
  // to the file's end (what no reader needs too), by flow_input_end.
  ByteTap tap;
  ByteSource source;  // the file's bytes, for the reader of its format
  FlowReader records;
  NfReader nfdump;
  // recdump's mode: see flow_input_open_records.
  bool records_mode;
  FILE* copy;  // in records mode, a piped nfdump file's copy, read instead
  // Read in chunks (flowformat/flow_chunk.h): into what nfdump blocks are
  // decoded, and what ended the reading, to be said once the chunks
  // before it are out.
  uint8_t chunk_decode;
  bool chunks_over;
  FlowReadStatus records_end;
  NfReadStatus nfdump_end;
  // Our records of a regular file without a tap, read in place by the
  // threads that work on them (pread): the next chunk's offset, where the
  // whole records end, and the piece of a record after them.
  bool records_in_place;
  uint64_t records_next, records_whole_end;
  size_t records_trailing;
};

// Readies `in` (zero-filled, as a static is) to read files with words'
// messages, said as policy says; nfdump's blocks are read ahead on
// `producers` threads (the programs: nf_producers_online()).
// ipv6_accounted: the accounting takes IPv6 flows (our.nets has IPv6
// supernets), else they are noted.
void flow_input_open(FlowInput* in, const FlowInputWords* words, FlowInputPolicy policy, uint32_t producers,
                     bool ipv6_accounted);

// Readies `in` (zero-filled) for recdump, which prints what a file holds
// rather than account for it: every file is one or the other format, ours
// whatever its header holds (a short one's missing bytes zero, noted on
// standard error); IPv6 flows are no one's to note; an nfdump file that
// cannot be read at an offset (a pipe) is copied to a temporary file
// first, since its statistics, at its end, are printed before its records;
// and standard output is flushed before each note and failure, so that
// they come after the lines printed before them. No tap.
void flow_input_open_records(FlowInput* in, const FlowInputWords* words, uint32_t producers);

// Opens path as open_flow_file does for its origin and tells its format.
// Exits 1 with the words' messages when it cannot be opened or its header
// read, when the header is short, or when it is neither format; notes a
// file that looks like an nfdump file written elsewhere. In records mode
// a short header is only noted, any other one is ours, and no note is
// made of a foreign nfdump file; a piped nfdump file's copy fails with
// "Temporary file" or "PATH: cannot copy it to a temporary file: why".
FlowFileKind flow_input_begin(FlowInput* in, const char* path, FlowFileOrigin origin);

// The next run of whole records of one of our files: false at its end,
// after noting a trailing piece of a record. Exits 1 when a read fails.
bool flow_input_records(FlowInput* in, const uint8_t** records, size_t* count);

// The next flows of an nfdump file, both families in file order: false at
// its end. Exits 1 when a read fails, memory for the blocks cannot be
// had, or the file is damaged or needs a codec this build lacks ("PATH:
// what is wrong").
bool flow_input_flows(FlowInput* in, FlowBatch* batch);

// The next whole flow records of an nfdump file, IPv6 too (records mode):
// false at its end. Exits 1 as flow_input_flows does.
bool flow_input_nf_records(FlowInput* in, const NfRecord** records, size_t* count);

// An nfdump file's own statistics (records mode), before its first
// records: false when it has none. Exits 1 when they cannot be read or
// are damaged.
bool flow_input_nf_summary(FlowInput* in, NfSummary* s);

// Reads an nfdump file again from its first byte (records mode, after its
// records were summed). Exits 1 as flow_input_begin does.
void flow_input_nf_again(FlowInput* in);

// Closes the file, after the notes on what its nfdump flows held that no
// accounting takes: IPv6 flows where they are left out, records and
// blocks of unknown types.
void flow_input_end(FlowInput* in);

// ---- Files read one after another as one run of chunks ----
// (flowformat/flow_chunk.h, on several threads): a file's reading is
// begun and its chunks claimed while the flows of the files before are
// still being counted, so that what is said of its end waits in a
// FlowFileRead until its chunks are out.

struct FlowFileRead {
  char* path;  // a copy
  int fd;      // open until its chunks are out: they may read from it
  FlowFileKind kind;
  FlowReadStatus records_end;
  size_t trailing;
  NfReadStatus nfdump_end;
  NfProblem problem;
  int error;
  uint64_t unknown_blocks;
  NfCounts counts;  // of its chunks, added as they are out
};

// The record of the file just begun. Exits 1 when memory cannot be had.
FlowFileRead* flow_input_file_read(const FlowInput* in);
// Once its chunks are claimed: how its reading ended goes into f, which
// closes the file once its chunks are out.
void flow_input_file_left(FlowInput* in, FlowFileRead* f);
// Once its chunks are out: what one thread says at the file's end (a
// trailing piece, the notes on what no accounting takes), or its failure
// and exit 1; f is let go.
void flow_input_say_read(FlowInput* in, FlowFileRead* f);

// Reads one flow file whole into an accounting, which takes our records
// as account.records(records, count, base_time) and nfdump's flows as
// account.flows(batch), in file order.
template <class Account>
void read_flow_file(FlowInput* in, const char* path, FlowFileOrigin origin, Account& account) {
  if (flow_input_begin(in, path, origin) == FLOW_FILE_NFDUMP) {
    FlowBatch batch;
    while (flow_input_flows(in, &batch)) account.flows(batch);
  } else {
    const uint8_t* records;
    size_t count;
    while (flow_input_records(in, &records, &count)) account.records(records, count, in->base_time);
  }
  flow_input_end(in);
}
