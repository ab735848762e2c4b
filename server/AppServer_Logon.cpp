// Who may use the service, as whom its calls run, and where client paths may
// lead: the remote function "logon", the checks before and after every other
// call, and the path rules (MakeFilename, CheckSandbox).
#include <syslog.h>

#include <atomic>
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

std::mutex g_sandbox_lock;                        // serialises changes and root set-up
std::once_flag g_sandbox_read;                    // the settings are read once
std::atomic<std::shared_ptr<const TSandbox>> g_sandbox{std::make_shared<const TSandbox>()};
std::atomic<bool> g_sandbox_root_set{true};       // false while the path mapper lacks the root
std::atomic<bool> g_sandbox_root_warned{false};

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
// file call under it resolves beneath it. REQUIRES: g_sandbox_lock held.
void EstablishSandboxRoot(const TSandbox& sandbox) {
  win::TServiceIdentityScope as_service;
  if (sandbox.folder.empty()) {
    win::SetSandboxRoot("");
    g_sandbox_root_set.store(true);
    return;
  }
  win::MappedName mapped;
  const bool ok = win::MapWindowsName(TFilenameUtils::WideFilename(sandbox.folder), mapped) &&
                  win::SetSandboxRoot(mapped.native);
  g_sandbox_root_set.store(ok);
  if (!ok && !g_sandbox_root_warned.exchange(true)) {
    ::syslog(LOG_WARNING, "Sandbox folder \"%s\" cannot be opened (error %u); retrying at each call",
             sandbox.folder.c_str(), static_cast<unsigned>(win::GetLastError()));
  }
}

void StoreSandbox(const std::string& folder) {
  auto sandbox = std::make_shared<TSandbox>();
  sandbox->folder = folder;
  sandbox->normalised = folder.empty() ? std::string() : NormaliseForSandbox(folder);
  g_sandbox.store(sandbox);
  g_sandbox_root_warned.store(false);
  EstablishSandboxRoot(*sandbox);
}

std::shared_ptr<const TSandbox> CurrentSandbox() {
  std::call_once(g_sandbox_read, [] {
    const std::string folder = GetSandboxFolder();
    std::lock_guard<std::mutex> hold(g_sandbox_lock);
    StoreSandbox(folder);
  });
  auto sandbox = g_sandbox.load();
  if (!g_sandbox_root_set.load()) {
    std::lock_guard<std::mutex> hold(g_sandbox_lock);
    if (!g_sandbox_root_set.load()) EstablishSandboxRoot(*g_sandbox.load());
  }
  return sandbox;
}

bool IsBlank(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > ' ') return false;
  }
  return true;
}

}  // namespace

// ---- path rules -------------------------------------------------------------

std::string TAppSrv_Module::SandboxFolder() { return CurrentSandbox()->folder; }

void TAppSrv_Module::SetSandboxFolder(const std::string& aFolder) {
  std::call_once(g_sandbox_read, [] {});  // a folder set by hand replaces the settings' one
  std::lock_guard<std::mutex> hold(g_sandbox_lock);
  StoreSandbox(aFolder);
}

std::string TAppSrv_Module::CheckSandbox(const std::string& aName) {
  // U+0000 would end the name early in any system call below.
  if (aName.find('\0') != std::string::npos) throw rtl::Exception(SystemMessage(win::ERROR_INVALID_NAME));
  const auto sandbox = CurrentSandbox();
  if (sandbox->folder.empty() || IsBlank(aName)) return aName;
  if (NormaliseForSandbox(aName).rfind(sandbox->normalised, 0) != 0) {
    throw rtl::Exception("Access to \"" + aName + "\" is not permitted (restricted to \"" +
                         sandbox->folder + "\")");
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

void TAppSrv_Module::RevertSessionUser(TRtcSession* session, bool aForce) {
  if (ImpersonateEnabled() &&
      (aForce || ImpersonateAdminsEnabled() || (session != nullptr && !SessionIsAdmin(session)))) {
    RevertImpersonation();
  }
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

void TAppSrv_Module::FuncLogon(TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result) {
  TRtcSession* session = sender.Session();
  if (session == nullptr) throw rtl::Exception("Invalid user credentials!");
  if (ImpersonateEnabled()) {
    if (IsLoginAction(param)) {
      const TLogonSettings settings = LoadLogonSettings();
      const TTWFSConfigRecord& config = settings.Config;
      if (!config.TWMS_Address.empty()) {
        bool is_admin = false;
        if (!FTWMS->LoginOnTWMS(config.TWMS_Address, config.TWMS_Port,
                                param.asWideString("TWMSusername"),
                                param.asWideString("TWMSpassword"), is_admin)) {
          throw rtl::Exception("Impersonation of user has not been authorized by TWMS");
        }
      }
    }
    result.setBoolean(WindowsLogon(session, param));
  } else {
    result.setBoolean(PasswordLogon(session, param));
  }
}

bool TAppSrv_Module::PasswordLogon(TRtcSession* session, const TRtcFunctionInfo& param) {
  const std::string username = param.asWideString("username");
  const std::string password = param.asWideString("password");
  if (!IsLoginAction(param)) {
    LogOffSession(session);
    return true;
  }
  const TLogonSettings settings = LoadLogonSettings();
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
      // No local password was ever set: nobody can know it, so nobody gets in.
      static std::atomic<bool> warned{false};
      if (!warned.exchange(true)) {
        ::syslog(LOG_WARNING, "Password logon refused: no local password is set (LocalHash)");
      }
      success = false;
    } else {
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

bool TAppSrv_Module::WindowsLogon(TRtcSession* session, const TRtcFunctionInfo& param) {
  const std::string username = param.asWideString("username");
  const std::string password = param.asWideString("password");
  if (!IsLoginAction(param)) {
    LogOffSession(session);
    return true;
  }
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

}  // namespace twp
