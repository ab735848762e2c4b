#include "platform/rtc/RtcHttpServer.h"

#include <sched.h>

#include "platform/win/Identity.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/rtc/RtcHttpBody.h"
#include "platform/rtc/RtcRateWindow.h"
#include "platform/rtc/RtcWorkerPool.h"
#include "platform/rtl/RefusableThread.h"
#include "platform/rtl/ReportThrottle.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/WinError.h"

namespace twp::platform::rtc {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Runs an event callback; an exception leaving it must not reach the server.
template <class Fn, class... Args>
void Fire(const Fn& fn, Args&&... args) {
  if (!fn) return;
  try {
    fn(std::forward<Args>(args)...);
  } catch (...) {
  }
}

// Header values reach the wire as written; a line break inside one would let it
// start a header or an answer of its own.
void AppendHeaderText(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
}

std::string ErrnoText(const error_code& ec) { return ec.message(); }

using RequestParser = http::request_parser<RtcHttpBody>;

// An answer that holds more than this leaves a part of the budget free for
// the others (TRtcAnswerMemory).
constexpr std::uint64_t kSmallAnswer = 1u << 20;

// A body that no logged-on user sends takes up to this much from the whole
// budget: more than any handshake or logon needs, and little enough that the
// bodies of every connection the server admits (10,000 by default) hold
// 156 MiB at most. Beyond it such a body draws on the part of the budget set
// aside for them, an eighth of the whole (TRtcBodyMemory).
constexpr std::uint64_t kPreLogonSmallBody = 16 * 1024;
constexpr std::uint64_t kPreLogonShareDivisor = 8;

std::uint64_t PreLogonShare(std::uint64_t max_in_flight) {
  if (max_in_flight == 0) return 0;  // no bound at all
  return std::max<std::uint64_t>(max_in_flight / kPreLogonShareDivisor, 1);
}

// Makes `body` hold room for `capacity` bytes, exactly that many when it has
// to grow (the string's own growth may double what it holds, and what it
// holds is what its memory charge says).
void GrowExactly(std::string& body, std::uint64_t capacity) {
  if (body.capacity() >= capacity) return;
  std::string grown;
  grown.reserve(static_cast<std::size_t>(capacity));
  grown.append(body);
  body.swap(grown);
}

// A connection's completion handler marked as the continuation of its chain
// of operations: a step that completes at once (a write the socket takes, a
// header already in the buffer) runs next on the thread that started it,
// instead of waking another I/O thread for every step of every request.
template <class Handler>
struct Chained {
  Handler handler;
  template <class... Args>
  void operator()(Args&&... args) {
    handler(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(Chained*) { return true; }
};
template <class Handler>
Chained<Handler> Chain(Handler handler) {
  return Chained<Handler>{std::move(handler)};
}

}  // namespace

class HttpConnection;

class TRtcHttpServer::Impl {
 public:
  Impl(TRtcHttpServer& owner, TRtcHttpServerSettings settings)
      : owner_(owner),
        settings_(std::move(settings)),
        budget_(settings_.MaxInFlight),
        prelogon_bodies_(PreLogonShare(settings_.MaxInFlight)),
        loops_(MakeLoops(IoThreadCount(settings_))),
        accept_strand_(net::make_strand(*loops_.front())),
        restart_timer_(accept_strand_),
        sweep_timer_(accept_strand_) {
    sessions_.SetLimits(settings_.SessionLimits);
    // Memory goes back on a worker: the release that brings the budget low
    // is often an I/O thread's, and a trim would hold up its connections.
    budget_.SetTrimWorker([this](std::function<void()> task) {
      std::lock_guard lock(pool_mutex_);
      return pool_ != nullptr && pool_->Post(std::move(task));
    });
  }

  TRtcHttpServer& owner_;
  const TRtcHttpServerSettings settings_;
  TRtcHttpServerEvents events_;
  TRtcMemoryBudget budget_;
  // The part of budget_ that bodies without a logged-on user draw on beyond
  // their small part (their bytes count in both).
  TRtcMemoryBudget prelogon_bodies_;

  // One report throttle per kind of bound, so a flood of clients at a bound
  // writes a line every few seconds rather than one each.
  std::array<platform::rtl::TReportThrottle, static_cast<std::size_t>(TRtcLimitKind::Count)> limit_reports_;

  std::shared_mutex handlers_mutex_;
  std::vector<TRtcRequestHandler*> handlers_;  // guarded by handlers_mutex_

  // One event loop per I/O thread: a connection's every step runs on the
  // thread of its loop, so no step wakes another thread.
  static int IoThreadCount(const TRtcHttpServerSettings& settings);
  static std::vector<std::unique_ptr<net::io_context>> MakeLoops(int count);
  std::vector<std::unique_ptr<net::io_context>> loops_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::vector<std::thread> io_threads_;
  std::unique_ptr<TRtcWorkerPool> pool_;
  // Held while pool_ is set or reset and by the budget's trims posted to it,
  // which come from any thread, the pool's own too (while it winds down).
  std::mutex pool_mutex_;
  std::size_t next_loop_ = 0;  // the loop of the next connection; owned by accept_strand_
  std::mutex start_mutex_;  // guards io_threads_, pool_ creation, Listen/StopListen

  // Owned by accept_strand_.
  net::strand<net::io_context::executor_type> accept_strand_;
  std::optional<tcp::acceptor> acceptor_;
  // Counts the acceptors opened, so that an accept issued on one that has
  // since been closed (a stop, then a new listen) is told from the new one's.
  std::uint64_t acceptor_generation_ = 0;
  net::steady_timer restart_timer_;
  net::steady_timer sweep_timer_;
  std::atomic<bool> wanted_{false};  // listening was asked for (and not stopped)
  std::atomic<std::uint16_t> local_port_{0};

  TRtcSessionTable sessions_;

  std::mutex conn_mutex_;
  std::condition_variable conn_gone_;
  std::unordered_map<std::uint64_t, std::weak_ptr<HttpConnection>> connections_;  // guarded by conn_mutex_
  // Connections admitted and not yet gone, in all and per client address.
  std::size_t admitted_ = 0;                                  // guarded by conn_mutex_
  std::unordered_map<std::string, std::size_t> per_address_;  // guarded by conn_mutex_
  std::atomic<std::uint64_t> next_connection_id_{1};

  void StartThreads();
  void StopThreads();
  // Ends the pool: what is queued runs, and nothing more is posted to it.
  void DropPool();
  void RunIo(net::io_context& loop);  // body of an I/O thread

