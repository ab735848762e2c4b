#include "platform/net/TcpServer.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/rtl/RefusableThread.h"
#include "platform/rtl/ReportThrottle.h"
#include "platform/win/Identity.h"

namespace twp::platform::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// The kinds of reports, each sent at most once every few seconds.
enum class Kind { kConnections, kAddressConnections, kThreads, kSlow, kCount };
// A failed accept (no descriptor free, a connection that died queued) is
// tried again after this pause, so that the loop never spins.
constexpr std::chrono::milliseconds kAcceptPause{50};
// How long a connection's thread waits for another command before it leaves
// the connection to wait without it: a client's commands often follow each
// other closely, and each hand-over between threads costs more than a small
// transfer.
constexpr std::chrono::milliseconds kLinger{1000};

// Joins the threads handed to it, one after another, on a thread of its own.
// A connection's thread that has ended its work may still be on its way out,
// and a join on the I/O thread would hold every connection up until it is
// gone (on a busy machine, long after); this one frees each thread's stack
// as soon as it is gone. Start and Stop from one thread; Take while started.
class Reaper {
 public:
  Reaper() = default;
  ~Reaper() { Stop(); }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // False, with the system's reason, when its thread could not be started.
  bool Start(std::string& reason) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      done_ = false;
    }
    thread_ = rtl::TryStartThread([this] { Run(); }, reason);
    return thread_.joinable();
  }
  // Joins every thread handed over, then ends. Idempotent.
  void Stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  // Takes `thread` over to be joined; joins it at once when there is no
  // memory to take it.
  void Take(std::thread thread) {
    try {
      std::lock_guard<std::mutex> hold(mutex_);
      leaving_.push_back(std::move(thread));
    } catch (const std::exception&) {
      thread.join();  // still ours: the push changed nothing
      return;
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      wake_.wait(hold, [this] { return !leaving_.empty() || done_; });
      if (leaving_.empty()) return;
      std::thread leaving = std::move(leaving_.front());
      leaving_.pop_front();
      hold.unlock();
      leaving.join();
      hold.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::thread> leaving_;  // guarded by mutex_; each has posted its end
  bool done_ = false;                // guarded by mutex_
  std::thread thread_;
};

// The moment `limit` after `from`; none for no limit (0).
std::optional<Clock::time_point> After(std::chrono::milliseconds limit, Clock::time_point from = Clock::now()) {
  if (limit.count() == 0) return std::nullopt;
  return from + limit;
}

}  // namespace

struct TcpServer::Impl {
  // One connection from its accept to its close. It is in `served` for all
  // that time, and either waits for input on the I/O thread (`waiter` holds
  // its descriptor) or runs commands on `thread`, never both; the connection
  // and `next` belong to whichever side has it.
  struct Served {
    Served(asio::io_context& io, std::uint64_t key, std::unique_ptr<TcpConnection> c)
        : id(key), connection(std::move(c)), waiter(io), deadline(io) {}
    ~Served() {
      // The descriptor belongs to the connection: never closed by the waiter.
      error_code ignored;
      if (waiter.is_open()) waiter.release(ignored);
    }
    const std::uint64_t id;
    const std::unique_ptr<TcpConnection> connection;
    // I/O thread only.
    tcp::socket waiter;
    asio::steady_timer deadline;
    std::uint64_t round = 0;  // counts waits, so a late deadline leaves a newer wait alone
    std::optional<Clock::time_point> due;  // when the wait in progress ends; none: no limit
    std::thread thread;       // handed to the reaper once it has posted its end
    // The connection's threads only, one at a time.
    bool connected = false;   // OnConnect ran
    // The step of a command to run once the line it waits for is whole
    // (TcpConnection::AfterNextLine), and when that line is due; null: the
    // next command.
    std::function<void(TcpConnection&)> next;
    std::optional<Clock::time_point> next_due;
    // When the pause the last command asked for (TcpConnection::
    // PauseBeforeNext) ends; none: no pause. Taken by Rejoin.
    std::optional<Clock::time_point> pause_end;
  };
  using Entry = std::shared_ptr<Served>;

