/*
 * Helpers for end-to-end tests that run a program in a forked child and collect what it writes.
 * TempDir makes a scratch directory, fills it with files and with flow files built by mkflow, and
 * removes it when destroyed. The run_ functions each redirect the child's streams to files, pipes
 * or failing devices, set or unset TZ, and put it under a time limit that survives exec. They
 * report the exit code, or 128 plus the number of the signal that ended the child. The rest pulls
 * indented blocks out of the README and gives the line a directory walk is expected to print for a
 * file name.
 */
#include "tests/e2e.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// When the alarm fires in a child that has not ended, its default action kills the child, so a
// hanging run shows up as 128 plus the alarm's signal number instead of blocking the test.
constexpr unsigned RUN_TIME_LIMIT_SECONDS = 30;

// mkdtemp replaces the trailing XXXXXX in place, so the template is copied into a writable,
// NUL-terminated buffer; an empty TMPDIR counts as unset.
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/nettally-e2e.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

// The result of rm -rf is tested only to be consumed: a directory that cannot be removed is left
// behind without an error.
TempDir::~TempDir() {
  std::string cmd = "rm -rf '" + path_ + "'";
  if (system(cmd.c_str()) != 0) {
  }
}

// The stream is checked after the write, so failing to open and failing to write both throw.
void TempDir::write(const std::string& name, const std::string& bytes) const {
  std::ofstream f(at(name), std::ios::binary);
  f.write(bytes.data(), std::streamsize(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + at(name));
}

// The text goes beside the target with a .flowtext suffix and is removed whether or not mkflow
// succeeds. Because run_program runs mkflow twice, the output file is written by both runs, and a
// failure reports mkflow's standard error.
void TempDir::write_flow(const std::string& name, const std::string& text,
                         const std::string& fill) const {
  std::string text_path = at(name) + ".flowtext";
  write(name + ".flowtext", text);
  RunResult r = run_program(MKFLOW_BIN, {"mkflow", "text", text_path, at(name), "--fill", fill},
                            path_);
  unlink(text_path.c_str());
  if (r.status != 0) throw std::runtime_error("mkflow failed: " + r.err);
}

void TempDir::mkdir(const std::string& name) const {
  if (::mkdir(at(name).c_str(), 0777) != 0) throw std::runtime_error("mkdir " + at(name));
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// In a child: runs binary with argv, under the time limit, which survives
// exec (a hanging program is killed); 127 when it cannot be started.
[[noreturn]] static void exec_limited(const std::string& binary, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  alarm(RUN_TIME_LIMIT_SECONDS);
  execv(binary.c_str(), args.data());
  // _exit rather than exit, so the forked copy does not run the parent's exit handlers or flush
  // stdio buffers it inherited.
  _exit(127);
}

// Exit code 126 means the child could not open its streams or enter cwd. An empty tz removes TZ
// from the environment instead of setting it empty.
static int run_once(const std::string& binary, const std::vector<std::string>& argv,
                    const std::string& cwd, const std::string& tz, const std::string& stdin_file,
                    const std::string& out_path, const std::string& err_path) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = open(stdin_file.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    // When both paths are the same, one descriptor serves as both stdout and stderr. The two
    // streams then share an offset and interleave in write order, and a second O_TRUNC open cannot
    // cut off what the first wrote.
    int err = err_path == out_path ? out : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (tz.empty()) unsetenv("TZ");
    else setenv("TZ", tz.c_str(), 1);
    exec_limited(binary, argv);
  }
  int status = 0;
  // waitpid is retried until it reports the child, so an interrupted wait does not lose its
  // status.
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// The program runs twice: first with stdout and stderr in separate files, then with both merged
// into one. If the two exit statuses differ, the result's status becomes -2. The stream files live
// under /tmp, not TMPDIR.
RunResult run_program(const std::string& binary, const std::vector<std::string>& argv,
                      const std::string& cwd, const std::string& tz,
                      const std::string& stdin_file) {
  char tmpl[] = "/tmp/nettally-streams.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  std::string dir = tmpl;
  RunResult r;
  r.status = run_once(binary, argv, cwd, tz, stdin_file, dir + "/out", dir + "/err");
  r.out = read_file(dir + "/out");
  r.err = read_file(dir + "/err");
  int merged_status = run_once(binary, argv, cwd, tz, stdin_file, dir + "/merged", dir + "/merged");
  r.merged = read_file(dir + "/merged");
  if (merged_status != r.status) r.status = -2;  // two runs that differ are a failure
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) {
  }
  return r;
}

// A single run with stdin on /dev/null and no merged output, for programs whose second run would
// not match the first.
RunResult run_program_once(const std::string& binary, const std::vector<std::string>& argv,
                           const std::string& cwd, const std::string& tz) {
  char tmpl[] = "/tmp/nettally-streams.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  std::string dir = tmpl;
  RunResult r;
  r.status = run_once(binary, argv, cwd, tz, "/dev/null", dir + "/out", dir + "/err");
  r.out = read_file(dir + "/out");
  r.err = read_file(dir + "/err");
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) {
  }
  return r;
}

