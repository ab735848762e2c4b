#include "platform/net/TcpConnection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/win/Identity.h"

namespace twp::platform::net {

namespace win = platform::win;

namespace {

[[noreturn]] void RaiseSocketError(const char* what, int err) {
  throw rtl::Exception(std::string("Socket Error # ") + std::to_string(err) + "\r\n" + what + ": " +
                       std::strerror(err));
}

char SevenBit(std::uint8_t c) { return c > 127 ? '?' : static_cast<char>(c); }

}  // namespace

TcpConnection::TcpConnection(int fd, std::string peer_addr)
    : fd_(fd), peer_addr_(std::move(peer_addr)), in_(2 * kPieceSize), batch_(kBatchSize) {
  // Non-blocking, so that every wait goes through poll() and its idle limit.
  const int flags = ::fcntl(fd_, F_GETFL, 0);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  // Lines are answers the peer waits for: never hold them back.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TcpConnection::~TcpConnection() { ::close(fd_); }

std::unique_ptr<TcpConnection> TcpConnection::Connect(const std::string& host, std::uint16_t port) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (!ec) asio::connect(socket, endpoints, ec);
  if (ec) throw rtl::Exception("Cannot connect to " + host + ":" + std::to_string(port) + ": " + ec.message());
  const std::string peer = socket.remote_endpoint(ec).address().to_string();
  return std::make_unique<TcpConnection>(socket.release(), peer);
}

void TcpConnection::Close() {
  constexpr int kLingerMs = 2000;
  constexpr std::size_t kMaxDrain = 64u << 20;
  ::shutdown(fd_, SHUT_WR);
  std::size_t drained = 0;
  while (!Aborted() && drained < kMaxDrain) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kLingerMs) <= 0) break;
    const ssize_t n = ::recv(fd_, batch_.data(), batch_.size(), 0);
    if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    if (n > 0) drained += static_cast<std::size_t>(n);
  }
  Abort();
}

void TcpConnection::Abort() {
  aborted_.store(true, std::memory_order_relaxed);
  ::shutdown(fd_, SHUT_RDWR);
}

void TcpConnection::Wait(short events) {
  pollfd p{fd_, events, 0};
  const int timeout = idle_timeout_.count() > 0 ? static_cast<int>(std::min<std::int64_t>(idle_timeout_.count(), INT32_MAX)) : -1;
  for (;;) {
    const int rc = ::poll(&p, 1, timeout);
    if (rc > 0) return;
    if (rc == 0) throw ETimeout();
    if (errno != EINTR) RaiseSocketError("poll", errno);
  }
}

std::size_t TcpConnection::RecvSome(std::uint8_t* out, std::size_t size) {
  for (;;) {
    if (Aborted()) throw EConnClosed();
    const ssize_t n = ::recv(fd_, out, size, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) throw EConnClosed();
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      Wait(POLLIN);
    } else if (errno == ECONNRESET) {
      throw EConnClosed();
    } else if (errno != EINTR) {
      RaiseSocketError("recv", errno);
    }
  }
}

void TcpConnection::SendAll(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    if (Aborted()) throw EConnClosed();
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      Wait(POLLOUT);
    } else if (errno == EPIPE || errno == ECONNRESET) {
      throw EConnClosed();
    } else if (errno != EINTR) {
      RaiseSocketError("send", errno);
    }
  }
}

void TcpConnection::Fill() {
  if (in_pos_ == in_end_) {
    in_pos_ = in_end_ = 0;
  } else if (in_.size() - in_end_ < kPieceSize) {
    std::memmove(in_.data(), in_.data() + in_pos_, Buffered());
    in_end_ -= in_pos_;
    in_pos_ = 0;
  }
  in_end_ += RecvSome(in_.data() + in_end_, std::min(kPieceSize, in_.size() - in_end_));
}

std::string TcpConnection::ReadLn(bool continues) {
  std::string line;
  for (;;) {
    if (Buffered() == 0) Fill();
    // The filter gets the line's bytes only, one at a time up to the LF: the
    // bytes after it begin the peer's next unit and stay raw.
    const std::size_t n = Buffered();
    const std::uint8_t* raw = in_.data() + in_pos_;
    std::size_t i = 0;
    bool ended = false;
    while (i < n && !ended) {
      std::uint8_t c = raw[i++];
      if (intercept_) intercept_->Receive(&c, 1, continues);
      continues = true;
      ended = c == '\n';
      line += SevenBit(c);
      // Room for the longest line and its CR; one byte more proves it too long.
      if (!ended && line.size() > kMaxLineLength + 1) throw ELineTooLong();
    }
    in_pos_ += i;
    if (ended) break;
  }
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxLineLength) throw ELineTooLong();
  return line;
}