  // On accept_strand_.
  error_code OpenAcceptor();
  void DoAccept();
  void OnAccept(std::uint64_t generation, const error_code& ec, tcp::socket socket);
  void ListenLost();
  void ScheduleRestart();
  std::chrono::milliseconds SweepInterval() const;
  void ScheduleSweep();
  void Sweep();
  TRtcSession::Clock::time_point last_session_sweep_{};  // owned by accept_strand_

  void DropConnections();
  // Takes a place for a new connection from `address` unless a connection
  // bound is reached (then reports it and answers false).
  bool AdmitConnection(const std::string& address);
  void ConnectionOpened(const std::shared_ptr<HttpConnection>& conn, std::uint64_t id);
  void ConnectionClosed(const TRtcConnection& info);

  TRtcRequestHandler* FindHandler(const TRtcRequest& request);
  void ReportSessionClose(const std::shared_ptr<TRtcSession>& session) { Fire(events_.OnSessionClose, session); }
  void PostSessionClose(const std::shared_ptr<TRtcSession>& session) {
    // Without a worker the event runs here: a session's close is never lost.
    if (!pool_->Post([this, session] { ReportSessionClose(session); })) ReportSessionClose(session);
  }

  // Runs `fn` on the accept strand and waits for it. REQUIRES: not on an I/O thread.
  template <class Fn>
  auto RunOnAcceptStrand(Fn fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    net::post(accept_strand_, [&task] { task(); });
    return result.get();
  }
};

// One client connection: reads a request, hands it to a worker, writes the
// answer, and starts over. Owned by the chain of pending operations; every socket
// operation runs on the connection's loop.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(TRtcHttpServer::Impl& server, tcp::socket socket, std::uint64_t id)
      : server_(server), socket_(std::move(socket)), info_(MakeInfo(id)) {}

  ~HttpConnection() { server_.ConnectionClosed(info_); }

  const TRtcConnection& Info() const { return info_; }

  void Start() { ReadRequest(); }

