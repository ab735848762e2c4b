/*
 * Carries out one update in a fixed order and logs it: check the installer file, request the stop,
 * wait for it, run the installer, request the start. Once the installer file is found, a failed
 * step is written to the log and the sequence goes on, so the start is still requested after a
 * failed stop or a failed launch. ControlServiceState turns outcomes and exceptions into log text,
 * and RunInstaller does the same for a launch error. WriteLog opens and closes the file for each
 * line, so no log state is kept between steps.
 */
#include "updater/TWPerchUpdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/FileVersion.h"
#include "platform/win/Process.h"
#include "platform/win/ServiceApp.h"
#include "platform/win/StateFolder.h"
#include "platform/win/WinError.h"
#include "twp_version.h"

namespace twp::updater {

namespace rtl = platform::rtl;
namespace win = platform::win;

namespace {

// The program's own version record, read back from the program file.
[[gnu::used]] const char kOwnVersionRecord[] = "TWPFileVersion=" TWP_VERSION_STRING;

const std::string kServiceTag = std::string("[") + kServiceName + "] ";

// The locale's formats are looked up at the first call and kept for the rest of the run.
std::string TimeStamp() {
  static const rtl::TFormatSettings settings = rtl::FormatSettingsForLocale(rtl::UserDefaultLocaleName());
  return rtl::FormatDateTime(settings.ShortDateFormat + " " + settings.LongTimeFormat, rtl::Now(), settings);
}

// stat follows symbolic links, so a link to a file counts as one; a directory does not, nor does
// an empty name.
bool FileExists(const std::string& name) {
  struct stat st {};
  return !name.empty() && ::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::string GetLogFolder() {
  const std::string data = win::DataFolderPath();
  return data.empty() ? std::string() : data + "/Velmorix/TWFS/";
}

void WriteLog(const std::string& aMessage) {
  try {
    const std::string folder = GetLogFolder();
    if (folder.empty()) return;
    const std::string line = TimeStamp() + " -> " + aMessage + "\r\n";
    // O_CREAT makes the file but not its folder: without the folder open fails and the line is
    // lost. O_NOFOLLOW refuses a log name that is a symbolic link. The mode given here applies
    // only to a new file, which is why fchmod follows for one that already exists.
    const int fd = ::open((folder + kLogFileName).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0) return;
    // The log names the installer and the service's state: only its owner reads it.
    ::fchmod(fd, 0600);
    const ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
  } catch (...) {
    // The log never stops the update.
  }
}

std::string GetFileVersionText(const std::string& aFileName) {
  win::TFileVersion version;
  win::GetFileVersionRecord(aFileName, version);
  return win::FileVersionText(version);
}

std::string RunInstaller(const std::string& aInstaller) {
  // A bare name would be looked up on PATH: the installer is the file named.
  const std::string path = aInstaller.find('/') == std::string::npos ? "./" + aInstaller : aInstaller;
  // "setup.exe" is run as "./setup.exe", while a path with a slash is passed on unchanged. Only a
  // failure to start is reported.
  const win::TProcessResult run = win::RunProcess({path, "/VERYSILENT"});
  return run.SpawnError == 0 ? std::string() : win::SysErrorMessage(win::WinErrorFromErrno(run.SpawnError));
}

std::string ControlServiceState(IServiceControl& aControl, int aAction, bool& aDone) {
  // Cleared first, so that each error return and an exception leave it false.
  aDone = false;
  try {
    // Any action other than 0 requests a stop.
    const IServiceControl::TOutcome outcome =
        aAction == 0 ? aControl.Start(kServiceName) : aControl.RequestStop(kServiceName);
    switch (outcome.Result) {
      case IServiceControl::TResult::NoManager: return "Error opening service manager. " + outcome.Message;
      case IServiceControl::TResult::NoService: return kServiceTag + "Error locating service: " + outcome.Message;
      case IServiceControl::TResult::Failed: return kServiceTag + outcome.Message;
      case IServiceControl::TResult::Done: break;
    }
    aDone = true;
    return kServiceTag +
           (aAction == 0 ? "Tidewell Perch service has been started." : "Tidewell Perch service stop requested.");
  } catch (const std::exception& e) {
    // An exception becomes a log message of the form class:text instead of leaving the function,
    // so RunUpdater can go on to its next step.
    return std::string(rtl::ExceptionClassName(e)) + ":" + e.what();
  }
}

int RunUpdater(const std::vector<std::string>& aArgs, IServiceControl& aControl) {
  WriteLog("***** START LOG *****");
  WriteLog("Tidewell Perch Update V" + GetFileVersionText(win::ProgramPath()) + " has been started.");
  // Without an argument the name is empty, which FileExists rejects; the run then ends with the
  // error line and the service is not touched.
  const std::string installer = aArgs.empty() ? std::string() : aArgs[0];
  if (!FileExists(installer)) {
    WriteLog("[Error] Could not locate Tidewell Perch Installer at location " + installer);
  } else {
    WriteLog("Tidewell Perch Installer V" + GetFileVersionText(installer) + " has been found.");

    WriteLog("Shutting down Tidewell Perch service.");
    bool done = false;
    std::string message = ControlServiceState(aControl, 1, done);
    if (!message.empty()) WriteLog(message);
    // If the stop request was not accepted there is nothing to wait for, and the wait could use up
    // its whole limit.
    if (done) {
      // The installer runs in any case; the log tells whether the old service
      // was still running when it did.
      WriteLog(kServiceTag + (aControl.WaitUntilStopped(kServiceName) ? "Tidewell Perch service has been stopped."
                                                                        : "Tidewell Perch service has not stopped."));
    }

    WriteLog("Launching Tidewell Perch Installer.");
    const std::string failure = RunInstaller(installer);
    if (!failure.empty()) WriteLog("[Error] Running Tidewell Perch Installer returned error message: " + failure);

    WriteLog("Starting Tidewell Perch service.");
    // Reached whatever the stop and the installer gave, so that a failed update does not leave the
    // service down.
    message = ControlServiceState(aControl, 0, done);
    if (!message.empty()) WriteLog(message);
  }
  WriteLog("***** END LOG *****");
  return 0;
}

}  // namespace twp::updater
