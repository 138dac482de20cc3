# The libraries of netbill's store of bills: SQLite (libsqlite3) for a
# store that is a file, PostgreSQL's libpq for one given as a postgresql://
# URI, and libxxhash for the hash of each flow file's content. A build
# without one still builds: netbill then says, when a store needs it, that
# it was built without it. For each found, NETTALLY_HAVE_<NAME>=1 is
# defined and linked by the target named: the engines' by nettally_store,
# the hash's by nettally_hash, which only the content hash links.
include_guard(GLOBAL)

add_library(nettally_store INTERFACE)
add_library(nettally_hash INTERFACE)
set(NETTALLY_STORE_MISSING)
find_package(PkgConfig QUIET)

macro(nettally_store_library name module target)
  option(NETTALLY_WITH_${name} "Build netbill's store with ${module}, when found" ON)
  if(PkgConfig_FOUND AND NETTALLY_WITH_${name})
    pkg_check_modules(NETTALLY_PC_${name} QUIET IMPORTED_TARGET ${module})
  endif()
  if(NETTALLY_PC_${name}_FOUND)
    target_link_libraries(${target} INTERFACE PkgConfig::NETTALLY_PC_${name})
    add_compile_definitions(NETTALLY_HAVE_${name}=1)
  else()
    list(APPEND NETTALLY_STORE_MISSING ${module})
  endif()
endmacro()

nettally_store_library(SQLITE sqlite3 nettally_store)
nettally_store_library(LIBPQ libpq nettally_store)
nettally_store_library(XXHASH libxxhash nettally_hash)

if(NETTALLY_STORE_MISSING)
  string(REPLACE ";" ", " missing "${NETTALLY_STORE_MISSING}")
  message(STATUS "netbill's store is built without ${missing} "
                 "(Debian: apt-get install libsqlite3-dev libpq-dev libxxhash-dev)")
endif()
