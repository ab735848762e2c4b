#include "server/WinUser.h"

#include <grp.h>
#include <sched.h>
#include <security/pam_appl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/win/WinError.h"
#include "server/LogonSettings.h"

namespace twp {

namespace win = platform::win;

namespace {

constexpr const char* kPamService = "tidewellperch";
constexpr const char* kPamFallbackService = "login";
constexpr const char* kPamServiceFile = "/etc/pam.d/tidewellperch";

// ---- the identity table ---------------------------------------------------

struct TIdentityTable {
  std::mutex lock;
  std::unordered_map<TLogonToken, win::TIdentity> entries;  // guarded by lock
  TLogonToken next = 1;                                     // guarded by lock; never 0
};

TIdentityTable& Table() {
  static TIdentityTable table;
  return table;
}

TLogonToken AddToTable(win::TIdentity identity) {
  auto& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  const TLogonToken token = table.next++;
  if (table.next == 0) table.next = 1;
  table.entries[token] = std::move(identity);
  return token;
}

// ---- PAM ------------------------------------------------------------------

std::mutex g_fail_delay_lock;
// Guarded by g_fail_delay_lock; nothing: the wait PAM asks.
std::optional<std::chrono::milliseconds> g_fail_delay_for_testing;

// The wait after a failed check that PAM asked for (microseconds), in whole
// milliseconds rounded up, so that no answer comes sooner than PAM asked.
std::chrono::milliseconds DelayAfterFailure(unsigned int usec) {
  {
    std::lock_guard<std::mutex> hold(g_fail_delay_lock);
    if (g_fail_delay_for_testing) return *g_fail_delay_for_testing;
  }
  return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::microseconds(usec));
}

// The conversation hands the password to every hidden prompt and the account
// name to every visible one; messages are acknowledged with empty answers.
struct TConversationData {
  const std::string* account;
  const std::string* password;
  unsigned int fail_delay = 0;  // microseconds PAM asked to wait after a failure
};

// PAM calls this after every authentication that a module asked to delay,
// whatever its outcome: only a failed one waits. The wait is only noted
// here: the logon's answer is held back that long, with no thread waiting.
void FailDelay(int status, unsigned int usec, void* appdata) {
  if (status == PAM_SUCCESS) return;
  static_cast<TConversationData*>(appdata)->fail_delay = usec;
}

int Converse(int count, const struct pam_message** messages, struct pam_response** responses,
             void* appdata) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* data = static_cast<TConversationData*>(appdata);
  auto* answers = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const char* text = nullptr;
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: text = data->password->c_str(); break;
      case PAM_PROMPT_ECHO_ON: text = data->account->c_str(); break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO: break;
      default:
        for (int j = 0; j < i; ++j) {
          if (answers[j].resp != nullptr) {
            std::memset(answers[j].resp, 0, std::strlen(answers[j].resp));
            std::free(answers[j].resp);
          }
        }
        std::free(answers);
        return PAM_CONV_ERR;
    }
    if (text != nullptr) {
      answers[i].resp = ::strdup(text);
      if (answers[i].resp == nullptr) {
        for (int j = 0; j < i; ++j) std::free(answers[j].resp);
        std::free(answers);
        return PAM_BUF_ERR;
      }
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

win::DWORD WinErrorFromPam(int status) {
  switch (status) {
    case PAM_ACCT_EXPIRED: return win::ERROR_ACCOUNT_EXPIRED;
    case PAM_NEW_AUTHTOK_REQD: return win::ERROR_PASSWORD_EXPIRED;
    case PAM_PERM_DENIED: return win::ERROR_ACCOUNT_RESTRICTION;
    case PAM_MAXTRIES: return win::ERROR_ACCOUNT_LOCKED_OUT;
    default: return win::ERROR_LOGON_FAILURE;
  }
}

const char* PamServiceName() {
  struct stat st {};
  return ::stat(kPamServiceFile, &st) == 0 ? kPamService : kPamFallbackService;
}

// Authentication and account check; on success `account` holds the name PAM
// settled on (a module may map the name it was given). `fail_delay` is the
// wait PAM asked for after a failure.
win::DWORD PamCheck(std::string& account, const std::string& password, unsigned int& fail_delay) {
  TConversationData data{&account, &password};
  const pam_conv conversation{&Converse, &data};
  pam_handle_t* pamh = nullptr;
  int status = ::pam_start(PamServiceName(), account.c_str(), &conversation, &pamh);
  if (status != PAM_SUCCESS) {
    if (pamh != nullptr) ::pam_end(pamh, status);
    return win::ERROR_LOGON_FAILURE;
  }
  status = ::pam_set_item(pamh, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&FailDelay));
  // Blank passwords are not accepted over the network, as on the system the
  // clients expect (no network logon with a blank password).
  if (status == PAM_SUCCESS) status = ::pam_authenticate(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (status == PAM_SUCCESS) status = ::pam_acct_mgmt(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (status == PAM_SUCCESS) {
    const void* user = nullptr;
    if (::pam_get_item(pamh, PAM_USER, &user) == PAM_SUCCESS && user != nullptr) {
      account = static_cast<const char*>(user);
    }
  }
  ::pam_end(pamh, status);
  fail_delay = data.fail_delay;
  return status == PAM_SUCCESS ? win::ERROR_SUCCESS : WinErrorFromPam(status);
}

// ---- impersonation state of the calling thread ---------------------------

thread_local std::unique_ptr<win::TImpersonation> t_impersonation;

// ---- the switches -----------------------------------------------------------

enum class TSwitchState : int { kNotRead = 0, kOff = 1, kOn = 2 };
std::mutex g_switch_lock;
std::atomic<int> g_impersonate{0};         // TSwitchState
std::atomic<int> g_impersonate_admins{0};  // TSwitchState

void ReadSwitches() {
  if (g_impersonate.load() != 0) return;
  std::lock_guard<std::mutex> hold(g_switch_lock);
  if (g_impersonate.load() != 0) return;
  bool admins = false;
  const bool on = GetImpersonateSettings(admins);
  g_impersonate_admins.store(static_cast<int>(admins ? TSwitchState::kOn : TSwitchState::kOff));
  g_impersonate.store(static_cast<int>(on ? TSwitchState::kOn : TSwitchState::kOff));
}

bool IsMemberOf(const win::TIdentity& id, const std::string& group_name) {
  if (group_name.empty()) return false;
  std::vector<char> buffer(16384);
  group grp{};
  group* found = nullptr;
  if (::getgrnam_r(group_name.c_str(), &grp, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return false;
  }
  const gid_t gid = found->gr_gid;
  return id.gid == gid || std::find(id.groups.begin(), id.groups.end(), gid) != id.groups.end();
}

// What one check is charged of a budget of `limit` bytes (0: none).
std::uint64_t CheckCharge(std::uint64_t limit) {
  return limit != 0 ? std::min(TPasswordChecks::kCheckMemory, limit / 2) : TPasswordChecks::kCheckMemory;
}

std::uint64_t LimitOf(const platform::rtc::TRtcMemoryBudget* budget) { return budget != nullptr ? budget->Limit() : 0; }

}  // namespace

std::size_t TPasswordChecks::AtOnceWithin(std::size_t at_once, std::uint64_t budget_limit) {
  if (at_once == 0) at_once = OnePerProcessor();
  if (budget_limit == 0) return at_once;
  return std::min<std::size_t>(at_once, std::max<std::uint64_t>(1, budget_limit / 2 / CheckCharge(budget_limit)));
}

TPasswordChecks::TPasswordChecks(std::size_t at_once, platform::rtc::TRtcMemoryBudget* budget,
                                 std::chrono::milliseconds wait)
    : at_once_(AtOnceWithin(at_once, LimitOf(budget))),
      budget_(budget),
      wait_(wait),
      charge_(CheckCharge(LimitOf(budget))) {}

std::size_t TPasswordChecks::OnePerProcessor() {
  // The processors this process may run on, which a container or an
  // administrator may have narrowed.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::max(1, CPU_COUNT(&cpus));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t TPasswordChecks::Running() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return running_;
}

bool TPasswordChecks::Enter() {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait_;
  {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!freed_.wait_until(hold, deadline, [this] { return stopping_ || running_ < at_once_; }) || stopping_) {
      return false;
    }
    ++running_;
  }
  // The turn comes first, so that a check waiting for its turn holds no
  // memory. The memory is waited for in short steps, which a stop ends.
  constexpr std::chrono::milliseconds kStep{100};
  while (budget_ != nullptr) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (budget_->Acquire(charge_, std::clamp(left, std::chrono::milliseconds(0), kStep))) break;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (!stopping_ && Clock::now() < deadline) continue;
      --running_;
    }
    freed_.notify_one();
    return false;
  }
  return true;
}

