/*
 * Asks TWMS for a newer service version, fetches and tests its installer, and starts the updater
 * once the clients are gone. Execute alternates passes and waits; RunPass either goes through
 * CheckForUpdate (version query, download, tests) or, when FTWFSInstReady is already set, goes
 * straight to RunUpdaterWhenIdle. Failures travel as exceptions up to RunPass, which ends the pass
 * there. The time of the check is stored at the end of CheckForUpdate, so a pass that raised
 * earlier is repeated by the next one. Connection notifications share just the count and the last
 * disconnection with the passes, under FConnLock.
 */
#include "server/TWFSUpdater.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "foundation/HashingAlg.h"
#include "foundation/ThreadStart.h"
#include "platform/crypto/Signature.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/FileStream.h"
#include "platform/win/Identity.h"
#include "platform/win/Process.h"
#include "platform/win/ServiceApp.h"
#include "platform/win/StateFolder.h"
#include "platform/win/WinError.h"
#include "server/ServiceSettings.h"
#include "server/TWMSClientModule.h"
#include "twp_version.h"

namespace twp {

namespace rtl = platform::rtl;
namespace win = platform::win;

namespace {

// Days between two update checks.
constexpr double kCheckEveryDays = 7.0;
// How long the last client must have been gone before the updater starts.
constexpr double kIdleDays = 5.0 / (24 * 60);
// How long version-query errors are only counted before a summary is logged.
constexpr int kErrorPeriodHours = 3;

// The current time in UTC as a date-time.
rtl::TDateTime SystemNowUTC() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Milliseconds become days, the unit of a date-time, and are added to the day number of 1
  // January 1970: 43200000 ms after that midnight adds 0.5, which is noon.
  return rtl::kUnixDateDelta + static_cast<double>(ms) / 86400000.0;
}

std::string SystemMessageOfErrno(int err) { return win::SysErrorMessage(win::WinErrorFromErrno(err)); }

// Starts the updater where stopping the service cannot stop it: under
// systemd a transient unit of its own (the service's control group is
// emptied when the service stops), otherwise in a session of its own.
std::string LaunchOutsideService(const std::string& aUpdater, const std::string& aInstaller) {
  if (!win::SystemdRunning()) {
    const int err = win::StartDetachedProcess({aUpdater, aInstaller});
    return err == 0 ? std::string() : SystemMessageOfErrno(err);
  }
  // The time in seconds gives each launch a unit name of its own, and --collect unloads the unit
  // even when it failed. Without --wait, systemd-run returns once the unit is started and does not
  // stay until the updater ends.
  std::vector<std::string> argv{"systemd-run", "--quiet", "--collect", "--no-ask-password",
                                "--unit=TWPerchUpdate-" + std::to_string(::time(nullptr))};
  // A transient unit is started by systemd and does not inherit this process's environment, so the
  // home folder has to be passed on explicitly.
  if (const char* home = std::getenv("TIDEWELLPERCH_HOME"); home != nullptr && *home != '\0')
    argv.push_back(std::string("--setenv=TIDEWELLPERCH_HOME=") + home);
  // The "--" ends systemd-run's own options; what follows is the command and its argument.
  argv.insert(argv.end(), {"--", aUpdater, aInstaller});
  const win::TProcessResult run = win::RunProcess(argv, true);
  // Two failures are told apart: systemd-run could not be started at all (an errno), or it ran and
  // refused (an exit code with its output as the reason).
  if (run.SpawnError != 0) return SystemMessageOfErrno(run.SpawnError);
  if (run.ExitCode == 0) return {};
  // Trailing line ends are cut because the caller puts this text in the middle of its own message.
  // If nothing is left, the exit code serves as the reason, since empty text would mean success.
  std::string why = run.Output;
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ')) why.pop_back();
  return why.empty() ? "systemd-run ended with exit code " + std::to_string(run.ExitCode) : why;
}

// A version part must lie between 0 and 65535, as the record holds 16 bits for each.
win::TFileVersion ToFileVersion(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
  return {static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b), static_cast<std::uint16_t>(c),
          static_cast<std::uint16_t>(d)};
}

std::string VersionText(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
}

}  // namespace

TUpdEnvironment TUpdEnvironment::Default() {
  TUpdEnvironment env;
  env.Now = [] { return rtl::Now(); };
  // UTC is used for the stored time of the last check, so a change of time zone does not shift the
  // week. Local time serves the disconnection and error periods, which live in memory.
  env.NowUTC = SystemNowUTC;
  env.Launch = LaunchOutsideService;
  env.OwnVersion = {TWP_VERSION_MAJOR, TWP_VERSION_MINOR, TWP_VERSION_RELEASE, TWP_VERSION_BUILD};
  env.UpdaterPath = (std::filesystem::path(win::ProgramPath()).parent_path() / "TWPerchUpdate").string();
  env.InstallerPath = win::TempFolderPath() + "/TidewellPerch_Setup.exe";
  return env;
}

