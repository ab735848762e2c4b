// The remote-function module of the HTTP server: takes the POST requests to its
// path, opens and finds sessions, runs the encryption handshake, decrypts and
// inflates each call, runs the called functions through its function group and
// writes their answers back (compressed and encrypted as agreed).
//
// Requests to the module's path are claimed when the path equals ModuleFileName
// exactly. Every refusal is a status with an empty body ("410 Session not
// found", "412 Encryption required.", ...); errors of a call are exception
// answers with status 200.
//
// A call on a session without a logged-on user is held to small bounds (its
// body, its inflated code, the values it decodes to): only the logon and the
// version query run before a logon, and both are tiny. Before a body is read,
// what the header tells is checked (the session exists, belongs to this
// client, has its encryption in place), so a refused call never costs the
// reading of its body. Every call's memory is charged to the server's budget,
// and so is its answer (TRtcRequestContext::AnswerMemory): the code of a
// result is written once, around a large part when the function left room
// for it, and compressed only when there is room for the compressed copy.
//
// Each call decides where it runs when its turn comes, wherever it stands in
// a value (inside another call, a record or an array): a call of a function
// marked long runs in the lane the function group names for the request
// (TRtcFunctionGroup::LongCallLane), a call of a function with a lane of its
// own in the lane it names for the call (TRtcFunction::Lane), any other call
// in none: at most the server's LaneThreads of one lane at once (and of a
// lane group, its bound), the others waiting without a thread. A call whose
// lane is not the one whose place the request holds leaves the rest of the
// request (its own value half run, and the values after it) to wait in its
// lane, giving back the place held and the worker; a call in no lane never
// holds a lane's place. Calls of functions marked GrowsLong start outside
// their lane (as many of one lane at once as the lane lets run; the others
// wait in the lane) and move to the lane only once their answer grows large
// (GrowsLongAt), starting again there. A call whose client has gone runs no
// further call.
//
// Thread-safety: configure (settings, function group) before the server serves;
// afterwards requests of different sessions run at once on the server's workers.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/rtc/RtcCompression.h"
#include "platform/rtc/RtcHttpServer.h"

namespace twp::platform::rtc {

class TRtcFunctionGroup;

// The secure key text our server and its clients share by default.
inline constexpr char kRtcServerSecureKeyDefault[] = "9E4D27C0B83F5A61D2E9047BC815F6A2";

struct TRtcServerModuleSettings {
  std::string ModuleFileName = "/TEST";
  // Random key bytes this side contributes to the handshake; 0: no encryption.
  int EncryptionKey = 16;
  // Text whose bytes encrypt the first handshake step; empty: none.
  std::string SecureKey = kRtcServerSecureKeyDefault;
  // Refuse calls that are not encrypted ("412 Encryption required."); also makes
  // EncryptionKey 16 when it is 0.
  bool ForceEncryption = true;
  TRtcCompressLevel Compression = TRtcCompressLevel::cFast;
  // How long a session lives after the end of its last request.
  std::chrono::milliseconds AutoSessionsLive{600000};
  // Largest call (its body, and its code once inflated) on a session without a
  // logged-on user, and the values it may decode to; 0: no bound.
  std::size_t PreLogonMaxSize = 1 << 20;
  std::size_t PreLogonMaxValues = 10000;
  // Values one call of a logged-on user may decode to; 0: no bound.
  std::size_t MaxCallValues = 1000000;
  // Bytes the answer of a call of a function marked GrowsLong may grow by
  // before the call moves to its lane (see TRtcFunction::GrowsLong). A
  // listing reaches it at about 1,800 files (fewer with long names or
  // security texts): more than the folders people keep mostly hold, and the
  // work given up there is some 10 ms.
  std::uint64_t GrowsLongAt = 2 << 20;
};

class TRtcServerModule : public TRtcRequestHandler {
 public:
  explicit TRtcServerModule(TRtcServerModuleSettings settings = {});
  ~TRtcServerModule() override;
  TRtcServerModule(const TRtcServerModule&) = delete;
  TRtcServerModule& operator=(const TRtcServerModule&) = delete;

  // The group whose functions the module runs; the group must outlive the module.
  // REQUIRES: before the server serves.
  void SetFunctionGroup(TRtcFunctionGroup* group) { group_ = group; }
  TRtcFunctionGroup* FunctionGroup() const { return group_; }
  const TRtcServerModuleSettings& Settings() const { return settings_; }

  // True when the request's path equals ModuleFileName exactly.
  bool CheckRequest(const TRtcRequest& request) override;
  // The pre-logon bound unless the request names a session of this client
  // with a logged-on user (and, when encryption is forced, a completed
  // handshake); a body that cannot succeed gets the answer the call would get.
  // Only a session of this client with a logged-on user vouches for the body
  // (TRtcBodyCheck::LoggedOn).
  TRtcBodyCheck CheckBody(const TRtcRequest& request, TRtcHttpServer& server) override;
  // Answers one complete request to the module's path.
  void ProcessRequest(TRtcRequestContext& ctx) override;
  // Calls start on the I/O thread; those of functions not marked quick go on
  // on a worker thread.
  bool RunsOnIoThread(const TRtcRequest& request) override;

 private:
  class Call;
  // Leaves the rest of a call that stopped at a value to be run on a worker
  // (in its lane); each resumption may stop again at a later value.
  static void ContinueCall(const std::shared_ptr<Call>& call);

  // Takes a place for a call of `lane` that may grow to start outside the
  // lane: no more of them at once than the lane lets run (`places`), so that
  // a rush of one lane's calls never holds more workers before they grow
  // than after. False when none is free.
  bool EnterOutside(const std::string& lane, int places) const;
  void LeaveOutside(const std::string& lane) const;

  TRtcServerModuleSettings settings_;
  TRtcFunctionGroup* group_ = nullptr;
  mutable std::mutex outside_mutex_;
  // Calls of each lane that run outside it now; no entry when none. Guarded
  // by outside_mutex_.
  mutable std::unordered_map<std::string, int> outside_;
};

}  // namespace twp::platform::rtc
