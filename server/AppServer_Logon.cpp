// Who may use the service and as whom its calls run: the remote function
// "logon" and the checks before and after every other call. Where client
// paths may lead (MakeFilename, CheckSandbox) is in AppServer_Sandbox.cpp.
#include <syslog.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/FileAttrs.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinError.h"
#include "server/AppServer_Module.h"
#include "server/LogSafeText.h"
#include "server/LogonSettings.h"
#include "server/LogonThrottle.h"
#include "server/WinUser.h"

namespace twp {

namespace rtc = platform::rtc;
namespace rtl = platform::rtl;
namespace win = platform::win;

namespace {

// ---- session values -------------------------------------------------------

std::string SessionText(TAppSrv_Module::TRtcSession* session, std::string_view name) {
  auto values = session->LockValues();
  return values->asText(name);
}

std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

bool IsLoginAction(const rtc::TRtcFunctionInfo& param) {
  return UpperAscii(param.asWideString("action")) == "LOGIN";
}

using TSessionUser = TAppSrv_Module::TSessionUser;
static_assert(std::is_same_v<decltype(TSessionUser::token), TLogonToken>);

// Makes `who` the session's user in one step, and closes the token the
// session held before. Once the session has closed ("closed", set by
// EndSessionUser) nothing more is set, and the token of `who` is closed
// instead: nothing would close it later.
void SetSessionUser(TAppSrv_Module::TRtcSession* session, const TSessionUser& who) {
  TLogonToken dropped = who.token;
  {
    auto values = session->LockValues();
    if (!values->asBoolean("closed")) {
      dropped = ParseLogonToken(values->asText("token"));
      values->setText("user", who.user);
      values->setBoolean("isadmin", who.is_admin);
      values->setText("token", who.token != 0 ? std::to_string(who.token) : std::string());
      values->setText("callsfor", who.calls_for);
    }
  }
  CloseLogonToken(dropped);
}

// Names in the lane keys of logons are cut at this many bytes: a client's
// long name holds no more memory for as long as its logon waits. (Names
// that share their first bytes share a lane, which only makes them take
// turns.)
constexpr std::size_t kLaneNameMax = 128;

// The lane keys: the only place that makes one. A session's long calls run
// in the lane of whom its logon made them for (see
// TAppSrv_Module::LongCallLane), and its listings that grew large in a lane
// of their own for the same (TAppSrv_Module::ListingLane); a logon waits for
// its check in the lane of the name it checks (see TAppSrv_Module::LogonLane),
// letters folded to one case so that spellings of one name take one turn.
// Whom calls are for is kept in the session as the first three make it.
enum class TLaneOf { LocalPassword, ManagementService, SystemUser, PasswordCheck, ManagementServiceCheck };
std::string LaneKey(TLaneOf kind, const std::string& who) {
  switch (kind) {
    case TLaneOf::LocalPassword: return "local";
    case TLaneOf::ManagementService: return "twms:" + win::UpperCaseUtf8(who);
    case TLaneOf::SystemUser: return "uid:" + who;
    case TLaneOf::PasswordCheck:
      return TAppSrv_Module::kPasswordCheckLanes + win::UpperCaseUtf8(who.substr(0, kLaneNameMax));
    case TLaneOf::ManagementServiceCheck:
      return TAppSrv_Module::kTWMSCheckLanes + win::UpperCaseUtf8(who.substr(0, kLaneNameMax));
  }
  return {};
}

// The lane of a kind of calls (a lane group's prefix) of whom they are for;
// none when nobody is logged on.
std::string CallsLane(const char* prefix, const std::string& calls_for) {
  return calls_for.empty() ? std::string() : prefix + calls_for;
}

// Impersonation applies to `who`: switched on, and either for administrators
// too or `who` is no administrator.
bool ImpersonationAppliesTo(const TSessionUser& who) {
  if (!ImpersonateEnabled()) return false;
  return ImpersonateAdminsEnabled() || !who.is_admin;
}

// Makes the calling thread run as `who`'s token; never logs on.
bool ImpersonateToken(const TSessionUser& who) {
  if (who.token == 0) return win::FailWithError(win::ERROR_INVALID_HANDLE);
  TLogonToken token = who.token;
  return LogonAndImpersonate(who.user, {}, token);
}

}  // namespace

// ---- the session user ---------------------------------------------------------

TAppSrv_Module::TSessionUser TAppSrv_Module::ReadSessionUser(TRtcSession* session) {
  if (session == nullptr) return {};
  auto values = session->LockValues();
  return TSessionUser{values->asText("user"), values->asBoolean("isadmin"),
                      ParseLogonToken(values->asText("token")), values->asText("callsfor")};
}

void TAppSrv_Module::CheckSessionUser(TRtcSession* session) {
  if (session == nullptr || SessionText(session, "user").empty()) {
    throw rtl::Exception("Invalid user credentials!");
  }
}

void TAppSrv_Module::RevertSessionUser(TRtcSession* session, bool aForce) {
  if (ImpersonateEnabled() &&
      (aForce || ImpersonateAdminsEnabled() || (session != nullptr && !ReadSessionUser(session).is_admin))) {
    RevertImpersonation();
  }
}

std::string TAppSrv_Module::LogonLane(const TRtcFunctionInfo& param) const {
  if (!IsLoginAction(param)) return {};
  const bool impersonate = ImpersonateEnabled();
  if (FTWMSConfigured.load()) {
    // With impersonation the management service is asked about the name
    // that authorizes it; the machine user's check follows in the same lane.
    return LaneKey(TLaneOf::ManagementServiceCheck,
                   param.asWideString(impersonate ? "TWMSusername" : "username"));
  }
  if (impersonate) return LaneKey(TLaneOf::PasswordCheck, LogonAccount(param.asWideString("username")));
  return {};
}

std::string TAppSrv_Module::LongCallLane(TRtcSession* session) {
  return CallsLane(kLongCallLanes, ReadSessionUser(session).calls_for);
}

std::string TAppSrv_Module::ListingLane(TRtcSession* session) {
  return CallsLane(kListingLanes, ReadSessionUser(session).calls_for);
}

void TAppSrv_Module::EndSessionUser(TRtcSession* session) {
  TLogonToken token = 0;
  {
    auto values = session->LockValues();
    values->setBoolean("closed", true);
    token = ParseLogonToken(values->asText("token"));
    values->setText("token", "");
  }
  CloseLogonToken(token);
}

EShadowCopyMode TAppSrv_Module::GetShadowCopyModeAndUser(TRtcSession* session, std::string& aUser) {
  aUser.clear();
  if (session == nullptr) return ESC_OnDemand;
  auto values = session->LockValues();
  aUser = values->asText("user");
  if (values->isNull("shadowcopymode")) return ESC_OnDemand;
  return static_cast<EShadowCopyMode>(static_cast<std::uint8_t>(values->asInteger("shadowcopymode")));
}

EShadowCopyMode TAppSrv_Module::GetShadowCopyMode(TRtcSession* session) {
  std::string ignored;
  return GetShadowCopyModeAndUser(session, ignored);
}

// ---- the checks around every call -------------------------------------------------

namespace {
bool NeedsNoUser(const std::string& function_name) {
  return function_name == "getversioninfo" || function_name == "logon";
}
}  // namespace

void TAppSrv_Module::EnterSessionUser(TRtcSession* session) {
  // One reading decides: the user checked is the user the call runs as.
  EnterSessionUser(ReadSessionUser(session));
}

void TAppSrv_Module::EnterSessionUser(const TSessionUser& who) {
  if (who.user.empty()) throw rtl::Exception("Invalid user credentials!");
  if (!ImpersonationAppliesTo(who)) return;
  bool impersonating = false;
  try {
    impersonating = ImpersonateToken(who);
  } catch (...) {
    RevertImpersonation();  // the caller does not leave what it never entered
    throw;
  }
  if (!impersonating) {
    const win::DWORD error = win::GetLastError();
    RevertImpersonation();
    throw rtl::Exception("The logon of the session user failed: " + SystemMessage(error));
  }
}

void TAppSrv_Module::LeaveSessionUser(TRtcSession* session) {
  RevertSessionUser(session, false);
  // Whatever the test above said, a worker thread never carries a caller's
  // identity into its next request.
  RevertImpersonation();
}

void TAppSrv_Module::FuncGroupBeforeExecute(TRtcRequestContext& sender, TRtcFunctionInfo& param,
                                            TRtcValue& /*result*/) {
  if (NeedsNoUser(param.FunctionName)) return;
  EnterSessionUser(sender.Session());
}

void TAppSrv_Module::FuncGroupAfterExecute(TRtcRequestContext& sender, TRtcFunctionInfo& param,
                                           TRtcValue& /*result*/) {
  if (NeedsNoUser(param.FunctionName)) return;
  LeaveSessionUser(sender.Session());
}

// ---- logon --------------------------------------------------------------------

namespace {

// What a client reads when the logon cannot be checked for a reason of the
// service's own: before logon, answers say nothing about the server.
constexpr const char* kLogonUnavailable =
    "The service cannot check logons now; its administrator finds the reason in the service log";
constexpr const char* kServiceUnavailable =
    "The service cannot answer now; its administrator finds the reason in the service log";
constexpr const char* kLogonsThrottled = "Too many failed logons from this address; try again later";

// Client-given names in log lines are cut at this many bytes, so that a
// client cannot flood the log with one long name.
constexpr std::size_t kLogNameMax = 128;

std::string LogSafe(std::string_view text) { return LogSafeText(text, kLogNameMax); }

const char* LogonMethodName(bool impersonate, bool twms) {
  if (impersonate) return twms ? "management service and system user" : "system user";
  return twms ? "management service" : "local password";
}

}  // namespace

void TAppSrv_Module::SetLogCallBack(TLogCallBack aLogCallBack) {
  std::lock_guard<std::mutex> hold(FLogLock);
  FLogCallBack = std::move(aLogCallBack);
}

void TAppSrv_Module::LogEvent(const std::string& aMessage, std::uint32_t aEventType) const {
  TLogCallBack log;
  {
    std::lock_guard<std::mutex> hold(FLogLock);
    log = FLogCallBack;
  }
  if (log) {
    log(aMessage, aEventType);
    return;
  }
  ::syslog(aEventType == 1 ? LOG_ERR : aEventType == 2 ? LOG_WARNING : LOG_INFO, "%s", aMessage.c_str());
}

void TAppSrv_Module::FuncLogon(TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result) {
  TRtcSession* session = sender.Session();
  if (session == nullptr) throw rtl::Exception("Invalid user credentials!");
  const std::string& address = sender.Connection().PeerAddr();
  // However the logon ends, the server learns whether a user is now logged on
  // in the session: sessions without one live shorter and are closed first.
  struct TSyncLoggedOn {
    TRtcRequestContext& sender;
    TRtcSession* session;
    ~TSyncLoggedOn() { sender.SetSessionLoggedOn(!SessionText(session, "user").empty()); }
  } sync_logged_on{sender, session};

  // Any action but "login" logs off.
  if (!IsLoginAction(param)) {
    const std::string user = SessionText(session, "user");
    SetSessionUser(session, {});
    if (!user.empty()) LogEvent("Log-off of user \"" + LogSafe(user) + "\" from " + address, kLogInformation);
    result.setBoolean(true);
    return;
  }

  // A login that does not succeed leaves nobody logged on, however it ends
  // (a wrong password, a refusal, an exception anywhere): the earlier user
  // and its token are gone. Only the answer True keeps the user it set.
  struct TLogOffUnlessAccepted {
    TRtcSession* session;
    bool accepted = false;
    ~TLogOffUnlessAccepted() {
      if (accepted) return;
      try {
        SetSessionUser(session, {});
      } catch (...) {
        // Only a failed allocation gets here; the session's close still
        // closes whatever token it holds.
      }
    }
  } outcome{session};

  const std::string username = param.asWideString("username");
  const std::string password = param.asWideString("password");
  const std::string who = "user \"" + LogSafe(username) + "\" from " + address;
  if (!FLogonThrottle->Allowed(address)) throw rtl::Exception(kLogonsThrottled);

  TLogonSettings settings;
  bool impersonate = false;
  try {
    settings = LoadLogonSettings();
    impersonate = ImpersonateEnabled();
  } catch (const rtl::Exception& e) {
    LogEvent("Logon of " + who + " cannot be checked: " + e.Message(), kLogError);
    throw rtl::Exception(kLogonUnavailable);
  }
  const bool twms = !settings.Config.TWMS_Address.empty();
  FTWMSConfigured.store(twms);
  const std::string method = LogonMethodName(impersonate, twms);

  const auto failed = [&](const std::string& why) {
    LogEvent("Failed logon for " + who + " (" + method + ")" + why, kLogWarning);
    if (FLogonThrottle->Failed(address)) {
      LogEvent("Logons from " + address + " are refused for " +
                   std::to_string(TLogonThrottle::kBlockTime.count()) + " seconds after " +
                   std::to_string(TLogonThrottle::kMaxFailures) + " failed logons",
               kLogWarning);
    }
  };

  // An answer the management service never sends is an administrator's
  // matter, not a wrong password: it gets a line of its own.
  std::string twms_problem;
  const auto log_twms_problem = [&] {
    if (twms_problem.empty()) return;
    LogEvent("The management service at " + settings.Config.TWMS_Address + ":" +
                 std::to_string(settings.Config.TWMS_Port) + " answered the logon of " + who +
                 " with what it never sends: " + twms_problem,
             kLogError);
  };
  const std::string unreadable = ": the management service's answer could not be read";

  bool ok = false;
  std::string unchecked;  // why the password could not be checked
  try {
    if (impersonate) {
      if (twms) {
        bool is_admin = false;
        const bool authorized = FTWMS->LoginOnTWMS(settings.Config.TWMS_Address, settings.Config.TWMS_Port,
                                                   param.asWideString("TWMSusername"),
                                                   param.asWideString("TWMSpassword"), is_admin, twms_problem);
        log_twms_problem();
        if (!authorized) {
          failed(twms_problem.empty() ? ": not authorized by the management service" : unreadable);
          throw rtl::Exception("Impersonation of user has not been authorized by TWMS");
        }
      }
      std::chrono::milliseconds fail_delay(0);
      ok = WindowsLogon(session, username, password, unchecked, fail_delay);
      // The failure is answered no sooner than PAM asks, however the call
      // goes on; no thread waits for it.
      sender.DelayAnswer(fail_delay);
    } else {
      ok = PasswordLogon(session, settings, username, password, twms_problem);
      log_twms_problem();
    }
  } catch (const rtl::Exception& e) {
    if (std::string_view(e.Message()) != "Impersonation of user has not been authorized by TWMS") {
      LogEvent("Logon of " + who + " (" + method + ") could not be checked: " + e.Message(), kLogError);
    }
    throw;
  }
  if (!unchecked.empty()) {
    // The service's own matter: the client learns nothing of it, and since no
    // password was checked, it counts for nothing against the address.
    LogEvent("Logon of " + who + " (" + method + ") could not be checked: " + unchecked, kLogWarning);
    throw rtl::Exception(kLogonUnavailable);
  }
  if (ok) {
    FLogonThrottle->Succeeded(address);
    LogEvent("Accepted logon for " + who + " (" + method + ")", kLogInformation);
  } else {
    failed(twms_problem.empty() || impersonate ? "" : unreadable);
  }
  result.setBoolean(ok);
  outcome.accepted = ok;
}

bool TAppSrv_Module::PasswordLogon(TRtcSession* session, const TLogonSettings& settings,
                                   const std::string& username, const std::string& password,
                                   std::string& twms_problem) {
  const TTWFSConfigRecord& config = settings.Config;
  bool success = false;
  bool is_admin = false;
  std::string user = username;
  std::string calls_for;
  twms_problem.clear();
  if (!config.TWMS_Address.empty()) {
    success = FTWMS->LoginOnTWMS(config.TWMS_Address, config.TWMS_Port, username, password, is_admin,
                                 twms_problem);
    calls_for = LaneKey(TLaneOf::ManagementService, username);
  } else {
    user = kLocalUser;
    is_admin = true;
    calls_for = LaneKey(TLaneOf::LocalPassword, user);
    if (!settings.HasLocalHash) {
      // No local password is set: nobody can know it, so nobody gets in. Said
      // once each time the password goes missing.
      if (!FLocalPasswordMissing.exchange(true)) {
        LogEvent("Password logons are refused: no local password is set (put it in the setting Password_Clear "
                 "and restart the service)",
                 kLogWarning);
      }
      success = false;
    } else {
      FLocalPasswordMissing.store(false);
      success = PasswordHash(password) == config.LocalPassword;
    }
  }
  if (success) SetSessionUser(session, TSessionUser{user, is_admin, 0, calls_for});
  return success;
}

bool TAppSrv_Module::WindowsLogon(TRtcSession* session, const std::string& username,
                                  const std::string& password, std::string& unchecked,
                                  std::chrono::milliseconds& fail_delay) {
  unchecked.clear();
  // The token this logon makes is the session's from now on; until it is
  // handed over, it is closed on every way out.
  struct TNewToken {
    TLogonToken value = 0;
    ~TNewToken() { CloseLogonToken(value); }
  } token;
  if (!LogonUser(username, password, token.value, FPasswordChecks.get(), &fail_delay)) {
    if (win::GetLastError() == win::ERROR_NOT_ENOUGH_MEMORY) {
      unchecked = FPasswordChecks->Stopping()
                      ? std::string("the service is stopping")
                      : "no password check could start within " + std::to_string(FPasswordChecks->Wait().count()) +
                            " ms (at most " + std::to_string(FPasswordChecks->AtOnce()) +
                            " run at once, each taking " + std::to_string(FPasswordChecks->Charge() >> 20) +
                            " MiB of the " + std::to_string(FPasswordChecks->BudgetLimit() >> 20) +
                            " MiB for requests in flight)";
    }
    return false;
  }
  const std::optional<win::TIdentity> identity = FindLogonToken(token.value);
  if (!identity) return false;
  bool is_admin = false;
  {
    // This thread sheds the user here, also when the administrator test raises.
    struct TRevert {
      ~TRevert() { RevertImpersonation(); }
    } revert;
    TLogonToken impersonated = token.value;
    if (!LogonAndImpersonate(username, {}, impersonated)) return false;
    // Asked while the thread runs as the user, so it describes the user.
    is_admin = IsAdmin();
  }
  SetSessionUser(session, TSessionUser{username, is_admin, std::exchange(token.value, 0),
                                       LaneKey(TLaneOf::SystemUser, std::to_string(identity->uid))});
  return true;
}

void TAppSrv_Module::GuardAnonymousAnswer(TRtcRequestContext& sender, const std::function<void()>& aWork) const {
  try {
    aWork();
  } catch (const rtl::Exception& e) {
    TRtcSession* session = sender.Session();
    if (session != nullptr && !SessionText(session, "user").empty()) throw;
    LogEvent("A call from " + sender.Connection().PeerAddr() + " before logon failed: " + e.Message(), kLogError);
    throw rtl::Exception(kServiceUnavailable);
  }
}

}  // namespace twp
