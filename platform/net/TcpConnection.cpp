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
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/rtl/RefusableThread.h"
#include "platform/win/Identity.h"
#include "platform/win/Unicode.h"

namespace twp::platform::net {

namespace win = platform::win;

namespace {

[[noreturn]] void RaiseSocketError(const char* what, int err) {
  throw rtl::Exception(std::string("Socket Error # ") + std::to_string(err) + "\r\n" + what + ": " +
                       std::strerror(err));
}

char SevenBit(std::uint8_t c) { return c > 127 ? '?' : static_cast<char>(c); }

// Lines are read through a buffer of this size: a socket read takes at most
// one piece.
constexpr std::size_t kLineBuffer = TcpConnection::kPieceSize;

using Clock = std::chrono::steady_clock;

// Milliseconds from now to `when`, rounded up; 0 when past.
std::int64_t MillisecondsUntil(Clock::time_point when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
  return std::max<std::int64_t>(left, 0);
}

}  // namespace

// Times a stream for its minimum rate, and gives its buffers back when it ends.
class StreamScope {
 public:
  explicit StreamScope(TcpConnection& c) : c_(c) {
    // The stream has begun: from here on its rate is what counts.
    c_.reply_due_.reset();
    c_.clock_.running = c_.limits_.min_rate > 0;
    c_.clock_.start = Clock::now();
    c_.clock_.moved = 0;
  }
  ~StreamScope() {
    c_.clock_.running = false;
    c_.ReleaseStream();
  }
  StreamScope(const StreamScope&) = delete;
  StreamScope& operator=(const StreamScope&) = delete;

 private:
  TcpConnection& c_;
};

TcpConnection::TcpConnection(int fd, std::string peer_addr) : fd_(fd), peer_addr_(std::move(peer_addr)) {
  // Non-blocking, so that every wait goes through poll() and its idle limit.
  const int flags = ::fcntl(fd_, F_GETFL, 0);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  // Lines are answers the peer waits for: never hold them back.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TcpConnection::~TcpConnection() {
  ReleaseStream();
  ::close(fd_);
}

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
  ::shutdown(fd_, SHUT_WR);
  SetRecvLowWater(1);
  // Dropped bytes need no buffer of the connection's own.
  std::uint8_t sink[16384];
  std::size_t drained = 0;
  const auto end = Clock::now() + kDrainTime;
  while (!Aborted() && drained < kMaxDrain) {
    const std::int64_t left = MillisecondsUntil(end);
    if (left == 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, kLingerMs))) <= 0) break;
    const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    if (n > 0) drained += static_cast<std::size_t>(n);
  }
  Abort();
}

void TcpConnection::Abort() {
  aborted_.store(true, std::memory_order_relaxed);
  ::shutdown(fd_, SHUT_RDWR);
}

void TcpConnection::ReleaseBuffers() {
  if (Buffered() == 0) {
    in_.reset();
    in_pos_ = in_end_ = 0;
  }
  ReleaseStream();
  // A wait elsewhere for the next command must wake at its first byte, not
  // at the mark a stream's rest had set.
  SetRecvLowWater(1);
}

bool TcpConnection::AwaitInput(std::chrono::milliseconds limit) {
  if (Buffered() > 0) return true;
  SetRecvLowWater(1);
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(limit.count(), INT32_MAX)));
    if (rc >= 0 || errno != EINTR) return rc > 0;
  }
}

TcpConnection::Woken TcpConnection::Poll(short events) {
  pollfd p{fd_, events, 0};
  for (;;) {
    std::int64_t timeout = idle_timeout_.count() > 0 ? idle_timeout_.count() : -1;
    bool rate_first = false;
    if (clock_.running) {
      // By any moment after the grace time the stream must have moved the
      // rate's share of bytes: the deadline moves on with every byte.
      const auto earned = std::chrono::milliseconds(static_cast<std::int64_t>(clock_.moved * 1000 / limits_.min_rate));
      const std::int64_t left = MillisecondsUntil(clock_.start + limits_.grace + earned);
      if (left == 0) return Woken::kTooSlow;
      if (timeout < 0 || left < timeout) {
        timeout = left;
        rate_first = true;
      }
    } else if (reply_due_) {
      // Buffers wait for the peer's reply: it is due whole by then, however
      // it trickles in.
      const std::int64_t left = MillisecondsUntil(*reply_due_);
      if (left == 0) return Woken::kIdle;
      if (timeout < 0 || left < timeout) timeout = left;
    }
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(timeout, INT32_MAX)));
    if (rc > 0) return Woken::kReady;
    if (rc == 0) {
      if (rate_first) continue;  // the next round finds the deadline passed
      return Woken::kIdle;
    }
    if (errno != EINTR) RaiseSocketError("poll", errno);
  }
}

