// The codecs of nfdump's compressed files, each block on its own: LZO1X-1,
// BZIP2, LZ4 (the block format) and ZSTD, through their libraries. A build
// may lack any of them (cmake/codecs.cmake); a file that needs one it
// lacks is refused by name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flowformat/nfdump_format.h"

// "none", "LZO", "BZIP2", "LZ4", "ZSTD"; nullptr for an unknown codec.
const char* nf_codec_name(uint8_t codec);
// The library a codec needs: "liblzo2", "libbz2", "liblz4", "libzstd".
const char* nf_codec_library(uint8_t codec);
// Whether this build can decompress it (NF_CODEC_NONE always).
bool nf_codec_built_in(uint8_t codec);

enum NfCodecStatus {
  NF_CODEC_OK,
  NF_CODEC_CORRUPT,    // the data does not decompress
  NF_CODEC_TOO_LARGE,  // it decompresses to more than cap bytes
  NF_CODEC_NO_MEMORY,  // the library could not get the memory it needs
};

// Decompresses the n bytes at in, one block's payload compressed with
// codec (built in, not NF_CODEC_NONE), into out, which holds cap bytes;
// *length gets the payload's length. Threads may decompress side by side.
NfCodecStatus nf_decompress(uint8_t codec, const uint8_t* in, size_t n, uint8_t* out, size_t cap, size_t* length);