// The parent gets the child's pid; the child exits 0 only once every byte is written. Each piece
// waits 30 ms first, and the child then polls for up to 500 times 10 ms until FIONREAD reports
// nothing pending. SIGPIPE is ignored, so a reader that goes away makes write fail and the child
// exit 1.
int start_slow_writer(int fd, const std::string& bytes, size_t piece) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid != 0) return pid;
  signal(SIGPIPE, SIG_IGN);
  for (size_t done = 0; done < bytes.size();) {
    usleep(30 * 1000);  // the reader has found the pipe empty by now
    size_t n = std::min(piece, bytes.size() - done);
    ssize_t k = write(fd, bytes.data() + done, n);
    if (k <= 0) _exit(1);
    done += size_t(k);
    // Until the reader has taken the piece: bytes left in a FIFO that
    // nobody holds open any more would be lost.
    for (int waited = 0; waited < 500; waited++) {
      int pending = 0;
      // An ioctl that fails ends the waiting just as an empty buffer does.
      if (ioctl(fd, FIONREAD, &pending) != 0 || pending == 0) break;
      usleep(10 * 1000);
    }
  }
  _exit(0);
}

static bool child_succeeded(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool finish_slow_writer(int pid) { return child_succeeded(pid); }

// Opening a FIFO for writing blocks until a reader opens it, which the alarm bounds. The pause
// comes between pieces only, not before the first. The exit status also reflects whether close
// succeeded.
int start_fifo_writer(const std::string& path, const std::string& bytes, unsigned delay_ms,
                      size_t piece, unsigned pause_ms) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid != 0) return pid;
  signal(SIGPIPE, SIG_IGN);
  alarm(RUN_TIME_LIMIT_SECONDS);  // a reader that never comes fails the test, not hangs it
  usleep(useconds_t(delay_ms) * 1000);
  int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) _exit(1);
  for (size_t done = 0; done < bytes.size();) {
    if (done > 0) usleep(useconds_t(pause_ms) * 1000);
    size_t n = std::min(piece, bytes.size() - done);
    ssize_t k = write(fd, bytes.data() + done, n);
    if (k <= 0) _exit(1);
    done += size_t(k);
  }
  _exit(close(fd) == 0 ? 0 : 1);
}

// Reads fd to its end into the file at path, a little at a time with a
// pause after each read, so that the writer keeps finding the pipe full.
// The child closes the descriptors in `others` (pipe ends it must not
// hold, or its reading would never end).
static pid_t start_slow_reader(int fd, const std::string& path, std::vector<int> others) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid != 0) return pid;
  for (int other : others)
    if (other != fd) close(other);
  int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0) _exit(1);
  char buf[8192];
  for (;;) {
    ssize_t k = read(fd, buf, sizeof buf);
    // An interrupted read is retried; end of input or any other error ends the copy.
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    if (write(out, buf, size_t(k)) != k) _exit(1);
    usleep(2000);
  }
  _exit(close(out) == 0 ? 0 : 1);
}

// The write ends are set O_NONBLOCK before being handed to the program. Because the slow readers
// let the pipes fill, the program's writes can fail with EAGAIN, and the test sees how it copes. A
// reader that did not finish cleanly turns the status into -3.
RunResult run_with_nonblocking_output(const std::string& binary,
                                      const std::vector<std::string>& argv,
                                      const std::string& cwd, const std::string& tz) {
  char tmpl[] = "/tmp/nettally-streams.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  std::string dir = tmpl;
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  for (int fd : {out_pipe[1], err_pipe[1]})
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
      throw std::runtime_error("fcntl failed");
  std::vector<int> ends = {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]};
  pid_t out_reader = start_slow_reader(out_pipe[0], dir + "/out", ends);
  pid_t err_reader = start_slow_reader(err_pipe[0], dir + "/err", ends);
  // Only the readers keep the read ends from here on.
  close(out_pipe[0]);
  close(err_pipe[0]);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {in, out_pipe[1], err_pipe[1]})
      if (fd > 2) close(fd);
    if (tz.empty()) unsetenv("TZ");
    else setenv("TZ", tz.c_str(), 1);
    exec_limited(binary, argv);
  }
  // With the parent's write ends closed, the program holds the only ones, so each reader meets end
  // of input when the program exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  RunResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  bool out_read = child_succeeded(out_reader);
  bool err_read = child_succeeded(err_reader);
  bool readers_done = out_read && err_read;
  if (!readers_done) r.status = -3;
  r.out = read_file(dir + "/out");
  r.err = read_file(dir + "/err");
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) {
  }
  return r;
}