  // ---- on the I/O thread ----

  void Accept() {
    acceptor->async_accept([this](const error_code& ec, tcp::socket socket) {
      if (!acceptor->is_open()) return;
      if (ec) {
        accept_pause.expires_after(kAcceptPause);
        accept_pause.async_wait([this](const error_code& wait_ec) {
          if (!wait_ec && acceptor && acceptor->is_open()) Accept();
        });
        return;
      }
      try {
        OnAccept(std::move(socket));
      } catch (const std::exception&) {
        // No memory for this one: it closes, and the next is accepted.
      }
      Accept();
    });
  }

  void OnAccept(tcp::socket socket) {
    error_code ec;
    const std::string address = socket.remote_endpoint(ec).address().to_string(ec);
    if (ec) return;  // gone already; the socket closes
    auto connection = std::make_unique<TcpConnection>(socket.release(), address);
    connection->SetIdleTimeout(idle_timeout);
    StreamLimits limits = stream_limits;
    limits.helper_refused = [this, address](const std::string& reason) {
      Tell(Kind::kThreads, rtl::ThreadRefusal("A helper thread of a transfer with " + address, reason,
                                              "the transfer goes on without it"));
    };
    connection->SetStreamLimits(std::move(limits));
    auto entry = std::make_shared<Served>(io, next_id++, std::move(connection));
    if (!Admit(entry, address)) return;  // the connection closes with the entry
    // The first command is due within the first-command time of the
    // connect (when shorter than the idle time), its line whole.
    const auto first = first_command_timeout.count() > 0 &&
                               (idle_timeout.count() == 0 || first_command_timeout < idle_timeout)
                           ? first_command_timeout
                           : idle_timeout;
    Await(entry, After(first));
  }

  // Whether the connection waits for a whole line rather than its first byte.
  bool AwaitsLine(const Entry& entry) const { return line_timeout.count() > 0 || entry->next; }

  // Waits without a thread for the connection's next command (or the line
  // of its `next` step), until `due`.
  void Await(const Entry& entry, std::optional<Clock::time_point> due) {
    entry->due = due;
    error_code ec;
    // Registered anew for every wait: bytes that came while a thread served
    // the connection wake the new registration at once.
    entry->waiter.assign(tcp::v4(), entry->connection->Handle(), ec);
    if (ec) return End(entry);
    const std::uint64_t round = ++entry->round;
    entry->waiter.async_wait(tcp::socket::wait_read, [this, entry](const error_code& wait_ec) {
      OnReadable(entry, wait_ec);
    });
    if (due) {
      entry->deadline.expires_at(*due);
      entry->deadline.async_wait([entry, round](const error_code& timer_ec) {
        error_code ignored;
        if (!timer_ec && entry->round == round && entry->waiter.is_open()) entry->waiter.cancel(ignored);
      });
    }
  }

