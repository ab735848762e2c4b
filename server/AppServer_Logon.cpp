// Who may use the service, as whom its calls run, and where client paths may
// lead: the remote function "logon", the checks before and after every other
// call, and the path rules (MakeFilename, CheckSandbox).
#include <syslog.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "foundation/FileAttrs.h"
#include "foundation/FilenameUtils.h"
#include "platform/win/Identity.h"
#include "platform/win/PathMapper.h"
#include "platform/win/WinError.h"
#include "server/AppServer_Module.h"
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

// ---- the sandbox ----------------------------------------------------------

// The sandbox folder as configured, and its normalised form for comparisons.
struct TSandbox {
  std::string folder;      // as configured; empty: none
  std::string normalised;  // NormaliseForSandbox(folder)
};

// No map generation has this value: the root is not established.
constexpr std::uint64_t kNoRoot = std::numeric_limits<std::uint64_t>::max();

std::mutex g_sandbox_lock;                        // serialises changes and root set-up
std::once_flag g_sandbox_read;                    // the settings are read once
// The sandbox in force, read on every path check without a lock. A folder
// set is never freed while the process runs (it changes a handful of times at
// most), so a reader's pointer stays good whatever changes after it.
const TSandbox g_no_sandbox;
std::vector<std::unique_ptr<const TSandbox>> g_sandboxes;  // guarded by g_sandbox_lock: every folder set
std::atomic<const TSandbox*> g_sandbox{&g_no_sandbox};
// The generation of the drive and share maps that the path mapper's root was
// made from; kNoRoot while it could not be made for the current folder.
std::atomic<std::uint64_t> g_root_generation{kNoRoot};
std::uint64_t g_root_attempt = kNoRoot;  // guarded by g_sandbox_lock: generation last tried
bool g_root_failure_logged = false;      // guarded by g_sandbox_lock: since the last change
std::function<void(const std::string&)> g_sandbox_log;  // guarded by g_sandbox_lock; null: syslog

void LogSandbox(const std::string& text) {
  if (g_sandbox_log) {
    g_sandbox_log(text);
  } else {
    ::syslog(LOG_WARNING, "%s", text.c_str());
  }
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    char b = prefix[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The comparable form of a name: without the long-path prefix, "." and ".."
// resolved (never above the root), empty components dropped, both slashes
// taken as separators, the drive letter in upper case (it names the same
// drive either way), ending in "\". Everything else keeps its case: the file
// systems below tell "DATA" and "data" apart.
std::string NormaliseForSandbox(std::string_view name) {
  std::string text;
  if (StartsWithNoCase(name, "\\\\?\\UNC\\")) {
    text = "\\\\" + std::string(name.substr(8));
  } else if (name.substr(0, 4) == "\\\\?\\") {
    text = std::string(name.substr(4));
  } else {
    text = std::string(name);
  }

  std::string root;
  std::string_view rest = text;
  if (text.size() >= 2 && text[1] == ':' && IsAsciiLetter(text[0])) {
    root = std::string(1, static_cast<char>(text[0] & ~0x20)) + ":";
    rest = std::string_view(text).substr(2);
  }

  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    std::size_t end = rest.find_first_of("\\/", pos);
    if (end == std::string_view::npos) end = rest.size();
    parts.push_back(rest.substr(pos, end - pos));
    pos = end + 1;
  }

  // A share keeps its server and share names as its root.
  std::size_t first = 0;
  if (root.empty() && (text.rfind("\\\\", 0) == 0 || text.rfind("//", 0) == 0)) {
    root = "\\\\";
    std::size_t taken = 0;
    first = 2;  // the two empty parts before the server
    while (first < parts.size() && taken < 2) {
      if (!parts[first].empty()) {
        root += std::string(parts[first]) + (taken == 0 ? "\\" : "");
        ++taken;
      }
      ++first;
    }
  }

  std::vector<std::string_view> kept;
  for (std::size_t i = first; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string result = root;
  for (const auto& part : kept) {
    result += '\\';
    result += part;
  }
  result += '\\';
  return result;
}

// Hands the sandbox folder's native form to the path mapper, so that every
// file call under it resolves beneath it. The folder is mapped in its
// normalised spelling ("C:/x/box", "C:\x\box\." and "C:\\x\\box" name one
// folder) under the maps of the moment. REQUIRES: g_sandbox_lock held.
void EstablishSandboxRoot(const TSandbox& sandbox) {
  const std::uint64_t generation = win::MapsGeneration();
  if (generation != g_root_attempt) g_root_failure_logged = false;  // the maps changed: say it again
  g_root_attempt = generation;
  win::TServiceIdentityScope as_service;
  if (sandbox.folder.empty()) {
    win::SetSandboxRoot("");
    g_root_generation.store(generation);
    return;
  }
  win::MappedName mapped;
  const bool ok = win::MapWindowsName(sandbox.normalised, mapped) && win::SetSandboxRoot(mapped.native);
  if (ok) {
    g_root_generation.store(generation);
    if (g_root_failure_logged) LogSandbox("Sandbox folder \"" + sandbox.folder + "\" is open: file calls are served");
    g_root_failure_logged = false;
    return;
  }
  const win::DWORD error = win::GetLastError();
  g_root_generation.store(kNoRoot);
  if (!g_root_failure_logged) {
    g_root_failure_logged = true;
    LogSandbox("Sandbox folder \"" + sandbox.folder + "\" cannot be opened (" + SystemMessage(error) +
               "): every call that names a file is refused until it can");
  }
}

// REQUIRES: g_sandbox_lock held.
void StoreSandbox(const std::string& folder) {
  auto sandbox = std::make_unique<TSandbox>();
  sandbox->folder = folder;
  sandbox->normalised = folder.empty() ? std::string() : NormaliseForSandbox(folder);
  const TSandbox& stored = *sandbox;
  g_sandboxes.push_back(std::move(sandbox));
  g_sandbox.store(&stored, std::memory_order_release);
  g_root_failure_logged = false;
  EstablishSandboxRoot(stored);
}

// The sandbox, with the path mapper's root made anew when the maps changed
// since it was made (or when it could not be made before).
const TSandbox& CurrentSandbox() {
  std::call_once(g_sandbox_read, [] {
    const std::string folder = GetSandboxFolder();
    std::lock_guard<std::mutex> hold(g_sandbox_lock);
    StoreSandbox(folder);
  });
  if (g_root_generation.load() != win::MapsGeneration()) {
    std::lock_guard<std::mutex> hold(g_sandbox_lock);
    if (g_root_generation.load() != win::MapsGeneration()) EstablishSandboxRoot(*g_sandbox.load());
  }
  return *g_sandbox.load(std::memory_order_acquire);
}

bool IsBlank(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > ' ') return false;
  }
  return true;
}

}  // namespace

