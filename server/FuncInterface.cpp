// TAppSrvFunctions: the remote operations that describe the machine and the
// service, change the service's settings and the session's use of shadow
// copies, expand path variables and keep the ransomware marker.
#include "server/FuncInterface.h"

#include <sys/utsname.h>

#include <fstream>

#include "foundation/FileAttrs.h"
#include "foundation/FilenameUtils.h"
#include "foundation/HashingAlg.h"
#include "foundation/WinSpecialFolders.h"
#include "foundation/WinVSS.h"
#include "foundation/WindowsFS.h"
#include "foundation/WindowsInfo.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/FileStream.h"
#include "platform/win/PathMapper.h"
#include "platform/win/StateFolder.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinError.h"
#include "platform/win/WinNet.h"
#include "server/AppServer_Module.h"
#include "server/HashThread.h"
#include "server/PathVariables.h"
#include "server/ServiceSettings.h"
#include "server/TWMSLogon.h"
#include "twp_version.h"

namespace twp {

namespace rtl = platform::rtl;
namespace win = platform::win;

namespace {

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
// and the word size, as the clients show it. Made once: none of it changes
// while the service runs, and version calls are frequent.
std::string MakePlatformDescription() {
  std::string text = ReleaseName();
  struct utsname names {};
  if (::uname(&names) == 0) {
    text += std::string(" (") + names.sysname + " " + names.release + " " + names.version + ")";
  }
  text += sizeof(void*) == 8 ? " 64-bit Edition" : " 32-bit Edition";
  return text;
}

const std::string& PlatformDescription() {
  static const std::string description = MakePlatformDescription();
  return description;
}

// The answer of an operation whose failures are exception values carrying
// only the message.
void AnswerFailure(TAppSrvFunctions::TRtcValue& aResult, const std::string& message) {
  aResult.setNull();
  aResult.setException(message);
}

// ---- common folders

// A drive root keeps its backslash ("C:\"), as "C:" alone names no folder.
std::string WithoutTrailingBackslash(const std::string& folder) {
  if (folder.size() > 3 && folder.back() == '\\') return folder.substr(0, folder.size() - 1);
  return folder;
}

// A shell folder as SHGetFolderPathW answers it: without a trailing
// backslash; empty when this machine has no such folder.
std::string ShellFolder(int aFolderId) { return WithoutTrailingBackslash(GetSpecialFolder(aFolderId, false)); }

// A known folder, or the shell folder `aFallback` when it cannot be named.
std::string KnownFolder(int aKnownId, int aFallback) {
  const std::string known = GetSpecialFolder(aKnownId, false);
  return known.empty() ? ShellFolder(aFallback) : WithoutTrailingBackslash(known);
}

// The service's temporary folder in Windows form, with a trailing backslash.
std::string TempFolder() {
  std::string folder;
  if (!win::NativeToWindowsName(win::TempFolderPath(), folder)) return {};
  if (folder.back() != '\\') folder += '\\';
  return folder;
}

// ---- the ransomware marker

constexpr const char* kMarkerMissing = "Ransomware marker file does not exist";
constexpr const char* kMarkerMismatch = "Ransomware marker file hash mismatch";

// True when a file (not a folder) of that name exists, links followed. A name
// that cannot be looked up for another reason (access denied) counts as
// existing, so that opening it reports why.
bool MarkerExists(const std::string& name) {
  win::FileHandle handle =
      win::CreateFileW(name, 0, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                       win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS);
  if (!handle) {
    const win::DWORD error = win::GetLastError();
    return error != win::ERROR_FILE_NOT_FOUND && error != win::ERROR_PATH_NOT_FOUND;
  }
  win::BY_HANDLE_FILE_INFORMATION info{};
  return !win::GetFileInformationByHandle(handle, &info) ||
         (info.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The MD5 digest of the whole file, read from its start while others are
// kept from writing it; `stop` may end it early (EAbort).
std::string FileMD5(const std::string& name, const TDigestStop& stop) {
  win::TFileStream in(name, win::fmOpenRead | win::fmShareDenyWrite);
  return TMD5Hash::Hash(in, -1, false, stop);
}

// A port that setsettings stores: 0 or less keeps the stored one; above
// 65535 no port exists.
void CheckPort(const char* what, std::int32_t port) {
  if (port > 65535) {
    throw rtl::Exception(std::string("The ") + what + " port " + std::to_string(port) +
                         " is not a port number from 1 to 65535");
  }
}

}  // namespace

TAppSrvFunctions::TAppSrvFunctions(std::shared_ptr<ITWMSLogon> aTWMS, TVSSManager* aVSSManager)
    : FTWMS(aTWMS ? std::move(aTWMS) : std::make_shared<TTWMSLogonClient>()), FVSSManager(aVSSManager) {}

TAppSrvFunctions::~TAppSrvFunctions() = default;

namespace {

[[noreturn]] void NoRoomForAnswer() {
  throw rtl::Exception("Not enough memory is free for this answer now; try again shortly");
}

}  // namespace

void TakeAnswerMemory(platform::rtc::TRtcAnswerMemory& aMemory, std::uint64_t aBytes) {
  if (!aMemory.Take(aBytes)) NoRoomForAnswer();
}

void TakeAnswerCodeMemory(platform::rtc::TRtcAnswerMemory& aMemory, std::uint64_t aBytes) {
  if (!aMemory.TakeAhead(aBytes)) NoRoomForAnswer();
}

TVSSManager& TAppSrvFunctions::VSS() const { return FVSSManager != nullptr ? *FVSSManager : VSSManager(); }

// ---- machine information

void TAppSrvFunctions::FSDetails(TRtcValue& aResult) {
  auto& record = aResult.newRecord();
  // Every answer is in Windows form, so the service names itself a Windows
  // platform; but the file systems below are case-sensitive, and a client
  // told otherwise would merge names that differ only in case.
  record.setInteger("platform", pfWindows);
  record.setString("platformname", ReleaseName());
  record.setBoolean("driveletters", true);
  record.setBoolean("deltacopy", true);
  record.setBoolean("shadowcopy", true);
  record.setString("slash", "\\");
  record.setString("volume", ":");
  record.setBoolean("casesensitive", true);
}

void TAppSrvFunctions::GetVersionInfo(std::int32_t aTCPServerPort, TRtcValue& aResult) {
  try {
    auto& record = aResult.newRecord();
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
    AnswerFailure(aResult, e.Message());
  }
}

void TAppSrvFunctions::CommonDirs(ECommonDirectories aDir, TRtcValue& aResult) {
  switch (aDir) {
    case ECD_Home: aResult.setWideString(ShellFolder(CSIDL_APPDATA)); break;
    case ECD_Temp: aResult.setWideString(TempFolder()); break;
    case ECD_Documents: aResult.setWideString(ShellFolder(CSIDL_PERSONAL)); break;
    case ECD_SharedDocuments: aResult.setWideString(ShellFolder(CSIDL_COMMON_DOCUMENTS)); break;
    case ECD_Library: aResult.setWideString(GetProgramFolder(false)); break;
    case ECD_CachePath: aResult.setWideString(ShellFolder(CSIDL_LOCAL_APPDATA)); break;
    case ECD_PublicPath: aResult.setWideString(ShellFolder(CSIDL_COMMON_APPDATA)); break;
    case ECD_PicturesPath:
    case ECD_CameraPath: aResult.setWideString(ShellFolder(CSIDL_MYPICTURES)); break;
    case ECD_SharedPicturesPath:
    case ECD_SharedCameraPath: aResult.setWideString(ShellFolder(CSIDL_COMMON_PICTURES)); break;
    case ECD_MusicPath:
    case ECD_AlarmsPath:
    case ECD_RingtonesPath: aResult.setWideString(ShellFolder(CSIDL_MYMUSIC)); break;
    case ECD_SharedMusicPath:
    case ECD_SharedAlarmsPath:
    case ECD_SharedRingtonesPath: aResult.setWideString(ShellFolder(CSIDL_COMMON_MUSIC)); break;
    case ECD_MoviesPath: aResult.setWideString(ShellFolder(CSIDL_MYVIDEO)); break;
    case ECD_SharedMoviesPath: aResult.setWideString(ShellFolder(CSIDL_COMMON_VIDEO)); break;
    case ECD_DownloadsPath:
      aResult.setWideString(KnownFolder(SF_FOLDERID_Downloads, CSIDL_PERSONAL));
      break;
    case ECD_SharedDownloadsPath:
      aResult.setWideString(KnownFolder(SF_FOLDERID_PublicDownloads, CSIDL_COMMON_DOCUMENTS));
      break;
    default: aResult.setNull(); break;
  }
}

void TAppSrvFunctions::EvalVariable(const std::string& aVariable, TRtcValue& aResult) {
  try {
    aResult.setWideString(ExpandVariables(aVariable));
  } catch (const rtl::Exception& e) {
    AnswerFailure(aResult, e.Message());
  }
}

void TAppSrvFunctions::DoesDriveExist(const std::string& aPath, bool aFlushDrive, TRtcValue& aResult) {
  bool exists = true;
  bool no_disk = false;
  const std::string name = TFilenameUtils::UnWideFilename(aPath, false);
  const std::string bare = TFilenameUtils::UnWideFilename(name, false);
  if (bare != "\\" && !bare.empty()) {
    if (win::Utf16Length(name) >= 3 && name[1] == ':') {
      exists = TWindowsFS::DriveExists(static_cast<unsigned char>(name[0]), no_disk, nullptr) && !no_disk;
      if (exists && aFlushDrive) (void)TWindowsFS::FlushOpenFiles(name, nullptr);
    } else if (name.rfind("\\\\", 0) == 0) {
      // Answered from the share map alone: no host is contacted for a client.
      exists = win::WNetGetResourceInformationW(TFilenameUtils::ExcludeTrailingPathDelimiter(name)) == 0;
    } else {
      exists = false;
    }
  }
  auto& record = aResult.newRecord();
  record.setBoolean("exists", exists);
  record.setBoolean("nodisk", no_disk);
}

// ---- settings

void TAppSrvFunctions::GetSettings(TRtcValue& aResult) {
  try {
    TTWFSConfigRecord config;
    config.Load();
    auto& record = aResult.newRecord();
    record.setWideString("TWMSaddress", config.TWMS_Address);
    record.setInteger("TWMSport", config.TWMS_Port);
    record.setInteger("TWFSport", config.TWFS_Port);
    record.setWideString("password", config.LocalPassword);
    record.setLargeInt("cachesize", config.MaxHashCacheSize);
  } catch (const rtl::Exception& e) {
    AnswerFailure(aResult, e.Message());
  }
}

void TAppSrvFunctions::SetSettings(const std::string& aTWMSaddress, const std::string& aPassword,
                                   bool aResetPasswordToBlank, std::int32_t aTWMSport, std::int32_t aTWFSport,
                                   std::int64_t aCacheSize, TRtcValue& aResult) {
  try {
    CheckPort("TWMS", aTWMSport);
    CheckPort("TWFS", aTWFSport);
    if (!aTWMSaddress.empty()) {
      // Only an address that answers as a management service is stored. A
      // port of 0 or less keeps the stored one, so that is the one to probe.
      std::int32_t port = aTWMSport;
      if (port <= 0) {
        TTWFSConfigRecord stored;
        stored.Load();
        port = stored.TWMS_Port;
      }
      std::string user;
      std::string password;
      GetTWMSProbeAccount(user, password);
      bool is_admin = false;
      std::string answer_problem;  // the probe user's answer does not matter
      (void)FTWMS->LoginOnTWMS(aTWMSaddress, port, user, password, is_admin, answer_problem);
    }
    TTWFSConfigRecord config;
    config.TWMS_Address = aTWMSaddress;
    config.TWMS_Port = aTWMSport;
    config.TWFS_Port = aTWFSport;
    config.MaxHashCacheSize = aCacheSize;
    config.ResetPasswordToBlank = aResetPasswordToBlank;
    if (!aPassword.empty() && !aResetPasswordToBlank) config.LocalPassword = PasswordHash(aPassword);
    config.Save();
    aResult.setNull();
  } catch (const rtl::Exception& e) {
    AnswerFailure(aResult, e.Message());
  }
}

// ---- shadow copies of the session

void TAppSrvFunctions::SetShadowCopyMode(EShadowCopyMode aMode, const std::string& aSessionUser,
                                         TRtcValue& /*aResult*/) {
  // The copies a session made are of no more use once it never wants one:
  // all of them go, not only the last.
  if (aMode == ESC_Never) VSS().DeleteAllOfUser(aSessionUser);
}

void TAppSrvFunctions::GetShadowCopyState(const std::string& aSessionUser, TRtcValue& aResult) {
  VSS().GetAllVolumesStates(aSessionUser, aResult);
}

// ---- the ransomware marker

void TAppSrvFunctions::RequestRansomDetectState(const TClientGone& aClientGone, TRtcValue& aResult) {
  std::string name;
  std::string expected;
  std::int32_t state = 3;
  std::int32_t reason = 3;
  std::string error;
  try {
    GetMarkerFile(name, expected);
    if (name.empty()) {
      state = 2;
      reason = 0;
    } else {
      // The settings may name a file the sandbox no longer admits.
      TAppSrv_Module::CheckSandbox(name);
      if (!MarkerExists(name)) {
        state = reason = 1;
        error = kMarkerMissing;
      } else if (win::SameTextNoCase(FileMD5(name, StopOrGone(aClientGone)), expected)) {
        state = reason = 0;
      } else {
        state = 1;
        reason = 2;
        error = kMarkerMismatch;
      }
    }
  } catch (const rtl::Exception& e) {
    state = reason = 3;
    error = e.Message();
  }
  auto& record = aResult.newRecord();
  record.setInteger("state", state);
  record.setInteger("reason", reason);
  record.setWideString("error", error);
  record.setWideString("filename", name);
  record.setString("md5hash", expected);
}

void TAppSrvFunctions::InitRansomDetection(const std::string& aFilename, const std::string& aMD5Hash,
                                           const RtcByteArray& aData, TRtcValue& aResult) {
  if (!aData.empty() && !aMD5Hash.empty() && !aFilename.empty()) {
    std::unique_ptr<win::TFileStream> file;
    try {
      file = std::make_unique<win::TFileStream>(aFilename, win::fmCreate);
    } catch (const rtl::Exception& e) {
      AnswerFailure(aResult, "The ransomware marker file could not be created: " + e.Message());
      return;
    }
    file->Write(aData.data(), static_cast<std::int64_t>(aData.size()));
    file->Seek(0, rtl::TSeekOrigin::soBeginning);
    const std::string written = TMD5Hash::Hash(*file, -1, false);
    if (!win::SameTextNoCase(written, aMD5Hash)) {
      AnswerFailure(aResult, "Written ransomware marker file data is corrupt, expected hash value was \"" +
                                 aMD5Hash + "\" but got \"" + written + "\"");
      return;
    }
    SetMarkerFile(aFilename, aMD5Hash);
    aResult.setNull();
    return;
  }
  if (aData.empty() && aMD5Hash.empty() && aFilename.empty()) {
    std::string name;
    std::string hash;
    GetMarkerFile(name, hash);
    // Only a file the sandbox admits is deleted; the check raises otherwise
    // and the settings stay.
    TAppSrv_Module::CheckSandbox(name);
    if (!name.empty()) (void)DeleteFileWithMessage(name);
    SetMarkerFile("", "");
    aResult.setNull();
    return;
  }
  if (aData.empty()) {
    AnswerFailure(aResult, "No data has been uploaded for the ransomware marker file");
  } else if (aMD5Hash.empty()) {
    AnswerFailure(aResult, "Marker file hash value cannot be empty");
  } else {
    AnswerFailure(aResult, "Marker file name cannot be empty");
  }
}

}  // namespace twp
