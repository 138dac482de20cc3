// nfrecompress: writes an uncompressed nfdump file (layout 2) once more
// with every block compressed, for codecs that the installed nfcapd and
// nfdump cannot write (nfdump 1.7.1 has no ZSTD).
//
//   nfrecompress IN OUT CODEC        CODEC: lzo, bz2, lz4 or zstd
//
// Every block's payload, the appendix's too, is compressed on its own
// with the library's one-shot compressor: lzo1x_1_compress (LZO1X-1),
// BZ2_bzBuffToBuffCompress at level 9, LZ4_compress_default, ZSTD_compress
// at level 3; each is decompressed once more and compared with the
// original before it is written. The block headers keep their record
// counts, types and flags and get the compressed sizes; the file header
// keeps every field but the codec (byte 16) and offAppendix. The data
// blocks must follow the header back to back up to offAppendix, and the
// appendix must end the file.
//
// No run destroys a file it did not make: an OUT that is IN under any name
// (the same name spelt otherwise, a hard link, a symbolic link to it) is
// refused before anything is written. A regular OUT, or a name that is no file yet, is
// written as a new file of this run's beside it (".NAME.XXXXXX", beside
// the link's target when OUT is a symbolic link), which takes OUT's name
// and mode once it is whole; anything else, such as /dev/null, is written
// straight into. Exit status 0 when OUT is written whole; 1, with a message
// on standard error, when IN is no such file, OUT is IN or a write fails:
// the run then removes the file it made, and OUT is as it was.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bzlib.h>
#include <lz4.h>
#include <lzo/lzo1x.h>
#include <zstd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/output.h"
#include "base/read_full.h"
#include "base/write_all.h"
#include "flowformat/nfdump_codec.h"
#include "flowformat/nfdump_format.h"

namespace {

constexpr int BZIP2_LEVEL = 9;
constexpr int ZSTD_LEVEL = 3;

const char* out_path;
// The file this run made to become OUT, removed when the run fails; empty
// when there is none (OUT is written straight into) or it has become OUT.
std::string made_path;

void remove_made_file() {
  if (!made_path.empty()) unlink(made_path.c_str());
}

// Writes "nfrecompress: what[: detail]" on standard error, removes the file
// this run made and exits 1.
[[noreturn]] void nfrecompress_fail(const char* what, const char* detail = "") {
  err_printf("nfrecompress: %s%s%s\n", what, *detail ? ": " : "", detail);
  remove_made_file();
  fail_exit();
}

// Reports "nfrecompress: NAME: <the system's reason>" in the perror form,
// removes the file this run made and exits 1.
[[noreturn]] void nfrecompress_fail_errno(const char* name) {
  int saved = errno;
  remove_made_file();
  std::string label = std::string("nfrecompress: ") + name;
  errno = saved;
  fail_perror(label.c_str());
}

void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
void put_le64(uint8_t* p, uint64_t v) { put_le32(p, uint32_t(v)); put_le32(p + 4, uint32_t(v >> 32)); }

// Reads exactly n bytes at the input's position; exits 1 on a short read.
void read_exact(int fd, uint8_t* p, size_t n, const char* in, const char* what) {
  ssize_t got = read_full(fd, p, n);
  if (got < 0) nfrecompress_fail_errno(in);
  if (size_t(got) != n) {
    char text[128];
    snprintf(text, sizeof text, "ends inside %s", what);
    nfrecompress_fail(in, text);
  }
}

void write_exact(int fd, const uint8_t* p, size_t n) {
  if (!write_all(fd, reinterpret_cast<const char*>(p), n)) nfrecompress_fail_errno(out_path);
}

// Compresses n bytes at in into out (cap bytes); returns the length.
size_t compress(uint8_t codec, const uint8_t* in, size_t n, uint8_t* out, size_t cap) {
  switch (codec) {
    case NF_CODEC_LZO: {
      static uint8_t work[LZO1X_1_MEM_COMPRESS];
      lzo_uint got = cap;
      if (lzo1x_1_compress(in, n, out, &got, work) != LZO_E_OK) nfrecompress_fail("lzo1x_1_compress failed");
      return got;
    }
    case NF_CODEC_BZIP2: {
      unsigned got = unsigned(cap);
      int r = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out), &got,
                                       reinterpret_cast<char*>(const_cast<uint8_t*>(in)), unsigned(n),
                                       BZIP2_LEVEL, 0, 0);
      if (r != BZ_OK) nfrecompress_fail("BZ2_bzBuffToBuffCompress failed");
      return got;
    }
    case NF_CODEC_LZ4: {
      int got = LZ4_compress_default(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out), int(n),
                                     int(cap));
      if (got <= 0) nfrecompress_fail("LZ4_compress_default failed");
      return size_t(got);
    }
    case NF_CODEC_ZSTD: {
      size_t got = ZSTD_compress(out, cap, in, n, ZSTD_LEVEL);
      if (ZSTD_isError(got)) nfrecompress_fail("ZSTD_compress failed", ZSTD_getErrorName(got));
      return got;
    }
  }
  nfrecompress_fail("unknown codec");
}

