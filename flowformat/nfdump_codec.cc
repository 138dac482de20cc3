#include "flowformat/nfdump_codec.h"

#if NETTALLY_HAVE_LZO
#include <lzo/lzo1x.h>
#endif
#if NETTALLY_HAVE_BZIP2
#include <bzlib.h>
#endif
#if NETTALLY_HAVE_LZ4
#include <lz4.h>
#endif
#if NETTALLY_HAVE_ZSTD
#include <zstd.h>
#include <zstd_errors.h>
#endif

#include <climits>

const char* nf_codec_name(uint8_t codec) {
  static const char* const NAMES[NF_CODEC_COUNT] = {"none", "LZO", "BZIP2", "LZ4", "ZSTD"};
  return codec < NF_CODEC_COUNT ? NAMES[codec] : nullptr;
}

const char* nf_codec_library(uint8_t codec) {
  static const char* const LIBRARIES[NF_CODEC_COUNT] = {"", "liblzo2", "libbz2", "liblz4", "libzstd"};
  return codec < NF_CODEC_COUNT ? LIBRARIES[codec] : nullptr;
}

bool nf_codec_built_in(uint8_t codec) {
  switch (codec) {
    case NF_CODEC_NONE: return true;
#if NETTALLY_HAVE_LZO
    case NF_CODEC_LZO: return true;
#endif
#if NETTALLY_HAVE_BZIP2
    case NF_CODEC_BZIP2: return true;
#endif
#if NETTALLY_HAVE_LZ4
    case NF_CODEC_LZ4: return true;
#endif
#if NETTALLY_HAVE_ZSTD
    case NF_CODEC_ZSTD: return true;
#endif
    default: return false;
  }
}

// Each block is at most NF_BUFFER_SIZE both ways, well within the int and
// unsigned sizes of the libraries' interfaces.
static_assert(NF_BUFFER_SIZE < INT_MAX, "block sizes fit an int");

#if NETTALLY_HAVE_ZSTD
// A thread's context for ZSTD, given back when the thread ends.
struct ThreadZstd {
  ZSTD_DCtx* context = nullptr;
  ~ThreadZstd() { ZSTD_freeDCtx(context); }
};
#endif

NfCodecStatus nf_decompress(uint8_t codec, const uint8_t* in, size_t n, uint8_t* out, size_t cap,
                            size_t* length) {
  *length = 0;
  (void)in;  // unused in a build without any codec
  (void)out;
  if (n > NF_BUFFER_SIZE || cap > NF_BUFFER_SIZE) return NF_CODEC_TOO_LARGE;
  switch (codec) {
#if NETTALLY_HAVE_LZO
    case NF_CODEC_LZO: {
      static bool ready = lzo_init() == LZO_E_OK;
      if (!ready) return NF_CODEC_CORRUPT;
      lzo_uint got = cap;
      int r = lzo1x_decompress_safe(in, n, out, &got, nullptr);
      if (r == LZO_E_OUTPUT_OVERRUN) return NF_CODEC_TOO_LARGE;
      if (r != LZO_E_OK) return NF_CODEC_CORRUPT;
      *length = got;
      return NF_CODEC_OK;
    }
#endif
#if NETTALLY_HAVE_BZIP2
    case NF_CODEC_BZIP2: {
      unsigned got = unsigned(cap);
      int r = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out), &got,
                                         reinterpret_cast<char*>(const_cast<uint8_t*>(in)), unsigned(n), 0, 0);
      if (r == BZ_OUTBUFF_FULL) return NF_CODEC_TOO_LARGE;
      if (r == BZ_MEM_ERROR) return NF_CODEC_NO_MEMORY;
      if (r != BZ_OK) return NF_CODEC_CORRUPT;
      *length = got;
      return NF_CODEC_OK;
    }
#endif
#if NETTALLY_HAVE_LZ4
    case NF_CODEC_LZ4: {
      // The block format carries no length: data that would write beyond
      // cap is refused as corrupt, which no block of a real file is.
      int got = LZ4_decompress_safe(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out), int(n),
                                    int(cap));
      if (got < 0) return NF_CODEC_CORRUPT;
      *length = size_t(got);
      return NF_CODEC_OK;
    }
#endif
#if NETTALLY_HAVE_ZSTD
    case NF_CODEC_ZSTD: {
      // One context per thread, kept while the thread lives: blocks may be
      // decompressed side by side, and the threads that count end before
      // the process does.
      static thread_local ThreadZstd zstd;
      if (!zstd.context) zstd.context = ZSTD_createDCtx();
      if (!zstd.context) return NF_CODEC_NO_MEMORY;
      size_t got = ZSTD_decompressDCtx(zstd.context, out, cap, in, n);
      if (ZSTD_isError(got)) {
        ZSTD_ErrorCode e = ZSTD_getErrorCode(got);
        return e == ZSTD_error_dstSize_tooSmall ? NF_CODEC_TOO_LARGE
             : e == ZSTD_error_memory_allocation ? NF_CODEC_NO_MEMORY : NF_CODEC_CORRUPT;
      }
      *length = got;
      return NF_CODEC_OK;
    }
#endif
    default:
      return NF_CODEC_CORRUPT;
  }
}
