/*
 * Serves one UDP port with a chain of asynchronous receives run by a single listener thread. Start
 * binds a socket, queues the first receive and then starts the thread; each completed receive
 * calls the handler and queues the next. Whether the thread is joinable is the only record of
 * running, so Start, Stop and Active all test it. Stop ends the chain by closing the socket on the
 * listener thread, then joins.
 */
#include "platform/net/UdpServer.h"

#include <array>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/rtl/RefusableThread.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Identity.h"

namespace twp::platform::net {

namespace asio = boost::asio;
namespace win = platform::win;
using asio::ip::udp;

struct UdpServer::Impl {
  Impl(std::uint16_t p, Handler h) : port(p), handler(std::move(h)) {}

  void Receive() {
    socket->async_receive_from(asio::buffer(buffer), sender, [this](boost::system::error_code ec, std::size_t n) {
      // Closing aborts the pending receive; is_open() catches one that had already completed.
      // Returning without a new receive leaves run() out of work, so the thread ends.
      if (ec == asio::error::operation_aborted || !socket->is_open()) return;
      if (!ec) {
        const UdpPeer peer{sender.address().to_string(), sender.port()};
        // Copied because the next receive overwrites sender.
        const udp::endpoint to = sender;
        const Reply reply = [this, to](std::string_view bytes) {
          boost::system::error_code ignored;
          socket->send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ignored);
        };
        try {
          handler(std::string_view(buffer.data(), n), peer, reply);
        } catch (...) {
          // A handler failure must not end the listener: the next datagram is served.
        }
      }
      Receive();
    });
  }

  std::uint16_t port;
  Handler handler;
  asio::io_context io;
  std::unique_ptr<udp::socket> socket;
  std::array<char, 2048> buffer{};
  udp::endpoint sender;
  std::thread thread;
};

UdpServer::UdpServer(std::uint16_t port, Handler handler)
    : impl_(std::make_unique<Impl>(port, std::move(handler))) {}

UdpServer::~UdpServer() { Stop(); }

void UdpServer::Start() {
  if (Active()) return;
  // Kept local until bound, so a failed bind leaves LocalPort() at 0.
  auto socket = std::make_unique<udp::socket>(impl_->io);
  boost::system::error_code ec;
  socket->open(udp::v4(), ec);
  if (!ec) socket->set_option(asio::socket_base::broadcast(true), ec);
  if (!ec) socket->set_option(asio::socket_base::reuse_address(false), ec);
  if (!ec) socket->bind(udp::endpoint(udp::v4(), impl_->port), ec);
  if (ec) {
    throw rtl::Exception("Could not bind socket. Port " + std::to_string(impl_->port) + ": " + ec.message());
  }
  impl_->socket = std::move(socket);
  // A finished run() leaves the context stopped; without this a second Start would serve nothing.
  impl_->io.restart();
  // Queued before the thread starts, since run() returns at once when it has no work.
  impl_->Receive();
  std::string reason;
  impl_->thread = rtl::TryStartThread(
      [this] {
        win::BeginServiceThread();
        impl_->io.run();
      },
      reason);
  if (!impl_->thread.joinable()) {
    // Nobody would read the port: it is given back at once.
    impl_->socket.reset();
    throw rtl::Exception(rtl::ThreadRefusal("The UDP listener's thread", reason, "the port is not served"));
  }
}

void UdpServer::Stop() {
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->io, [this] {
    boost::system::error_code ignored;
    impl_->socket->close(ignored);
  });
  impl_->thread.join();
  impl_->socket.reset();
}

bool UdpServer::Active() const { return impl_->thread.joinable(); }

std::uint16_t UdpServer::LocalPort() const {
  if (!impl_->socket) return 0;
  boost::system::error_code ec;
  const auto ep = impl_->socket->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

}  // namespace twp::platform::net
