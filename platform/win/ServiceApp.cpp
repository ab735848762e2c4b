#include "platform/win/ServiceApp.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/rtl/RefusableThread.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Identity.h"
#include "platform/win/Process.h"
#include "platform/win/StateFolder.h"
#include "platform/win/WinError.h"

namespace twp::platform::win {

bool IsSwitch(const std::string& arg, const std::string& name) {
  if (arg.size() != name.size() + 1 || (arg[0] != '/' && arg[0] != '-')) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(arg[i + 1])) != std::toupper(static_cast<unsigned char>(name[i])))
      return false;
  }
  return true;
}

TStartMode DecideStartMode(const std::vector<std::string>& args, bool started_by_systemd) {
  bool foreground = false;
  for (const auto& a : args) {
    if (IsSwitch(a, "INSTALL")) return TStartMode::smInstall;
    if (IsSwitch(a, "UNINSTALL")) return TStartMode::smUninstall;
    if (a == "--foreground") foreground = true;
  }
  return (started_by_systemd || foreground) ? TStartMode::smService : TStartMode::smDesktop;
}

namespace {

bool EnvSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool StartedBySystemd() {
  if (EnvSet("NOTIFY_SOCKET")) return true;
  if (!EnvSet("INVOCATION_ID")) return false;
  const pid_t parent = getppid();
  if (parent == 1) return true;
  const char* manager = std::getenv("MANAGERPID");
  return manager != nullptr && std::to_string(parent) == manager;
}

bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

void NotifyServiceManager(const std::string& state) { sd_notify(0, state.c_str()); }

bool IsValidServiceAccount(const std::string& name) {
  if (name.empty() || name.size() > 32 || name[0] == '-') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool ok = std::isalnum(c) || c == '_' || c == '-' || c == '.' || (c == '$' && i + 1 == name.size());
    if (!ok) return false;
  }
  return getpwnam(name.c_str()) != nullptr;
}

namespace {

// A unit value may not span lines or start a specifier; anything else passes
// through as it is.
bool IsSafeUnitValue(const std::string& s) {
  for (char c : s) {
    if (c == '\n' || c == '\r' || c == '\0' || c == '%') return false;
  }
  return true;
}

// Quotes a path for ExecStart= so blanks survive.
std::string QuoteExec(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Runs systemctl with fixed arguments; answers its exit code, -1 when it
// could not run.
int RunSystemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv).ExitCode;
}

// Writes `text` to `path` through a temporary file that is synced and renamed
// over it, so a crash leaves the old or the new file.
DWORD WriteFileAtomically(const std::string& path, const std::string& text, std::string& problem) {
  const std::string tmp = path + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    const int err = errno;
    problem = "Cannot write " + tmp + ": " + std::strerror(err);
    return WinErrorFromErrno(err, true);
  }
  fchmod(fd, 0644);  // whatever the umask says: systemd reads units as any user
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  const int saved = errno;
  close(fd);
  if (!written || rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = written ? errno : saved;
    unlink(tmp.c_str());
    problem = "Cannot write " + path + ": " + std::strerror(err);
    return WinErrorFromErrno(err);
  }
  return ERROR_SUCCESS;
}

bool ReadWholeFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::string UnitPath(const std::string& name) { return ServiceUnitFolder() + "/" + name + ".service"; }

}  // namespace

