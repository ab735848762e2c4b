// A peer that plays a management service that does not answer, for the
// end-to-end tests of logons that wait for it. Header-only.
//
// Thread-safety: Accepted and Release may be called from any thread.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace twp::e2e {

// A peer that plays a management service that does not answer: it accepts
// connections and holds them without a byte sent back, or (kNeverAccepts)
// lets no connection through at all, so that connecting waits for its
// time-out; Release ends it all at once, so that waits for it end.
class TMuteTWMS {
 public:
  enum TKind { kSilent, kNeverAccepts };
  explicit TMuteTWMS(TKind kind) {
    listener_ = Listen(kind == kSilent ? 128 : 0);
    if (kind == kSilent) {
      accepting_ = std::thread([this] { Accept(); });
      return;
    }
    // The queue of a listener with backlog 0 holds one connection: fill it,
    // and further connections wait for an accept that never comes.
    for (int i = 0; i < 2; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      const sockaddr_in to = Address(port_);
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      held_.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the handshakes of the fillers complete
  }
  ~TMuteTWMS() { Release(); }
  std::uint16_t Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }
  void Release() {
    stop_.store(true);
    if (accepting_.joinable()) accepting_.join();
    std::lock_guard<std::mutex> hold(lock_);
    for (const int fd : held_) ::close(fd);
    held_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

 private:
  static sockaddr_in Address(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  int Listen(int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Address(0);
    socklen_t length = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      ADD_FAILURE() << "the mute peer cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    return fd;
  }
  void Accept() {
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> hold(lock_);
      held_.push_back(fd);
      ++accepted_;
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex lock_;
  std::vector<int> held_;  // guarded by lock_
  std::thread accepting_;
};

}  // namespace twp::e2e