// The payload and its compressed form, both at most NF_BUFFER_SIZE; the
// compressed one may grow a little beyond its input before it is refused.
uint8_t payload[NF_BUFFER_SIZE];
uint8_t packed[NF_BUFFER_SIZE + NF_BUFFER_SIZE / 8];
uint8_t unpacked[NF_BUFFER_SIZE];

// Copies one block from in to out with its payload compressed; returns
// the bytes written.
uint64_t recompress_block(int in, int out, uint8_t codec, const char* in_name, const char* what) {
  uint8_t header[NF_BLOCK_HEADER_SIZE];
  read_exact(in, header, sizeof header, in_name, what);
  NfBlockHeader b = nf_decode_block_header(header);
  if (b.size == 0 || b.size > NF_BLOCK_SIZE_MAX) {
    char text[128];
    snprintf(text, sizeof text, "%s has a payload of %" PRIu32 " bytes, not 1 to %" PRIu32, what, b.size,
             NF_BLOCK_SIZE_MAX);
    nfrecompress_fail(in_name, text);
  }
  read_exact(in, payload, b.size, in_name, what);
  size_t n = compress(codec, payload, b.size, packed, sizeof packed);
  if (n > NF_BLOCK_SIZE_MAX) nfrecompress_fail(in_name, "a block grows beyond nfdump's buffer when compressed");
  size_t length = 0;
  if (nf_decompress(codec, packed, n, unpacked, sizeof unpacked, &length) != NF_CODEC_OK || length != b.size ||
      memcmp(unpacked, payload, length) != 0)
    nfrecompress_fail("a compressed block does not decompress to its payload");
  put_le32(header + 4, uint32_t(n));
  write_exact(out, header, sizeof header);
  write_exact(out, packed, n);
  return NF_BLOCK_HEADER_SIZE + n;
}

uint8_t parse_codec(const char* name) {
  if (strcmp(name, "lzo") == 0) return NF_CODEC_LZO;
  if (strcmp(name, "bz2") == 0) return NF_CODEC_BZIP2;
  if (strcmp(name, "lz4") == 0) return NF_CODEC_LZ4;
  if (strcmp(name, "zstd") == 0) return NF_CODEC_ZSTD;
  nfrecompress_fail("CODEC must be lzo, bz2, lz4 or zstd", name);
}

// Where the recompressed file is written: fd, and the name the file made
// for it takes once it is whole (empty: fd is OUT itself).
struct Output {
  int fd;
  std::string final_path;
};