void TcpConnection::RaiseWaitOver(Woken why) const {
  if (why == Woken::kTooSlow) throw ETooSlow(limits_.min_rate);
  throw ETimeout();
}

void TcpConnection::Wait(short events) {
  const Woken woken = Poll(events);
  if (woken != Woken::kReady) RaiseWaitOver(woken);
}

void TcpConnection::SetRecvLowWater(std::size_t bytes) {
  bytes = std::clamp<std::size_t>(bytes, 1, kBatchSize);
  if (bytes == recv_low_water_) return;
  const int value = static_cast<int>(bytes);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0) recv_low_water_ = bytes;
}

std::size_t TcpConnection::RecvSome(std::uint8_t* out, std::size_t size, std::size_t due) {
  Woken stalled = Woken::kReady;  // how the last wait ran out, when it did
  for (;;) {
    if (Aborted()) throw EConnClosed();
    const ssize_t n = ::recv(fd_, out, size, 0);
    if (n > 0) {
      clock_.moved += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (n == 0) throw EConnClosed();
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (stalled != Woken::kReady) RaiseWaitOver(stalled);
      // Sleep until the bytes owed are all there rather than wake for every
      // packet: on loopback the wake-ups cost more than the copying. The
      // peer's end or reset still wakes the wait at once.
      SetRecvLowWater(std::min(due, size));
      const Woken woken = Poll(POLLIN);
      if (woken != Woken::kReady) {
        // Only if nothing at all came: bytes short of the mark may have
        // come in time, and the next recv takes them.
        if (recv_low_water_ == 1) RaiseWaitOver(woken);
        stalled = woken;
      }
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
      clock_.moved += static_cast<std::uint64_t>(n);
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
  // Only an empty buffer is filled: a line takes every byte before it asks for more.
  if (!in_) in_ = std::make_unique_for_overwrite<std::uint8_t[]>(kLineBuffer);
  in_pos_ = 0;
  in_end_ = RecvSome(in_.get(), kLineBuffer);
}

bool TcpConnection::TakeLineBytes(bool continues) {
  if (line_whole_) return true;
  const std::size_t n = Buffered();
  if (n == 0) return false;
  if (line_.empty()) line_begun_ = Clock::now();
  // The filter gets the line's bytes only, one at a time up to the LF: the
  // bytes after it begin the peer's next unit and stay raw.
  const std::uint8_t* raw = in_.get() + in_pos_;
  std::size_t i = 0;
  while (i < n && !line_whole_) {
    std::uint8_t c = raw[i++];
    if (intercept_) intercept_->Receive(&c, 1, continues || !line_.empty());
    line_whole_ = c == '\n';
    line_ += SevenBit(c);
    // Room for the longest line and its CR; one byte more proves it too long.
    if (!line_whole_ && line_.size() > kMaxLineLength + 1) throw ELineTooLong();
  }
  in_pos_ += i;
  return line_whole_;
}

std::string TcpConnection::ReadLn(bool continues) {
  while (!TakeLineBytes(continues)) Fill();
  std::string line = std::exchange(line_, std::string());
  line_whole_ = false;
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxLineLength) throw ELineTooLong();
  return line;
}

bool TcpConnection::ReadLnAhead() {
  while (!TakeLineBytes(false)) {
    if (Aborted()) throw EConnClosed();
    if (!in_) in_ = std::make_unique_for_overwrite<std::uint8_t[]>(kLineBuffer);
    const ssize_t n = ::recv(fd_, in_.get(), kLineBuffer, 0);
    if (n > 0) {
      in_pos_ = 0;
      in_end_ = static_cast<std::size_t>(n);
    } else if (n == 0 || errno == ECONNRESET) {
      throw EConnClosed();
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // All taken: while the rest is awaited, only the line so far is kept.
      in_.reset();
      in_pos_ = in_end_ = 0;
      return false;
    } else if (errno != EINTR) {
      RaiseSocketError("recv", errno);
    }
  }
  return true;
}

std::optional<std::chrono::steady_clock::time_point> TcpConnection::LineBegun() const {
  if (line_.empty()) return std::nullopt;
  return line_begun_;
}

std::function<void(TcpConnection&)> TcpConnection::TakeAfterNextLine() {
  return std::exchange(after_line_, nullptr);
}

void TcpConnection::WriteLn(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 2);
  const bool ascii = std::all_of(line.begin(), line.end(), [](char c) { return static_cast<std::uint8_t>(c) < 128; });
  if (ascii) {
    buffer.append(line);
  } else {
    for (const char16_t unit : win::Utf8ToUtf16(line)) buffer += unit > 127 ? '?' : static_cast<char>(unit);
  }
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
      std::memcpy(out, in_.get() + in_pos_, n);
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

// A long stream on its way between the connection's thread and a helper
// thread that does the stream's own I/O (the file), through a ring of large
// buffers. Each buffer goes round in order: the producer fills it, any of the
// filter workers filters it (when there is a stream filter), and the consumer
// empties it and gives it back. So the socket, the file and the cipher all
// work at once, and a stream moves about as fast as its slowest stage rather
// than their sum. Any side may fail the ring, which wakes all the others.
class StreamRing {
 public:
  struct Slot {
    std::uint8_t* data = nullptr;  // slot_size bytes
    std::size_t size = 0;
    std::int64_t offset = 0;  // of data[0] in the stream
  };

  // The buffers are `slots` pieces of `slot_size` bytes of `memory`, which
  // the caller keeps for the ring's life.
  StreamRing(std::uint8_t* memory, std::size_t slots, std::size_t slot_size, const StreamFilter* filter)
      : filter_(filter), slots_(slots), states_(slots, State::kFree) {
    for (std::size_t i = 0; i < slots; ++i) slots_[i].data = memory + i * slot_size;
  }

  // The next buffer to fill; null once the ring failed.
  Slot* Acquire() {
    std::unique_lock<std::mutex> hold(mutex_);
    free_.wait(hold, [&] { return failed_ || states_[Index(produced_)] == State::kFree; });
    return failed_ ? nullptr : &slots_[Index(produced_)];
  }
  // The buffer Acquire gave, filled with `size` bytes of the stream at `offset`.
  void Submit(std::size_t size, std::int64_t offset) {
    std::lock_guard<std::mutex> hold(mutex_);
    const std::size_t i = Index(produced_++);
    slots_[i].size = size;
    slots_[i].offset = offset;
    if (filter_ != nullptr) {
      states_[i] = State::kFilled;
      filled_.notify_one();
    } else {
      states_[i] = State::kReady;
      ready_.notify_one();
    }
  }
  // No more buffers will be submitted.
  void Finish() {
    std::lock_guard<std::mutex> hold(mutex_);
    finished_ = true;
    filled_.notify_all();
    ready_.notify_one();
  }

  // A filter worker's loop: filters filled buffers, the oldest first, until
  // the stream ends or the ring fails.
  void Filter() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      std::size_t i = 0;
      bool found = false;
      // After Finish nothing more comes: a worker with nothing left is done.
      filled_.wait(hold, [&] { return failed_ || (found = NextFilled(i)) || finished_; });
      if (failed_ || !found) return;
      states_[i] = State::kFiltering;
      hold.unlock();
      try {
        filter_->Apply(slots_[i].offset, slots_[i].data, slots_[i].size);
      } catch (...) {
        Fail(std::current_exception());
        return;
      }
      hold.lock();
      states_[i] = State::kReady;
      // Only the buffer the consumer waits for can wake it.
      if (i == Index(consumed_)) ready_.notify_one();
    }
  }

  // The next buffer in stream order once it is ready; null at the end of the
  // stream or once the ring failed.
  Slot* Take() {
    std::unique_lock<std::mutex> hold(mutex_);
    ready_.wait(hold, [&] {
      return failed_ || states_[Index(consumed_)] == State::kReady || (finished_ && consumed_ == produced_);
    });
    if (failed_ || states_[Index(consumed_)] != State::kReady) return nullptr;
    return &slots_[Index(consumed_)];
  }
  // The buffer Take gave is empty again.
  void Release() {
    std::lock_guard<std::mutex> hold(mutex_);
    states_[Index(consumed_++)] = State::kFree;
    free_.notify_one();
  }

  // Stops every side; `error` (may be null) is kept for RethrowIfFailed.
  void Fail(std::exception_ptr error) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!failed_) error_ = error;
    failed_ = true;
    free_.notify_all();
    filled_.notify_all();
    ready_.notify_all();
  }
  void RethrowIfFailed() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (error_) std::rethrow_exception(error_);
  }

 private:
  enum class State : std::uint8_t { kFree, kFilled, kFiltering, kReady };

  std::size_t Index(std::uint64_t sequence) const { return static_cast<std::size_t>(sequence % slots_.size()); }
  // The oldest buffer waiting for the filter. REQUIRES: mutex_ held.
  bool NextFilled(std::size_t& index) const {
    for (std::uint64_t seq = consumed_; seq < produced_; ++seq) {
      if (states_[Index(seq)] == State::kFilled) {
        index = Index(seq);
        return true;
      }
    }
    return false;
  }

  const StreamFilter* filter_;
  std::vector<Slot> slots_;  // the buffers themselves belong to whoever holds them by state
  std::mutex mutex_;
  std::condition_variable free_;    // the producer waits here
  std::condition_variable filled_;  // the filter workers wait here
  std::condition_variable ready_;   // the consumer waits here
  // Guarded by mutex_.
  std::vector<State> states_;
  std::uint64_t produced_ = 0;  // buffers submitted so far
  std::uint64_t consumed_ = 0;  // buffers released so far
  bool finished_ = false;
  bool failed_ = false;
  std::exception_ptr error_;
};

