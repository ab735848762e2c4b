// Test helper: a tap between a client and our server on 127.0.0.1 that passes
// whole HTTP exchanges and, as a rule decides per exchange, drops the answer (and
// the client's connection), spoils the request's last byte, or answers in the
// server's place.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/rtc/RtcRawSocket_test.h"

namespace twp::platform::rtc::nettest {

class Tap {
 public:
  struct Action {
    enum Kind { Forward, DropAnswer, SpoilRequest, Answer } kind = Forward;
    std::string answer;  // for Answer: the whole raw answer
  };
  // Decides for exchange `index` (counted over all connections, from 0) with its raw request.
  using Rule = std::function<Action(int index, const std::string& request)>;

  Tap(std::uint16_t server_port, Rule rule) : server_port_(server_port), rule_(std::move(rule)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Tap() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::uint16_t Port() const { return port_; }
  int Exchanges() const { return exchange_; }

  static Tap::Action Drop() { return {Action::DropAnswer, {}}; }
  static Tap::Action Spoil() { return {Action::SpoilRequest, {}}; }
  static Tap::Action Reply(std::string raw) { return {Action::Answer, std::move(raw)}; }

 private:
  // Reads one whole HTTP message (head and Content-Length body) from `fd`.
  static bool ReadMessage(int fd, std::string& pending, std::string& message) {
    std::size_t end;
    char buf[65536];
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t total = end + 4 + RawSocket::ContentLength(pending.substr(0, end)).value_or(0);
    while (pending.size() < total) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    message = pending.substr(0, total);
    pending.erase(0, total);
    return true;
  }
  void Run() {
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      RawSocket upstream(server_port_);
      std::string from_client, from_server, message;
      while (ReadMessage(client, from_client, message)) {
        const Action action = rule_(exchange_++, message);
        if (action.kind == Action::Answer) {
          ::send(client, action.answer.data(), action.answer.size(), MSG_NOSIGNAL);
          continue;
        }
        if (action.kind == Action::SpoilRequest) message.back() = static_cast<char>(message.back() ^ 0x01);
        upstream.Send(message);
        if (!ReadMessage(upstream.fd(), from_server, message)) break;
        if (action.kind == Action::DropAnswer) break;  // the answer never reaches the client
        ::send(client, message.data(), message.size(), MSG_NOSIGNAL);
        if (message.find("Connection: close\r\n") != std::string::npos) break;
      }
      ::close(client);
    }
  }

  std::uint16_t server_port_;
  Rule rule_;
  int exchange_ = 0;  // touched by the tap's thread only, read after the calls
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace twp::platform::rtc::nettest
