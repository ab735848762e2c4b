// TAppSrv_Module: the server clients talk to. It listens for HTTP on the
// configured port, runs the remote-function module at "/TEST" with the 44
// remote functions, keeps a table of the open client sessions, and reports
// listening and connection events to one callbacks object.
//
// Every call passes the checks of this unit before its handler runs: a
// logged-on session user (all but "getversioninfo" and "logon") and, when
// configured, impersonation of that user on the worker thread for the call;
// the check after the call reverts it. Handlers read the call's parameters,
// turn client paths into local long paths held inside the sandbox folder
// (MakeFilename), and call one operation of ITWFSSrvFunctions.
//
// Thread-safety: construct, Start, Stop and destroy from one thread. Handlers,
// FindSession and the session events run on the server's worker threads at
// once; the session table is guarded by FSessionsCS. MakeFilename,
// CheckSandbox and SetExceptionResult may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/FixedCriticalSection.h"
#include "platform/rtc/RtcDataProvider.h"
#include "platform/rtc/RtcFunctionGroup.h"
#include "platform/rtc/RtcHttpServer.h"
#include "platform/rtc/RtcServerModule.h"
#include "platform/rtc/RtcValue.h"
#include "platform/rtl/SysUtils.h"
#include "server/LogCallBack.h"
#include "server/TWFSFunctions.h"
#include "server/LogonSettings.h"
#include "server/LogonThrottle.h"
#include "server/TWMSLogon.h"

namespace twp::platform::net {
class TcpConnection;
class TcpServer;
}  // namespace twp::platform::net

namespace twp {

class THttpFileChannel;
class TPasswordChecks;

// The switches handed to the server when it is created.
struct TConfigRTCSettings {
  bool Encrypt = true;         // encrypt with the secure key; refuse clients that do not
  bool Compress = true;        // compress remote-function traffic
  bool RTCTimeouts = true;     // connection time-outs of 300 seconds
  bool SocketTimeouts = true;  // send and receive time-outs of 120 seconds
  std::int32_t Port = 8080;    // HTTP port (0: any free port); the TCP file channel uses the next
  bool Blocking = true;
  bool MultiThreaded = true;   // run calls on a pool of worker threads
  std::int32_t Threads = 64;   // bound of the worker pool (low 16 bits used)
};

// Notifications from the server, in this order. The server does not own the
// object; it must outlive the server. Calls may arrive concurrently.
class IAppSrvCallbacks {
 public:
  virtual ~IAppSrvCallbacks() = default;
  virtual void ListenStart(platform::rtc::TRtcHttpServer& sender) = 0;
  virtual void ListenStop(platform::rtc::TRtcHttpServer& sender) = 0;
  virtual void ListenError(platform::rtc::TRtcHttpServer& sender, const std::exception& e) = 0;
  virtual void ClientConnect(const platform::rtc::TRtcConnection& sender) = 0;
  virtual void ClientDisconnect(const platform::rtc::TRtcConnection& sender) = 0;
};

class TAppSrv_Module {
 public:
  using TRtcSession = platform::rtc::TRtcSession;
  using TRtcValue = platform::rtc::TRtcValue;
  using TRtcFunctionInfo = platform::rtc::TRtcFunctionInfo;
  using TRtcRequestContext = platform::rtc::TRtcRequestContext;

  // The user name of a session logged on with the local password.
  static constexpr const char* kLocalUser = "$TWPLocalUser$";

  // Builds the server, applies the settings and registers the 44 functions;
  // it does not listen yet. `aCallbacks` may be null; `aFunctions` may be null
  // (handlers then answer null); `aTWMS` null means the management-service client.
  TAppSrv_Module(const TConfigRTCSettings& aSettings, IAppSrvCallbacks* aCallbacks,
                 std::shared_ptr<ITWFSSrvFunctions> aFunctions,
                 std::shared_ptr<ITWMSLogon> aTWMS = nullptr);
  // Stops the server, waits for the calls in progress, closes the sessions
  // (and their logon tokens), then frees the rest.
  ~TAppSrv_Module();
  TAppSrv_Module(const TAppSrv_Module&) = delete;
  TAppSrv_Module& operator=(const TAppSrv_Module&) = delete;