std::string ServiceUnitText(const TServiceDefinition& def) {
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + def.display_name + "\n";
  text += "After=network.target\n\n";
  text += "[Service]\n";
  // The service says READY=1 once its HTTP port listens, so systemd shows it
  // running only when clients can reach it.
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  text += "ExecStart=" + QuoteExec(def.executable) + "\n";
  if (!def.account.empty()) text += "User=" + def.account + "\n";
  if (def.state_folder.empty()) {
    // The default state folder: systemd makes it and gives it to the unit's
    // account at every start.
    text += "StateDirectory=" + std::string(kStateDirectoryName) + "\n";
    text += "StateDirectoryMode=0755\n";
  } else {
    text += "Environment=" + QuoteExec("TIDEWELLPERCH_HOME=" + def.state_folder) + "\n";
  }
  text += "KillSignal=SIGTERM\n";
  text += "Restart=on-failure\n";
  text += "RestartSec=5\n";
  // A configuration fault stays one until an administrator mends it.
  text += "RestartPreventExitStatus=" + std::to_string(kExitConfigFault) + "\n";
  // Room for the server's connection cap (10000 by default), a file open for
  // each, the TCP channel's sockets and files, and headroom.
  text += "LimitNOFILE=65536\n";
  // Hardening that leaves the service its job: it serves the machine's whole
  // file system and runs calls as the users who log on, so the file system
  // stays visible and writable (no ProtectSystem, ProtectHome or PrivateTmp)
  // and the bounding set keeps the capabilities that job needs. Deleting the
  // btrfs snapshots behind shadow copies needs CAP_SYS_ADMIN: without it
  // every snapshot would stay and hold its disk space.
  text += "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER CAP_FSETID "
          "CAP_SETUID CAP_SETGID CAP_NET_BIND_SERVICE CAP_AUDIT_WRITE CAP_SYS_ADMIN\n";
  text += "NoNewPrivileges=yes\n";
  text += "ProtectKernelTunables=yes\n";
  text += "ProtectKernelModules=yes\n";
  text += "ProtectKernelLogs=yes\n";
  text += "ProtectControlGroups=yes\n";
  text += "ProtectClock=yes\n";
  text += "ProtectHostname=yes\n";
  text += "PrivateMounts=yes\n";
  text += "RestrictNamespaces=yes\n";
  text += "RestrictRealtime=yes\n";
  text += "RestrictSUIDSGID=yes\n";
  text += "LockPersonality=yes\n";
  text += "MemoryDenyWriteExecute=yes\n";
  text += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
  text += "SystemCallArchitectures=native\n";
  text += "SystemCallFilter=@system-service\n";
  text += "SystemCallErrorNumber=EPERM\n\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

std::string ServiceUnitFolder() {
  const char* dir = std::getenv("TIDEWELLPERCH_UNIT_DIR");
  return (dir != nullptr && *dir != '\0') ? std::string(dir) : std::string("/etc/systemd/system");
}

DWORD WriteServiceUnit(const TServiceDefinition& def, std::string& message) {
  if (!IsSafeUnitValue(def.name) || !IsSafeUnitValue(def.display_name) || !IsSafeUnitValue(def.executable) ||
      !IsSafeUnitValue(def.state_folder) || def.name.empty() || def.name.find('/') != std::string::npos ||
      def.executable.empty() || def.executable.front() != '/') {
    message = "The service definition holds characters a unit cannot carry";
    return ERROR_INVALID_PARAMETER;
  }
  if (!def.account.empty() && !IsValidServiceAccount(def.account)) {
    message = "The service account \"" + def.account + "\" is not a valid account of this machine";
    return ERROR_INVALID_SERVICE_ACCOUNT;
  }
  const std::string path = UnitPath(def.name);
  std::string problem;
  const DWORD code = WriteFileAtomically(path, ServiceUnitText(def), problem);
  message = code == ERROR_SUCCESS ? "Service unit written to " + path : problem;
  return code;
}

DWORD SetServiceUnitDescription(const std::string& name, const std::string& description) {
  if (!IsSafeUnitValue(name) || name.find('/') != std::string::npos || !IsSafeUnitValue(description)) {
    return ERROR_INVALID_PARAMETER;
  }
  const std::string path = UnitPath(name);
  std::string text;
  if (!ReadWholeFile(path, text)) return ERROR_SERVICE_DOES_NOT_EXIST;
  std::string out;
  std::size_t pos = 0;
  bool replaced = false;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + pos, end - pos);
    if (!replaced && line.rfind("Description=", 0) == 0) {
      out += "Description=" + description + "\n";
      replaced = true;
    } else {
      out += line;
    }
    pos = end;
  }
  if (!replaced) return ERROR_INVALID_DATA;
  std::string problem;
  return WriteFileAtomically(path, out, problem);
}

bool SystemdManagesUnitFolder() {
  if (!SystemdRunning()) return false;
  // The folders systemd's system manager loads units from (the usual ones).
  static const char* const kUnitFolders[] = {"/etc/systemd/system", "/run/systemd/system",
                                             "/usr/local/lib/systemd/system", "/usr/lib/systemd/system",
                                             "/lib/systemd/system"};
  std::error_code ec;
  const auto folder = std::filesystem::weakly_canonical(ServiceUnitFolder(), ec);
  if (ec) return false;
  for (const char* known : kUnitFolders) {
    const auto canonical = std::filesystem::weakly_canonical(known, ec);
    if (!ec && canonical == folder) return true;
  }
  return false;
}