  // Drops the connection from any thread. From now on no rest of its
  // request that still waits for a worker is run (one waiting in its lane
  // Shutdown takes back at once).
  void Close() {
    gone_.store(true, std::memory_order_relaxed);
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->Shutdown(); });
  }

  // True when the step under way has outlived its time-out (read by the
  // server's housekeeping, which then closes the connection).
  bool Overdue(TRtcSession::Clock::rep now) const {
    const auto deadline = deadline_.load(std::memory_order_relaxed);
    return deadline != 0 && deadline <= now;
  }
  // True while a request body is being read.
  bool ReadingBody() const { return reading_body_.load(std::memory_order_relaxed); }
  // True while an answer is being sent.
  bool WritingAnswer() const { return writing_answer_.load(std::memory_order_relaxed); }

 private:
  TRtcConnection MakeInfo(std::uint64_t id) {
    error_code ec;
    const auto remote = socket_.remote_endpoint(ec);
    const auto local = socket_.local_endpoint(ec);
    return TRtcConnection(id, remote.address().to_string(ec), remote.port(), local.address().to_string(ec),
                          local.port());
  }

  const TRtcHttpServerSettings& settings() const { return server_.settings_; }

  // Time-outs are deadlines that the server's housekeeping checks, rather than a
  // timer per socket operation: setting one costs no system call.
  void SetDeadline(std::chrono::milliseconds limit) {
    deadline_.store(limit.count() > 0 ? (TRtcSession::Clock::now() + limit).time_since_epoch().count() : 0,
                    std::memory_order_relaxed);
  }

  // The bytes the read buffer may hold while a header is read: what the header
  // limit allows, and never less than one read.
  std::size_t HeaderBufferLimit() const { return std::max<std::size_t>(settings().MaxHeaderSize, kReadSize); }

  void ReadRequest() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(settings().MaxHeaderSize, UINT32_MAX)));
    parser_->body_limit(settings().MaxBodySize);
    // The parser takes a trailer only once it lies whole in the buffer, and no
    // limit of its own applies to it: the buffer's bound is what keeps an
    // over-long header or trailer from being parsed at all.
    buffer_.max_size(HeaderBufferLimit());
    if (buffer_.size() > 0) {
      ReadHeader();
      return;
    }
    // Between requests: wait for the first byte under the idle time-out.
    SetDeadline(settings().IdleTimeout);
    socket_.async_read_some(buffer_.prepare(kReadSize),
                            Chain([self = shared_from_this()](const error_code& ec, std::size_t n) {
                              self->buffer_.commit(n);
                              if (ec) return self->Shutdown();
                              self->ReadHeader();
                            }));
  }

  void ReadHeader() {
    SetDeadline(settings().HeaderTimeout);
    http::async_read_header(socket_, buffer_, *parser_,
                            Chain([self = shared_from_this()](const error_code& ec, std::size_t n) {
                              self->OnHeader(ec, n);
                            }));
  }

  void OnHeader(const error_code& ec, std::size_t header_bytes) {
    if (ec) return OnReadError(ec);
    if (parser_->chunked()) {
      // Trailers count against the header limit: the last-chunk line and the
      // trailer together may take what the header left over (plus room for a
      // chunk-size line), so a longer trailer never completes in the buffer.
      const std::size_t used = std::min(header_bytes, settings().MaxHeaderSize);
      buffer_.max_size(std::max(settings().MaxHeaderSize - used + kChunkLineRoom, buffer_.size()));
    } else {
      buffer_.max_size(std::numeric_limits<std::size_t>::max());  // a sized body streams through
    }
    const auto& header = parser_->get();
    request_ = TRtcRequest();
    request_.Method = std::string(header.method_string());
    request_.SetURI(std::string(header.target()), settings().RemovePrefix);
    request_.Http10 = header.version() < 11;
    request_.Close = !header.keep_alive();
    for (const auto& field : header) {
      request_.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request_.PeerAddr = info_.PeerAddr();
    request_.PeerPort = info_.PeerPort();
    handler_ = server_.FindHandler(request_);
    if (handler_ == nullptr) return Shutdown();  // nobody claims the path: not answered
    if (parser_->is_done()) return Dispatch();
    if (!BodyAllowed()) return;
    if (settings().MinBodyRate > 0) {
      rate_.Start(TRtcSession::Clock::now(), settings().BodyRateGrace, settings().MinBodyRate);
    }
    room_wait_until_.reset();
    reading_body_.store(true, std::memory_order_relaxed);
    ReadBody();
  }

  // What the handler accepts, asked before a byte of the body is read: a body
  // announced longer (any body, when none is taken) is answered at once and
  // never read. The check also says which memory the body may draw on.
  bool BodyAllowed() {
    TRtcBodyCheck check;
    try {
      check = handler_->CheckBody(request_, server_.owner_);
    } catch (...) {
    }
    body_memory_.Start(check.LoggedOn);
    if (check.MaxBodySize >= settings().MaxBodySize) return true;
    const auto length = parser_->content_length();
    if (length && *length <= check.MaxBodySize) return true;
    if (length || check.MaxBodySize == 0) {
      server_.owner_.ReportLimit(TRtcLimitKind::BodySize,
                                 (length ? "A request body of " + std::to_string(*length) + " bytes"
                                         : std::string("A chunked request body")) +
                                     " from " + info_.PeerAddr() + " was refused unread (at most " +
                                     std::to_string(check.MaxBodySize) + " bytes are taken for this request)");
      WriteError(check.Status, std::move(check.StatusText), std::move(check.Headers));
      return false;
    }
    parser_->body_limit(check.MaxBodySize);  // chunked: the parser counts
    return true;
  }

  void ReadBody() {
    if (!TakeBodyRoom()) return;
    SetBodyDeadline();
    http::async_read_some(socket_, buffer_, *parser_,
                          Chain([self = shared_from_this()](const error_code& ec, std::size_t) {
                            if (ec) return self->OnReadError(ec);
                            if (self->parser_->is_done()) return self->Dispatch();
                            self->ReadBody();
                          }));
  }

  // Makes room in the body for the next read, taking it from the memory budget
  // before it is allocated. Without room it waits a little (on a timer, never
  // blocking an I/O thread), then refuses the request. A logged-on user's
  // body grows fourfold (up to the announced length): a large part is moved
  // only a couple of times on its way in, while a client still has to send a
  // quarter of what it makes the server hold. Any other body is charged as
  // it arrives: it keeps room for one read (which brings at most what the
  // read buffer holds, and 512 bytes more when that buffer is full), and
  // when that room is used it grows to twice what it holds, so that what it
  // costs follows what its client has sent, never what it announced.
  bool TakeBodyRoom() {
    std::string& body = parser_->get().body();
    const bool limited = body_memory_.Limited();
    std::uint64_t step = limited ? buffer_.capacity() + 512 : kBodyStep;
    if (const auto remaining = parser_->content_length_remaining(); remaining) {
      step = std::min<std::uint64_t>(step, *remaining);
    }
    const std::uint64_t need = body.size() + step;
    std::uint64_t want = body.capacity();
    if (want < need) {
      want = std::max<std::uint64_t>(need, want * (limited ? 2 : kBodyGrowth));
      if (const auto length = parser_->content_length(); length) want = std::min<std::uint64_t>(want, *length);
      want = std::max(want, need);
    }
    if (!body_memory_.GrowTo(want)) {
      WaitForRoom();
      return false;
    }
    room_wait_until_.reset();
    GrowExactly(body, want);
    return true;
  }

  void WaitForRoom() {
    const auto now = TRtcSession::Clock::now();
    if (!room_wait_until_) room_wait_until_ = now + settings().InFlightWait;
    if (now >= *room_wait_until_) {
      if (body_memory_.ShareFull()) {
        server_.owner_.ReportLimit(TRtcLimitKind::PreLogonBodies,
                                   "The memory for request bodies without a logon is used up (" +
                                       std::to_string(server_.prelogon_bodies_.Limit()) + " bytes): a request from " +
                                       info_.PeerAddr() + " was refused");
      } else {
        server_.owner_.ReportLimit(TRtcLimitKind::InFlight,
                                   "The memory for requests in progress is used up (" +
                                       std::to_string(settings().MaxInFlight) + " bytes): a request from " +
                                       info_.PeerAddr() + " was refused");
      }
      reading_body_.store(false, std::memory_order_relaxed);
      return WriteError(503, "Service Unavailable");
    }
    SetDeadline(std::chrono::milliseconds(0));  // the wait has its own end
    if (!room_timer_) room_timer_.emplace(socket_.get_executor());
    room_timer_->expires_after(kRoomRetry);
    room_timer_->async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->closed_) return;
      self->ReadBody();
    });
  }

  // The receive time-out, and the body's minimum rate.
  void SetBodyDeadline() {
    const auto remaining = parser_->content_length_remaining();
    SetRateDeadline(settings().ReceiveTimeout, parser_->get().body().size(),
                    remaining ? *remaining : std::numeric_limits<std::uint64_t>::max());
  }

  // The socket time-out `timeout` from now, and the end of the minimum
  // rate's window under way (rate_), with `moved` bytes moved and `left`
  // still to move (none without a minimum).
  void SetRateDeadline(std::chrono::milliseconds timeout, std::uint64_t moved, std::uint64_t left) {
    const auto now = TRtcSession::Clock::now();
    std::optional<TRtcSession::Clock::time_point> deadline;
    if (timeout.count() > 0) deadline = now + timeout;
    if (settings().MinBodyRate > 0) {
      const auto by_rate = rate_.Update(now, moved, left);
      deadline = deadline ? std::min(*deadline, by_rate) : by_rate;
    }
    deadline_.store(deadline ? deadline->time_since_epoch().count() : 0, std::memory_order_relaxed);
  }

  void OnReadError(const error_code& ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return WriteError(431, "Request Header Fields Too Large");
    }
    if (ec == http::error::body_limit) return WriteError(413, "Payload Too Large");
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return WriteError(400, "Bad Request");
    }
    Shutdown();  // end of stream, time-out, reset: nothing to answer
  }

  void Dispatch() {
    reading_body_.store(false, std::memory_order_relaxed);
    request_.Body = parser_->release().body();
    SetDeadline(std::chrono::milliseconds(0));  // the handler may take its time; the socket waits
    // A large body is work (an upload part): it goes to the pool at once.
    if (request_.Body.size() <= kInlineBodyLimit && settings().MultiThreaded && RunsHere()) return Handle(true);
    const bool posted = server_.pool_->Post([self = shared_from_this()] {
      // Dropped (a stop, a time-out) while it waited for a worker: nobody to answer.
      if (self->gone_.load(std::memory_order_relaxed)) return;
      self->Handle(false);
    });
    // No worker runs and none can be started: refused, and the server goes on.
    if (!posted) WriteError(503, "Service Unavailable");
  }

  bool RunsHere() {
    try {
      return handler_->RunsOnIoThread(request_);
    } catch (...) {
      return false;
    }
  }

  // On the I/O thread that read the request (`here`: the connection's loop
  // runs it), or on a worker thread. What the handler leaves for the pool
  // runs there, and the answer is written after it.
  void Handle(bool here) {
    auto ctx = std::make_shared<TRtcRequestContext>(server_.owner_, info_, request_);
    ctx->gone_ = &gone_;
    ctx->SetOnIoThread(here);
    bool failed = false;
    try {
      handler_->ProcessRequest(*ctx);
    } catch (...) {
      failed = true;
    }
    if (!failed && ctx->rest_) {
      if (here) return PostRest(std::move(ctx), true);
      return Continue(std::move(ctx));
    }
    Finish(std::move(ctx), failed, here);
  }

  // On a worker thread: runs what the handler left, and what that left in
  // turn, until the answer is there or a rest must wait for its lane.
  void Continue(std::shared_ptr<TRtcRequestContext> ctx) {
    bool failed = false;
    while (!failed && ctx->rest_) {
      if (ctx->NeedsLane()) return PostRest(std::move(ctx), false);
      failed = RunRest(*ctx);
    }
    Finish(std::move(ctx), failed, false);
  }

  // Hands the rest to the pool, in its lane when it names one; `here`: on
  // the connection's I/O thread. A rest in a lane is long work (a digest, a
  // file part): from now on the socket is watched for the client's end, and
  // the rest is taken back if the client goes before it starts.
  void PostRest(std::shared_ptr<TRtcRequestContext> ctx, bool here) {
    std::string lane = ctx->rest_lane_;
    const bool watched = !lane.empty();
    if (watched) Watch(here);
    const bool posted = server_.pool_->Post(
        [self = shared_from_this(), ctx, lane, watched]() mutable {
          if (watched) self->queued_.store(0);
          if (self->gone_.load(std::memory_order_relaxed)) {
            // The client hung up, or the server dropped it, while the rest
            // waited: nobody to answer.
            ctx->rest_ = nullptr;
            return;
          }
          ctx->SetOnIoThread(false);
          ctx->held_lane_ = std::move(lane);
          self->Continue(std::move(ctx));
        },
        lane, watched ? &queued_ : nullptr);
    if (posted) {
      // The watch may have seen the client go before the ticket was stored,
      // when Shutdown found none to take back: take it back here then.
      // (gone_ is set before Shutdown looks for the ticket, and the ticket is
      // stored before this looks at gone_, so one of the two finds it.)
      if (watched && gone_.load()) WithdrawQueued();
      return;
    }
    // No worker runs and none can be started: refused, and the server goes on.
    ctx->rest_ = nullptr;
    ctx->Response() = TRtcResponse();
    ctx->Response().SetStatus(503, "Service Unavailable");
    Finish(std::move(ctx), false, here);
  }

  // Runs what the handler left for the pool; true when it failed. The rest
  // may leave another rest (ContinueOnPool again).
  static bool RunRest(TRtcRequestContext& ctx) {
    ctx.SetOnIoThread(false);
    std::function<void()> rest = std::move(ctx.rest_);
    ctx.rest_ = nullptr;
    ctx.rest_lane_.clear();
    bool failed = false;
    try {
      rest();
    } catch (...) {
      failed = true;
    }
    rest = nullptr;  // what it holds goes before the session is released
    if (failed) ctx.rest_ = nullptr;
    return failed;
  }

  void Finish(std::shared_ptr<TRtcRequestContext> ctx, bool failed, bool here) {
    ctx->rest_ = nullptr;
    ctx->ReleaseSession();
    const std::chrono::milliseconds delay = ctx->answer_delay_;
    TRtcResponse response = std::move(ctx->Response());
    // The answer's memory stays charged until the client has taken it.
    answer_memory_ = std::move(ctx->answer_memory_);
    ctx.reset();
    bool close = request_.Close;
    if (failed) {
      response = TRtcResponse();
      response.SetStatus(500, "Internal Server Error");
    }
    request_.Body.clear();
    request_.Body.shrink_to_fit();
    body_memory_.Reset();
    out_body_ = std::move(response.Body);
    answer_memory_.ShrinkTo(out_body_.capacity());
    if (answer_memory_.Refused()) {
      server_.owner_.ReportLimit(TRtcLimitKind::InFlight, "The memory for requests in progress is used up (" +
                                                              std::to_string(settings().MaxInFlight) +
                                                              " bytes): an answer to " + info_.PeerAddr() +
                                                              " was refused");
    }
    out_head_ = BuildHead(response, close, failed);
    close_after_write_ = close || failed;
    if (here) return WriteAfter(delay);
    net::post(socket_.get_executor(), [self = shared_from_this(), delay] { self->WriteAfter(delay); });
  }

  // On the loop: sends the answer once `delay` has passed. Meanwhile a
  // timer of the loop holds it, no thread waits, and the socket is watched
  // (nothing is read from it): a client that hangs up, or a stop, ends the
  // wait (Shutdown cancels the timer) and the answer is dropped.
  void WriteAfter(std::chrono::milliseconds delay) {
    if (delay.count() <= 0 || closed_) return Write();
    WatchPeer();
    if (!answer_timer_) answer_timer_.emplace(socket_.get_executor());
    answer_timer_->expires_after(delay);
    answer_timer_->async_wait([self = shared_from_this()](const error_code&) { self->Write(); });
  }

  std::string BuildHead(const TRtcResponse& response, bool client_close, bool server_close) const {
    std::string head;
    head.reserve(128);
    head += client_close ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += std::to_string(response.StatusCode);
    head += ' ';
    AppendHeaderText(head, response.StatusText);
    head += "\r\nContent-Length: ";
    head += std::to_string(out_body_.size());
    head += "\r\n";
    if (client_close || server_close) head += "Connection: close\r\n";
    for (const auto& [name, value] : response.Headers) {
      if (SameAsciiNoCase(name, "Content-Length") || SameAsciiNoCase(name, "Connection")) continue;
      AppendHeaderText(head, name);
      head += ": ";
      AppendHeaderText(head, value);
      head += "\r\n";
    }
    head += "\r\n";
    return head;
  }

  void Write() {
    if (closed_) return DropAnswer();
    StopWatching();
    written_ = 0;
    if (settings().MinBodyRate > 0) {
      rate_.Start(TRtcSession::Clock::now(), settings().BodyRateGrace, settings().MinBodyRate);
    }
    writing_answer_.store(true, std::memory_order_relaxed);
    WriteSome();
  }

  // Gives the answer's memory back.
  void DropAnswer() {
    writing_answer_.store(false, std::memory_order_relaxed);
    out_head_.clear();
    out_body_.clear();
    out_body_.shrink_to_fit();
    answer_memory_.Reset();
  }

  // Sends what is left of the answer; the send time-out restarts with every
  // piece the client takes, so a large answer to a slow but living client
  // goes on, as long as it keeps up the minimum rate.
  void WriteSome() {
    const std::size_t total = out_head_.size() + out_body_.size();
    if (written_ >= total) {
      DropAnswer();
      if (close_after_write_) return LingeringClose();
      return ReadRequest();
    }
    std::array<net::const_buffer, 2> buffers;
    if (written_ < out_head_.size()) {
      buffers = {net::buffer(out_head_) + written_, net::buffer(out_body_)};
    } else {
      buffers = {net::const_buffer(), net::buffer(out_body_) + (written_ - out_head_.size())};
    }
    SetAnswerDeadline();
    socket_.async_write_some(buffers, Chain([self = shared_from_this()](const error_code& ec, std::size_t n) {
                               if (ec) return self->Shutdown();
                               self->written_ += n;
                               self->WriteSome();
                             }));
  }

  // The send time-out, and the minimum rate at which the client takes the
  // answer, measured as a body's is.
  void SetAnswerDeadline() {
    SetRateDeadline(settings().SendTimeout, written_, out_head_.size() + out_body_.size() - written_);
  }

  // The server's own answer to a request it cannot take, with `headers`; the
  // connection closes.
  void WriteError(int code, std::string reason, THttpHeaders headers = {}) {
    DropBody();
    TRtcResponse response;
    response.SetStatus(code, std::move(reason));
    response.Headers = std::move(headers);
    out_body_.clear();
    out_head_ = BuildHead(response, false, true);
    close_after_write_ = true;
    Write();
  }

  // Gives back at once what a request body that will never be handled holds,
  // rather than when the connection has lingered to its end.
  void DropBody() {
    if (parser_) std::string().swap(parser_->get().body());
    std::string().swap(request_.Body);
    body_memory_.Reset();
  }

  // After the last answer: stop sending, then read and drop what the client still
  // sends for a short while, so that closing does not reset the connection and
  // destroy the answer before the client has read it.
  void LingeringClose() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    SetDeadline(std::chrono::seconds(2));
    Drain();
  }

  void Drain() {
    if (closed_ || drained_ > (1u << 20)) return Shutdown();
    socket_.async_read_some(net::buffer(drain_buffer_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      self->drained_ += n;
      if (ec) return self->Shutdown();
      self->Drain();
    });
  }

  // While a request is handled nothing reads its socket, so the socket of
  // one whose long work is under way is watched for the client's end
  // instead: a client that closes or resets its connection (or ends its
  // sending side) meanwhile has gone, and the connection shuts down at once,
  // marking the request abandoned. Bytes of a next request end the watch
  // and stay for the next read. `here`: on the loop.
  void Watch(bool here) {
    if (here) return WatchPeer();
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->WatchPeer(); });
  }

  // On the loop. A peek of one byte, rather than a wait for readiness: it
  // asks the socket once and is then woken by the next event, with no
  // change to the loop's registration of the socket.
  void WatchPeer() {
    if (watching_ || closed_) return;
    watching_ = true;
    socket_.async_receive(net::buffer(&peek_byte_, 1), tcp::socket::message_peek,
                          [self = shared_from_this(), watch = ++watch_](const error_code& ec, std::size_t) {
                            self->OnPeerReadable(watch, ec);
                          });
  }

  // Ends the watch before the answer goes out. On the loop.
  void StopWatching() {
    if (!watching_) return;
    watching_ = false;
    ++watch_;  // a wait that has completed meanwhile is void
    error_code ignored;
    socket_.cancel(ignored);  // nothing else is under way on the socket now
  }

  void OnPeerReadable(std::uint64_t watch, const error_code& ec) {
    if (ec == net::error::operation_aborted || watch != watch_ || closed_) return;
    watching_ = false;
    if (!ec) return;  // a next request: the watch ends, its bytes stay for the next read
    Shutdown();       // the end of the stream, or a reset: nobody waits for the answer
  }

  void Shutdown() {
    if (closed_) return;
    closed_ = true;
    gone_.store(true);  // sequentially consistent: PostRest reads it after storing its ticket
    reading_body_.store(false, std::memory_order_relaxed);
    if (room_timer_) room_timer_->cancel();
    if (answer_timer_) answer_timer_->cancel();  // a held answer is never sent
    error_code ignored;
    SetDeadline(std::chrono::milliseconds(0));
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // An answer cut short is never sent: its memory goes back now (the write
    // under way was cancelled with the socket), not when the last operation
    // of the connection has ended. (While a handler still builds an answer,
    // the answer is not the loop's to touch: Write drops it.)
    if (writing_answer_.load(std::memory_order_relaxed)) DropAnswer();
    // A rest that still waits in its lane (or in the pool) is taken back: it
    // never runs, a place it held passes on, and what it holds (its session,
    // its memory) goes now.
    WithdrawQueued();
  }

  void WithdrawQueued() {
    if (const std::uint64_t ticket = queued_.exchange(0)) (void)server_.pool_->Withdraw(ticket);
  }

  static constexpr std::size_t kReadSize = 4096;      // the first read of a request
  static constexpr std::size_t kChunkLineRoom = 64;   // a chunk-size line beside a full trailer
  // Free room kept in a body before each read: more than one read can bring.
  static constexpr std::uint64_t kBodyStep = 128 * 1024;
  static constexpr std::uint64_t kBodyGrowth = 4;  // how much a full body grows at once
  static constexpr std::chrono::milliseconds kRoomRetry{20};  // how often a body waiting for memory asks again
  static constexpr std::size_t kInlineBodyLimit = 64 * 1024;   // larger bodies are always handled on the pool

  TRtcHttpServer::Impl& server_;
  tcp::socket socket_;  // its executor is the connection's loop
  const TRtcConnection info_;
  std::atomic<TRtcSession::Clock::rep> deadline_{0};  // steady-clock ticks; 0: none
  std::atomic<bool> reading_body_{false};
  std::atomic<bool> writing_answer_{false};
  // The minimum rate of the body being read or the answer being sent (never
  // both at once); started with either when MinBodyRate is set.
  TRtcRateWindow rate_;
  // What the request body holds of the budget.
  TRtcBodyMemory body_memory_{&server_.budget_, &server_.prelogon_bodies_, kPreLogonSmallBody};
  TRtcAnswerMemory answer_memory_;  // what the answer being sent holds of the budget
  std::optional<TRtcSession::Clock::time_point> room_wait_until_;  // set while waiting for memory
  std::optional<net::steady_timer> room_timer_;
  std::optional<net::steady_timer> answer_timer_;  // holds a delayed answer back
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  TRtcRequest request_;                     // the request being served
  TRtcRequestHandler* handler_ = nullptr;   // the handler that claimed request_
  std::string out_head_;
  std::string out_body_;
  std::size_t written_ = 0;  // bytes of out_head_ + out_body_ sent so far
  bool close_after_write_ = false;
  bool closed_ = false;
  // Dropped or closed_, for the workers and for the request's context
  // (TRtcRequestContext::Abandoned); set once.
  std::atomic<bool> gone_{false};
  // The ticket of this connection's rest that waits in its lane (or in the
  // pool), for taking it back; 0: none. Cleared when it starts.
  std::atomic<std::uint64_t> queued_{0};
  bool watching_ = false;     // a watch for the client's end is under way
  std::uint64_t watch_ = 0;   // counts the watches; only the last one counts
  char peek_byte_ = 0;        // where the watch peeks
  std::size_t drained_ = 0;
  std::array<char, 4096> drain_buffer_{};
};

