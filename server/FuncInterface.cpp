#include "server/FuncInterface.h"

#include <sys/utsname.h>

#include <fstream>

#include "platform/rtl/SysUtils.h"
#include "twp_version.h"

namespace twp {

namespace rtl = platform::rtl;

namespace {

[[noreturn]] void NotAvailable() { throw rtl::Exception("not available"); }

// The release name from /etc/os-release ("Debian GNU/Linux 12 (bookworm)"),
// or "Linux" when it does not say.
std::string ReleaseName() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (!value.empty()) return value;
  }
  return "Linux";
}

// One line on the operating system: release name, kernel version and build,
// and the word size, as the clients show it.
std::string PlatformDescription() {
  std::string text = ReleaseName();
  struct utsname names {};
  if (::uname(&names) == 0) {
    text += std::string(" (") + names.sysname + " " + names.release + " " + names.version + ")";
  }
  text += sizeof(void*) == 8 ? " 64-bit Edition" : " 32-bit Edition";
  return text;
}

}  // namespace

void TAppSrvFunctions::GetVersionInfo(std::int32_t aTCPServerPort, TRtcValue& aResult) {
  try {
    auto& record = aResult.newRecord();
    // The service answers in Windows form, so it names itself a Windows platform.
    record.setInteger("platform", pfWindows);
    record.setString("platformname", PlatformDescription());
    record.setString("versionasstring",
                     std::to_string(TWP_VERSION_MAJOR) + "." + std::to_string(TWP_VERSION_MINOR) + "." +
                         std::to_string(TWP_VERSION_RELEASE) + "." + std::to_string(TWP_VERSION_BUILD));
    record.setInteger("major", TWP_VERSION_MAJOR);
    record.setInteger("minor", TWP_VERSION_MINOR);
    record.setInteger("release", TWP_VERSION_RELEASE);
    record.setInteger("build", TWP_VERSION_BUILD);
    record.setInteger("tcptransfersport", aTCPServerPort);
  } catch (const rtl::Exception& e) {
    aResult.setNull();
    aResult.setException(e.Message());
  }
}

void TAppSrvFunctions::CommonDirs(ECommonDirectories /*aDir*/, TRtcValue& /*aResult*/) { NotAvailable(); }

void TAppSrvFunctions::EvalVariable(const std::string& /*aVariable*/, TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::FSDetails(TRtcValue& /*aResult*/) { NotAvailable(); }

void TAppSrvFunctions::GetSettings(TRtcValue& /*aResult*/) { NotAvailable(); }

void TAppSrvFunctions::SetSettings(const std::string& /*aTWMSaddress*/, const std::string& /*aPassword*/,
                                   bool /*aResetPasswordToBlank*/, std::int32_t /*aTWMSport*/,
                                   std::int32_t /*aTWFSport*/, std::int64_t /*aCacheSize*/,
                                   TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::SetShadowCopyMode(EShadowCopyMode /*aMode*/, const std::string& /*aSessionUser*/,
                                         TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::GetShadowCopyState(const std::string& /*aSessionUser*/, TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::RequestRansomDetectState(TRtcValue& /*aResult*/) { NotAvailable(); }

void TAppSrvFunctions::InitRansomDetection(const std::string& /*aFilename*/, const std::string& /*aMD5Hash*/,
                                           const RtcByteArray& /*aData*/, TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::DoesDriveExist(const std::string& /*aPath*/, bool /*aFlushDrive*/,
                                      TRtcValue& /*aResult*/) {
  NotAvailable();
}

}  // namespace twp