TSystemd TSystemd::Machine() { return TSystemd{SystemdManagesUnitFolder(), RunSystemctl}; }

std::string ServiceUnitAccount(const std::string& unit_text) {
  std::size_t pos = 0;
  while (pos < unit_text.size()) {
    std::size_t end = unit_text.find('\n', pos);
    if (end == std::string::npos) end = unit_text.size();
    const std::string_view line(unit_text.data() + pos, end - pos);
    if (line.rfind("User=", 0) == 0) return std::string(line.substr(5));
    pos = end + 1;
  }
  return {};
}

namespace {

// Why systemd was not asked: for the messages of installation and removal.
std::string WhySystemdWasNotAsked() {
  return SystemdRunning() ? "systemd does not load units from " + ServiceUnitFolder()
                          : "systemd does not run on this machine";
}

}  // namespace

DWORD EnableServiceUnit(const std::string& name, std::string& message, const TSystemd& systemd) {
  if (!systemd.manages_unit_folder) {
    message += "; not enabled: " + WhySystemdWasNotAsked();
    return ERROR_SUCCESS;
  }
  systemd.systemctl({"daemon-reload"});
  if (systemd.systemctl({"enable", name + ".service"}) != 0) {
    message += "; enabling it with systemctl failed";
    return ERROR_GEN_FAILURE;
  }
  message += " and enabled";
  return ERROR_SUCCESS;
}

DWORD InstallServiceUnit(const TServiceDefinition& def, std::string& message, const TSystemd& systemd) {
  const DWORD code = WriteServiceUnit(def, message);
  return code == ERROR_SUCCESS ? EnableServiceUnit(def.name, message, systemd) : code;
}

DWORD UninstallServiceUnit(const std::string& name, std::string& message, const TSystemd& systemd) {
  if (!IsSafeUnitValue(name) || name.empty() || name.find('/') != std::string::npos) {
    message = "Invalid service name";
    return ERROR_INVALID_PARAMETER;
  }
  const std::string path = UnitPath(name);
  if (access(path.c_str(), F_OK) != 0) {
    message = "No service unit at " + path;
    return ERROR_SERVICE_DOES_NOT_EXIST;
  }
  // A service left running without its unit would serve on until the next
  // boot, and nothing would be left to stop it by name.
  if (systemd.manages_unit_folder) {
    const int rc = systemd.systemctl({"disable", "--now", name + ".service"});
    if (rc != 0) {
      message = "Stopping and disabling the service with systemctl failed (exit code " + std::to_string(rc) +
                "); the unit is left at " + path;
      return ERROR_GEN_FAILURE;
    }
  }
  if (unlink(path.c_str()) != 0) {
    const int err = errno;
    message = "Cannot remove " + path + ": " + std::strerror(err);
    return WinErrorFromErrno(err);
  }
  if (systemd.manages_unit_folder) {
    systemd.systemctl({"daemon-reload"});
    message = "Service stopped and disabled; unit removed from " + path;
  } else {
    message = "Service unit removed from " + path + "; no service was stopped: " + WhySystemdWasNotAsked();
  }
  return ERROR_SUCCESS;
}

TEventLog::TEventLog(const std::string& source, bool echo_to_stderr) : source_(source), echo_(echo_to_stderr) {
  openlog(source_.c_str(), LOG_PID, LOG_DAEMON);
}

TEventLog::~TEventLog() { closelog(); }

void TEventLog::Write(const std::string& message, DWORD event_type) {
  const int priority = event_type == EVENTLOG_ERROR_TYPE     ? LOG_ERR
                       : event_type == EVENTLOG_WARNING_TYPE ? LOG_WARNING
                                                             : LOG_INFO;
  syslog(priority, "%s", message.c_str());
  if (echo_) {
    const char* tag = event_type == EVENTLOG_ERROR_TYPE ? "error" : event_type == EVENTLOG_WARNING_TYPE ? "warning" : "info";
    std::fprintf(stderr, "%s [%s] %s\n", source_.c_str(), tag, message.c_str());
    std::fflush(stderr);
  }
}

struct TStopRequest::Watcher {
  sigset_t set{};
  std::atomic<bool> closing{false};
  std::thread thread;
};

