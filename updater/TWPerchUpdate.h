// The updater program TWPerchUpdate: started by the service's update thread
// with a downloaded, verified installer as its one argument, it asks the
// service manager to stop the service TidewellPerch, runs the installer with
// "/VERYSILENT" and waits for it, asks for the service to start again, and
// writes every step to its log.
//
// The log is TWPServiceInstall.log in the service's data folder
// (<state>/data/Velmorix/TWFS/, which the service creates at every start; the
// updater creates no folder). It is appended to, mode 0600, one line per
// message: the local date and time, " -> ", the message, CR LF. After the stop
// request the log says "stop requested", and "has been stopped" only once the
// manager reports the service stopped.
//
// Thread-safety: one thread; the program is strictly sequential.
#pragma once

#include <string>
#include <vector>

#include "updater/ServiceControl.h"

namespace twp::updater {

inline constexpr char kServiceName[] = "TidewellPerch";
inline constexpr char kLogFileName[] = "TWPServiceInstall.log";

// The folder of the log (native path with a trailing "/"); empty when the
// state folder cannot be named.
std::string GetLogFolder();

// Appends one line to the log; any failure is swallowed and the line lost.
void WriteLog(const std::string& aMessage);

// "%d.%d.%d.%d" of the file's version record; "0.0.0.0" without one.
std::string GetFileVersionText(const std::string& aFileName);

// Runs the installer with "/VERYSILENT" and waits for it to end (its exit code
// is not read). Empty text when it ran, else the system's message why it
// could not be started.
std::string RunInstaller(const std::string& aInstaller);

// Asks `aControl` to start (aAction 0) or stop (aAction 1) the service;
// answers the message to log. `aDone` tells whether the request was made.
std::string ControlServiceState(IServiceControl& aControl, int aAction, bool& aDone);

// The whole program for the command-line arguments (without the program
// name); answers the exit code (always 0).
int RunUpdater(const std::vector<std::string>& aArgs, IServiceControl& aControl);

}  // namespace twp::updater