// Eight buffers of 512 KiB: room for the socket, the filter thread and the
// file to each hold one with some to spare, each buffer small enough to stay
// in a core's cache between two stages.
constexpr std::size_t kRingSlots = 8;
constexpr std::size_t kSlotSize = TcpConnection::kBatchSize;
// Filter threads per long stream: one core ciphers faster than loopback
// moves the bytes, and a second thread only adds to the contention on a
// busy machine (measured).
constexpr int kFilterThreads = 1;
// Streams shorter than this go without helper threads.
constexpr std::int64_t kPipeThreshold = 4 * TcpConnection::kBatchSize;

// The buffers a stream of `count` bytes takes: the ring for a long one, one
// batch (or the stream, when shorter) otherwise.
std::size_t StreamBufferSize(std::int64_t count) {
  if (count >= kPipeThreshold) return kRingSlots * kSlotSize;
  return static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, TcpConnection::kBatchSize));
}

// The threads of one long stream: the filter workers and a helper that does
// the stream's own I/O (under the calling thread's file-system identity, as a
// transfer may run as its session's user). Either all of them start or none
// stays: when one cannot be started, those already running are stopped
// through the ring, and the stream goes without them. The helper starts last,
// so that a refusal comes before it has touched the file: the stream can
// then start over on the caller's thread. Joined on destruction.
class StreamThreads {
 public:
  StreamThreads(StreamRing& ring, std::function<void()> helper, int filters) {
    threads_.reserve(static_cast<std::size_t>(filters) + 1);
    bool started = true;
    for (int i = 0; i < filters && started; ++i) started = Start([&ring] { ring.Filter(); });
    if (started) {
      started = Start([identity = win::CurrentThreadIdentity(), helper = std::move(helper)] {
        win::BeginServiceThread();
        const win::TImpersonation as_caller(identity);
        helper();
      });
    }
    if (!started) {
      refused_ = true;
      ring.Fail(nullptr);
      Join();
    }
  }
  ~StreamThreads() { Join(); }
  StreamThreads(const StreamThreads&) = delete;
  StreamThreads& operator=(const StreamThreads&) = delete;

