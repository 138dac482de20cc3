# The codec libraries of nfdump's compressed files: LZO (liblzo2), BZIP2
# (libbz2), LZ4 (liblz4) and ZSTD (libzstd). Each is optional: a build
# without one still builds, and a file that needs it is refused with a
# message that names the codec and the library. NETTALLY_WITH_<CODEC>=OFF
# leaves one out on purpose (CI builds once without any, to test those
# messages). For each codec found, NETTALLY_HAVE_<CODEC>=1 is defined for
# all code, and nettally_codecs links it.
include_guard(GLOBAL)

option(NETTALLY_WITH_LZO "Read LZO-compressed nfdump files (liblzo2)" ON)
option(NETTALLY_WITH_BZIP2 "Read BZIP2-compressed nfdump files (libbz2)" ON)
option(NETTALLY_WITH_LZ4 "Read LZ4-compressed nfdump files (liblz4)" ON)
option(NETTALLY_WITH_ZSTD "Read ZSTD-compressed nfdump files (libzstd)" ON)

add_library(nettally_codecs INTERFACE)
set(NETTALLY_CODECS_FOUND)
set(NETTALLY_CODECS_MISSING)

find_package(PkgConfig QUIET)

# nettally_codec(NAME PKG_MODULE): a codec found through pkg-config.
macro(nettally_pkg_codec name module)
  if(NETTALLY_WITH_${name} AND PkgConfig_FOUND)
    pkg_check_modules(NETTALLY_PC_${name} QUIET IMPORTED_TARGET ${module})
  endif()
  if(NETTALLY_WITH_${name} AND NETTALLY_PC_${name}_FOUND)
    target_link_libraries(nettally_codecs INTERFACE PkgConfig::NETTALLY_PC_${name})
    add_compile_definitions(NETTALLY_HAVE_${name}=1)
    list(APPEND NETTALLY_CODECS_FOUND ${name})
  else()
    list(APPEND NETTALLY_CODECS_MISSING ${name})
  endif()
endmacro()

nettally_pkg_codec(LZO lzo2)
nettally_pkg_codec(LZ4 liblz4)
nettally_pkg_codec(ZSTD libzstd)
# libbz2 has no pkg-config file on Debian; CMake's own module finds it.
if(NETTALLY_WITH_BZIP2)
  find_package(BZip2 QUIET)
endif()
if(NETTALLY_WITH_BZIP2 AND BZIP2_FOUND)
  target_link_libraries(nettally_codecs INTERFACE BZip2::BZip2)
  add_compile_definitions(NETTALLY_HAVE_BZIP2=1)
  list(APPEND NETTALLY_CODECS_FOUND BZIP2)
else()
  list(APPEND NETTALLY_CODECS_MISSING BZIP2)
endif()

if(NETTALLY_CODECS_MISSING)
  string(REPLACE ";" ", " missing "${NETTALLY_CODECS_MISSING}")
  message(STATUS "nfdump files compressed with ${missing} will be refused: those codecs are not built in "
                 "(Debian: apt-get install liblzo2-dev libbz2-dev liblz4-dev libzstd-dev)")
endif()
if(NETTALLY_CODECS_FOUND)
  string(REPLACE ";" ", " found "${NETTALLY_CODECS_FOUND}")
  message(STATUS "nfdump codecs built in: ${found}")
endif()
