/*
 * Starts a child process with both output streams on pipes, drains them until end of file, then
 * reaps the child and turns its status into a result. The order matters: the parent drops its
 * write ends before reading, and waits only after reading, since a child blocked on a full pipe
 * would never exit. Output collected so far is kept even when an error is set.
 */
#include "app/arch/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "app/util/util.h"

extern char** environ;

namespace karvel::arch {
namespace {

struct Pipe {
  int rd = -1;
  int wr = -1;
  ~Pipe() {
    if (rd >= 0) close(rd);
    if (wr >= 0) close(wr);
  }
};

// True when some PATH entry holds an executable regular file of that name.
bool InPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  for (;;) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty entry means the current directory: "/usr/bin:" is tried as "/usr/bin" and then ".".
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + program;
    struct stat st;
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) {
      return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// ENOENT can also mean that a script was found but its interpreter is missing. InPath tells the
// two apart, so that case gets the fork/exec message instead of "not found".
Error SpawnError(const std::string& program, int err) {
  // A search that met only missing or unreadable entries found nothing.
  if ((err == ENOENT || err == EACCES) && program.find('/') == std::string::npos &&
      !InPath(program)) {
    return Errorf("exec: \"{}\": executable file not found in $PATH", program);
  }
  return Errorf("fork/exec {}: {}", program, std::strerror(err));
}

}  // namespace

CommandResult RunCommand(const std::string& program, const std::vector<std::string>& args) {
  CommandResult res;
  Pipe out, err;
  int fds[2];
  // Close-on-exec keeps these descriptors out of other children started meanwhile, whose copies of
  // a write end would delay end of file. The dup2 actions below give this child its own copies
  // without the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    res.error = Errorf("pipe: {}", std::strerror(errno));
    return res;
  }
  out.rd = fds[0];
  out.wr = fds[1];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    res.error = Errorf("pipe: {}", std::strerror(errno));
    return res;
  }
  err.rd = fds[0];
  err.wr = fds[1];

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out.wr, 1);
  posix_spawn_file_actions_adddup2(&fa, err.wr, 2);
  // The child starts with default signal handling whatever this process changed.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // Room for the program name and the closing null. The pointers borrow the callers' strings,
  // which outlive the spawn call.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // The error number is the return value here; errno is not the place to look.
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    res.error = SpawnError(program, rc);
    return res;
  }
  // While the parent held a write end open, read could never report end of file and the loop below
  // would not finish.
  close(out.wr);
  out.wr = -1;
  close(err.wr);
  err.wr = -1;

  // Read both pipes together so that a chatty child never blocks on a full one.
  std::string errtext;
  std::array<char, 4096> buf;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    // poll skips a negative descriptor and leaves its revents at 0, so a finished stream drops
    // out.
    pollfd p[2] = {{out_open ? out.rd : -1, POLLIN, 0}, {err_open ? err.rd : -1, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, because a hang-up can arrive without POLLIN and must still be
      // seen as end of file.
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      ssize_t n = read(p[i].fd, buf.data(), buf.size());
      if (n > 0) {
        (i == 0 ? res.output : errtext).append(buf.data(), static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      res.error = Errorf("wait {}: {}", program, std::strerror(errno));
      return res;
    }
  }
  if (WIFEXITED(status)) {
    // On status 0 the standard-error text is dropped and error stays empty.
    if (WEXITSTATUS(status) != 0) res.error = util::NewExitError(WEXITSTATUS(status), errtext);
  } else if (WIFSIGNALED(status)) {
    res.error = Errorf("signal: {}", strsignal(WTERMSIG(status)));
  }
  return res;
}

}  // namespace karvel::arch
