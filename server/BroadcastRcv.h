// The discovery responder: clients on the local network broadcast "?" to UDP
// port 24671 and every service answers the sender with its host name, a
// carriage return and its HTTP port.
//
// Created active by the worker thread after the server has started; the
// handler runs on the listener's own thread and reads only values fixed at
// creation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace twp {

namespace platform::net {
class UdpServer;
}

class TBroadcastRcv {
 public:
  static constexpr std::uint16_t kDiscoveryPort = 24671;

  // Keeps the port to announce and starts listening on `listen_port`
  // (24671 in the service; tests pass 0 for a free port). Throws when the
  // port cannot be bound.
  explicit TBroadcastRcv(std::int32_t aServerPort, std::uint16_t listen_port = kDiscoveryPort,
                         std::function<std::string()> host_name = nullptr);
  ~TBroadcastRcv();
  TBroadcastRcv(const TBroadcastRcv&) = delete;
  TBroadcastRcv& operator=(const TBroadcastRcv&) = delete;

  // The answer to a datagram, or empty when it gets none.
  std::string AnswerDiscovery(std::string_view datagram) const;
  // The UDP port actually listened on.
  std::uint16_t ListenPort() const;

 private:
  std::int32_t FServerPort;
  std::function<std::string()> host_name_;
  std::unique_ptr<platform::net::UdpServer> FUDPServer;
};

}  // namespace twp