// ---- path rules -------------------------------------------------------------

std::string TAppSrv_Module::SandboxFolder() { return CurrentSandbox().folder; }

void TAppSrv_Module::SetSandboxFolder(const std::string& aFolder) {
  std::call_once(g_sandbox_read, [] {});  // a folder set by hand replaces the settings' one
  std::lock_guard<std::mutex> hold(g_sandbox_lock);
  StoreSandbox(aFolder);
}

void TAppSrv_Module::SetSandboxLogForTesting(std::function<void(const std::string&)> aLog) {
  std::lock_guard<std::mutex> hold(g_sandbox_lock);
  g_sandbox_log = std::move(aLog);
}

std::string TAppSrv_Module::CheckSandbox(const std::string& aName) {
  // U+0000 would end the name early in any system call below.
  if (aName.find('\0') != std::string::npos) throw rtl::Exception(SystemMessage(win::ERROR_INVALID_NAME));
  const TSandbox& sandbox = CurrentSandbox();
  if (sandbox.folder.empty()) return aName;
  // Without its root the file layer would follow links out of the folder:
  // nothing is served until the folder can be opened.
  if (g_root_generation.load() == kNoRoot) {
    throw rtl::Exception("The sandbox folder \"" + sandbox.folder + "\" cannot be opened: no file can be reached");
  }
  if (IsBlank(aName)) return aName;
  if (NormaliseForSandbox(aName).rfind(sandbox.normalised, 0) != 0) {
    throw rtl::Exception("Access to \"" + aName + "\" is not permitted (restricted to \"" +
                         sandbox.folder + "\")");
  }
  return aName;
}

std::string TAppSrv_Module::MakeFilename(const std::string& aPath) {
  std::string name = aPath;
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  // "\c" is drive C:, and "\c\rest" a path on it.
  if (name.size() >= 2 && name[0] == '\\' && IsAsciiLetter(name[1])) {
    if (name.size() == 2) {
      name = std::string(1, name[1]) + ":";
    } else if (name[2] == '\\') {
      name = std::string(1, name[1]) + ":" + name.substr(2);
    }
  }
  return CheckSandbox(TFilenameUtils::WideFilename(name));
}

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

// A client-given text fit for one log line: control characters, quotes and
// backslashes escaped, at most 128 bytes, so that no client can forge or
// split a line that log readers act on.
std::string LogSafe(std::string_view text) {
  constexpr std::size_t kMax = 128;
  std::string out;
  for (const char c : text.substr(0, kMax)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  if (text.size() > kMax) out += "...";
  return out;
}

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

  bool ok = false;
  try {
    if (impersonate) {
      if (twms) {
        bool is_admin = false;
        if (!FTWMS->LoginOnTWMS(settings.Config.TWMS_Address, settings.Config.TWMS_Port,
                                param.asWideString("TWMSusername"), param.asWideString("TWMSpassword"),
                                is_admin)) {
          failed(": not authorized by the management service");
          throw rtl::Exception("Impersonation of user has not been authorized by TWMS");
        }
      }
      ok = WindowsLogon(session, username, password);
    } else {
      ok = PasswordLogon(session, settings, username, password);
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
    failed("");
  }
  result.setBoolean(ok);
}

bool TAppSrv_Module::PasswordLogon(TRtcSession* session, const TLogonSettings& settings,
                                   const std::string& username, const std::string& password) {
  const TTWFSConfigRecord& config = settings.Config;
  bool success = false;
  bool is_admin = false;
  std::string user = username;
  if (!config.TWMS_Address.empty()) {
    success = FTWMS->LoginOnTWMS(config.TWMS_Address, config.TWMS_Port, username, password, is_admin);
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
