// What a path of the command line means as flow input: one flow file, or
// a directory of them. Two policies of one walker, side by side:
// - FLOW_WALK_ENTERED (nettally's): one path. A directory is entered (it
//   becomes the working directory) and its entries are taken in the file
//   system's listing order, one level, "." and ".." included, each named
//   on standard error as it is taken ("Flowfile:NAME") or passed over
//   ("Uknkown Filetype:NAME"). A directory of which no entry was taken
//   ends the run after the listing: an operator who named the root of a
//   collector's tree of days must not get an empty report, and is shown a
//   directory below it that holds flow files. Any other path is one flow
//   file, read whatever it is (a FIFO, a pipe, a device), after the line
//   "File" on standard output.
// - FLOW_WALK_TREE (netbill's): any number of paths. Directories are
//   walked with their subdirectories, each one's names in byte order, so
//   that a collector's files come in time order on every file system; a
//   file or directory reached twice (by links, or a loop of them) is read
//   once. The whole walk is done first, so the files are counted before
//   the first is read. A path under which no flow file is found ends the
//   run: an empty or unmounted directory must not give a bill of zeros.
// Both take the entries named flow.* and nfcapd.* (flow_entry_name), not
// nfcapd.current.*, the file a collector is still writing, which is noted;
// an entry is opened with the FIFO rule of FLOW_DIRECTORY_ENTRY.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>

#include "flowformat/flow_file.h"

enum FlowWalkPolicy : uint8_t { FLOW_WALK_ENTERED, FLOW_WALK_TREE };

// A file or directory by device and inode.
struct FileId {
  uint64_t dev, ino;
  bool used;
};

struct FlowWalk {
  FlowWalkPolicy policy;
  const char* prefix;  // before the walk's own messages: "netbill: ", "nettally: "
  // FLOW_WALK_ENTERED: the directory being listed and its path as given,
  // or the named file still to hand out.
  DIR* dir;
  const char* directory;
  const char* named;
  // FLOW_WALK_TREE: the files found, their paths one after the other with
  // their NULs, and the origin of each; the next to hand out.
  char* paths;
  size_t paths_used, paths_capacity;
  uint8_t* origins;
  size_t files, origins_capacity;
  size_t next;
  size_t next_at;
  // Flow files met under the path being walked, new or not
  // (FLOW_WALK_ENTERED: the entries handed out).
  size_t found;
  // The files and directories walked so far: an open addressing set, at
  // most half full.
  FileId* seen;
  size_t seen_count, seen_capacity;
};

// Starts walking `count` paths by `policy` (FLOW_WALK_ENTERED takes one),
// the walk's messages prefixed by `prefix`. FLOW_WALK_TREE walks them all
// now. Exits 1 with a perror report when a path cannot be had ("Stat",
// "Chdir", "Opendir"; the tree's "PREFIXPATH", "PREFIXopen directory
// PATH"), or with a message when a path holds no flow file or is too long.
void flow_walk_start(FlowWalk* w, FlowWalkPolicy policy, const char* prefix, char* const* paths, size_t count);

// The next flow file to read and how to open it: false after the last.
// FLOW_WALK_ENTERED names it on standard error and flushes standard output
// first, so that the lines of each file come after its name. When the
// listing of its directory ends without a flow file, it writes, after the
// listing's lines, on standard error
//   "PREFIXDIR: no flow file in it; its subdirectories hold days: give one, e.g. DIR/SUB\n"
// with the first directory below DIR in name order, at most
// FLOW_HINT_DEPTH levels down, that holds an entry named as a flow file;
// "PREFIXDIR: no flow file in it\n" when none does
// (DIR as given); and exits 1.
bool flow_walk_next(FlowWalk* w, const char** path, FlowFileOrigin* origin);

// How far below a directory without flow files FLOW_WALK_ENTERED looks
// for one to name instead: nfcapd's deepest layouts are four levels
// (-S 2: YYYY/MM/DD/hh), five under a directory per exporter.
constexpr int FLOW_HINT_DEPTH = 5;

// Lets go of what the walk holds (a directory still open, the lists); the
// walker is then as new. The paths it handed out are no longer valid.
void flow_walk_end(FlowWalk* w);