// Opens OUT (out_path) for a run that reads IN (in_name, in_st), before
// anything is written: exits 1 when OUT is IN, or as opening OUT fails.
// A regular OUT, or a name that is no file yet, gets a new file beside it
// (beside the target of a symbolic link), made with O_EXCL and so this
// run's own, with OUT's mode or 0644 less the umask; anything else is
// opened for writing as it is.
Output open_output(const char* in_name, const struct stat& in_st) {
  struct stat st;
  bool exists = stat(out_path, &st) == 0;
  if (!exists && errno != ENOENT) nfrecompress_fail_errno(out_path);
  if (exists && st.st_dev == in_st.st_dev && st.st_ino == in_st.st_ino) {
    err_printf("nfrecompress: OUT %s is the same file as IN %s: not written over\n", out_path, in_name);
    fail_exit();
  }
  if (exists && !S_ISREG(st.st_mode)) {
    int fd = open(out_path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) nfrecompress_fail_errno(out_path);
    return {fd, {}};
  }

  std::string target = out_path;
  mode_t mode;
  if (exists) {
    char* real = realpath(out_path, nullptr);
    if (!real) nfrecompress_fail_errno(out_path);
    target = real;
    free(real);
    // An OUT that this run may not write is refused as before, untouched:
    // no O_TRUNC.
    int probe = open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) nfrecompress_fail_errno(out_path);
    close(probe);
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0644 & ~mask;
  }
  size_t slash = target.rfind('/');
  size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  std::string made = target.substr(0, name_at) + "." + target.substr(name_at) + ".XXXXXX";
  int fd = mkostemp(made.data(), O_CLOEXEC);
  if (fd < 0) nfrecompress_fail_errno(out_path);
  made_path = made;
  if (fchmod(fd, mode) != 0) nfrecompress_fail_errno(out_path);
  return {fd, target};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    err_printf("usage: nfrecompress IN OUT lzo|bz2|lz4|zstd\n");
    fail_exit();
  }
  const char* in_name = argv[1];
  uint8_t codec = parse_codec(argv[3]);
  if (lzo_init() != LZO_E_OK) nfrecompress_fail("lzo_init failed");

  int in = open(in_name, O_RDONLY | O_CLOEXEC);
  if (in < 0) nfrecompress_fail_errno(in_name);
  struct stat st;
  if (fstat(in, &st) != 0) nfrecompress_fail_errno(in_name);
  uint8_t header[NF_HEADER_SIZE];
  read_exact(in, header, sizeof header, in_name, "the file header");
  NfHeader h;
  NfProblem why;
  if (!nf_is_nfdump(header, sizeof header)) nfrecompress_fail(in_name, "no nfdump file");
  if (!nf_decode_header(header, sizeof header, &h, &why)) nfrecompress_fail(in_name, why.text);
  if (h.layout != 2) nfrecompress_fail(in_name, "layout 1: only layout-2 files are recompressed");
  if (h.codec != NF_CODEC_NONE) nfrecompress_fail(in_name, "already compressed");

  out_path = argv[2];
  Output output = open_output(in_name, st);
  int out = output.fd;
  write_exact(out, header, sizeof header);  // rewritten at the end
  uint64_t in_at = NF_HEADER_SIZE, out_at = NF_HEADER_SIZE;
  for (uint32_t i = 0; i < h.blocks; i++) {
    out_at += recompress_block(in, out, codec, in_name, "a data block");
    in_at = uint64_t(lseek(in, 0, SEEK_CUR));
  }
  uint64_t appendix_at = out_at;
  if (h.appendix_blocks > 0 && in_at != h.appendix_offset)
    nfrecompress_fail(in_name, "the appendix does not follow the last data block");
  for (uint16_t i = 0; i < h.appendix_blocks; i++) {
    out_at += recompress_block(in, out, codec, in_name, "an appendix block");
    in_at = uint64_t(lseek(in, 0, SEEK_CUR));
  }
  if (in_at != uint64_t(st.st_size)) nfrecompress_fail(in_name, "bytes follow the last block");

  header[16] = codec;
  if (h.appendix_blocks > 0) put_le64(header + 24, appendix_at);
  if (pwrite(out, header, sizeof header, 0) != ssize_t(sizeof header)) nfrecompress_fail_errno(out_path);
  if (close(out) != 0) nfrecompress_fail_errno(out_path);
  if (!output.final_path.empty()) {
    if (rename(made_path.c_str(), output.final_path.c_str()) != 0) nfrecompress_fail_errno(out_path);
    made_path.clear();
  }
  close(in);
  return 0;
}