// ---------------------------------------------------------------------------
// Impl

int TRtcHttpServerSettings::WorkerThreads() const { return MultiThreaded ? std::max(1, Threads) : 1; }

int TRtcHttpServerSettings::LanePlaces() const {
  return LaneThreads > 0 ? LaneThreads : std::max(1, WorkerThreads() / 4);
}

void TRtcHttpServer::Impl::StartThreads() {
  if (!io_threads_.empty()) return;
  auto pool = std::make_unique<TRtcWorkerPool>(
      static_cast<std::size_t>(settings_.WorkerThreads()), static_cast<std::size_t>(settings_.LanePlaces()),
      [this](const std::string& reason) {
        owner_.ReportLimit(TRtcLimitKind::Threads,
                           rtl::ThreadRefusal("A worker thread", reason,
                                              "requests wait for a running worker, or are refused while none runs"));
      },
      settings_.LaneGroups);
  {
    std::lock_guard lock(pool_mutex_);
    pool_ = std::move(pool);
  }
  std::string reason;
  io_threads_.reserve(loops_.size());  // a started thread is never lost to a vector that cannot grow
  for (auto& loop : loops_) {
    work_.emplace_back(loop->get_executor());
    std::thread thread = rtl::TryStartThread([this, &loop = *loop] { RunIo(loop); }, reason);
    if (!thread.joinable()) {
      work_.pop_back();
      break;
    }
    io_threads_.push_back(std::move(thread));
  }
  if (io_threads_.empty()) {
    DropPool();
    throw rtl::EOSError(rtl::ThreadRefusal("An I/O thread", reason, "the server cannot listen"),
                        win::ERROR_NOT_ENOUGH_MEMORY);
  }
  if (io_threads_.size() < loops_.size()) {
    owner_.ReportLimit(TRtcLimitKind::Threads,
                       rtl::ThreadRefusal("An I/O thread", reason,
                                          "connections are served by the " + std::to_string(io_threads_.size()) +
                                              " of " + std::to_string(loops_.size()) + " that run"));
    // Connections are dealt only to loops that a thread runs.
    loops_.resize(io_threads_.size());
  }
  net::post(accept_strand_, [this] { ScheduleSweep(); });
}