void TcpConnection::WriteLn(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 2);
  for (const char c : line) buffer += SevenBit(static_cast<std::uint8_t>(c));
  buffer += "\r\n";
  auto* data = reinterpret_cast<std::uint8_t*>(buffer.data());
  if (intercept_) intercept_->Send(data, buffer.size());
  SendAll(data, buffer.size());
}

void TcpConnection::ReadUnit(std::uint8_t* out, std::size_t size) {
  bool continues = false;
  while (size > 0) {
    std::size_t n;
    if (Buffered() > 0) {
      n = std::min(Buffered(), size);
      std::memcpy(out, in_.data() + in_pos_, n);
      in_pos_ += n;
    } else {
      // Nothing buffered: read straight into the destination.
      n = RecvSome(out, std::min(size, kPieceSize));
    }
    if (intercept_) intercept_->Receive(out, n, continues);
    continues = true;
    out += n;
    size -= n;
  }
}

std::int64_t TcpConnection::ReadInt64() {
  std::uint8_t bytes[8];
  ReadUnit(bytes, sizeof bytes);
  std::uint64_t value = 0;
  for (const std::uint8_t b : bytes) value = value << 8 | b;
  return static_cast<std::int64_t>(value);
}

void TcpConnection::WriteInt64(std::int64_t value) {
  std::uint8_t bytes[8];
  auto v = static_cast<std::uint64_t>(value);
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
  if (intercept_) intercept_->Send(bytes, sizeof bytes);
  SendAll(bytes, sizeof bytes);
}

namespace {

// Batches handed between the connection's thread and a helper thread that
// does the stream's own I/O (the file), so that the file and the socket work
// at the same time. A fixed set of buffers circulates: the producer takes an
// empty one, fills it and submits it; the consumer takes the filled ones in
// order and gives them back. Either side may fail it, which wakes the other.
class BatchPipe {
 public:
  BatchPipe(std::size_t buffers, std::size_t size) {
    for (std::size_t i = 0; i < buffers; ++i) free_.emplace_back(size);
  }

  // An empty buffer for the producer; null once the pipe failed.
  std::vector<std::uint8_t>* Acquire() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return failed_ || !free_.empty(); });
    if (failed_) return nullptr;
    owned_.splice(owned_.end(), free_, free_.begin());
    return &owned_.back();
  }
  void Submit(std::vector<std::uint8_t>* buffer, std::size_t size) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto it = owned_.begin(); it != owned_.end(); ++it) {
      if (&*it == buffer) {
        full_.splice(full_.end(), owned_, it);
        sizes_.push_back(size);
        break;
      }
    }
    changed_.notify_all();
  }
  // The next filled buffer for the consumer; null at the end or on failure.
  std::vector<std::uint8_t>* Take(std::size_t& size) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return failed_ || finished_ || !full_.empty(); });
    if (failed_ || full_.empty()) return nullptr;
    taken_.splice(taken_.end(), full_, full_.begin());
    size = sizes_.front();
    sizes_.pop_front();
    return &taken_.back();
  }
  void Release(std::vector<std::uint8_t>* buffer) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto it = taken_.begin(); it != taken_.end(); ++it) {
      if (&*it == buffer) {
        free_.splice(free_.end(), taken_, it);
        break;
      }
    }
    changed_.notify_all();
  }
  // No more buffers will be submitted.
  void Finish() {
    std::lock_guard<std::mutex> hold(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  // Stops both sides; `error` (may be null) is kept for RethrowIfFailed.
  void Fail(std::exception_ptr error) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!failed_) error_ = error;
    failed_ = true;
    changed_.notify_all();
  }
  void RethrowIfFailed() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_; list nodes keep their address as they move.
  std::list<std::vector<std::uint8_t>> free_, owned_, full_, taken_;
  std::deque<std::size_t> sizes_;
  bool finished_ = false;
  bool failed_ = false;
  std::exception_ptr error_;
};

constexpr std::size_t kPipeBuffers = 4;
// Streams shorter than this go without a helper thread.
constexpr std::int64_t kPipeThreshold = 4 * TcpConnection::kBatchSize;

// Runs `body` on a helper thread under the calling thread's file-system
// identity (a transfer may run as its session's user), joined on destruction.
class Helper {
 public:
  explicit Helper(std::function<void()> body)
      : thread_([identity = win::CurrentThreadIdentity(), body = std::move(body)] {
          win::BeginServiceThread();
          const win::TImpersonation as_caller(identity);
          body();
        }) {}
  ~Helper() { thread_.join(); }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

