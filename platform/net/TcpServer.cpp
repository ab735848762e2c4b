#include "platform/net/TcpServer.h"

#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "platform/win/Identity.h"

namespace twp::platform::net {

namespace asio = boost::asio;
using asio::ip::tcp;

struct TcpServer::Impl {
  // One served connection; `connection` is reset (closing the socket) by its
  // own thread when it ends, under `mutex`.
  struct Served {
    std::unique_ptr<TcpConnection> connection;
    std::thread thread;
  };

  void Accept() {
    acceptor->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      if (!ec) Serve(std::move(socket));
      Accept();
    });
  }

  void Serve(tcp::socket socket) {
    boost::system::error_code ec;
    const std::string peer = socket.remote_endpoint(ec).address().to_string(ec);
    auto connection = std::make_unique<TcpConnection>(socket.release(), peer);
    connection->SetIdleTimeout(idle_timeout);
    std::lock_guard<std::mutex> hold(mutex);
    Reap();
    served.emplace_back();
    Served& entry = served.back();
    entry.connection = std::move(connection);
    TcpConnection* raw = entry.connection.get();
    entry.thread = std::thread([this, raw, &entry] {
      win::BeginServiceThread();
      Run(*raw);
      std::lock_guard<std::mutex> done(mutex);
      entry.connection.reset();
    });
  }

  void Run(TcpConnection& connection) {
    try {
      if (on_connect) on_connect(connection);
      while (!connection.Aborted()) on_execute(connection);
    } catch (...) {
      // The connection ends; the server serves on.
    }
  }

  // Joins the threads of connections that ended. REQUIRES: mutex held.
  void Reap() {
    for (auto it = served.begin(); it != served.end();) {
      if (!it->connection) {
        it->thread.join();
        it = served.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::uint16_t port = 0;
  std::chrono::milliseconds idle_timeout{0};
  Handler on_connect;
  Handler on_execute;

  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread accept_thread;
  std::uint16_t local_port = 0;

  mutable std::mutex mutex;
  std::list<Served> served;  // guarded by mutex; entries keep their address
};

TcpServer::TcpServer() : impl_(std::make_unique<Impl>()) {}

TcpServer::~TcpServer() { Stop(); }

void TcpServer::SetPort(std::uint16_t port) { impl_->port = port; }
void TcpServer::SetIdleTimeout(std::chrono::milliseconds limit) { impl_->idle_timeout = limit; }
void TcpServer::SetHandlers(Handler on_connect, Handler on_execute) {
  impl_->on_connect = std::move(on_connect);
  impl_->on_execute = std::move(on_execute);
}

void TcpServer::Start() {
  if (Active()) return;
  auto acceptor = std::make_unique<tcp::acceptor>(impl_->io);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(tcp::v4(), impl_->port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw rtl::Exception("Could not bind socket. Port " + std::to_string(impl_->port) + ": " + ec.message());
  }
  impl_->local_port = acceptor->local_endpoint(ec).port();
  impl_->acceptor = std::move(acceptor);
  impl_->io.restart();
  impl_->Accept();
  impl_->accept_thread = std::thread([this] {
    win::BeginServiceThread();
    impl_->io.run();
  });
}

void TcpServer::Stop() {
  if (!impl_->accept_thread.joinable()) return;
  asio::post(impl_->io, [this] {
    boost::system::error_code ignored;
    impl_->acceptor->close(ignored);
  });
  impl_->accept_thread.join();
  impl_->acceptor.reset();
  impl_->local_port = 0;
  std::list<Impl::Served> served;
  {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    for (auto& entry : impl_->served) {
      if (entry.connection) entry.connection->Abort();
    }
    served.splice(served.end(), impl_->served);
  }
  // Joined outside the lock: each thread takes it once more to close its socket.
  for (auto& entry : served) entry.thread.join();
}

bool TcpServer::Active() const { return impl_->accept_thread.joinable(); }

std::uint16_t TcpServer::LocalPort() const { return impl_->local_port; }

std::size_t TcpServer::ConnectionCount() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  std::size_t count = 0;
  for (const auto& entry : impl_->served) count += entry.connection ? 1 : 0;
  return count;
}

}  // namespace twp::platform::net
