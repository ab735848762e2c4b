#include "tests/NetworkNamespace_test.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace twp::e2e {
namespace {

// The namespace the process started in, to reach it again from a thread.
int g_original_namespace = -1;

class NetworkNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    g_original_namespace = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(g_original_namespace, 0) << std::strerror(errno);
    // Still one thread here, so every thread and child made later is inside.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "a network namespace of its own needs root: " << std::strerror(errno);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    lo.ifr_flags = IFF_UP | IFF_RUNNING;
    const int rc = ioctl(fd, SIOCSIFFLAGS, &lo);
    close(fd);
    ASSERT_EQ(rc, 0) << "loopback cannot be brought up: " << std::strerror(errno);
  }
};

const ::testing::Environment* const kNetworkNamespace =
    ::testing::AddGlobalTestEnvironment(new NetworkNamespace);  // gtest owns it

}  // namespace

void OutsideTestNamespace(const std::function<void()>& fn) {
  std::thread outside([&fn] {
    if (setns(g_original_namespace, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "setns: " << std::strerror(errno);
      return;
    }
    fn();
  });
  outside.join();
}

}  // namespace twp::e2e