int TRtcHttpServer::Impl::IoThreadCount(const TRtcHttpServerSettings& settings) {
  if (settings.IoThreads > 0) return settings.IoThreads;
  // A connection stays on its loop, so a loop whose thread waits for a CPU
  // holds all of its connections up: about half the CPUs the process may use
  // leaves room for the threads that handle long calls and for everything
  // else on the machine, and serves many connections as fast as more loops.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus)
                                                                   : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(usable / 2 + 1, 2, 8);
}

std::vector<std::unique_ptr<net::io_context>> TRtcHttpServer::Impl::MakeLoops(int count) {
  std::vector<std::unique_ptr<net::io_context>> loops;
  // Each loop is run by one thread (other threads only post to it).
  for (int i = 0; i < count; ++i) loops.push_back(std::make_unique<net::io_context>(1));
  return loops;
}

void TRtcHttpServer::Impl::RunIo(net::io_context& loop) {
  win::BeginServiceThread();
  // An exception out of a completion (the HTTP library raises on input it
  // cannot hold) ends that connection's chain of operations, which closes it;
  // the thread goes on serving everybody else.
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
    }
  }
}

void TRtcHttpServer::Impl::StopThreads() {
  if (io_threads_.empty()) return;
  RunOnAcceptStrand([this] {
    restart_timer_.cancel();
    sweep_timer_.cancel();
  });
  work_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : io_threads_) t.join();
  io_threads_.clear();
  DropPool();
}