// Only stderr is captured. stdout fails in one of three ways: /dev/full, where every write fails;
// a closed descriptor 1; or a pipe with no reader and SIGPIPE ignored, so that writes fail instead
// of killing the program. TZ is fixed to UTC.
RunResult run_with_failing_output(const std::string& binary, const std::vector<std::string>& argv,
                                  const std::string& cwd, FailingOutput how) {
  char tmpl[] = "/tmp/nettally-streams.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  std::string err_path = std::string(tmpl) + "/err";
  int pipe_fds[2] = {-1, -1};
  if (how == FailingOutput::READER_GONE) {
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    close(pipe_fds[0]);  // the reader is gone before the first write
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(err, 2);
    switch (how) {
      case FailingOutput::FULL_DEVICE: {
        int out = open("/dev/full", O_WRONLY);
        if (out < 0) _exit(126);
        dup2(out, 1);
        close(out);
        break;
      }
      case FailingOutput::CLOSED:
        close(1);
        break;
      case FailingOutput::READER_GONE:
        dup2(pipe_fds[1], 1);
        close(pipe_fds[1]);
        signal(SIGPIPE, SIG_IGN);  // an ignored signal stays ignored across exec
        break;
    }
    if (in > 2) close(in);
    if (err > 2) close(err);
    setenv("TZ", "UTC", 1);
    exec_limited(binary, argv);
  }
  // The parent drops its write end too, so the child's stdout is the only one left.
  if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  RunResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.err = read_file(err_path);
  std::string cmd = "rm -rf '" + std::string(tmpl) + "'";
  if (system(cmd.c_str()) != 0) {
  }
  return r;
}

// The section runs from a line equal to heading up to the next line that begins with "### ", and
// is empty when no such line exists. Each run of consecutive lines indented four spaces becomes
// one block, with the indent removed and each line ending in a newline. For example, "    a", "
// b", "", "    c" yield "a\nb\n" and "c\n", since the blank line ends the first block.
std::vector<std::string> readme_blocks(const std::string& heading) {
  std::string readme = read_file(std::string(EXAMPLES_DIR) + "/../README.md");
  size_t start = readme.find("\n" + heading + "\n");
  if (start == std::string::npos) return {};
  size_t end = readme.find("\n### ", start + 1);
  std::string section = readme.substr(start, end == std::string::npos ? end : end - start);
  std::vector<std::string> blocks;
  bool in_block = false;
  size_t at = 0;
  while (at < section.size()) {
    size_t eol = section.find('\n', at);
    if (eol == std::string::npos) eol = section.size();
    std::string line = section.substr(at, eol - at);
    at = eol + 1;
    if (line.compare(0, 4, "    ") == 0) {
      if (!in_block) blocks.emplace_back();
      blocks.back() += line.substr(4) + "\n";
      in_block = true;
    } else {
      in_block = false;
    }
  }
  return blocks;
}

// The names come in readdir's order and include "." and "..".
std::vector<std::string> list_directory(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (!d) throw std::runtime_error("opendir " + path);
  while (const dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  return names;
}

static bool is_being_written(const std::string& name) {
  // 15 is the length of "nfcapd.current.", so any name with that prefix counts, as does
  // "nfcapd.current" itself.
  return name == "nfcapd.current" || name.compare(0, 15, "nfcapd.current.") == 0;
}

bool is_flow_name(const std::string& name) {
  return name.compare(0, 5, "flow.") == 0 || (name.compare(0, 7, "nfcapd.") == 0 && !is_being_written(name));
}

// A file still being written gets the unknown-type line followed by a note that it was not read;
// any other name gets one line, by is_flow_name.
std::string walk_line(const std::string& name) {
  if (is_being_written(name))
    return "Uknkown Filetype:" + name + "\n" + name + ": still being written by the collector, not read\n";
  return (is_flow_name(name) ? "Flowfile:" : "Uknkown Filetype:") + name + "\n";
}
