/*
 * Starts programs through posix_spawn and gathers how they end. RunProcess and
 * StartDetachedProcess both go through Spawn, which sets up the signals and looks the program up,
 * and WaitFor, which reaps the child so that it leaves no zombie. RunProcess blocks until the
 * child ends and, when capturing, first drains a pipe; StartDetachedProcess leaves the waiting to
 * a thread.
 */
#include "platform/win/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "platform/rtl/RefusableThread.h"

extern char** environ;

namespace twp::platform::win {

namespace {

constexpr std::size_t kMaxOutput = 64 * 1024;

// argv as the spawn call wants it; points into `args`, which must outlive it.
std::vector<char*> ArgvOf(std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  // The spawn calls find the end of the list by this null pointer, which is why one slot more than
  // args.size() is reserved.
  argv.push_back(nullptr);
  return argv;
}

// Spawns with an empty signal mask, the given flags and file actions.
int Spawn(pid_t& pid, std::vector<std::string> args, short flags, const posix_spawn_file_actions_t* actions) {
  // Answered like a program that does not exist, before argv[0] is used below.
  if (args.empty() || args[0].empty()) return ENOENT;
  std::vector<char*> argv = ArgvOf(args);
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return ENOMEM;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Signals the parent ignores stay ignored in a child unless reset.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | flags));
  const int rc = args[0].find('/') == std::string::npos
                     ? posix_spawnp(&pid, argv[0], actions, &attr, argv.data(), environ)
                     : posix_spawn(&pid, argv[0], actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TProcessResult RunProcess(const std::vector<std::string>& argv, bool capture_output) {
  TProcessResult result;
  pid_t pid = 0;
  if (!capture_output) {
    result.SpawnError = Spawn(pid, argv, 0, nullptr);
    if (result.SpawnError == 0) result.ExitCode = WaitFor(pid);
    return result;
  }
  int pipe_fds[2];
  // Close-on-exec keeps the pipe out of children that other threads spawn meanwhile; one holding
  // the write end would delay the end of the output. The copies that dup2 makes as 1 and 2 lose
  // the flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.SpawnError = errno;
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  result.SpawnError = Spawn(pid, argv, 0, &actions);
  posix_spawn_file_actions_destroy(&actions);
  // Our own write end must go before reading, or read would never report end of file.
  close(pipe_fds[1]);
  if (result.SpawnError == 0) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Reading goes on once the limit is reached, since a full pipe would block the child. With
      // 65000 bytes kept and 4096 read, room is 536, and later chunks add nothing.
      const std::size_t room = kMaxOutput - std::min(kMaxOutput, result.Output.size());
      result.Output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
    result.ExitCode = WaitFor(pid);
  }
  close(pipe_fds[0]);
  return result;
}

int StartDetachedProcess(const std::vector<std::string>& argv) {
  pid_t pid = 0;
  const int rc = Spawn(pid, argv, POSIX_SPAWN_SETSID, nullptr);
  if (rc != 0) return rc;
  std::string reason;
  std::thread waiter = rtl::TryStartThread([pid] { WaitFor(pid); }, reason);
  // Refused, the process runs all the same; without a thread to wait for it,
  // it stays a zombie until this program ends.
  if (waiter.joinable()) waiter.detach();
  return 0;
}

bool SystemdRunning() { return access("/run/systemd/system", F_OK) == 0; }

}  // namespace twp::platform::win