 private:
  std::thread thread_;
};

}  // namespace

void TcpConnection::ReadChunk(std::uint8_t* out, std::size_t want, std::int64_t done, std::size_t& got) {
  if (Buffered() > 0) {
    got = std::min(Buffered(), want);
    std::memcpy(out, in_.data() + in_pos_, got);
    in_pos_ += got;
  } else {
    got = RecvSome(out, want);
  }
  // The filter sees the stream in pieces of 32768 bytes counted from its start.
  if (!intercept_) return;
  for (std::size_t off = 0; off < got;) {
    const auto in_piece = static_cast<std::size_t>((done + static_cast<std::int64_t>(off)) % kPieceSize);
    const std::size_t n = std::min(got - off, kPieceSize - in_piece);
    intercept_->Receive(out + off, n, in_piece != 0);
    off += n;
  }
}

void TcpConnection::SendChunk(std::uint8_t* data, std::size_t size, std::int64_t* sent) {
  // Each piece of 32768 bytes is one buffer for the filter; the socket gets
  // many pieces per call.
  if (intercept_) {
    for (std::size_t off = 0; off < size; off += kPieceSize) {
      intercept_->Send(data + off, std::min(kPieceSize, size - off));
    }
  }
  if (sent != nullptr) *sent += static_cast<std::int64_t>(size);
  SendAll(data, size);
}

void TcpConnection::ReadStream(rtl::TStream& sink, std::int64_t count) {
  std::int64_t done = 0;
  if (count < kPipeThreshold) {
    while (done < count) {
      std::size_t got = 0;
      ReadChunk(batch_.data(), static_cast<std::size_t>(std::min<std::int64_t>(count - done, kBatchSize)), done,
                got);
      sink.WriteBuffer(batch_.data(), static_cast<std::int64_t>(got));
      done += static_cast<std::int64_t>(got);
    }
    return;
  }
  // The socket is read here while a helper writes the sink.
  BatchPipe pipe(kPipeBuffers, kBatchSize);
  {
    const Helper writer([&pipe, &sink] {
      try {
        std::size_t size = 0;
        while (auto* buffer = pipe.Take(size)) {
          sink.WriteBuffer(buffer->data(), static_cast<std::int64_t>(size));
          pipe.Release(buffer);
        }
      } catch (...) {
        pipe.Fail(std::current_exception());
      }
    });
    try {
      while (done < count) {
        auto* buffer = pipe.Acquire();
        if (buffer == nullptr) break;  // the writer failed
        std::size_t got = 0;
        ReadChunk(buffer->data(), static_cast<std::size_t>(std::min<std::int64_t>(count - done, kBatchSize)),
                  done, got);
        pipe.Submit(buffer, got);
        done += static_cast<std::int64_t>(got);
      }
      pipe.Finish();
    } catch (...) {
      pipe.Fail(nullptr);
      throw;
    }
  }
  pipe.RethrowIfFailed();
}

void TcpConnection::WriteStream(rtl::TStream& source, std::int64_t count, std::int64_t* sent) {
  if (count < kPipeThreshold) {
    while (count > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(count, kBatchSize));
      source.ReadBuffer(batch_.data(), static_cast<std::int64_t>(n));
      SendChunk(batch_.data(), n, sent);
      count -= static_cast<std::int64_t>(n);
    }
    return;
  }
  // A helper reads the source while the socket is written here.
  BatchPipe pipe(kPipeBuffers, kBatchSize);
  {
    const Helper reader([&pipe, &source, count] {
      try {
        for (std::int64_t left = count; left > 0;) {
          auto* buffer = pipe.Acquire();
          if (buffer == nullptr) return;  // the sender failed
          const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, kBatchSize));
          source.ReadBuffer(buffer->data(), static_cast<std::int64_t>(n));
          pipe.Submit(buffer, n);
          left -= static_cast<std::int64_t>(n);
        }
        pipe.Finish();
      } catch (...) {
        pipe.Fail(std::current_exception());
      }
    });
    try {
      std::size_t size = 0;
      while (auto* buffer = pipe.Take(size)) {
        SendChunk(buffer->data(), size, sent);
        pipe.Release(buffer);
      }
    } catch (...) {
      pipe.Fail(nullptr);
      throw;
    }
  }
  pipe.RethrowIfFailed();
}

}  // namespace twp::platform::net
