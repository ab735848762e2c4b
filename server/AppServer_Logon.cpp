// Who may use the service and as whom its calls run: the remote function
// "logon" and the checks before and after every other call. Where client
// paths may lead (MakeFilename, CheckSandbox) is in AppServer_Sandbox.cpp.
#include <syslog.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "foundation/FileAttrs.h"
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

bool SessionIsAdmin(TAppSrv_Module::TRtcSession* session) {
  auto values = session->LockValues();
  return values->asBoolean("isadmin");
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

// Closes the session's logon token, if any, and forgets it.
void ReleaseSessionToken(TAppSrv_Module::TRtcSession* session) {
  std::string token;
  {
    auto values = session->LockValues();
    token = values->asText("token");
    values->setText("token", "");
  }
  CloseLogonToken(token);
}

// Any action but "login" logs off: the token goes and the user is forgotten.
void LogOffSession(TAppSrv_Module::TRtcSession* session) {
  ReleaseSessionToken(session);
  auto values = session->LockValues();
  values->setText("user", "");
  values->setText("pass", "");
}

}  // namespace

// ---- the session user ---------------------------------------------------------

void TAppSrv_Module::CheckSessionUser(TRtcSession* session) {
  if (session == nullptr || SessionText(session, "user").empty()) {
    throw rtl::Exception("Invalid user credentials!");
  }
}

bool TAppSrv_Module::ImpersonationApplies(TRtcSession* session) {
  if (!ImpersonateEnabled()) return false;
  if (ImpersonateAdminsEnabled()) return true;
  return session == nullptr || !SessionIsAdmin(session);
}

bool TAppSrv_Module::ImpersonateSessionUser(TRtcSession* session) {
  if (session == nullptr || !ImpersonationApplies(session)) return false;
  std::string user;
  std::string pass;
  std::string token_text;
  {
    auto values = session->LockValues();
    user = values->asText("user");
    pass = values->asText("pass");
    token_text = values->asText("token");
  }
  const TLogonToken held = ParseLogonToken(token_text);
  TLogonToken token = held;
  const bool ok = LogonAndImpersonate(user, pass, token);
  if (token != held) {
    // A file channel transfer of the same session may have logged on at the
    // same time; the session keeps one token and the other is closed.
    auto values = session->LockValues();
    const TLogonToken stored = ParseLogonToken(values->asText("token"));
    if (stored != held && stored != 0) {
      CloseLogonToken(token);
    } else {
      values->setText("token", std::to_string(token));
    }
  }
  return ok;
}

bool TAppSrv_Module::NeedsSessionLogon(TRtcSession* session) {
  if (session == nullptr || !ImpersonationApplies(session)) return false;
  auto values = session->LockValues();
  return ParseLogonToken(values->asText("token")) == 0;
}

void TAppSrv_Module::RevertSessionUser(TRtcSession* session, bool aForce) {
  if (ImpersonateEnabled() &&
      (aForce || ImpersonateAdminsEnabled() || (session != nullptr && !SessionIsAdmin(session)))) {
    RevertImpersonation();
  }
}

std::string TAppSrv_Module::LongCallLane(TRtcSession* session) {
  if (session == nullptr) return {};
  return session->LockValues()->asText("user");
}

EShadowCopyMode TAppSrv_Module::GetShadowCopyModeAndUser(TRtcSession* session, std::string& aUser) {
  aUser.clear();
  if (session == nullptr) return ESC_OnDemand;
  auto values = session->LockValues();
  aUser = values->asText("user");
  if (values->isNull("shadowcopymode")) return ESC_OnDemand;
  return static_cast<EShadowCopyMode>(static_cast<std::uint8_t>(values->asInteger("shadowcopymode")));
}

// ---- the checks around every call -------------------------------------------------

namespace {
bool NeedsNoUser(const std::string& function_name) {
  return function_name == "getversioninfo" || function_name == "logon";
}
}  // namespace

void TAppSrv_Module::EnterSessionUser(TRtcSession* session) {
  CheckSessionUser(session);
  if (!ImpersonationApplies(session)) return;
  bool impersonating = false;
  try {
    impersonating = ImpersonateSessionUser(session);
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
    LogOffSession(session);
    if (!user.empty()) LogEvent("Log-off of user \"" + LogSafe(user) + "\" from " + address, kLogInformation);
    result.setBoolean(true);
    return;
  }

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
      ok = WindowsLogon(session, username, password);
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
  if (ok) {
    FLogonThrottle->Succeeded(address);
    LogEvent("Accepted logon for " + who + " (" + method + ")", kLogInformation);
  } else {
    failed(twms_problem.empty() || impersonate ? "" : unreadable);
  }
  result.setBoolean(ok);
}

bool TAppSrv_Module::PasswordLogon(TRtcSession* session, const TLogonSettings& settings,
                                   const std::string& username, const std::string& password,
                                   std::string& twms_problem) {
  const TTWFSConfigRecord& config = settings.Config;
  bool success = false;
  bool is_admin = false;
  std::string user = username;
  twms_problem.clear();
  if (!config.TWMS_Address.empty()) {
    success = FTWMS->LoginOnTWMS(config.TWMS_Address, config.TWMS_Port, username, password, is_admin,
                                 twms_problem);
  } else {
    user = kLocalUser;
    is_admin = true;
    if (!settings.HasLocalHash) {
      // No local password is set: nobody can know it, so nobody gets in. Said
      // once each time the password goes missing.
      if (!FLocalPasswordMissing.exchange(true)) {
        LogEvent("Password logons are refused: no local password is set (LocalHash)", kLogWarning);
      }
      success = false;
    } else {
      FLocalPasswordMissing.store(false);
      success = PasswordHash(password) == config.LocalPassword;
    }
  }
  auto values = session->LockValues();
  if (success) {
    values->setText("user", user);
    values->setBoolean("isadmin", is_admin);
  } else {
    values->setText("user", "");
  }
  return success;
}

bool TAppSrv_Module::WindowsLogon(TRtcSession* session, const std::string& username,
                                  const std::string& password) {
  // A new logon never runs with an earlier user's token.
  ReleaseSessionToken(session);
  TLogonToken token = 0;
  bool ok = false;
  bool is_admin = false;
  {
    // No check runs after "logon": this thread sheds the user and the token
    // here, also when the administrator test raises.
    struct TEndLogon {
      TLogonToken& token;
      ~TEndLogon() {
        RevertImpersonation();
        // The logon only proves the credentials; the first call that passes
        // the check before it logs on again and keeps its token.
        CloseLogonToken(token);
      }
    } end_logon{token};
    ok = LogonAndImpersonate(username, password, token);
    // Asked while the thread runs as the user, so it describes the user.
    is_admin = ok && IsAdmin();
  }
  auto values = session->LockValues();
  if (ok) {
    values->setText("user", username);
    values->setText("pass", password);
    values->setBoolean("isadmin", is_admin);
  } else {
    values->setText("user", "");
    values->setText("pass", "");
    values->setText("token", "");
  }
  return ok;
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