  void OnReadable(const Entry& entry, const error_code& ec) {
    ++entry->round;
    entry->deadline.cancel();
    error_code ignored;
    entry->waiter.release(ignored);
    // Cancelled: the wait ran out or the server stops.
    if (ec) return End(entry);
    if (!AwaitsLine(entry)) {
      // A peer that only closed needs no thread to be seen out.
      std::uint8_t byte = 0;
      const ssize_t n = ::recv(entry->connection->Handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return End(entry);
      return Dispatch(entry);
    }
    TakeLine(entry);
  }

  // Takes the connection's line as far as it has come: a thread is started
  // for it once it is whole; until then it is awaited until the entry's
  // `due`, or the line time after its first byte when that is sooner.
  void TakeLine(const Entry& entry) {
    TcpConnection& c = *entry->connection;
    bool whole = false;
    try {
      whole = c.ReadLnAhead();
    } catch (...) {
      return End(entry);  // the peer closed, or sent a line over the limit
    }
    if (whole) return Dispatch(entry);
    if (Stopping()) return End(entry);
    // A line once begun is due whole within the line time of its first byte.
    const std::optional<Clock::time_point> begun = c.LineBegun();
    if (begun && line_timeout.count() > 0 && (!entry->due || *begun + line_timeout < *entry->due)) {
      entry->due = *begun + line_timeout;
    }
    Await(entry, entry->due);
  }

  // Starts a thread that serves the connection's commands.
  void Dispatch(const Entry& entry) {
    if (Stopping()) return End(entry);
    std::string reason;
    entry->thread = rtl::TryStartThread([this, entry]() mutable { RunCommands(std::move(entry)); }, reason);
    if (entry->thread.joinable()) return;
    Tell(Kind::kThreads, rtl::ThreadRefusal("A thread for a connection from " + entry->connection->PeerAddr(),
                                            reason, "the connection was closed"));
    End(entry);
  }

  // The connection's thread has ended its commands; `open`: the connection serves on.
  void Rejoin(const Entry& entry, bool open) {
    reaper.Take(std::move(entry->thread));
    if (!open || Stopping()) return End(entry);
    const std::optional<Clock::time_point> pause_end = std::exchange(entry->pause_end, std::nullopt);
    if (!pause_end) return Resume(entry);
    // Nothing is read before the pause has passed, and nothing waits for it
    // but this timer (a stop cancels it).
    entry->deadline.expires_at(*pause_end);
    entry->deadline.async_wait([this, entry](const error_code& ec) {
      if (ec || Stopping()) return End(entry);
      Resume(entry);
    });
  }

  // Serves the connection on without a thread: its next command, or the
  // line of its `next` step, is taken as far as it has come (a command that
  // paused may have left it read in part, or whole), then awaited.
  void Resume(const Entry& entry) {
    TcpConnection& c = *entry->connection;
    const std::optional<Clock::time_point> begun = c.LineBegun();
    std::optional<Clock::time_point> due;
    if (entry->next) {
      due = entry->next_due;
    } else if (begun && line_timeout.count() > 0) {
      due = *begun + line_timeout;
    } else {
      due = After(idle_timeout);
    }
    if (!AwaitsLine(entry)) return c.AwaitInput(std::chrono::milliseconds(0)) ? Dispatch(entry) : Await(entry, due);
    entry->due = due;
    TakeLine(entry);
  }

  // ---- on a connection's thread ----

  void RunCommands(Entry entry) {
    win::BeginServiceThread();
    TcpConnection& c = *entry->connection;
    bool open = false;
    try {
      if (!entry->connected) {
        entry->connected = true;
        if (on_connect) on_connect(c);
      }
      for (;;) {
        const std::function<void(TcpConnection&)> step = std::exchange(entry->next, nullptr);
        if (step) {
          step(c);
        } else {
          on_execute(c);
        }
        if (c.Aborted()) break;
        // A step that waits for a line, like the next command, goes on here
        // when its line comes within a moment; else it is awaited without
        // this thread. After a pause, the wait is the loop's from its start,
        // and the step's line is due counted from the pause's end.
        entry->next = c.TakeAfterNextLine();
        entry->pause_end = c.TakePause();
        if (entry->next) {
          entry->next_due = After(line_timeout.count() > 0 ? line_timeout : idle_timeout,
                                  entry->pause_end.value_or(Clock::now()));
        }
        if (entry->pause_end) {
          open = true;
          break;
        }
        bool ready = false;
        if (entry->next) {
          const Clock::time_point linger_end = Clock::now() + kLinger;
          ready = AwaitLine(c, entry->next_due ? std::min(*entry->next_due, linger_end) : linger_end);
        } else if (line_timeout.count() > 0) {
          ready = AwaitLine(c, Clock::now() + kLinger);
        } else {
          ready = c.AwaitInput(kLinger);
        }
        if (!ready) {
          open = true;
          break;
        }
      }
    } catch (const ETooSlow& e) {
      Tell(Kind::kSlow, "A transfer with " + c.PeerAddr() + " moved too slowly (the minimum is " +
                            std::to_string(e.MinRate()) + " bytes a second): the connection was closed");
    } catch (...) {
      // The connection ends; the server serves on.
    }
    c.ReleaseBuffers();
    asio::post(io, [this, entry = std::move(entry), open] { Rejoin(entry, open); });
  }

  // Waits on the connection's thread, until `end` at most, for its next
  // line to be whole; true when it is.
  static bool AwaitLine(TcpConnection& c, Clock::time_point end) {
    while (!c.ReadLnAhead()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0 || !c.AwaitInput(left)) return false;
    }
    return true;
  }

