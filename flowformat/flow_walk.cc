#include "flowformat/flow_walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/output.h"
#include "base/run_array.h"

// The note on the file a collector is still writing, in both walks.
static void note_being_written(const char* prefix, const char* path) {
  err_printf("%s%s: still being written by the collector, not read\n", prefix, path);
}

// ---- FLOW_WALK_ENTERED ----

[[noreturn]] static void end_without_flow_file(FlowWalk* w);

static void enter_directory(FlowWalk* w, const char* path) {
  w->directory = path;
  if (chdir(path) != 0) fail_perror("Chdir");
  w->dir = opendir(".");
  if (!w->dir) fail_perror("Opendir");
}

// The listing's own order, "." and ".." included; no test of the type.
static bool next_entry(FlowWalk* w, const char** path, FlowFileOrigin* origin) {
  if (w->named) {
    *path = w->named;
    *origin = FLOW_NAMED_PATH;
    w->named = nullptr;
    return true;
  }
  while (w->dir) {
    errno = 0;
    const struct dirent* entry = readdir(w->dir);
    if (!entry) {
      // A listing cut short would give a report that silently lacks files.
      if (errno != 0) fail_perror("Readdir");
      closedir(w->dir);
      w->dir = nullptr;
      // Nothing read is no empty report.
      if (w->found == 0) end_without_flow_file(w);
      break;
    }
    FlowEntryName kind = flow_entry_name(entry->d_name);
    if (kind == FLOW_NAME_FLOW_FILE) {
      err_printf("Flowfile:%s\n", entry->d_name);
      out_flush();
      w->found++;
      *path = entry->d_name;  // valid until the next readdir
      *origin = FLOW_DIRECTORY_ENTRY;
      return true;
    }
    err_printf("Uknkown Filetype:%s\n", entry->d_name);
    if (kind == FLOW_NAME_BEING_WRITTEN) note_being_written("", entry->d_name);
  }
  return false;
}

// ---- FLOW_WALK_TREE ----

static size_t file_id_home(uint64_t dev, uint64_t ino, size_t capacity) {
  uint64_t h = (ino * 0x9E3779B97F4A7C15u) ^ (dev * 0xC2B2AE3D27D4EB4Fu);
  return size_t(h >> 20) & (capacity - 1);
}

static void seen_insert(FileId* ids, size_t capacity, uint64_t dev, uint64_t ino) {
  size_t i = file_id_home(dev, ino, capacity);
  while (ids[i].used) i = (i + 1) & (capacity - 1);
  ids[i] = {dev, ino, true};
}

// Notes the file; false when it was noted before.
static bool first_visit(FlowWalk* w, const struct stat& st) {
  uint64_t dev = uint64_t(st.st_dev), ino = uint64_t(st.st_ino);
  if (w->seen_capacity > 0) {
    for (size_t i = file_id_home(dev, ino, w->seen_capacity); w->seen[i].used; i = (i + 1) & (w->seen_capacity - 1))
      if (w->seen[i].dev == dev && w->seen[i].ino == ino) return false;
  }
  if (2 * (w->seen_count + 1) > w->seen_capacity) {
    size_t capacity = w->seen_capacity == 0 ? 1024 : 2 * w->seen_capacity;
    FileId* ids = static_cast<FileId*>(calloc(capacity, sizeof(FileId)));
    if (!ids) fail_perrorf("%smemory for the list of files read", w->prefix);
    for (size_t i = 0; i < w->seen_capacity; i++)
      if (w->seen[i].used) seen_insert(ids, capacity, w->seen[i].dev, w->seen[i].ino);
    free(w->seen);
    w->seen = ids;
    w->seen_capacity = capacity;
  }
  seen_insert(w->seen, w->seen_capacity, dev, ino);
  w->seen_count++;
  return true;
}

