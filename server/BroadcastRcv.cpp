#include "server/BroadcastRcv.h"

#include "foundation/WindowsInfo.h"
#include "platform/net/UdpServer.h"

namespace twp {

namespace {

// The platform's default text encoding is 7-bit: bytes above 127 read and
// write as "?".
std::string To7Bit(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) > 127) c = '?';
  }
  return out;
}

}  // namespace

TBroadcastRcv::TBroadcastRcv(std::int32_t aServerPort, std::uint16_t listen_port,
                             std::function<std::string()> host_name)
    : FServerPort(aServerPort),
      host_name_(host_name ? std::move(host_name) : std::function<std::string()>(GetComputerHostName)) {
  FUDPServer = std::make_unique<platform::net::UdpServer>(
      listen_port, [this](std::string_view datagram, const platform::net::UdpPeer&,
                          const platform::net::UdpServer::Reply& reply) {
        const std::string answer = AnswerDiscovery(datagram);
        if (!answer.empty()) reply(answer);
      });
  FUDPServer->Start();
}

TBroadcastRcv::~TBroadcastRcv() { FUDPServer->Stop(); }

std::string TBroadcastRcv::AnswerDiscovery(std::string_view datagram) const {
  // "?" compared without regard to case is just "?": anything else is dropped.
  if (To7Bit(datagram) != "?") return std::string();
  return To7Bit(host_name_()) + '\r' + std::to_string(FServerPort);
}

std::uint16_t TBroadcastRcv::ListenPort() const { return FUDPServer->LocalPort(); }

}  // namespace twp
