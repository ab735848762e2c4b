// The HTTP/1.1 server that carries the remote-function module and the file
// channel: it listens on one port, reads each request completely (with limits on
// header and body size and time-outs on slow clients), hands it to the first
// linked handler that claims its path, and writes the handler's answer.
//
// Sockets are served by a few I/O threads, each with an event loop of its
// own; a connection stays on the loop it was given when accepted, so a short
// call never passes between threads. A handler that says so (RunsOnIoThread)
// starts on the I/O thread that read the request and hands whatever may block
// to a bounded pool of worker threads (TRtcRequestContext::ContinueOnPool);
// every other request, and every large body, goes to the pool at once. An I/O
// thread thus only ever runs short steps, so a slow handler or client never
// stalls the others. Requests
// of one connection are answered in order, one at a time; a connection stays open
// between requests unless the client asked to close (HTTP/1.0 without keep-alive,
// or "Connection: close"), which is answered in HTTP/1.0 with "Connection: close".
// A request that no handler claims is not answered: the connection is closed.
// The server also owns the session table and expires sessions on a timer.
//
// No client may make the server hold unbounded resources: connections are
// capped per client address and in all, a body must keep up a minimum rate and
// so must the client taking an answer (in every window of the grace time, so
// that a burst buys one window, never hours), and every request body and
// every answer takes its memory from one budget (TRtcMemoryBudget) before it
// is allocated (an answer through TRtcRequestContext::AnswerMemory, held
// until the socket has taken its last byte). A body that no logged-on user's
// session sends (the handler says so, TRtcBodyCheck) is charged as it
// arrives, and beyond its first 16 KiB only from an eighth of the budget set
// aside for such bodies (TRtcBodyMemory): however many clients send them,
// they wait or are refused there, while a logged-on user's request and a
// logon's small body find room. Each bound, when it bites, is reported
// through OnLimit.
//
// A request that must wait in a lane (such as one user's long calls, which
// may hold only a few workers at once) flows thus: its handler, on an I/O
// thread or a worker, leaves the rest of its work with
// TRtcRequestContext::ContinueOnPool(rest, lane); the lane's key is the
// handler's to make (the service keys the lanes of long calls by whom the
// calls are for, in one place that its remote functions and its file
// channel both ask, and those of logons by the account they check).
// When ProcessRequest returns, the connection posts the rest to the worker
// pool under that lane (TRtcWorkerPool::Post); the pool runs it once fewer
// than LaneThreads rests of the lane run (and, in a lane group, fewer than
// the group's bound of all its lanes), and meanwhile keeps it queued in
// the lane, holding no thread. The rest runs on a worker holding the lane's
// place (HeldLane()): a further rest it leaves in the same lane runs at once,
// one in another lane waits again, and one in no lane gives the place back
// and is posted anew. When the last rest returns, the answer is
// written and the place passes to the lane's next rest. A rest whose
// connection the server dropped while it waited is not run.
//
// An answer may be held back for a while (TRtcRequestContext::DelayAnswer,
// such as a failed logon's, which goes out no sooner than the system's
// logon checks ask): the connection's loop holds it on a timer, no thread
// waits for it, nothing more is read from the connection meanwhile, and a
// client that hangs up (or a stop) ends the wait and drops the answer.
//
// Nor is long work done for a client that has gone: from the moment a
// request hands a rest to a lane, its socket is watched for the client's end
// (a close, a reset, or the end of what it sends), and then the request is
// abandoned: the connection closes, a rest still waiting in its lane is taken
// back without running, and running work learns it from
// TRtcRequestContext::Abandoned() at its next step. (Other requests are
// short; their answers to a client that has gone are dropped.)
//
// Thread-safety: SetEvents() and AddHandler() before Listen(); everything else is
// thread-safe. Event callbacks may run concurrently on different threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtc/RtcHttpMessage.h"
#include "platform/rtc/RtcLaneGroup.h"
#include "platform/rtc/RtcMemoryBudget.h"
#include "platform/rtc/RtcSession.h"
#include "platform/rtc/RtcSessionTable.h"