  // Whether a thread was refused (then none runs), and the system's reason.
  bool Refused() const { return refused_; }
  const std::string& Reason() const { return reason_; }

 private:
  bool Start(std::function<void()> body) {
    std::thread thread = rtl::TryStartThread(std::move(body), reason_);
    if (!thread.joinable()) return false;
    threads_.push_back(std::move(thread));  // within the room reserved
    return true;
  }
  void Join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  std::vector<std::thread> threads_;
  bool refused_ = false;
  std::string reason_;
};

}  // namespace

void TcpConnection::ReserveStream(std::int64_t count) {
  const std::size_t need = StreamBufferSize(count);
  if (stream_ && stream_size_ >= need) return;
  ReleaseStream();
  if (need == 0) return;
  const bool charged = static_cast<bool>(limits_.acquire);
  if (charged && !limits_.acquire(need)) throw ENoStreamMemory();
  try {
    // Left uninitialised: every byte is written before it is read.
    stream_ = std::make_unique_for_overwrite<std::uint8_t[]>(need);
  } catch (...) {
    if (charged && limits_.release) limits_.release(need);
    throw;
  }
  stream_size_ = need;
  stream_charge_ = charged ? need : 0;
  // Taken ahead of the stream: the peer's go-ahead is due within the reply time.
  if (limits_.reply_time.count() > 0) reply_due_ = Clock::now() + limits_.reply_time;
}

