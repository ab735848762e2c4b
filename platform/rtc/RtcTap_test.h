// Test helper: a tap between a client and our server on 127.0.0.1 that passes
// whole HTTP exchanges and, as a rule decides per exchange, drops the answer (and
// the client's connection), spoils the request's last byte, or answers in the
// server's place.
#pragma once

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
    thread_ = std::thread([this] { Run(); });
  }
  ~Tap() {
    listener_.Shut();
    thread_.join();
  }
  std::uint16_t Port() const { return listener_.Port(); }
  int Exchanges() const { return exchange_; }

  static Tap::Action Drop() { return {Action::DropAnswer, {}}; }
  static Tap::Action Spoil() { return {Action::SpoilRequest, {}}; }
  static Tap::Action Reply(std::string raw) { return {Action::Answer, std::move(raw)}; }

 private:
  void Run() {
    for (;;) {
      const int client = listener_.Accept();
      if (client < 0) return;
      RawSocket upstream(server_port_);
      std::string from_client, from_server, message;
      while (ReadHttpMessage(client, from_client, message)) {
        const Action action = rule_(exchange_++, message);
        if (action.kind == Action::Answer) {
          ::send(client, action.answer.data(), action.answer.size(), MSG_NOSIGNAL);
          continue;
        }
        if (action.kind == Action::SpoilRequest) message.back() = static_cast<char>(message.back() ^ 0x01);
        upstream.Send(message);
        if (!ReadHttpMessage(upstream.fd(), from_server, message)) break;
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
  RawListener listener_{8};
  std::thread thread_;
};

}  // namespace twp::platform::rtc::nettest