void TRtcHttpServer::Impl::DropPool() {
  std::unique_ptr<TRtcWorkerPool> pool;
  {
    std::lock_guard lock(pool_mutex_);
    pool = std::move(pool_);
  }
  pool.reset();  // runs what is queued (session events, a trim), then joins
}

error_code TRtcHttpServer::Impl::OpenAcceptor() {
  error_code ec;
  net::ip::address address = net::ip::address_v4::any();
  if (!settings_.ServerAddr.empty()) {
    address = net::ip::make_address(settings_.ServerAddr, ec);
    if (ec) return ec;
  }
  const std::uint16_t port = local_port_.load() != 0 ? local_port_.load() : settings_.ServerPort;
  const tcp::endpoint endpoint(address, port);
  tcp::acceptor acceptor(accept_strand_);
  if (acceptor.open(endpoint.protocol(), ec)) return ec;
  if (acceptor.set_option(net::socket_base::reuse_address(true), ec)) return ec;
  if (acceptor.bind(endpoint, ec)) return ec;
  if (acceptor.listen(net::socket_base::max_listen_connections, ec)) return ec;
  local_port_.store(acceptor.local_endpoint(ec).port());
  acceptor_.emplace(std::move(acceptor));
  ++acceptor_generation_;
  return {};
}

void TRtcHttpServer::Impl::DoAccept() {
  if (!acceptor_ || !acceptor_->is_open()) return;
  // Connections are dealt to the loops in turn.
  net::io_context& loop = *loops_[next_loop_++ % loops_.size()];
  acceptor_->async_accept(
      loop.get_executor(),
      net::bind_executor(accept_strand_, [this, generation = acceptor_generation_](const error_code& ec,
                                                                                   tcp::socket socket) {
        OnAccept(generation, ec, std::move(socket));
      }));
}

void TRtcHttpServer::Impl::OnAccept(std::uint64_t generation, const error_code& ec, tcp::socket socket) {
  if (!wanted_.load()) return;
  if (generation != acceptor_generation_) return;  // an acceptor closed since: its socket closes here
  if (ec == net::error::operation_aborted && (!acceptor_ || !acceptor_->is_open())) return;
  if (ec) {
    const int err = ec.value();
    const bool transient = ec.category() == boost::system::system_category() &&
                           (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM ||
                            err == ECONNABORTED || err == EINTR || err == EAGAIN || err == EPERM ||
                            err == EPROTO || err == ENETDOWN || err == ENOPROTOOPT || err == EHOSTDOWN ||
                            err == ENONET || err == EHOSTUNREACH || err == EOPNOTSUPP || err == ENETUNREACH);
    if (transient) {
      // Out of descriptors or a connection that died in the queue: the listening
      // socket is fine, so pause a moment (to let descriptors free) and go on.
      restart_timer_.expires_after(std::chrono::milliseconds(50));
      restart_timer_.async_wait([this](const error_code& wait_ec) {
        if (!wait_ec && wanted_.load()) DoAccept();
      });
      return;
    }
    ListenLost();
    return;
  }
  error_code endpoint_ec;
  const auto remote = socket.remote_endpoint(endpoint_ec);
  if (endpoint_ec || !AdmitConnection(remote.address().to_string(endpoint_ec))) {
    error_code ignored;
    socket.close(ignored);
    DoAccept();
    return;
  }
  const std::uint64_t id = next_connection_id_.fetch_add(1);
  auto conn = std::make_shared<HttpConnection>(*this, std::move(socket), id);
  ConnectionOpened(conn, id);
  conn->Start();
  DoAccept();
}