TStopRequest::TStopRequest() : watcher_(std::make_unique<Watcher>()) {
  sigemptyset(&watcher_->set);
  sigaddset(&watcher_->set, SIGTERM);
  sigaddset(&watcher_->set, SIGINT);
  sigaddset(&watcher_->set, SIGHUP);
  sigaddset(&watcher_->set, SIGUSR1);  // private wake-up for the destructor
  sigset_t before{};
  pthread_sigmask(SIG_BLOCK, &watcher_->set, &before);
  std::string reason;
  watcher_->thread = rtl::TryStartThread(
      [this] {
        BeginServiceThread();
        for (;;) {
          int sig = 0;
          if (sigwait(&watcher_->set, &sig) != 0) continue;
          if (sig == SIGUSR1) {
            // Only the destructor ends the watcher: a stray SIGUSR1 from
            // outside must not leave SIGTERM blocked with nobody watching it.
            if (watcher_->closing.load()) return;
            continue;
          }
          if (sig == SIGHUP) {
            hangups_.fetch_add(1);
            continue;
          }
          requested_.store(true);
        }
      },
      reason);
  if (!watcher_->thread.joinable()) {
    // Nobody would watch the signals: they act as they did before.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    throw rtl::Exception(rtl::ThreadRefusal("The signal watcher's thread", reason, "the program cannot run"));
  }
}

TStopRequest::~TStopRequest() {
  watcher_->closing.store(true);
  pthread_kill(watcher_->thread.native_handle(), SIGUSR1);
  watcher_->thread.join();
}

// ---- the service framework ---------------------------------------------------

TService::TService(std::string name, std::string display_name, TLogWriter log)
    : name_(std::move(name)), display_name_(std::move(display_name)), log_(std::move(log)) {}

TService::~TService() = default;

void TService::LogMessage(const std::string& message, DWORD event_type) const {
  if (log_) log_(message, event_type);
}