TTWFSUpdThread::TTWFSUpdThread(TLogCallBack aLogCallBack)
    : TTWFSUpdThread(std::move(aLogCallBack), TUpdEnvironment::Default(), true) {}

// FTWFSInstFName is initialised from FEnv, not from the moved-from parameter; this relies on FEnv
// being declared before it in the class.
TTWFSUpdThread::TTWFSUpdThread(TLogCallBack aLogCallBack, TUpdEnvironment aEnvironment, bool aStartThread)
    : FLogCallBack(std::move(aLogCallBack)), FEnv(std::move(aEnvironment)), FTWFSInstFName(FEnv.InstallerPath) {
  if (!aStartThread) return;
  try {
    // The new thread uses the members at once, so it is started in the body, after all of them
    // have been initialised.
    FThread = StartThread("The update thread", "no updates are looked for", [this] { Execute(); });
  } catch (const rtl::Exception&) {
    // Updates only keep the service current: it serves on without them. The
    // reason has been logged with the refusal.
    Log("No updates are looked for until the service starts again", kLogWarning);
  }
}

TTWFSUpdThread::~TTWFSUpdThread() {
  Terminate();
  // Joining comes before the members are destroyed, because a pass in progress still uses them.
  // Nothing is joinable when no thread was asked for or its start was refused.
  if (FThread.joinable()) FThread.join();
}

void TTWFSUpdThread::Terminate() {
  // Set before the event, so that the woken thread finds it when it tests the loop condition.
  FTerminated.store(true);
  {
    // Setting the flag under the lock keeps the wake-up from falling between the waiter's test of
    // the flag and its going to sleep, where it would be lost for a whole interval.
    std::lock_guard<std::mutex> hold(FEventLock);
    FEventSignal = true;
  }
  FEventCond.notify_all();
}

void TTWFSUpdThread::ListenStart(platform::rtc::TRtcHttpServer&) {}
void TTWFSUpdThread::ListenStop(platform::rtc::TRtcHttpServer&) {}
void TTWFSUpdThread::ListenError(platform::rtc::TRtcHttpServer&, const std::exception&) {}

void TTWFSUpdThread::ClientConnect(const platform::rtc::TRtcConnection&) {
  std::lock_guard<std::mutex> hold(FConnLock);
  ++FNumOfConnections;
  FLastDisconnection = -1;
}

void TTWFSUpdThread::ClientDisconnect(const platform::rtc::TRtcConnection&) {
  // The clock is read before the lock is taken, so the supplied function never runs under
  // FConnLock.
  const TDateTime now = FEnv.Now();
  std::lock_guard<std::mutex> hold(FConnLock);
  if (FNumOfConnections > 0) --FNumOfConnections;
  // A surplus notification at count 0 also comes here and renews the time, which makes the idle
  // period start again.
  if (FNumOfConnections == 0) FLastDisconnection = now;
}

std::int32_t TTWFSUpdThread::NumOfConnections() const {
  std::lock_guard<std::mutex> hold(FConnLock);
  return FNumOfConnections;
}

rtl::TDateTime TTWFSUpdThread::LastDisconnection() const {
  std::lock_guard<std::mutex> hold(FConnLock);
  return FLastDisconnection;
}

void TTWFSUpdThread::Log(const std::string& aMessage, std::uint32_t aEventType) const {
  if (FLogCallBack) FLogCallBack(aMessage, aEventType);
}

void TTWFSUpdThread::Execute() {
  win::BeginServiceThread();
  // Linux allows 15 characters for a thread name; this one has 14.
  pthread_setname_np(pthread_self(), "TTWFSUpdThread");
  while (!FTerminated.load()) {
    RunPass();
    std::unique_lock<std::mutex> hold(FEventLock);
    // A signal given while a pass was running is still set here, so the wait returns at once. The
    // predicate also sends a spurious wake-up back to sleep.
    FEventCond.wait_for(hold, std::chrono::milliseconds(kPassInterval_ms), [this] { return FEventSignal; });
    FEventSignal = false;  // auto-reset
  }
}