void TRtcHttpServer::Impl::ListenLost() {
  error_code ignored;
  if (acceptor_) acceptor_->close(ignored);
  acceptor_.reset();
  Fire(events_.OnListenStop, owner_);
  if (settings_.RestartOnListenLost) {
    ScheduleRestart();
  } else {
    wanted_.store(false);
  }
}

void TRtcHttpServer::Impl::ScheduleRestart() {
  restart_timer_.expires_after(settings_.ListenRestartDelay);
  restart_timer_.async_wait([this](const error_code& ec) {
    if (ec || !wanted_.load()) return;
    const error_code open_ec = OpenAcceptor();
    if (open_ec) {
      Fire(events_.OnListenError, owner_,
           rtl::EOSError("Listen failed: " + ErrnoText(open_ec), win::WinErrorFromErrno(open_ec.value())));
      ScheduleRestart();
      return;
    }
    Fire(events_.OnListenStart, owner_);
    DoAccept();
  });
}

// Housekeeping runs often enough to hold the shortest time-out to about a
// quarter of itself.
std::chrono::milliseconds TRtcHttpServer::Impl::SweepInterval() const {
  std::chrono::milliseconds shortest(1000);
  for (auto limit : {settings_.IdleTimeout, settings_.HeaderTimeout, settings_.ReceiveTimeout, settings_.SendTimeout,
                     settings_.MinBodyRate > 0 ? settings_.BodyRateGrace : std::chrono::milliseconds(0)}) {
    if (limit.count() > 0) shortest = std::min(shortest, limit / 4);
  }
  return std::max(shortest, std::chrono::milliseconds(10));
}

void TRtcHttpServer::Impl::ScheduleSweep() {
  sweep_timer_.expires_after(SweepInterval());
  sweep_timer_.async_wait([this](const error_code& ec) {
    if (ec) return;
    Sweep();
    ScheduleSweep();
  });
}

void TRtcHttpServer::Impl::Sweep() {
  const auto now = TRtcSession::Clock::now();
  std::vector<std::shared_ptr<HttpConnection>> open;
  {
    // The last reference may go with these pointers; drop them only after the
    // lock, since a connection leaving takes the lock itself.
    std::lock_guard lock(conn_mutex_);
    open.reserve(connections_.size());
    for (auto& [id, weak] : connections_) {
      if (auto conn = weak.lock()) open.push_back(std::move(conn));
    }
  }
  for (auto& conn : open) {
    if (!conn->Overdue(now.time_since_epoch().count())) continue;
    if (conn->ReadingBody()) {
      owner_.ReportLimit(TRtcLimitKind::SlowBody, "A request body from " + conn->Info().PeerAddr() +
                                                      " came too slowly (the minimum is " +
                                                      std::to_string(settings_.MinBodyRate) +
                                                      " bytes a second); the connection was closed");
    } else if (conn->WritingAnswer()) {
      owner_.ReportLimit(TRtcLimitKind::SlowAnswer, "An answer to " + conn->Info().PeerAddr() +
                                                        " was taken too slowly (the minimum is " +
                                                        std::to_string(settings_.MinBodyRate) +
                                                        " bytes a second); the connection was closed");
    }
    conn->Close();
  }
  if (now - last_session_sweep_ >= std::chrono::milliseconds(250)) {
    last_session_sweep_ = now;
    for (auto& session : sessions_.RemoveExpired(now)) PostSessionClose(std::move(session));
  }
}

bool TRtcHttpServer::Impl::AdmitConnection(const std::string& address) {
  std::string refused;
  TRtcLimitKind kind = TRtcLimitKind::Connections;
  {
    std::lock_guard lock(conn_mutex_);
    if (settings_.MaxConnections != 0 && admitted_ >= settings_.MaxConnections) {
      refused = "The server holds " + std::to_string(admitted_) + " connections, its bound: one from " + address +
                " was closed";
    } else if (std::size_t& count = per_address_[address];
               settings_.MaxConnectionsPerAddress != 0 && count >= settings_.MaxConnectionsPerAddress) {
      kind = TRtcLimitKind::AddressConnections;
      refused = "The address " + address + " holds " + std::to_string(count) +
                " connections, the bound per address: another one was closed";
    } else {
      ++count;
      ++admitted_;
      return true;
    }
  }
  owner_.ReportLimit(kind, refused);
  return false;
}

void TRtcHttpServer::Impl::ConnectionOpened(const std::shared_ptr<HttpConnection>& conn, std::uint64_t id) {
  {
    std::lock_guard lock(conn_mutex_);
    connections_.emplace(id, conn);
  }
  Fire(events_.OnClientConnect, conn->Info());
}

void TRtcHttpServer::Impl::ConnectionClosed(const TRtcConnection& info) {
  Fire(events_.OnClientDisconnect, info);
  std::lock_guard lock(conn_mutex_);
  connections_.erase(info.ID());
  --admitted_;
  if (const auto it = per_address_.find(info.PeerAddr()); it != per_address_.end() && --it->second == 0) {
    per_address_.erase(it);
  }
  conn_gone_.notify_all();
}

void TRtcHttpServer::Impl::DropConnections() {
  std::vector<std::shared_ptr<HttpConnection>> open;
  {
    std::lock_guard lock(conn_mutex_);
    for (auto& [id, weak] : connections_) {
      if (auto conn = weak.lock()) open.push_back(std::move(conn));
    }
  }
  for (auto& conn : open) conn->Close();
}