namespace twp::platform::rtc {

class TRtcHttpServer;
class TRtcRequestContext;
class HttpConnection;

struct TRtcHttpServerSettings {
  std::string ServerAddr;              // local address to bind; empty: every IPv4 address
  std::uint16_t ServerPort = 8080;     // 0: any free port (see LocalPort())
  bool RestartOnListenLost = true;     // listen again by itself when the socket is lost
  std::chrono::milliseconds ListenRestartDelay{1000};  // pause before listening again
  bool RemovePrefix = true;            // "http://host:port/path" is served as "/path"
  std::size_t MaxHeaderSize = 16000;   // request line and headers, in bytes
  std::uint64_t MaxBodySize = 256ull * 1024 * 1024;  // longest request body accepted
  // Longest wait for a request on an open connection, also right after it was
  // accepted (the connection time-outs "AfterConnecting" / "AfterConnect"); 0: none.
  std::chrono::milliseconds IdleTimeout{300000};
  // Longest time from a request's first byte to the end of its header, so a client
  // dribbling bytes cannot hold a connection; 0: none.
  std::chrono::milliseconds HeaderTimeout{120000};
  // Longest pause while a request body arrives, and longest time for sending an
  // answer (the socket receive and send time-outs); 0: none.
  std::chrono::milliseconds ReceiveTimeout{120000};
  std::chrono::milliseconds SendTimeout{120000};
  bool Blocking = true;                // kept for the settings' sake: sockets are served asynchronously
  bool MultiThreaded = true;           // off: handlers run one at a time on one worker thread
  int Threads = 64;                    // bound of the worker-thread pool
  // Pool threads the rests of one lane may hold at once (see
  // TRtcRequestContext::ContinueOnPool); 0: a quarter of Threads, at least 1.
  int LaneThreads = 0;
  // Lanes that also share a bound of their group's (see TRtcWorkerPool),
  // such as the password checks of every account, which together take a
  // few processors.
  std::vector<TRtcLaneGroup> LaneGroups;
  int IoThreads = 0;                   // threads moving socket bytes; 0: half the usable CPUs + 1, from 2 to 8
  // Request memory held at once (bodies raw, inflated and decoded, and
  // answers until they are sent); 0: no bound. An answer of more than 1 MiB
  // leaves a sixteenth of it free for the others (see TRtcAnswerMemory);
  // bodies that no logged-on user's session sends hold, beyond their first
  // 16 KiB each, an eighth of it at most (see TRtcBodyMemory).
  std::uint64_t MaxInFlight = 1ull << 30;
  // How long a request waits for room in that budget before it is refused.
  std::chrono::milliseconds InFlightWait{2000};
  std::size_t MaxConnections = 10000;          // client connections in all; 0: no bound
  std::size_t MaxConnectionsPerAddress = 1000;  // per client address; 0: no bound
  // The minimum rate of a body and of the client taking an answer, in bytes
  // a second: what moves within the grace time after either began counts for
  // nothing (the socket buffers of both sides take that much at once); from
  // then on every window of the grace time (1 s when it is 0) must move the
  // rate's share of bytes (or what is left), a new window beginning as soon
  // as a share is met. A connection below it is cut. 0: no minimum.
  std::uint32_t MinBodyRate = 500;
  std::chrono::milliseconds BodyRateGrace{20000};
  // Sessions in all and per client address, and the life of one without a
  // logged-on user (see TRtcSessionTable).
  TRtcSessionLimits SessionLimits{100000, 1000, std::chrono::milliseconds(120000)};

  // The worker threads of the pool at most, and how many of them the rests
  // of one lane hold at once (LaneThreads, or its default).
  int WorkerThreads() const;
  int LanePlaces() const;
};

// A client connection as the connect and disconnect events report it.
class TRtcConnection {
 public:
  TRtcConnection(std::uint64_t id, std::string peer_addr, std::uint16_t peer_port,
                 std::string local_addr, std::uint16_t local_port)
      : id_(id), peer_addr_(std::move(peer_addr)), local_addr_(std::move(local_addr)),
        peer_port_(peer_port), local_port_(local_port) {}
  // Unique per server run.
  std::uint64_t ID() const { return id_; }
  const std::string& PeerAddr() const { return peer_addr_; }
  std::uint16_t PeerPort() const { return peer_port_; }
  const std::string& LocalAddr() const { return local_addr_; }
  std::uint16_t LocalPort() const { return local_port_; }