static void list_file(FlowWalk* w, const char* path, FlowFileOrigin origin) {
  size_t n = strlen(path) + 1;
  if (!run_array_grown(&w->paths, &w->paths_capacity, w->paths_used + n) ||
      !run_array_grown(&w->origins, &w->origins_capacity, w->files + 1))
    fail_perrorf("%smemory for the list of files read", w->prefix);
  memcpy(w->paths + w->paths_used, path, n);
  w->paths_used += n;
  w->origins[w->files++] = uint8_t(origin);
}

// The names of one directory's entries, one after the other with their
// NULs, and where each begins.
struct Names {
  char* text;
  size_t used, capacity;
  size_t* starts;
  size_t count, starts_capacity;
};

static void names_add(const FlowWalk* w, Names* names, const char* name) {
  size_t n = strlen(name) + 1;
  if (!run_array_grown(&names->text, &names->capacity, names->used + n) ||
      !run_array_grown(&names->starts, &names->starts_capacity, names->count + 1))
    fail_perrorf("%smemory for the names of a directory", w->prefix);
  memcpy(names->text + names->used, name, n);
  names->starts[names->count++] = names->used;
  names->used += n;
}

static void sort_names(Names* names) {
  const char* text = names->text;
  std::sort(names->starts, names->starts + names->count,
            [text](size_t a, size_t b) { return strcmp(text + a, text + b) < 0; });
}

static void visit(FlowWalk* w, const char* path, bool named);

// Every entry of a directory, in the order of the bytes of the names:
// subdirectories walked, flow files listed, the rest passed over in
// silence.
static void walk_directory(FlowWalk* w, const char* path) {
  DIR* dir = opendir(path);
  if (!dir) fail_perrorf("%sopen directory %s", w->prefix, path);
  Names names = {};
  for (;;) {
    errno = 0;
    const struct dirent* entry = readdir(dir);
    if (!entry) {
      // A listing cut short would give a bill that silently lacks files.
      if (errno != 0) fail_perrorf("%sread directory %s", w->prefix, path);
      break;
    }
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    names_add(w, &names, entry->d_name);
  }
  closedir(dir);
  sort_names(&names);
  bool slash = path[0] != '\0' && path[strlen(path) - 1] == '/';
  for (size_t i = 0; i < names.count; i++) {
    const char* name = names.text + names.starts[i];
    char child[PATH_MAX];
    int n = snprintf(child, sizeof child, "%s%s%s", path, slash ? "" : "/", name);
    if (n < 0 || size_t(n) >= sizeof child) {
      err_printf("%s%s%s%s: path too long\n", w->prefix, path, slash ? "" : "/", name);
      fail_exit();
    }
    visit(w, child, false);
  }
  free(names.text);
  free(names.starts);
}

// A path of the command line (named) or an entry met in a directory.
static void visit(FlowWalk* w, const char* path, bool named) {
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  FlowEntryName kind = flow_entry_name(base);
  bool flow_name = kind == FLOW_NAME_FLOW_FILE;
  if (!named && kind == FLOW_NAME_BEING_WRITTEN) {
    note_being_written(w->prefix, path);
    return;
  }
  struct stat st;
  if (stat(path, &st) != 0) {
    // A named path or a flow file that is not there fails the run; another
    // entry (a dangling link beside the files) is only noted.
    if (named || flow_name) fail_perrorf("%s%s", w->prefix, path);
    int saved = errno;
    err_printf("%s%s: %s, passed over\n", w->prefix, path, strerror(saved));
    return;
  }
  bool directory = S_ISDIR(st.st_mode);
  if (!named && !directory && !flow_name) return;
  if (!directory) w->found++;
  if (!first_visit(w, st)) {
    err_printf("%s%s: already read (the same file by another path), not read again\n", w->prefix, path);
    if (named) w->found++;  // walked before: not empty for that
    return;
  }
  if (directory)
    walk_directory(w, path);
  else
    list_file(w, path, named ? FLOW_NAMED_PATH : FLOW_DIRECTORY_ENTRY);
}

// ---- FLOW_WALK_ENTERED: a directory without flow files ----