void TTWFSUpdThread::RunPass() {
  try {
    // Settings are loaded afresh in every pass, so a changed TWMS address takes effect without a
    // restart.
    TTWFSConfigRecord config;
    config.Load();
    if (!config.TWMS_Address.empty()) {
      bool noUpdate = false;
      const TDateTime lastCheck = GetLastUpdateCheck(noUpdate);
      // A negative last check means there has been none. The absolute difference lets a stored
      // time far in the future, left after the clock was set back, count as due too: 30 days ahead
      // is due, 6 days ahead or behind is not, exactly 7 is.
      const bool due = !noUpdate && !FTWFSInstReady &&
                       (lastCheck < 0 || std::fabs(FEnv.NowUTC() - lastCheck) >= kCheckEveryDays);
      if (due) {
        if (CheckForUpdate()) {
          // Set before the hand-over is tried, so that if clients are connected or the launch
          // fails, later passes go to the branch below and do not download again.
          FTWFSInstReady = true;
          RunUpdaterWhenIdle();
        }
      } else if (FTWFSInstReady) {
        RunUpdaterWhenIdle();
      }
    }
  } catch (const EWrongSettingType&) {
    // A setting of the wrong type ends each pass until it is mended; where it
    // was read it was reported, once.
  } catch (const std::exception& e) {
    // TWMS unreachable, a failed download or test: this pass ends, a later
    // one tries again.
    Log(e.what(), win::EVENTLOG_WARNING_TYPE);
  }
  // Reached after a caught exception as well, so the count also rises for passes that ended in a
  // warning.
  pass_count_.fetch_add(1);
}

bool TTWFSUpdThread::CheckForTWFSUpdateVersion(std::int32_t& aMajor, std::int32_t& aMinor, std::int32_t& aRelease,
                                               std::int32_t& aBuild) {
  try {
    TTWFSConfigRecord config;
    config.Load();
    TTWMSClientDM client(TTWMSClientDM::PrepareRTCSettings(config.TWMS_Address, config.TWMS_Port));
    // Raised so that a refused connection takes the same counting path as an error thrown by the
    // client.
    if (!client.Connect()) throw rtl::Exception("Error connecting to TWMS!");
    client.CheckTWFSVersion(aMajor, aMinor, aRelease, aBuild);
    // A success closes the error period; the next failure is then reported at once as the first of
    // a new one.
    FLastConnErr.clear();
    FLastConnErrTime = -1;
    FLastConnErrInst = 0;
    return true;
  } catch (const std::exception& e) {
    FLastConnErr = std::string("TWFSUpdater.CheckForTWFSUpdateVersion: ") + e.what();
    ++FLastConnErrInst;
    const TDateTime now = FEnv.Now();
    // A negative time means no error period is open: this failure opens one and is reported
    // immediately.
    if (FLastConnErrTime < 0) {
      FLastConnErrTime = now;
      throw rtl::Exception(FLastConnErr);
    }
    // Three hours are 0.125 days. Failures at 0, 1, 2 and 3 hours and at 3 hours 1 minute give one
    // report at 0 and, at the last, a summary counting 5, since the first is included. A new
    // silent period then starts from now.
    if (now - FLastConnErrTime > kErrorPeriodHours / 24.0) {
      const std::string summary = FLastConnErr + " [Occured " + std::to_string(FLastConnErrInst) +
                                  " times in the last " + std::to_string(kErrorPeriodHours) + " hours]";
      FLastConnErr.clear();
      FLastConnErrInst = 0;
      FLastConnErrTime = now;
      throw rtl::Exception(summary);
    }
    // A counted failure is no exception, but CheckForUpdate still returns without storing the
    // check time, so the next pass asks again.
    return false;
  }
}