 private:
  std::uint64_t id_;
  std::string peer_addr_;
  std::string local_addr_;
  std::uint16_t peer_port_;
  std::uint16_t local_port_;
};

// What a handler takes of a request's body, judged from its header alone,
// before any of the body is read.
struct TRtcBodyCheck {
  // The longest body taken (the server's MaxBodySize applies as well); 0:
  // none, any body is refused.
  std::uint64_t MaxBodySize = UINT64_MAX;
  // The answer to a longer body; the connection then closes unread.
  int Status = 413;
  std::string StatusText = "Payload Too Large";
  // Further headers of that answer.
  THttpHeaders Headers;
  // True when a logged-on user's session sends the request: its body may
  // use the whole memory budget. Any other body draws, beyond its first
  // 16 KiB, only on the part of the budget set aside for such bodies.
  bool LoggedOn = false;
};

// Something linked to the server that answers requests for some paths: the
// remote-function module, the file channel.
class TRtcRequestHandler {
 public:
  virtual ~TRtcRequestHandler() = default;
  // Answers whether this handler takes the request; called on an I/O thread as soon
  // as the header is complete (the body is not there yet). Must be quick.
  virtual bool CheckRequest(const TRtcRequest& request) = 0;
  // For a request it took: how long a body it accepts, and whether a
  // logged-on user sends it. Called on an I/O thread right after
  // CheckRequest; must be quick. By default the server's own bound, for a
  // body that no logged-on user sends.
  virtual TRtcBodyCheck CheckBody(const TRtcRequest& /*request*/, TRtcHttpServer& /*server*/) { return {}; }
  // Answers the complete request; called on a worker thread, or on the I/O
  // thread that read it when RunsOnIoThread says so. Fills ctx.Response().
  virtual void ProcessRequest(TRtcRequestContext& ctx) = 0;
  // True when ProcessRequest only ever takes a moment on the I/O thread
  // (handing anything that may block to ContinueOnPool): it then starts
  // there, saving a hand-off between threads per request. Must be quick.
  virtual bool RunsOnIoThread(const TRtcRequest& /*request*/) { return false; }
};

// The events of the server. Listen and connection events run on the thread that
// caused them (an I/O thread or the caller of Listen/StopListen) and must be quick;
// session events run on worker threads. An exception leaving an event is dropped.
struct TRtcHttpServerEvents {
  std::function<void(TRtcHttpServer&)> OnListenStart;
  std::function<void(TRtcHttpServer&)> OnListenStop;
  std::function<void(TRtcHttpServer&, const std::exception&)> OnListenError;
  std::function<void(const TRtcConnection&)> OnClientConnect;
  std::function<void(const TRtcConnection&)> OnClientDisconnect;
  std::function<void(const std::shared_ptr<TRtcSession>&)> OnSessionOpen;
  std::function<void(const std::shared_ptr<TRtcSession>&)> OnSessionClose;
  // A bound on what clients may hold was reached (the text says which, and for
  // whom). Runs on the thread that met the bound; reports of one kind come at
  // most every few seconds, with the count of those left out.
  std::function<void(const std::string&)> OnLimit;
};

// The bounds that report through OnLimit; one report at most every few seconds each.
// Threads: the system refused a new thread. PreLogonBodies: the part of the
// memory budget set aside for bodies without a logon was full.
enum class TRtcLimitKind {
  InFlight,
  Connections,
  AddressConnections,
  SlowBody,
  BodySize,
  Sessions,
  CallSize,
  CallValues,
  SlowAnswer,
  Threads,
  PreLogonBodies,
  Count
};

class TRtcHttpServer {
 public:
  explicit TRtcHttpServer(TRtcHttpServerSettings settings = {});
  // Stops listening, drops every connection, waits for running handlers, and
  // closes every session (reporting OnSessionClose).
  ~TRtcHttpServer();
  TRtcHttpServer(const TRtcHttpServer&) = delete;
  TRtcHttpServer& operator=(const TRtcHttpServer&) = delete;

  // REQUIRES: not listening.
  void SetEvents(TRtcHttpServerEvents events);
  // Links a handler; handlers are asked in the order linked. The handler must
  // outlive the server or be removed first. REQUIRES: not listening.
  void AddHandler(TRtcRequestHandler& handler);
  void RemoveHandler(TRtcRequestHandler& handler);

  // Starts listening unless already listening. On failure reports OnListenError and
  // raises EOSError with the system's text. When the system refuses some of
  // the I/O threads the server runs on those it got (and reports it through
  // OnLimit); without any, Listen fails.
  void Listen();
  // Stops listening and drops every client connection; reports OnListenStop when
  // it was listening. Handlers still running finish; their answers are dropped.
  void StopListen();
  // Drops every client connection; keeps listening.
  void Disconnect();
  bool isListening() const;
  // The port actually listened on (useful with ServerPort 0); 0 before Listen().
  std::uint16_t LocalPort() const;

  const TRtcHttpServerSettings& Settings() const;
  // The server's sessions (shared by every linked handler).
  TRtcSessionTable& Sessions();
  // Number of client connections open now.
  std::size_t ConnectionCount() const;
  // The memory budget of request bodies and answers.
  TRtcMemoryBudget& Budget();
  // The part of Budget() that bodies no logged-on user sends draw on beyond
  // their first 16 KiB each (their bytes count in both).
  TRtcMemoryBudget& PreLogonBodies();
  // Reports that a bound bit (OnLimit), unless one of this kind was reported
  // a moment ago; then it is only counted.
  void ReportLimit(TRtcLimitKind kind, const std::string& text);

 private:
  friend class TRtcRequestContext;
  friend class HttpConnection;
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// One request being answered (the platform's "sender"): the request, the answer
// being built, and the session attached to the request. Made by the server for
// each request and used by one worker thread. At the end of the request the
// attached session is released: its expiry restarts, or it closes when asked to.
class TRtcRequestContext {
 public:
  TRtcRequestContext(TRtcHttpServer& server, const TRtcConnection& connection, TRtcRequest& request);
  ~TRtcRequestContext();
  TRtcRequestContext(const TRtcRequestContext&) = delete;
  TRtcRequestContext& operator=(const TRtcRequestContext&) = delete;