// Whether the directory `path` (relative to the directory entered; ""
// for that one) holds an entry named as a flow file, or, at most `depth`
// levels down, a directory below it does: the first in name order, whose
// path is then left in `path`. It only finds an example for a message, so
// what cannot be listed, what was met before (a loop of links) and hidden
// directories (a file server's ".snapshot") are passed over.
static bool find_flow_directory(FlowWalk* w, char (&path)[PATH_MAX], int depth) {
  DIR* dir = opendir(path[0] != '\0' ? path : ".");
  if (!dir) return false;
  Names names = {};
  bool holds = false;
  for (const struct dirent* entry; !holds && (entry = readdir(dir)) != nullptr;) {
    if (entry->d_name[0] == '.') continue;  // ".", ".." and the hidden ones
    if (flow_entry_name(entry->d_name) == FLOW_NAME_FLOW_FILE) holds = true;
    else if (depth > 0) names_add(w, &names, entry->d_name);
  }
  closedir(dir);
  sort_names(&names);
  size_t length = strlen(path);
  for (size_t i = 0; i < names.count && !holds; i++) {
    const char* name = names.text + names.starts[i];
    int n = snprintf(path + length, sizeof path - length, "%s%s", length > 0 ? "/" : "", name);
    struct stat st;
    if (n > 0 && size_t(n) < sizeof path - length && stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
        first_visit(w, st) && find_flow_directory(w, path, depth - 1))
      holds = true;
    else
      path[length] = '\0';
  }
  free(names.text);
  free(names.starts);
  return holds;
}

// The end of a directory from which no flow file was read: the operator
// named one above the flow files (nfcapd's tree of days) or the wrong one.
[[noreturn]] static void end_without_flow_file(FlowWalk* w) {
  struct stat st;
  if (stat(".", &st) == 0) first_visit(w, st);
  char below[PATH_MAX] = "";
  const char* d = w->directory;
  if (find_flow_directory(w, below, FLOW_HINT_DEPTH) && below[0] != '\0') {
    bool slash = d[0] != '\0' && d[strlen(d) - 1] == '/';
    err_printf("%s%s: no flow file in it; its subdirectories hold days: give one, e.g. %s%s%s\n",
               w->prefix, d, d, slash ? "" : "/", below);
  } else {
    err_printf("%s%s: no flow file in it\n", w->prefix, d);
  }
  fail_exit();
}

// ---- Both ----

void flow_walk_start(FlowWalk* w, FlowWalkPolicy policy, const char* prefix, char* const* paths, size_t count) {
  w->policy = policy;
  w->prefix = prefix;
  if (policy == FLOW_WALK_ENTERED) {
    const char* path = paths[0];
    struct stat st;
    if (stat(path, &st) != 0) fail_perror("Stat");
    if (S_ISDIR(st.st_mode)) {
      enter_directory(w, path);
    } else {
      // A regular file, and just as well a pipe, a FIFO or a device
      // (`nettally <(zcat flow.gz)`): skipping one would give an empty
      // report that looks complete. What cannot be opened, a socket,
      // fails there.
      out_puts("File");
      w->named = path;
    }
    return;
  }
  for (size_t i = 0; i < count; i++) {
    w->found = 0;
    visit(w, paths[i], true);
    if (w->found == 0) {
      err_printf("%s%s: no flow file (flow.* or nfcapd.*) found under it\n", w->prefix, paths[i]);
      fail_exit();
    }
  }
}

bool flow_walk_next(FlowWalk* w, const char** path, FlowFileOrigin* origin) {
  if (w->policy == FLOW_WALK_ENTERED) return next_entry(w, path, origin);
  if (w->next == w->files) return false;
  *path = w->paths + w->next_at;
  *origin = FlowFileOrigin(w->origins[w->next]);
  w->next_at += strlen(*path) + 1;
  w->next++;
  return true;
}

void flow_walk_end(FlowWalk* w) {
  if (w->dir) closedir(w->dir);
  free(w->paths);
  free(w->origins);
  free(w->seen);
  *w = {};
}