  // Listens on the HTTP port unless already listening; raises EOSError when it
  // cannot. Reads the service's own version (GetVersionInfo) to decide on the
  // TCP file channel.
  void Start();
  // Stops listening and drops every connection; digests in progress end at
  // once (ITWFSSrvFunctions::ServerStopping), so that the calls in progress
  // drain within moments.
  void Stop();
  // True while the HTTP server listens.
  bool Listening() const;
  // The HTTP port actually listened on (the configured one, or the free port
  // picked for Port 0); 0 before Start.
  std::uint16_t ListenPort() const;
  // The TCP file channel's port: Port + 1 on 16 bits, 65534 for 65535 (with
  // Port 0, the free port it listens on while active).
  std::uint16_t FileChannelPort() const;
  // True while the TCP file channel accepts connections.
  bool FileChannelActive() const;
  // True when the service's version asks for the TCP file channel (1.5 or later).
  bool FileChannelWanted() const { return FFileChannelWanted; }
  // The key that enciphers the remote calls and the HTTP file channel's
  // bodies (empty when the server does not encrypt).
  const std::string& SecureKey() const { return FSecureKey; }

  // Looks a session up by id (letter case ignored). True with `session` set
  // when the id is in the table; False with `session` null otherwise.
  bool FindSession(const std::string& id, std::shared_ptr<TRtcSession>& session) const;
  // As FindSession, for a request from `peerAddr` outside the HTTP server:
  // a session is found only from the address that opened it (and not when
  // it was opened through a proxy), the rule of the HTTP routes.
  bool FindSession(const std::string& id, const std::string& peerAddr,
                   std::shared_ptr<TRtcSession>& session) const;
  // Number of sessions in the table.
  std::size_t SessionCount() const;

  // A client path as a local long path inside the sandbox: "/" becomes "\",
  // "\c" and "\c\..." become drive paths, the result gets its long-path form
  // and passes CheckSandbox. Raises Exception when it lies outside.
  static std::string MakeFilename(const std::string& aPath);
  // Answers `aName` unchanged when it lies inside the sandbox folder (or no
  // sandbox is set); raises Exception "Access to "..." is not permitted
  // (restricted to "...")" otherwise. A name holding U+0000 is always refused.
  static std::string CheckSandbox(const std::string& aName);
  // The sandbox folder (empty: none). Read once from the settings at first
  // use; SetSandboxFolder replaces it (the service sets it at start, tests
  // at will) and hands its native folder to the path mapper, so that no
  // symbolic link inside leads outside.
  // While the folder cannot be opened (it does not exist, or its drive is
  // not mapped) CheckSandbox refuses every name, and the log says why once
  // per change; the root is made anew whenever DriveMap or ShareMap changes.
  static std::string SandboxFolder();
  static void SetSandboxFolder(const std::string& aFolder);
  // Test seam: where the sandbox's log lines go (null: the system log).
  static void SetSandboxLogForTesting(std::function<void(const std::string&)> aLog);

  // ---- the session user (also used by the file channels)
  //
  // A logon sets the session's user, its administrator flag, the logon
  // token of a system user (the logon keeps the token it made: the password
  // is checked once per logon and never kept) and the lane of its long
  // calls, all in one step under the session's value lock; a log-off and the
  // session's close drop them in one step too, closing the token. Calls and
  // file channel transfers only read them, so each runs wholly as one
  // logon's user and none ever makes or keeps a token.

  // Whom a session's calls are for, as its last logon left it: one reading
  // of the session values "user", "isadmin", "token" and "lane", which are
  // read and written only as this whole, under the session's value lock. A
  // call or transfer reads it once, and that reading decides the whole of
  // it: whether anyone is logged on, the name its look-ups use, whether it
  // runs as the user, and the token it runs with.
  struct TSessionUser {
    std::string user;         // empty: nobody is logged on
    bool is_admin = false;
    std::uint64_t token = 0;  // the logon token (TLogonToken) of a system user; 0: none
    std::string calls_for;    // whom the user's calls are for, as the user's lanes name it
  };
  // One reading of the session's user; nobody for a null session.
  static TSessionUser ReadSessionUser(TRtcSession* session);