void TcpConnection::ReleaseStream() {
  reply_due_.reset();
  stream_.reset();
  stream_size_ = 0;
  if (stream_charge_ != 0 && limits_.release) limits_.release(stream_charge_);
  stream_charge_ = 0;
}

void TcpConnection::ReadRaw(std::uint8_t* out, std::size_t want, std::size_t& got) {
  if (Buffered() > 0) {
    got = std::min(Buffered(), want);
    std::memcpy(out, in_.get() + in_pos_, got);
    in_pos_ += got;
  } else {
    // Every byte wanted is owed: a stream's rest.
    got = RecvSome(out, want, want);
  }
}

void TcpConnection::ReadChunk(std::uint8_t* out, std::size_t want, std::int64_t done, std::size_t& got) {
  ReadRaw(out, want, got);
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
  ReserveStream(count);
  const StreamScope scope(*this);
  std::unique_ptr<StreamFilter> filter;
  if (count >= kPipeThreshold) {
    filter = intercept_ ? intercept_->ReceiveStream(count, kPieceSize) : nullptr;
    if (ReadStreamPiped(sink, count, filter.get())) return;
  }
  ReadStreamInline(sink, count, filter.get());
}

void TcpConnection::ReadStreamInline(rtl::TStream& sink, std::int64_t count, const StreamFilter* filter) {
  std::uint8_t* const batch = stream_.get();
  const std::int64_t batch_size = static_cast<std::int64_t>(std::min(stream_size_, kBatchSize));
  for (std::int64_t done = 0; done < count;) {
    const auto want = static_cast<std::size_t>(std::min(count - done, batch_size));
    std::size_t got = 0;
    if (filter != nullptr) {
      ReadRaw(batch, want, got);
      filter->Apply(done, batch, got);
    } else {
      ReadChunk(batch, want, done, got);
    }
    sink.WriteBuffer(batch, static_cast<std::int64_t>(got));
    done += static_cast<std::int64_t>(got);
  }
}