TRtcRequestHandler* TRtcHttpServer::Impl::FindHandler(const TRtcRequest& request) {
  std::shared_lock lock(handlers_mutex_);
  for (TRtcRequestHandler* handler : handlers_) {
    try {
      if (handler->CheckRequest(request)) return handler;
    } catch (...) {
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// TRtcHttpServer

TRtcHttpServer::TRtcHttpServer(TRtcHttpServerSettings settings)
    : impl_(std::make_unique<Impl>(*this, std::move(settings))) {}

TRtcHttpServer::~TRtcHttpServer() {
  StopListen();
  {
    // Connections still serving a handler end when it returns.
    std::unique_lock lock(impl_->conn_mutex_);
    impl_->conn_gone_.wait(lock, [this] { return impl_->connections_.empty(); });
  }
  std::lock_guard lock(impl_->start_mutex_);
  impl_->StopThreads();
  for (auto& session : impl_->sessions_.RemoveAll()) impl_->ReportSessionClose(session);
}

void TRtcHttpServer::SetEvents(TRtcHttpServerEvents events) { impl_->events_ = std::move(events); }

void TRtcHttpServer::AddHandler(TRtcRequestHandler& handler) {
  std::unique_lock lock(impl_->handlers_mutex_);
  impl_->handlers_.push_back(&handler);
}

void TRtcHttpServer::RemoveHandler(TRtcRequestHandler& handler) {
  std::unique_lock lock(impl_->handlers_mutex_);
  std::erase(impl_->handlers_, &handler);
}

void TRtcHttpServer::Listen() {
  std::lock_guard lock(impl_->start_mutex_);
  if (impl_->wanted_.load()) return;
  try {
    impl_->StartThreads();
  } catch (const rtl::EOSError& error) {
    Fire(impl_->events_.OnListenError, *this, error);
    throw;
  }
  const error_code ec = impl_->RunOnAcceptStrand([this] {
    const error_code open_ec = impl_->OpenAcceptor();
    if (!open_ec) {
      impl_->wanted_.store(true);
      impl_->DoAccept();
    }
    return open_ec;
  });
  if (ec) {
    rtl::EOSError error("Listen failed on port " + std::to_string(impl_->settings_.ServerPort) + ": " + ErrnoText(ec),
                        win::WinErrorFromErrno(ec.value()));
    Fire(impl_->events_.OnListenError, *this, error);
    throw error;
  }
  Fire(impl_->events_.OnListenStart, *this);
}

void TRtcHttpServer::StopListen() {
  std::lock_guard lock(impl_->start_mutex_);
  if (impl_->io_threads_.empty()) return;
  const bool was_listening = impl_->RunOnAcceptStrand([this] {
    const bool wanted = impl_->wanted_.exchange(false);
    impl_->restart_timer_.cancel();
    error_code ignored;
    if (impl_->acceptor_) impl_->acceptor_->close(ignored);
    impl_->acceptor_.reset();
    return wanted;
  });
  impl_->DropConnections();
  if (was_listening) Fire(impl_->events_.OnListenStop, *this);
}

void TRtcHttpServer::Disconnect() { impl_->DropConnections(); }

bool TRtcHttpServer::isListening() const { return impl_->wanted_.load(); }

std::uint16_t TRtcHttpServer::LocalPort() const { return impl_->local_port_.load(); }

const TRtcHttpServerSettings& TRtcHttpServer::Settings() const { return impl_->settings_; }

TRtcSessionTable& TRtcHttpServer::Sessions() { return impl_->sessions_; }

TRtcMemoryBudget& TRtcHttpServer::Budget() { return impl_->budget_; }

TRtcMemoryBudget& TRtcHttpServer::PreLogonBodies() { return impl_->prelogon_bodies_; }

void TRtcHttpServer::ReportLimit(TRtcLimitKind kind, const std::string& text) {
  const std::optional<std::string> line = impl_->limit_reports_[static_cast<std::size_t>(kind)].Admit(text);
  if (line) Fire(impl_->events_.OnLimit, *line);
}

std::size_t TRtcHttpServer::ConnectionCount() const {
  std::lock_guard lock(impl_->conn_mutex_);
  return impl_->connections_.size();
}

// ---------------------------------------------------------------------------
// TRtcRequestContext

TRtcRequestContext::TRtcRequestContext(TRtcHttpServer& server, const TRtcConnection& connection,
                                       TRtcRequest& request)
    : server_(server),
      connection_(connection),
      request_(request),
      answer_memory_(&server.Budget(), server.Settings().InFlightWait, kSmallAnswer,
                     server.Settings().MaxInFlight / 16) {}

void TRtcRequestContext::SetOnIoThread(bool here) {
  on_io_thread_ = here;
  // Nothing waits on an I/O thread: a charge there is answered at once.
  answer_memory_.SetWait(here ? std::chrono::milliseconds(0) : server_.Settings().InFlightWait);
}

TRtcRequestContext::~TRtcRequestContext() {
  rest_ = nullptr;  // what a rest that never ran holds goes before the session is released
  ReleaseSession();
}

TRtcSessionLookup TRtcRequestContext::FindSession(std::string_view id) {
  ReleaseSession();
  return server_.impl_->sessions_.Lock(id, request_.PeerAddr, request_.ForwardedFor(), session_);
}

std::shared_ptr<TRtcSession> TRtcRequestContext::ShareSession(std::string_view id) {
  std::shared_ptr<TRtcSession> session;
  server_.impl_->sessions_.Share(id, request_.PeerAddr, request_.ForwardedFor(), session);
  return session;
}

TRtcSession* TRtcRequestContext::OpenSession(std::chrono::milliseconds keep_alive) {
  ReleaseSession();
  TRtcSessionOpenReport report;
  session_ = server_.impl_->sessions_.Open(request_.PeerAddr, request_.ForwardedFor(), keep_alive, &report);
  for (const auto& closed : report.closed) server_.impl_->ReportSessionClose(closed);
  if (report.address_bound || report.total_bound) {
    const auto& bounds = server_.impl_->settings_.SessionLimits;
    std::string text = report.total_bound ? "The server holds " + std::to_string(bounds.MaxSessions) + " sessions"
                                          : "The address " + request_.PeerAddr + " holds " +
                                                std::to_string(bounds.MaxPerAddress) + " sessions";
    text += session_ ? ", its bound: the oldest without a logged-on user was closed"
                     : ", its bound, all with a logged-on user or in use: no session was opened";
    server_.ReportLimit(TRtcLimitKind::Sessions, text);
  }
  if (!session_) return nullptr;
  Fire(server_.impl_->events_.OnSessionOpen, session_);
  return session_.get();
}

void TRtcRequestContext::SetSessionLoggedOn(bool logged_on) {
  if (session_) server_.impl_->sessions_.SetLoggedOn(*session_, logged_on);
}

void TRtcRequestContext::ReleaseSession() {
  if (!session_) return;
  std::shared_ptr<TRtcSession> session = std::move(session_);
  session_.reset();
  if (server_.impl_->sessions_.Release(session)) server_.impl_->ReportSessionClose(session);
}

}  // namespace twp::platform::rtc