  const TRtcRequest& Request() const { return request_; }
  TRtcRequest& Request() { return request_; }
  TRtcResponse& Response() { return response_; }
  const TRtcConnection& Connection() const { return connection_; }
  TRtcHttpServer& Server() { return server_; }

  // The session attached to this request, or nullptr.
  TRtcSession* Session() const { return session_.get(); }
  const std::shared_ptr<TRtcSession>& SessionPtr() const { return session_; }

  // Finds session `id` for this request's client (same address and X-Forwarded-For
  // as when it was opened), locks it and attaches it for the rest of the request.
  // A session attached before is released first.
  TRtcSessionLookup FindSession(std::string_view id);
  // Finds session `id` for this request's client as FindSession does, but
  // neither locks nor attaches it (TRtcSessionTable::Share); nullptr when
  // there is none.
  std::shared_ptr<TRtcSession> ShareSession(std::string_view id);
  // Opens a new session for this request's client, attaches it and reports
  // OnSessionOpen. A session attached before is released first. At the
  // session bounds the oldest session without a logged-on user is closed to
  // make room; nullptr when none can be.
  TRtcSession* OpenSession(std::chrono::milliseconds keep_alive);
  // Releases the attached session now (it closes when it was asked to).
  void ReleaseSession();
  // Records whether a user is logged on in the attached session (none: nothing).
  void SetSessionLoggedOn(bool logged_on);

  // The memory of this request's answer: whoever builds a large part of the
  // answer (a function's values, the encoded answer, the response body) takes
  // it here first. The server keeps the charge until the answer is sent and
  // then gives it back; a refusal is reported through OnLimit.
  TRtcAnswerMemory& AnswerMemory() { return answer_memory_; }

  // True while the request is being handled on an I/O thread, where nothing
  // may block.
  bool OnIoThread() const { return on_io_thread_; }
  // Has `rest` finish the request on a worker thread once ProcessRequest has
  // returned, with this context (its session still attached); the answer is
  // sent after `rest` returns, unless `rest` itself continues again. Off an
  // I/O thread `rest` runs right after ProcessRequest on the same thread.
  // With a `lane` (the key of work that is bounded together, such as one
  // user's long calls) the rest runs only while fewer than LaneThreads rests
  // of that lane run, and waits in the lane meanwhile, holding no thread;
  // the place is held until the rest returns. A rest whose client has gone
  // meanwhile (hung up, or dropped by the server) is not run.
  void ContinueOnPool(std::function<void()> rest, std::string lane = {}) {
    rest_ = std::move(rest);
    rest_lane_ = std::move(lane);
  }
  // The lane whose place the rest running now holds; empty when none.
  const std::string& HeldLane() const { return held_lane_; }

  // Holds the answer back for `delay` more once the request is done (the
  // delays asked add up): the connection's loop sends it after that time,
  // holding no thread meanwhile; when the client hangs up or the server
  // stops first, it is never sent. Any thread of the request.
  void DelayAnswer(std::chrono::milliseconds delay) {
    if (delay.count() > 0) answer_delay_ += delay;
  }

  // True once the client of this request has gone: it closed or reset its
  // connection while a rest of the request ran or waited in a lane, or the
  // server dropped the connection (a stop, a time-out). Its answer is never
  // sent, so long work for it ends at its next step, as at a stop. Any
  // thread; a flag read.
  bool Abandoned() const { return gone_ != nullptr && gone_->load(std::memory_order_relaxed); }

 private:
  TRtcHttpServer& server_;
  const TRtcConnection& connection_;
  TRtcRequest& request_;
  TRtcResponse response_;
  std::shared_ptr<TRtcSession> session_;  // attached and in use; null when none
  TRtcAnswerMemory answer_memory_;
  bool on_io_thread_ = false;
  const std::atomic<bool>* gone_ = nullptr;  // the connection's; null: never abandoned
  std::function<void()> rest_;  // what ContinueOnPool left to run; empty when nothing
  // Marks where the request runs now (and whether its charges may wait).
  void SetOnIoThread(bool here);
  std::string rest_lane_;       // the lane rest_ runs in; empty: none
  std::string held_lane_;       // the lane of the place the running rest holds
  std::chrono::milliseconds answer_delay_{0};  // how long the answer is held back once done
  // True when rest_ is to run holding another place than the one held now:
  // it waits for a place in its lane first, or, in none, gives back the
  // lane's place it holds (so that work of no lane never holds up a lane).
  bool NeedsLane() const { return rest_lane_ != held_lane_; }
  friend class HttpConnection;
};

}  // namespace twp::platform::rtc