  // Raises Exception "Invalid user credentials!" when `session` is null or
  // nobody is logged on in it.
  static void CheckSessionUser(TRtcSession* session);
  // What every call on behalf of the session user passes first:
  // EnterSessionUser for one reading of the session's user.
  static void EnterSessionUser(TRtcSession* session);
  // Raises Exception "Invalid user credentials!" when nobody is logged on in
  // `who`; then, when impersonation applies to `who` (switched on, and
  // either for administrators too or `who` is no administrator), the
  // calling thread runs as `who` with the token of `who`'s logon. Raises
  // Exception when that fails, also when the token has been closed since
  // (a later logon of the session closes it): the thread then runs as the
  // service again, and nothing of the user's may run. Pair each successful
  // call with LeaveSessionUser.
  static void EnterSessionUser(const TSessionUser& who);
  // Undoes EnterSessionUser: the calling thread runs as the service again.
  static void LeaveSessionUser(TRtcSession* session);
  // Reverts the calling thread's impersonation when impersonation is on and
  // (`aForce`, or impersonation covers administrators, or the session user is
  // no administrator).
  static void RevertSessionUser(TRtcSession* session, bool aForce);
  // The lane of the session user's long calls (digests, file parts, delta
  // steps), so that one user's long calls hold only a few of the server's
  // workers at once; empty when nobody is logged on. The one key that the
  // remote functions and the HTTP file channel both ask for, made at logon
  // from whom the calls are for, never from the name as typed: a system
  // user's uid (however the name is spelt, impersonated or not), one lane
  // for every session of the local password, and a management-service
  // user's name as the management service accepted it, letters folded to
  // one case. The long calls of all users together hold at most three
  // eighths of the workers, the users taking turns at the places
  // that free up (a lane group: kLongCallLanes).
  static std::string LongCallLane(TRtcSession* session);
  // The lane of the session user's listings that grew large (see
  // TRtcFunction::GrowsLong): one user's listings wait behind its listings
  // alone, never behind its digests, delta jobs or downloads, which may run
  // for hours. Keyed by whom the calls are for as LongCallLane is; the
  // listings of all users together hold at most an eighth of the
  // workers (a lane group: kListingLanes). Empty when nobody is logged on.
  static std::string ListingLane(TRtcSession* session);
  // The lanes of logons, so that their waits hold few workers: a logon that
  // checks a machine user's password waits for its check's turn in the
  // lane of the account it checks, and the lanes of all accounts together
  // run as many checks at once as the password checks allow, taking turns;
  // a logon that asks the management service waits in the lane of the name
  // it asks about, all of them together holding at most a lane's share of
  // the workers (a service that never answers holds no more). The key
  // prefixes of the four lane groups (none starts with another):
  static constexpr const char* kPasswordCheckLanes = "check-pam:";
  static constexpr const char* kTWMSCheckLanes = "check-twms:";
  static constexpr const char* kLongCallLanes = "long:";
  static constexpr const char* kListingLanes = "list:";
  // The session's shadow-copy mode (ESC_OnDemand when it never set one) and
  // its user.
  static EShadowCopyMode GetShadowCopyModeAndUser(TRtcSession* session, std::string& aUser);
  // The session's shadow-copy mode alone, for a caller that has read its user.
  static EShadowCopyMode GetShadowCopyMode(TRtcSession* session);

  // The error answer of every handler: `aResult` becomes an exception whose
  // text is "message (ClassName)".
  static void SetExceptionResult(TRtcValue& aResult, const platform::rtl::Exception& e);

  // The names of the registered functions in the order of registration.
  std::vector<std::string> RegisteredFunctionNames() const;

  // Where the server writes its event-log lines (every logon and log-off,
  // refused logons, faults hidden from clients that are not logged on);
  // syslog when unset.
  void SetLogCallBack(TLogCallBack aLogCallBack);
  // The failed-logon count per client address (tests replace its clock).
  TLogonThrottle& LogonThrottle() { return *FLogonThrottle; }

 private:
  using THandler = void (TAppSrv_Module::*)(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);

  void ApplySettings(const TConfigRTCSettings& aSettings);
  void RegisterFunctions();
  void RegisterFunction(const std::string& aName, THandler aHandler);

  // Server events.
  void DataServerSessionOpen(const std::shared_ptr<TRtcSession>& session);
  void DataServerSessionClose(const std::shared_ptr<TRtcSession>& session);

  // The TCP file channel (AppServer_FileTCP.cpp): a new connection gets its
  // cipher filter; each call of Execute serves one command, and Transfer the
  // rest of a transfer command from its session line on. A new connection's
  // first command, each command's line and its session line must come whole
  // within kFileChannelLineTime: until then the peer is nobody the service
  // knows. A transfer's go-ahead that its stream's buffers wait for is due
  // as quickly.
  static constexpr std::chrono::seconds kFileChannelLineTime{10};
  void FileTCPServerConnect(platform::net::TcpConnection& connection);
  void FileTCPServerExecute(platform::net::TcpConnection& connection);
  void FileTCPServerTransfer(platform::net::TcpConnection& connection, const std::string& command);

  // The checks around every call.
  void FuncGroupBeforeExecute(TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result);
  void FuncGroupAfterExecute(TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result);