  // ---- anywhere ----

  // Counts the connection in, or refuses it when a bound is reached.
  bool Admit(const Entry& entry, const std::string& address) {
    std::string refused;
    Kind kind = Kind::kConnections;
    {
      std::lock_guard<std::mutex> hold(mutex);
      std::size_t& count = per_address[address];
      if (stopping) {
        // Not served any more; nothing to report.
      } else if (max_connections != 0 && served.size() >= max_connections) {
        refused = "The server holds " + std::to_string(served.size()) + " connections, its bound: one from " +
                  address + " was closed";
      } else if (max_per_address != 0 && count >= max_per_address) {
        kind = Kind::kAddressConnections;
        refused = "The address " + address + " holds " + std::to_string(count) +
                  " connections, the bound per address: another one was closed";
      } else {
        ++count;
        served.emplace(entry->id, entry);
        return true;
      }
      if (count == 0) per_address.erase(address);
    }
    if (!refused.empty()) Tell(kind, refused);
    return false;
  }

  // The connection is closed (once the last reference to it goes).
  void End(const Entry& entry) {
    std::lock_guard<std::mutex> hold(mutex);
    if (served.erase(entry->id) == 0) return;
    const auto it = per_address.find(entry->connection->PeerAddr());
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
    gone.notify_all();
  }

  bool Stopping() const {
    std::lock_guard<std::mutex> hold(mutex);
    return stopping;
  }

  // Reports `text` unless one of its kind went out a moment ago; then it is
  // only counted.
  void Tell(Kind kind, const std::string& text) {
    const std::optional<std::string> line = reported[static_cast<std::size_t>(kind)].Admit(text);
    if (!line || !report) return;
    try {
      report(*line);
    } catch (...) {
      // Reporting never fails the server.
    }
  }

  // Settings, set before Start.
  std::uint16_t port = 0;
  std::string port_name;
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds first_command_timeout{0};
  std::chrono::milliseconds line_timeout{0};
  std::size_t max_connections = 0;
  std::size_t max_per_address = 0;
  StreamLimits stream_limits;
  Report report;
  Handler on_connect;
  Handler on_execute;

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<tcp::acceptor> acceptor;  // I/O thread only while active
  asio::steady_timer accept_pause{io};       // I/O thread only
  std::thread accept_thread;
  Reaper reaper;  // joins the connections' threads; started with the I/O thread
  std::uint16_t local_port = 0;
  std::uint64_t next_id = 0;  // I/O thread only

  mutable std::mutex mutex;
  std::condition_variable gone;                       // signalled when a connection leaves `served`
  std::unordered_map<std::uint64_t, Entry> served;    // guarded by mutex
  std::unordered_map<std::string, std::size_t> per_address;  // guarded by mutex; no zero counts
  bool stopping = false;                              // guarded by mutex

  std::array<rtl::TReportThrottle, static_cast<std::size_t>(Kind::kCount)> reported;  // one per kind
};

TcpServer::TcpServer() : impl_(std::make_unique<Impl>()) {}

TcpServer::~TcpServer() { Stop(); }