std::string TTWFSUpdThread::DownloadTWFSInstaller(const std::string& aFileName) {
  try {
    TTWFSConfigRecord config;
    config.Load();
    TTWMSClientDM client(TTWMSClientDM::PrepareRTCSettings(config.TWMS_Address, config.TWMS_Port));
    if (!client.Connect()) throw rtl::Exception("Error connecting to TWMS!");

    // A file left by an earlier attempt goes; the new one is created afresh,
    // so nothing that someone put in its place is written through.
    std::string problem;
    if (!win::EnsureTempFolder(&problem)) throw rtl::Exception(problem);
    if (::unlink(aFileName.c_str()) != 0 && errno != ENOENT)
      throw rtl::Exception("Cannot remove " + aFileName + ": " + SystemMessageOfErrno(errno));
    // O_EXCL refuses anything that appeared since the unlink, a link included. Mode 0600 leaves
    // the file without execute permission until CheckForUpdate has verified it.
    const int fd = ::open(aFileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw rtl::Exception("Cannot create " + aFileName + ": " + SystemMessageOfErrno(errno));
    win::THandleStream file(win::FileHandle::Adopt(fd));

    std::string signature;
    std::string hash;
    std::int64_t part = 1;
    std::int64_t fileSize = -1;
    std::int64_t remaining = 0;
    std::int64_t written = 0;
    do {
      // Tested before each part, so a stop waits for one part at most and not for the whole
      // installer.
      if (FTerminated.load()) throw rtl::Exception("The download was stopped");
      std::int64_t partFileSize = 0;
      if (!client.GetNewTWFSVersion(file, part, kPartSize, partFileSize, remaining, hash, &signature))
        throw rtl::Exception("TWMS sent no data for part " + std::to_string(part));
      // The client writes the part into the file, so its length is how far the position moved. For
      // a file of 300000 bytes the parts bring 131072, 131072 and 37856, with 168928, 37856 and 0
      // remaining.
      const std::int64_t got = file.Position() - written;
      written += got;
      // Each part holds at most what was asked for, every part names the same
      // size, and the remaining count is exactly what has not come yet: the
      // loop ends after at most size / part size parts.
      if (fileSize < 0) fileSize = partFileSize;
      if (got > kPartSize || partFileSize != fileSize || written > fileSize || remaining != fileSize - written)
        throw rtl::Exception("TWMS sent part " + std::to_string(part) + " with a wrong size");
      ++part;
    } while (remaining > 0);

    // Writing left the position at the end; the digest has to start from the first byte.
    file.SetPosition(0);
    if (TMD5Hash::Hash(file, -1, true) != hash) throw rtl::Exception("Tidewell Perch installer hash mismatch!");
    return signature;
  } catch (const std::exception& e) {
    throw rtl::Exception(std::string("TWFSUpdater.DownloadTWFSInstaller: ") + e.what());
  }
}

bool TTWFSUpdThread::CheckForUpdate() {
  std::int32_t major = 0, minor = 0, release = 0, build = 0;
  if (!CheckForTWFSUpdateVersion(major, minor, release, build)) return false;
  bool result = false;
  // An equal or older version skips the download, but the check still counts as done and its time
  // is stored below.
  if (FEnv.OwnVersion < ToFileVersion(major, minor, release, build)) {
    const std::string signature = DownloadTWFSInstaller(FTWFSInstFName);
    win::TFileVersion actual;
    win::GetFileVersionRecord(FTWFSInstFName, actual);
    // This raises before the check time is stored, so the next pass queries and downloads again,
    // unlike a missing or wrong signature.
    if (actual != ToFileVersion(major, minor, release, build)) {
      throw rtl::Exception("Tidewell Perch installer version mismatch. Reported " +
                           VersionText(major, minor, release, build) + ", actual is " +
                           win::FileVersionText(actual));
    }
    // A download that cannot be trusted is kept for the administrator but not
    // run; the check counts as done, so it is not fetched again every pass.
    const std::string key = GetUpdatePublicKey();
    // Stays empty as long as nothing speaks against the installer; a text here is both the verdict
    // and the reason logged.
    std::string problem;
    if (key.empty()) {
      problem = "no public key is configured (UpdatePublicKey)";
    } else if (signature.empty()) {
      problem = "TWMS sent no signature for it";
    } else if (platform::crypto::VerifyFileSignature(key, FTWFSInstFName, signature, problem) &&
               ::chmod(FTWFSInstFName.c_str(), 0700) != 0) {
      // Reached when the signature verified but the chmod failed. A failed verification leaves its
      // own reason in `problem` and skips the chmod, so the file stays at 0600.
      problem = "it cannot be made executable: " + SystemMessageOfErrno(errno);
    }
    if (problem.empty()) {
      result = true;
    } else {
      Log("Tidewell Perch installer " + VersionText(major, minor, release, build) + " was downloaded to " +
              FTWFSInstFName + " but is not run: " + problem,
          win::EVENTLOG_WARNING_TYPE);
    }
  }
  SetLastUpdateCheck(FEnv.NowUTC());
  return result;
}

void TTWFSUpdThread::RunUpdaterWhenIdle() {
  {
    // Both values are read under one lock, so the count and the time belong together.
    std::lock_guard<std::mutex> hold(FConnLock);
    if (FNumOfConnections > 0) return;
    // A negative time means no client has left since the start, and the updater may go at once.
    // Exactly five minutes still waits.
    if (FLastDisconnection >= 0 && FEnv.Now() - FLastDisconnection <= kIdleDays) return;
  }
  // Called outside the lock, so connection notifications are not held up while the launch runs. If
  // it raises, the flag below stays set and the next pass tries again with the same file.
  RunTWFSUpdater(FTWFSInstFName);
  FTWFSInstReady = false;
}

void TTWFSUpdThread::RunTWFSUpdater(const std::string& aInstaller) {
  const std::string why = FEnv.Launch(FEnv.UpdaterPath, aInstaller);
  if (!why.empty()) throw rtl::Exception("TWFSUpdater.RunTWFSUpdater: " + why + " [" + FEnv.UpdaterPath + "]");
}

}  // namespace twp