void TService::ProcessRequests(bool wait_for_message) {
  if (stop_ == nullptr) return;
  for (;;) {
    if (stop_->TakeHangups() > 0) {
      LogMessage("SIGHUP received: the service goes on (its settings are read again whenever they change)",
                 EVENTLOG_INFORMATION_TYPE);
    }
    if (!wait_for_message || stop_->Requested() || terminated_.load()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!stop_->Take()) return;
  NotifyServiceManager("STOPPING=1");
  bool stopped = true;
  if (OnStop) OnStop(stopped);
  if (stopped) terminated_.store(true);
}

void TService::StopWithError(int exit_code) {
  int none = 0;
  exit_code_.compare_exchange_strong(none, exit_code);
  if (stop_ != nullptr) stop_->Request();
}

std::string ProgramPath() {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

namespace {

// The password is not needed past the installation: overwrite it in memory.
void WipePassword(std::string& password) {
  volatile char* p = password.data();
  for (std::size_t i = 0; i < password.size(); ++i) p[i] = '\0';
  password.clear();
}

// The owner of the state folder itself (links not followed); none when it
// does not exist yet.
std::optional<uid_t> StateFolderOwner() {
  struct stat st {};
  if (::lstat(StateFolderPath().c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

}  // namespace

int InstallService(TService& service, const TSystemd& systemd) {
  const std::string& name = service.Name();
  const auto fail = [&name](const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), text.c_str());
    return 1;
  };
  const bool as_root = geteuid() == 0;
  // The unit this installation replaces: its account is kept when no new one
  // is named (the unit is where the account is registered), and it is put
  // back when a step after writing the new one fails.
  const std::string path = UnitPath(name);
  std::string old_unit;
  const bool had_unit = ReadWholeFile(path, old_unit);
  // An earlier installation gave the state folder to its account: root reads
  // the settings there, and the check below installs nothing unless the unit
  // runs as that same account, so its settings can name no other.
  const std::optional<uid_t> owner = StateFolderOwner();
  if (as_root && owner && *owner != 0) TrustStateOwner(*owner);

  try {
    if (service.BeforeInstall) service.BeforeInstall();
  } catch (const std::exception& e) {
    WipePassword(service.Password);
    return fail(std::string("installation failed: ") + e.what());
  }
  WipePassword(service.Password);
  TServiceDefinition def;
  def.name = name;
  def.display_name = service.DisplayName();
  def.executable = ProgramPath();
  def.account = service.ServiceStartName;
  if (def.account.empty() && had_unit) {
    def.account = ServiceUnitAccount(old_unit);
    if (!def.account.empty())
      std::printf("%s: the unit keeps its account %s\n", name.c_str(), def.account.c_str());
  }
  if (EnvSet("TIDEWELLPERCH_HOME")) def.state_folder = StateFolderPath();
  const std::string account = def.account.empty() ? std::string("root") : def.account;
  // The start makes the state folder but never a missing parent of it; nor
  // does the installation, which would install a service that cannot start.
  std::string no_parent;
  if (!StateFolderParentExists(no_parent)) return fail("installation failed: " + no_parent);

  TIdentity runs_as;
  const bool known = LookupIdentity(account, runs_as);
  if (as_root && owner && *owner != 0 && (!known || runs_as.uid != *owner)) {
    TIdentity holder;
    const std::string holder_name = LookupIdentity(*owner, holder) && !holder.name.empty()
                                        ? holder.name
                                        : "uid " + std::to_string(*owner);
    return fail("installation failed: the state folder " + StateFolderPath() + " belongs to " + holder_name +
                ", but the unit would run as " + account + "; set ServAccName to " + holder_name +
                ", or give the folder to root first (chown -R root:root " + StateFolderPath() + ")");
  }

  std::string message;
  if (WriteServiceUnit(def, message) != ERROR_SUCCESS) return fail(message);

  // From here on a failure puts back what was there before: the unit, and the
  // owner of every entry of the state folder a hand-over changed.
  std::vector<TOwnerChange> given;
  bool enabled = false;
  const auto undo = [&](const std::string& why) {
    if (enabled && !had_unit) systemd.systemctl({"disable", name + ".service"});
    std::string problem;
    if (had_unit) {
      WriteFileAtomically(path, old_unit, problem);
    } else {
      unlink(path.c_str());
    }
    if (systemd.manages_unit_folder) systemd.systemctl({"daemon-reload"});
    const std::string owners = RestoreOwners(given, &problem) ? std::string() : "; " + problem;
    return fail(why + owners + (had_unit ? "; the unit is as it was" : "; no unit was left"));
  };

  // The unit's account must own what the service writes: its settings store
  // above all, which is 0600. A hand-over that fails gives back what it
  // changed itself.
  std::string problem;
  if (as_root) {
    if (!GiveStateFolderTo(account, &problem, &given)) return undo(problem);
    // AfterInstall changes the settings, which are the account's now.
    if (known) TrustStateOwner(runs_as.uid);
  }
  if (EnableServiceUnit(def.name, message, systemd) != ERROR_SUCCESS) return undo(message);
  enabled = true;
  try {
    if (service.AfterInstall) service.AfterInstall();
  } catch (const std::exception& e) {
    return undo(std::string("installation failed: ") + e.what());
  }
  // AfterInstall may have rewritten the settings store as root, and changed
  // the unit that systemd has read.
  if (as_root && !GiveStateFolderTo(account, &problem, &given)) return undo(problem);
  if (systemd.manages_unit_folder) systemd.systemctl({"daemon-reload"});
  // Only an installation that stands has set the account.
  if (!service.ServiceStartName.empty())
    service.LogMessage(service.DisplayName() + " service account has been set to " + service.ServiceStartName,
                       EVENTLOG_INFORMATION_TYPE);
  std::printf("%s: %s\n", name.c_str(), message.c_str());
  return 0;
}

int UninstallService(TService& service, const TSystemd& systemd) {
  std::string message;
  const DWORD code = UninstallServiceUnit(service.Name(), message, systemd);
  std::fprintf(code == ERROR_SUCCESS ? stdout : stderr, "%s: %s\n", service.Name().c_str(), message.c_str());
  return code == ERROR_SUCCESS ? 0 : 1;
}

int RunServiceApplication(TService& service, TStartMode mode, TStopRequest& stop) {
  switch (mode) {
    case TStartMode::smInstall:
      return InstallService(service, TSystemd::Machine());
    case TStartMode::smUninstall:
      return UninstallService(service, TSystemd::Machine());
    case TStartMode::smDesktop:
      return 1;
    case TStartMode::smService:
      break;
  }
  service.stop_ = &stop;
  bool started = true;
  if (service.OnStart) service.OnStart(started);
  if (!started) {
    service.stop_ = nullptr;
    return 1;
  }
  if (service.OnExecute) service.OnExecute();
  while (!service.Terminated()) service.ProcessRequests(true);
  service.stop_ = nullptr;
  return service.ExitCode();
}

}  // namespace twp::platform::win