bool TcpConnection::ReadStreamPiped(rtl::TStream& sink, std::int64_t count, const StreamFilter* filter) {
  // The socket is read here, filter workers decipher, a helper writes the sink.
  const bool inline_filter = intercept_ && filter == nullptr;
  StreamRing ring(stream_.get(), kRingSlots, kSlotSize, filter);
  {
    const StreamThreads threads(
        ring,
        [&ring, &sink] {
          try {
            while (auto* slot = ring.Take()) {
              sink.WriteBuffer(slot->data, static_cast<std::int64_t>(slot->size));
              ring.Release();
            }
          } catch (...) {
            ring.Fail(std::current_exception());
          }
        },
        filter ? kFilterThreads : 0);
    if (threads.Refused()) {
      if (limits_.helper_refused) limits_.helper_refused(threads.Reason());
      return false;
    }
    std::int64_t done = 0;
    try {
      while (done < count) {
        auto* slot = ring.Acquire();
        if (slot == nullptr) break;  // the writer failed
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(count - done, kSlotSize));
        // A whole buffer per hand-over, in as many reads as the socket needs.
        std::size_t filled = 0;
        while (filled < want) {
          std::size_t got = 0;
          if (inline_filter) {
            ReadChunk(slot->data + filled, want - filled, done + static_cast<std::int64_t>(filled), got);
          } else {
            ReadRaw(slot->data + filled, want - filled, got);
          }
          filled += got;
        }
        ring.Submit(filled, done);
        done += static_cast<std::int64_t>(filled);
      }
      ring.Finish();
    } catch (...) {
      ring.Fail(nullptr);
      throw;
    }
  }
  ring.RethrowIfFailed();
  return true;
}

void TcpConnection::WriteStream(rtl::TStream& source, std::int64_t count, std::int64_t* sent) {
  ReserveStream(count);
  const StreamScope scope(*this);
  std::unique_ptr<StreamFilter> filter;
  if (count >= kPipeThreshold) {
    filter = intercept_ ? intercept_->SendStream(count, kPieceSize) : nullptr;
    if (WriteStreamPiped(source, count, filter.get(), sent)) return;
  }
  WriteStreamInline(source, count, filter.get(), sent);
}

void TcpConnection::WriteStreamInline(rtl::TStream& source, std::int64_t count, const StreamFilter* filter,
                                      std::int64_t* sent) {
  std::uint8_t* const batch = stream_.get();
  const std::int64_t batch_size = static_cast<std::int64_t>(std::min(stream_size_, kBatchSize));
  for (std::int64_t done = 0; done < count;) {
    const std::size_t n = static_cast<std::size_t>(std::min(count - done, batch_size));
    source.ReadBuffer(batch, static_cast<std::int64_t>(n));
    if (filter != nullptr) {
      filter->Apply(done, batch, n);
      if (sent != nullptr) *sent += static_cast<std::int64_t>(n);
      SendAll(batch, n);
    } else {
      SendChunk(batch, n, sent);
    }
    done += static_cast<std::int64_t>(n);
  }
}

bool TcpConnection::WriteStreamPiped(rtl::TStream& source, std::int64_t count, const StreamFilter* filter,
                                     std::int64_t* sent) {
  // A helper reads the source, filter workers encipher, the socket is
  // written here.
  StreamRing ring(stream_.get(), kRingSlots, kSlotSize, filter);
  {
    const StreamThreads threads(
        ring,
        [&ring, &source, count] {
          try {
            for (std::int64_t done = 0; done < count;) {
              auto* slot = ring.Acquire();
              if (slot == nullptr) return;  // the sender failed
              const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(count - done, kSlotSize));
              source.ReadBuffer(slot->data, static_cast<std::int64_t>(n));
              ring.Submit(n, done);
              done += static_cast<std::int64_t>(n);
            }
            ring.Finish();
          } catch (...) {
            ring.Fail(std::current_exception());
          }
        },
        filter ? kFilterThreads : 0);
    if (threads.Refused()) {
      if (limits_.helper_refused) limits_.helper_refused(threads.Reason());
      return false;
    }
    try {
      while (auto* slot = ring.Take()) {
        if (filter) {
          if (sent != nullptr) *sent += static_cast<std::int64_t>(slot->size);
          SendAll(slot->data, slot->size);
        } else {
          SendChunk(slot->data, slot->size, sent);
        }
        ring.Release();
      }
    } catch (...) {
      ring.Fail(nullptr);
      throw;
    }
  }
  ring.RethrowIfFailed();
  return true;
}

}  // namespace twp::platform::net