bool TPasswordChecks::Stopping() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return stopping_;
}

void TPasswordChecks::SetStopping(bool stopping) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = stopping;
  }
  freed_.notify_all();
}

void TPasswordChecks::Leave() {
  if (budget_ != nullptr) budget_->Release(charge_);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    --running_;
  }
  freed_.notify_one();
}

std::string LogonAccount(const std::string& user_name) {
  const auto first = user_name.find('\\');
  if (first == std::string::npos) return user_name;
  const auto second = user_name.find('\\', first + 1);
  return user_name.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                  : second - first - 1);
}

bool LogonUser(const std::string& user_name, const std::string& password, TLogonToken& token,
               TPasswordChecks* checks, std::chrono::milliseconds* fail_delay) {
  if (fail_delay != nullptr) *fail_delay = std::chrono::milliseconds(0);
  std::string account = LogonAccount(user_name);
  if (account.empty() || account.find('\0') != std::string::npos ||
      password.find('\0') != std::string::npos) {
    win::SetLastError(win::ERROR_LOGON_FAILURE);
    return false;
  }
  if (checks != nullptr && !checks->Enter()) {
    win::SetLastError(win::ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  unsigned int asked_delay = 0;  // microseconds
  win::DWORD error = win::ERROR_SUCCESS;
  {
    struct TLeave {
      TPasswordChecks* checks;
      ~TLeave() {
        if (checks != nullptr) checks->Leave();
      }
    } leave{checks};
    error = PamCheck(account, password, asked_delay);
  }
  if (error != win::ERROR_SUCCESS) {
    if (fail_delay != nullptr) *fail_delay = DelayAfterFailure(asked_delay);
    win::SetLastError(error);
    return false;
  }
  win::TIdentity identity;
  if (!win::LookupIdentity(account, identity)) {
    win::SetLastError(win::ERROR_LOGON_FAILURE);
    return false;
  }
  token = AddToTable(std::move(identity));
  win::SetLastError(win::ERROR_SUCCESS);
  return true;
}

std::optional<win::TIdentity> FindLogonToken(TLogonToken token) {
  if (token == 0) return std::nullopt;
  auto& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  const auto it = table.entries.find(token);
  if (it == table.entries.end()) return std::nullopt;
  return it->second;
}

TLogonToken ParseLogonToken(const std::string& text) {
  TLogonToken value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

void CloseLogonToken(TLogonToken token) {
  if (token == 0) return;
  auto& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  table.entries.erase(token);
}

void CloseLogonToken(const std::string& token_text) { CloseLogonToken(ParseLogonToken(token_text)); }

std::size_t LogonTokenCount() {
  auto& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  return table.entries.size();
}

bool LogonAndImpersonate(const std::string& user_name, const std::string& password,
                         TLogonToken& token) {
  // A thread holds at most one impersonation; the new one starts from the
  // service identity (which PAM needs too) so that its revert lands there.
  t_impersonation.reset();
  if (token == 0 && !LogonUser(user_name, password, token)) return false;
  const auto identity = FindLogonToken(token);
  if (!identity) {
    win::SetLastError(win::ERROR_INVALID_HANDLE);
    return false;
  }
  auto guard = std::make_unique<win::TImpersonation>(*identity);
  if (!guard->Active()) return false;
  t_impersonation = std::move(guard);
  return true;
}

bool RevertImpersonation() {
  // Shed any impersonation this thread holds, whatever the switches say: a
  // worker thread must never serve the next call as a previous caller.
  t_impersonation.reset();
  return ImpersonateEnabled();
}

bool IsAdmin() {
  const win::TIdentity id = win::CurrentThreadIdentity();
  if (id.uid == 0) return true;
  return IsMemberOf(id, ReadAdminGroup());
}

bool ImpersonateEnabled() {
  ReadSwitches();
  return g_impersonate.load() == static_cast<int>(TSwitchState::kOn);
}

bool ImpersonateAdminsEnabled() {
  ReadSwitches();
  return g_impersonate_admins.load() == static_cast<int>(TSwitchState::kOn);
}

void ForgetImpersonateSettings() {
  std::lock_guard<std::mutex> hold(g_switch_lock);
  g_impersonate.store(0);
  g_impersonate_admins.store(0);
}

void SetLogonFailDelayForTesting(std::optional<std::chrono::milliseconds> delay) {
  std::lock_guard<std::mutex> hold(g_fail_delay_lock);
  g_fail_delay_for_testing = delay;
}

}  // namespace twp
