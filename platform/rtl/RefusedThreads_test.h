// Test helper: runs a piece of a test in a child process that the system
// refuses every new thread, as it refuses a service that has reached its
// limit on threads.
//
// Root is never held to a thread limit, so the child becomes the account
// nobody and lowers its own RLIMIT_NPROC to 0: every thread it asks for is
// refused (EAGAIN). What the piece answers comes back through a pipe; the
// child ends with _exit, so nothing runs at its exit that would want a thread.
// Needs root. Fork only from a test that runs no other thread yet.
#pragma once

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>

namespace twp::testing {

// Answers what `piece` answered in a child that can start no thread; an
// answer starting "child: " says the child could not be set up, raised, or
// did not end of itself.
inline std::string WithThreadsRefused(const std::function<std::string()>& piece) {
  constexpr uid_t kNobody = 65534;
  int fds[2];
  if (::pipe(fds) != 0) return "child: no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "child: not forked";
  if (child == 0) {
    ::close(fds[0]);
    const rlimit none{0, 0};
    std::string answer;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0 || ::setrlimit(RLIMIT_NPROC, &none) != 0) {
      answer = "child: could not become nobody without threads";
    } else {
      try {
        answer = piece();
      } catch (const std::exception& e) {
        answer = std::string("child: raised ") + e.what();
      }
    }
    for (std::size_t done = 0; done < answer.size();) {
      const ssize_t n = ::write(fds[1], answer.data() + done, answer.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child: ended with status " + std::to_string(status);
  return answer;
}

}  // namespace twp::testing