  // ---- handlers (one per remote function, in catalogue order)
  void FuncList(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncListEx(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncDelete(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncRename(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncGetAttrs(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncGetNTFSSecurity(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncSetNTFSSecurity(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncGetDirAttrs(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncSetAttrs(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncSetDirAttrs(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncUploadStart(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncUploadStartWithQuery(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncUploadPart(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncUploadFinish(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncUploadAbort(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncDownload(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncDownloadStart(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncDownloadDeltaFinish(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncGetDates(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncSetDates(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncCommonDirs(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncEvalVariable(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncMakeDir(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncRmDir(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncMoveDir(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncFileExists(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncDirExists(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncGetDirDates(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncSetDirDates(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncFSDetails(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncHash(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncHashAsync(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncLogon(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncGetSettings(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncSetSettings(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncSetShadowCopyMode(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncGetShadowCopyState(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncGetVersionInfo(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncShutdownRequest(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncQueryDelta(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncRequestDeltaHash(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncRequestRansomDetectState(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncInitRansomDetection(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);
  void FuncDoesDriveExist(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&);

  // The two ways of logging on (impersonation off / on); true when the
  // credentials hold, with the session's user set. Otherwise they set
  // nothing: FuncLogon logs the session off whenever a login does not end
  // in success. `twms_problem` names what was wrong with the management
  // service's answer, or is emptied.
  bool PasswordLogon(TRtcSession* session, const TLogonSettings& settings, const std::string& username,
                     const std::string& password, std::string& twms_problem);
  // `unchecked` names why the password could not be checked (no room for a
  // password check in time), or is emptied; `fail_delay` is how long PAM
  // asks the answer to a failed check to be held back (0: not at all).
  bool WindowsLogon(TRtcSession* session, const std::string& username, const std::string& password,
                    std::string& unchecked, std::chrono::milliseconds& fail_delay);
  // The lane of a call of "logon" (none for a log-off, nor for the local
  // password, which waits for nothing). Runs on an I/O thread: reads only
  // the call and what the service keeps in memory.
  std::string LogonLane(const TRtcFunctionInfo& param) const;
  // The session's close: its logon token is closed, and no logon sets a
  // user or a token in it afterwards (a token that one still running makes
  // is closed at once instead).
  static void EndSessionUser(TRtcSession* session);
  // Runs `aWork`; for a session nobody is logged on to, an exception it
  // raises is logged and answered with a text that says nothing of the server.
  void GuardAnonymousAnswer(TRtcRequestContext& sender, const std::function<void()>& aWork) const;
  void LogEvent(const std::string& aMessage, std::uint32_t aEventType) const;

  // The implementation, or null.
  ITWFSSrvFunctions* Functions() const { return FAppSrvFunctions.get(); }

  // Declared first so that they are destroyed last: the server below reports
  // its sessions' closing while it is torn down.
  std::unique_ptr<TFixedCriticalSection> FSessionsCS;
  // Session id (upper case) to session; does not own. Guarded by FSessionsCS.
  std::unordered_map<std::string, std::weak_ptr<TRtcSession>> FSessions;

  std::atomic<IAppSrvCallbacks*> FAppSrvCallbacks{nullptr};  // not owned; may be null
  std::shared_ptr<ITWFSSrvFunctions> FAppSrvFunctions;  // may be null
  std::shared_ptr<ITWMSLogon> FTWMS;                  // never null
  mutable std::mutex FLogLock;
  TLogCallBack FLogCallBack;                          // guarded by FLogLock; may be empty
  std::unique_ptr<TLogonThrottle> FLogonThrottle;     // never null
  // The password checks of system users' logons; charged to DataServer's
  // budget, so only used while DataServer lives. Never null.
  std::unique_ptr<TPasswordChecks> FPasswordChecks;
  std::atomic<bool> FLocalPasswordMissing{false};     // the last logon found no local password
  // A management service is set, as the settings said at the start or at
  // the last logon (for LogonLane, which reads no settings).
  std::atomic<bool> FTWMSConfigured{false};

  std::uint16_t FFileTCPPort = 0;
  bool FFileChannelWanted = false;
  std::string FSecureKey;

  // Components. The function objects are linked to FuncGroup, which is linked
  // to ServerModule; all three outlive the server, which is destroyed first.
  platform::rtc::TRtcFunctionGroup FuncGroup;
  std::vector<std::unique_ptr<platform::rtc::TRtcFunction>> FFunctions;  // with empty slots
  std::unique_ptr<platform::rtc::TRtcServerModule> ServerModule;
  // The HTTP file channel: its provider is linked to the server and hands the
  // channel's requests to FFileChannel.
  platform::rtc::TRtcDataProvider FileDataProvider;
  std::unique_ptr<THttpFileChannel> FFileChannel;
  std::unique_ptr<platform::rtc::TRtcHttpServer> DataServer;
  // The TCP file channel; inactive until Start finds the version wants it.
  std::unique_ptr<platform::net::TcpServer> FileTCPServer;
};

}  // namespace twp