void TcpServer::SetPort(std::uint16_t port) { impl_->port = port; }
void TcpServer::SetIdleTimeout(std::chrono::milliseconds limit) { impl_->idle_timeout = limit; }
void TcpServer::SetFirstCommandTimeout(std::chrono::milliseconds limit) { impl_->first_command_timeout = limit; }
void TcpServer::SetLineTimeout(std::chrono::milliseconds limit) { impl_->line_timeout = limit; }
void TcpServer::SetPortName(std::string name) { impl_->port_name = std::move(name); }
void TcpServer::SetConnectionLimits(std::size_t total, std::size_t per_address) {
  impl_->max_connections = total;
  impl_->max_per_address = per_address;
}
void TcpServer::SetStreamLimits(StreamLimits limits) { impl_->stream_limits = std::move(limits); }
void TcpServer::SetLimitReport(Report report) { impl_->report = std::move(report); }
void TcpServer::SetHandlers(Handler on_connect, Handler on_execute) {
  impl_->on_connect = std::move(on_connect);
  impl_->on_execute = std::move(on_execute);
}

void TcpServer::Start() {
  if (Active()) return;
  auto acceptor = std::make_unique<tcp::acceptor>(impl_->io);
  error_code ec;
  const tcp::endpoint endpoint(tcp::v4(), impl_->port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    const std::string named = impl_->port_name.empty() ? std::string() : " (" + impl_->port_name + ")";
    throw rtl::Exception("Could not bind socket. Port " + std::to_string(impl_->port) + named + ": " + ec.message());
  }
  impl_->local_port = acceptor->local_endpoint(ec).port();
  impl_->acceptor = std::move(acceptor);
  {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    impl_->stopping = false;
  }
  std::string reason;
  if (!impl_->reaper.Start(reason)) {
    impl_->acceptor.reset();
    impl_->local_port = 0;
    throw rtl::Exception(rtl::ThreadRefusal("The server's thread that ends connection threads", reason,
                                            "the port is not served"));
  }
  impl_->io.restart();
  impl_->work.emplace(impl_->io.get_executor());
  impl_->Accept();
  impl_->accept_thread = rtl::TryStartThread(
      [this] {
        win::BeginServiceThread();
        for (;;) {
          try {
            impl_->io.run();
            return;
          } catch (const std::exception&) {
            // A handler ran out of memory; the others go on.
          }
        }
      },
      reason);
  if (!impl_->accept_thread.joinable()) {
    impl_->reaper.Stop();
    impl_->work.reset();
    impl_->acceptor.reset();
    impl_->local_port = 0;
    throw rtl::Exception(rtl::ThreadRefusal("The server's I/O thread", reason, "the port is not served"));
  }
}

void TcpServer::Stop() {
  if (!impl_->accept_thread.joinable()) return;
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    s.stopping = true;
  }
  asio::post(s.io, [&s] {
    error_code ignored;
    s.acceptor->close(ignored);
    s.accept_pause.cancel();
    std::lock_guard<std::mutex> hold(s.mutex);
    for (auto& [id, entry] : s.served) {
      if (entry->waiter.is_open()) entry->waiter.cancel(ignored);
      entry->deadline.cancel();  // ends a pause
    }
  });
  {
    std::unique_lock<std::mutex> hold(s.mutex);
    // Waiting connections end by the cancel above, running ones at their
    // next socket operation.
    for (auto& [id, entry] : s.served) entry->connection->Abort();
    s.gone.wait(hold, [&s] { return s.served.empty(); });
  }
  s.work.reset();
  s.accept_thread.join();
  s.reaper.Stop();  // after the I/O thread: nothing hands it a thread any more
  s.acceptor.reset();
  s.local_port = 0;
}

bool TcpServer::Active() const { return impl_->accept_thread.joinable(); }

std::uint16_t TcpServer::LocalPort() const { return impl_->local_port; }

std::size_t TcpServer::ConnectionCount() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->served.size();
}

}  // namespace twp::platform::net
