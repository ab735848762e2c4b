#include "platform/win/ServiceApp.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/win/WinError.h"

extern char** environ;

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

bool StartedBySystemd() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0';
}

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

bool SystemdRunning() { return access("/run/systemd/system", F_OK) == 0; }

// Runs systemctl with fixed arguments, never through a shell.
int RunSystemctl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string prog = "systemctl";
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string UnitPath(const std::string& name) { return ServiceUnitFolder() + "/" + name + ".service"; }

}  // namespace

std::string ServiceUnitText(const TServiceDefinition& def) {
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + def.display_name + "\n";
  text += "After=network.target\n\n";
  text += "[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + QuoteExec(def.executable) + "\n";
  if (!def.account.empty()) text += "User=" + def.account + "\n";
  if (!def.state_folder.empty()) text += "Environment=" + QuoteExec("TIDEWELLPERCH_HOME=" + def.state_folder) + "\n";
  text += "KillSignal=SIGTERM\n";
  text += "Restart=on-failure\n\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

std::string ServiceUnitFolder() {
  const char* dir = std::getenv("TIDEWELLPERCH_UNIT_DIR");
  return (dir != nullptr && *dir != '\0') ? std::string(dir) : std::string("/etc/systemd/system");
}

DWORD InstallServiceUnit(const TServiceDefinition& def, std::string& message) {
  if (!IsSafeUnitValue(def.name) || !IsSafeUnitValue(def.display_name) || !IsSafeUnitValue(def.executable) ||
      !IsSafeUnitValue(def.state_folder) || def.name.find('/') != std::string::npos) {
    message = "The service definition holds characters a unit cannot carry";
    return ERROR_INVALID_PARAMETER;
  }
  if (!def.account.empty() && !IsValidServiceAccount(def.account)) {
    message = "The service account \"" + def.account + "\" is not a valid account of this machine";
    return ERROR_INVALID_SERVICE_ACCOUNT;
  }
  const std::string path = UnitPath(def.name);
  const std::string tmp = path + ".tmp";
  const std::string text = ServiceUnitText(def);
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    const DWORD code = WinErrorFromErrno(errno, true);
    message = "Cannot write " + tmp + ": " + std::strerror(errno);
    return code;
  }
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  const int saved = errno;
  close(fd);
  if (!written || rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = written ? errno : saved;
    unlink(tmp.c_str());
    message = "Cannot write " + path + ": " + std::strerror(err);
    return WinErrorFromErrno(err);
  }
  message = "Service unit written to " + path;
  if (SystemdRunning()) {
    RunSystemctl({"daemon-reload"});
    if (RunSystemctl({"enable", def.name + ".service"}) != 0) {
      message += "; enabling it with systemctl failed";
      return ERROR_GEN_FAILURE;
    }
    message += " and enabled";
  }
  return ERROR_SUCCESS;
}

DWORD UninstallServiceUnit(const std::string& name, std::string& message) {
  if (!IsSafeUnitValue(name) || name.find('/') != std::string::npos) {
    message = "Invalid service name";
    return ERROR_INVALID_PARAMETER;
  }
  const std::string path = UnitPath(name);
  if (access(path.c_str(), F_OK) != 0) {
    message = "No service unit at " + path;
    return ERROR_SERVICE_DOES_NOT_EXIST;
  }
  if (SystemdRunning()) RunSystemctl({"disable", name + ".service"});
  if (unlink(path.c_str()) != 0) {
    message = "Cannot remove " + path + ": " + std::strerror(errno);
    return WinErrorFromErrno(errno);
  }
  if (SystemdRunning()) RunSystemctl({"daemon-reload"});
  message = "Service unit removed from " + path;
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
  std::thread thread;
};

TStopRequest::TStopRequest() : watcher_(std::make_unique<Watcher>()) {
  sigemptyset(&watcher_->set);
  sigaddset(&watcher_->set, SIGTERM);
  sigaddset(&watcher_->set, SIGINT);
  sigaddset(&watcher_->set, SIGUSR1);  // private wake-up for the destructor
  pthread_sigmask(SIG_BLOCK, &watcher_->set, nullptr);
  watcher_->thread = std::thread([this] {
    for (;;) {
      int sig = 0;
      if (sigwait(&watcher_->set, &sig) != 0) continue;
      if (sig == SIGUSR1) return;
      requested_.store(true);
    }
  });
}

TStopRequest::~TStopRequest() {
  pthread_kill(watcher_->thread.native_handle(), SIGUSR1);
  watcher_->thread.join();
}

}  // namespace twp::platform::win
