/*
 * Starts a real server inside the test process and lets tests see what reaches it. TestHome points
 * the service at a folder of its own, and the setting helpers prepare what a logon needs.
 * TTestServer runs a TAppSrv_Module, by default with a TRecordingFunctions behind it, and
 * TTestClient calls it over loopback. Such a call ends in Record, which keeps it as one line of
 * text, runs the test's Failure or Hook and fills the answer that AnswerText makes comparable.
 * Environment, settings and sandbox folder are shared by the whole process, so a test sets what it
 * relies on before it builds a server.
 */
#include "server/AppServer_fixture_test.h"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "foundation/WideRegistry.h"
#include "platform/win/WinReg.h"
#include "server/LogonSettings.h"
#include "server/WinUser.h"

namespace twp::testing {

namespace rtc = platform::rtc;
namespace win = platform::win;

namespace {

constexpr char kSettingsKey[] = "Software\\Velmorix\\TWFS\\";

// Calls TestHome first, so that the environment names the test's folder before the registry is
// opened. A key that cannot be opened throws, since a test would otherwise go on with settings
// that were never written.
std::unique_ptr<TTWWideRegistry> OpenSettingsForWriting() {
  TestHome();
  auto reg = TTWWideRegistry::Create32();
  reg->SetRootKey(win::HKEY_LOCAL_MACHINE);
  if (!reg->OpenKey(kSettingsKey, true)) throw std::runtime_error("settings key cannot be opened");
  return reg;
}

// Two capital digits for each byte, the high half first: the bytes 1 and 255 give "01FF". Empty
// data gives an empty text.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (const auto b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
  }
  return text;
}

// Seventeen significant digits are enough to tell any two doubles apart, so a date that changed on
// its way shows up. A value such as 1.5 still prints as "1.5", while 0.1 prints as
// 0.10000000000000001.
std::string Num(double v) {
  std::ostringstream out;
  out.precision(17);
  out << v;
  return out.str();
}

std::string Flag(bool v) { return v ? "true" : "false"; }

// A name unique to this process and tag, short enough for useradd (32).
std::string UniqueName(const std::string& prefix, const std::string& tag) {
  // Tags are cut to eight characters, so two tags that begin with the same eight would collide
  // within a process. Prefix twpu, tag "administrator" and process 4321 give "twpuadminist4321".
  return prefix + tag.substr(0, 8) + std::to_string(::getpid());
}

// useradd and friends lock the account files; tests running in parallel may
// find them locked for a moment.
void RunRetrying(const std::string& command) {
  // A hundred tries with 50 ms between them wait about five seconds, plus the time the commands
  // take. Every failure is retried, so a command that can never succeed also takes that long
  // before it throws.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (Run(command) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("command keeps failing: " + command);
}

}  // namespace

// A folder made for this process and removed with everything in it at exit.
class TTempFolder {
 public:
  TTempFolder(const char* prefix, std::filesystem::perms perms) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X in the string itself, so pattern holds the real name afterwards.
    // That is why it gets a buffer it can write to.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // mkdtemp makes the folder for its owner alone; a folder meant for other users has to be
    // opened up explicitly, and this also sets aside the umask.
    std::filesystem::permissions(pattern, perms);
    path_ = pattern;
  }
  // Takes an error code because a destructor must not throw; a folder that cannot be removed is
  // left behind.
  ~TTempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// May be called as often as needed: the folder and the logon delay are set up on the first call,
// while the environment variable is written on every call.
const std::string& TestHome() {
  // Being static, the folder lives until the process exits, so the path that is handed out as a
  // reference stays valid during the tests.
  static const TTempFolder home("twp_srv_", std::filesystem::perms::owner_all);
  static const bool quiet = [] {
    // A failed PAM logon's answer waits seconds against guessing; tests
    // need no wait.
    SetLogonFailDelayForTesting(std::chrono::milliseconds(0));
    return true;
  }();
  (void)quiet;
  // Other tests of this program may have pointed the service elsewhere.
  ::setenv("TIDEWELLPERCH_HOME", home.Path().c_str(), 1);
  return home.Path();
}

// Open to every user, unlike the home, so that a test can also reach it under another account.
const std::string& SharedTestFolder() {
  static const TTempFolder folder("twp_shared_", std::filesystem::perms::all);
  return folder.Path();
}

// The registry object is a temporary and is closed at the end of the statement, so no key stays
// open between two settings.
void WriteSetting(const std::string& name, const std::string& value) {
  OpenSettingsForWriting()->WriteString(name, value);
}

void DeleteSetting(const std::string& name) { OpenSettingsForWriting()->DeleteValue(name); }

// Stores what PasswordHash gives and not the password itself.
void SetLocalPassword(const std::string& password) { WriteSetting("LocalHash", PasswordHash(password)); }

// Writes both switches each time, so no value from an earlier test remains in either.
void SetImpersonation(bool on, bool admins) {
  WriteSetting("Impersonate", on ? "1" : "0");
  WriteSetting("ImpersonateAdmins", admins ? "1" : "0");
  // Comes after both writes. If the remembered values were dropped earlier, a logon in between
  // could read the old ones in again.
  ForgetImpersonateSettings();
}

// Expects an absolute native path: "/tmp/a" becomes "C:\tmp\a". The drive map is not asked, so the
// name fits only while C: stands for the native root.
std::string WindowsNameOnC(const std::string& native) {
  std::string name = "C:" + native;
  for (char& c : name) c = c == '/' ? '\\' : c;
  return name;
}

// Puts the shared state into a known condition: no sandbox, a local password, no TWMS host and no
// impersonation. It has to run before the logon that relies on it.
void ResetServerSettings(const std::string& password) {
  TestHome();
  TAppSrv_Module::SetSandboxFolder("");
  SetLocalPassword(password);
  DeleteSetting("TWMS_Hostname");
  SetImpersonation(false, false);
}

int Run(const std::string& command) {
  // The redirection is added at the end, so in a pipeline it covers the last command only. The
  // shell's status is that of the last command as well, which for "echo ... | chpasswd" is the one
  // that matters.
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  // A shell ended by a signal, or one that could not be started, gives -1, which no exit code can
  // be.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- users and groups ------------------------------------------------------

TTestUser::TTestUser(const std::string& tag, const std::string& password,
                     const std::vector<std::string>& groups)
    : name_(UniqueName("twpu", tag)) {
  // The account gets neither a home folder nor a login shell. Making it needs the rights of root,
  // and the groups named must already exist.
  std::string command = "useradd -M -s /usr/sbin/nologin";
  if (!groups.empty()) {
    command += " -G ";
    // Joins the names with commas and none in front: two groups a and b give "-G a,b".
    for (std::size_t i = 0; i < groups.size(); ++i) command += (i ? "," : "") + groups[i];
  }
  RunRetrying(command + " " + name_);
  // The password is set in a second step through chpasswd, which takes "name:password" from its
  // input and does the hashing.
  RunRetrying("echo '" + name_ + ":" + password + "' | chpasswd");
  // getpwnam returns storage that the next lookup may overwrite, so the number is copied out at
  // once and the pointer is not kept.
  const passwd* entry = ::getpwnam(name_.c_str());
  if (entry == nullptr) throw std::runtime_error("user not found after useradd");
  uid_ = entry->pw_uid;
}

TTestUser::~TTestUser() {
  for (int attempt = 0; attempt < 100 && Run("userdel " + name_) != 0; ++attempt) {
    // A failed userdel is tried again only while the account still exists; once it is gone there
    // is nothing to wait for. After the last try the destructor gives up silently instead of
    // throwing.
    if (::getpwnam(name_.c_str()) == nullptr) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Locks the password only: the account and its number remain, so the destructor can still remove
// it.
void TTestUser::Lock() { RunRetrying("usermod -L " + name_); }

// A group has to be made before the user that is to join it, as its name is passed to useradd.
TTestGroup::TTestGroup(const std::string& tag) : name_(UniqueName("twpg", tag)) {
  RunRetrying("groupadd " + name_);
}

TTestGroup::~TTestGroup() {
  // Retries for the same reason as the user's removal, and likewise ends without an exception.
  for (int attempt = 0; attempt < 100 && Run("groupdel " + name_) != 0; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// ---- the recording implementation ------------------------------------------

std::vector<std::string> TRecordingFunctions::Calls() const {
  // Returns a copy made under the lock, because server threads may add calls while a test looks at
  // the list.
  std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

std::string TRecordingFunctions::LastCall() const {
  std::lock_guard<std::mutex> hold(lock_);
  // An empty text stands for no call at all, which a recorded line can never be, as it has at
  // least a name and its brackets.
  return calls_.empty() ? std::string() : calls_.back();
}

void TRecordingFunctions::Clear() {
  // Also used by TTestServer to drop what starting the server has recorded.
  std::lock_guard<std::mutex> hold(lock_);
  calls_.clear();
}

void TRecordingFunctions::Record(const std::string& op, const std::vector<std::string>& args,
                                 TRtcValue& result) {
  std::string text = op + "(";
  // Arguments are separated by a bar: SetAttrs for file f with attributes 32 gives
  // "SetAttrs(f|32)", and a call without arguments gives "FSDetails()". Nothing is escaped, so a
  // bar inside an argument looks like a separator.
  for (std::size_t i = 0; i < args.size(); ++i) text += (i ? "|" : "") + args[i];
  text += ")";
  {
    // The lock covers the list alone. Failure and Hook run after it is released, so they may call
    // Calls or LastCall without blocking on a mutex that cannot be taken twice.
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(text);
  }
  // The call is already recorded here, so a test can still see a call for which Failure throws.
  if (Failure) Failure();
  // A plain answer is set before Hook runs, so a hook changes it only where a test wants another
  // one.
  result.setText("done");
  if (Hook) Hook(op, result);
}

void TRecordingFunctions::List(const std::string& aPath, std::int32_t aNTFSSecType, TRtcAnswerMemory&,
                               TRtcValue& aResult) {
  Record("List", {aPath, std::to_string(aNTFSSecType)}, aResult);
}
void TRecordingFunctions::ListEx(const std::string& aPath, std::int32_t aNTFSSecType,
                                 EShadowCopyMode aShadowCopyMode, const std::string& aSessionUser,
                                 TRtcAnswerMemory&, TRtcValue& aResult) {
  // Enumerations are recorded as their numbers. The answer memory is left out, as it is not
  // something the client sent.
  Record("ListEx", {aPath, std::to_string(aNTFSSecType), std::to_string(aShadowCopyMode), aSessionUser},
         aResult);
}
void TRecordingFunctions::Delete(const std::string& aFilename, TRtcValue& aResult) {
  Record("Delete", {aFilename}, aResult);
}
void TRecordingFunctions::MakeDir(const std::string& aPath, TDateTime aMod, TDateTime aCreate,
                                  TDateTime aAccess, std::int64_t aAttrs, const std::string& aNTFSSecurity,
                                  std::int32_t aNTFSSecType, TRtcValue& aResult) {
  // The three dates stand in the order modified, created, accessed, as in the other calls that
  // carry them.
  Record("MakeDir", {aPath, Num(aMod), Num(aCreate), Num(aAccess), std::to_string(aAttrs), aNTFSSecurity,
                     std::to_string(aNTFSSecType)},
         aResult);
}
void TRecordingFunctions::RmDir(const std::string& aPath, TRtcValue& aResult) {
  Record("RmDir", {aPath}, aResult);
}
void TRecordingFunctions::MoveDir(const std::string& aOldPath, const std::string& aNewPath,
                                  TRtcValue& aResult) {
  Record("MoveDir", {aOldPath, aNewPath}, aResult);
}
void TRecordingFunctions::DirExists(const std::string& aPath, TRtcValue& aResult) {
  Record("DirExists", {aPath}, aResult);
}
void TRecordingFunctions::FileExists(const std::string& aFilename, TRtcValue& aResult) {
  Record("FileExists", {aFilename}, aResult);
}
void TRecordingFunctions::Rename(const std::string& aOldFilename, const std::string& aNewFilename,
                                 TRtcValue& aResult) {
  Record("Rename", {aOldFilename, aNewFilename}, aResult);
}
void TRecordingFunctions::GetAttrs(const std::string& aFilename, TRtcValue& aResult) {
  Record("GetAttrs", {aFilename}, aResult);
}
void TRecordingFunctions::GetNTFSSecurity(const std::string& aFilenameOrPath, std::int32_t aNTFSSecType,
                                          TRtcValue& aResult) {
  Record("GetNTFSSecurity", {aFilenameOrPath, std::to_string(aNTFSSecType)}, aResult);
}
void TRecordingFunctions::GetDirAttrs(const std::string& aPath, TRtcValue& aResult) {
  Record("GetDirAttrs", {aPath}, aResult);
}
void TRecordingFunctions::SetAttrs(const std::string& aFilename, std::int64_t aAttrs, TRtcValue& aResult) {
  Record("SetAttrs", {aFilename, std::to_string(aAttrs)}, aResult);
}
void TRecordingFunctions::SetNTFSSecurity(const std::string& aFilenameOrPath, const std::string& aNTFSSecurity,
                                          std::int32_t aNTFSSecType, TRtcValue& aResult) {
  Record("SetNTFSSecurity", {aFilenameOrPath, aNTFSSecurity, std::to_string(aNTFSSecType)}, aResult);
}
void TRecordingFunctions::SetDirAttrs(const std::string& aPath, std::int64_t aAttrs, TRtcValue& aResult) {
  Record("SetDirAttrs", {aPath, std::to_string(aAttrs)}, aResult);
}
void TRecordingFunctions::GetDates(const std::string& aFilename, TRtcValue& aResult) {
  Record("GetDates", {aFilename}, aResult);
}
void TRecordingFunctions::GetDirDates(const std::string& aPath, TRtcValue& aResult) {
  Record("GetDirDates", {aPath}, aResult);
}
void TRecordingFunctions::SetDates(const std::string& aFilename, TDateTime aMod, TDateTime aCreate,
                                   TDateTime aAccess, TRtcValue& aResult) {
  Record("SetDates", {aFilename, Num(aMod), Num(aCreate), Num(aAccess)}, aResult);
}
void TRecordingFunctions::SetDirDates(const std::string& aPath, TDateTime aMod, TDateTime aCreate,
                                      TDateTime aAccess, TRtcValue& aResult) {
  Record("SetDirDates", {aPath, Num(aMod), Num(aCreate), Num(aAccess)}, aResult);
}
void TRecordingFunctions::Download(const std::string& aFilename, std::int64_t aPartNum, std::int64_t aPartSize,
                                   EHashMethod aHashMethod, EShadowCopyMode aShadowCopyMode,
                                   const std::string& aSessionUser, std::int32_t aNTFSSecType,
                                   bool aUseArrayAsOutput, const TClientGone&, TRtcAnswerMemory&,
                                   TRtcValue& aResult) {
  // Eight values in the order of the parameters. The check for a client that has gone and the
  // answer memory are not recorded, and no file is read.
  Record("Download", {aFilename, std::to_string(aPartNum), std::to_string(aPartSize), std::to_string(aHashMethod),
                      std::to_string(aShadowCopyMode), aSessionUser, std::to_string(aNTFSSecType),
                      Flag(aUseArrayAsOutput)},
         aResult);
}
void TRecordingFunctions::DownloadStart(const std::string& aFilename, EShadowCopyMode aShadowCopyMode,
                                        const std::string& aSessionUser, std::int32_t aNTFSSecType,
                                        TRtcValue& aResult) {
  Record("DownloadStart", {aFilename, std::to_string(aShadowCopyMode), aSessionUser, std::to_string(aNTFSSecType)},
         aResult);
}
void TRecordingFunctions::DownloadDeltaFinish(const std::string& aFilename, const std::string& aSessionUser,
                                              TRtcValue& aResult) {
  Record("DownloadDeltaFinish", {aFilename, aSessionUser}, aResult);
}
void TRecordingFunctions::UploadStart(const std::string& aFilename, bool aSafeCopy, EDeltaMethod aDeltaMethod,
                                      const std::string& aModifiedHashValue, const std::string& aSessionUser,
                                      EShadowCopyMode aShadowCopyMode, std::int64_t aMaxPatchFileSize,
                                      TRtcValue& aResult) {
  // The line has the same fields as that of UploadStartWithQuery, so only the name in front shows
  // which of the two was called.
  Record("UploadStart", {aFilename, Flag(aSafeCopy), std::to_string(aDeltaMethod), aModifiedHashValue,
                         aSessionUser, std::to_string(aShadowCopyMode), std::to_string(aMaxPatchFileSize)},
         aResult);
}
void TRecordingFunctions::UploadStartWithQuery(const std::string& aFilename, bool aSafeCopy,
                                               EDeltaMethod aDeltaMethod, const std::string& aModifiedHashValue,
                                               const std::string& aSessionUser, EShadowCopyMode aShadowCopyMode,
                                               std::int64_t aMaxPatchFileSize, TRtcValue& aResult) {
  Record("UploadStartWithQuery", {aFilename, Flag(aSafeCopy), std::to_string(aDeltaMethod), aModifiedHashValue,
                                  aSessionUser, std::to_string(aShadowCopyMode), std::to_string(aMaxPatchFileSize)},
         aResult);
}
void TRecordingFunctions::UploadPart(const std::string& aFilename, std::string_view aData, std::int64_t aPos,
                                     const std::string& aHash, EHashMethod aHashMethod,
                                     const std::string& aSessionUser, TRtcValue& aResult) {
  // The data is recorded as hex, so that zero bytes, bars and bytes that are no text stay visible
  // and cannot break up the line.
  Record("UploadPart", {aFilename, Hex(std::vector<std::uint8_t>(aData.begin(), aData.end())), std::to_string(aPos), aHash, std::to_string(aHashMethod), aSessionUser},
         aResult);
}
void TRecordingFunctions::UploadFinish(const std::string& aSafeFilename, const std::string& aFilename,
                                       const std::string& aNTFSSecurity, std::int64_t aAttrs,
                                       TDateTime aModDateTime, TDateTime aCreateDateTime,
                                       TDateTime aAccessDateTime, std::int32_t aNTFSSecType,
                                       const std::string& aSessionUser, TRtcValue& aResult) {
  // The temporary name comes before the final one, the reverse of what the other upload calls
  // might suggest, which hold only one name.
  Record("UploadFinish", {aSafeFilename, aFilename, aNTFSSecurity, std::to_string(aAttrs), Num(aModDateTime),
                          Num(aCreateDateTime), Num(aAccessDateTime), std::to_string(aNTFSSecType), aSessionUser},
         aResult);
}
void TRecordingFunctions::UploadAbort(const std::string& aFilename, const std::string& aSessionUser,
                                      TRtcValue& aResult) {
  Record("UploadAbort", {aFilename, aSessionUser}, aResult);
}
void TRecordingFunctions::CommonDirs(ECommonDirectories aDir, TRtcValue& aResult) {
  Record("CommonDirs", {std::to_string(aDir)}, aResult);
}
void TRecordingFunctions::EvalVariable(const std::string& aVariable, TRtcValue& aResult) {
  Record("EvalVariable", {aVariable}, aResult);
}
void TRecordingFunctions::FSDetails(TRtcValue& aResult) { Record("FSDetails", {}, aResult); }
void TRecordingFunctions::Hash(const std::string& aFilename, EHashMethod aHashMethod, const TClientGone&,
                               TRtcValue& aResult) {
  Record("Hash", {aFilename, std::to_string(aHashMethod)}, aResult);
}
void TRecordingFunctions::HashAsync(const std::string& aFilename, EHashMethod aHashMethod, std::int64_t aFilesize,
                                    const TClientGone&, TRtcValue& aResult) {
  // The file size is the one field that Hash does not have.
  Record("HashAsync", {aFilename, std::to_string(aHashMethod), std::to_string(aFilesize)}, aResult);
}
void TRecordingFunctions::GetSettings(TRtcValue& aResult) {
  Record("GetSettings", {}, aResult);
  // The record is made after Record has returned, so it takes the place of "done" and of an answer
  // set by Hook. If Failure throws, it is not made.
  auto& record = aResult.newRecord();
  record.setWideString("TWMSaddress", "");
  record.setWideString("password", "0123456789ABCDEF0123456789ABCDEF");
}
void TRecordingFunctions::SetSettings(const std::string& aTWMSaddress, const std::string& aPassword,
                                      bool aResetPasswordToBlank, std::int32_t aTWMSport, std::int32_t aTWFSport,
                                      std::int64_t aCacheSize, TRtcValue& aResult) {
  // The password is recorded as it arrives, so a test can check that it came through the protocol
  // unchanged.
  Record("SetSettings", {aTWMSaddress, aPassword, Flag(aResetPasswordToBlank), std::to_string(aTWMSport),
                         std::to_string(aTWFSport), std::to_string(aCacheSize)},
         aResult);
}
void TRecordingFunctions::SetShadowCopyMode(EShadowCopyMode aMode, const std::string& aSessionUser,
                                            TRtcValue& aResult) {
  Record("SetShadowCopyMode", {std::to_string(aMode), aSessionUser}, aResult);
}
void TRecordingFunctions::GetShadowCopyState(const std::string& aSessionUser, TRtcValue& aResult) {
  Record("GetShadowCopyState", {aSessionUser}, aResult);
}
void TRecordingFunctions::GetVersionInfo(std::int32_t aTCPServerPort, TRtcValue& aResult) {
  Record("GetVersionInfo", {std::to_string(aTCPServerPort)}, aResult);
  // As in GetSettings, the record replaces the plain answer. It hands the port back, so a test can
  // compare it with the port it connected to.
  auto& record = aResult.newRecord();
  record.setInteger("major", 1);
  record.setInteger("minor", 5);
  record.setInteger("tcptransfersport", aTCPServerPort);
}
void TRecordingFunctions::QueryDelta(const std::string& aFilename, bool aAbort, const std::string& aSessionUser,
                                     TRtcValue& aResult) {
  Record("QueryDelta", {aFilename, Flag(aAbort), aSessionUser}, aResult);
}
void TRecordingFunctions::RequestDeltaHash(const std::string& aFilename, const std::string& aSessionUser,
                                           EShadowCopyMode aShadowCopyMode, TRtcValue& aResult) {
  Record("RequestDeltaHash", {aFilename, aSessionUser, std::to_string(aShadowCopyMode)}, aResult);
}
void TRecordingFunctions::RequestRansomDetectState(const TClientGone&, TRtcValue& aResult) {
  Record("RequestRansomDetectState", {}, aResult);
}
void TRecordingFunctions::InitRansomDetection(const std::string& aFilename, const std::string& aMD5Hash,
                                              const RtcByteArray& aData, TRtcValue& aResult) {
  // The bytes go in as hex, as in UploadPart, behind the name and the hash.
  Record("InitRansomDetection", {aFilename, aMD5Hash, Hex(aData)}, aResult);
}
void TRecordingFunctions::DoesDriveExist(const std::string& aPath, bool aFlushDrive, TRtcValue& aResult) {
  Record("DoesDriveExist", {aPath, Flag(aFlushDrive)}, aResult);
}

// ---- server and clients ------------------------------------------------------

TTestServer::TTestServer(bool encrypt, bool compress, std::shared_ptr<ITWFSSrvFunctions> functions,
                         std::shared_ptr<ITWMSLogon> twms)
    : encrypt_(encrypt), compress_(compress), recorder_(std::make_shared<TRecordingFunctions>()) {
  TestHome();
  TConfigRTCSettings settings;
  settings.Encrypt = encrypt;
  settings.Compress = compress;
  // Port 0 lets the system pick a free one, so that tests running in parallel do not compete for a
  // fixed number.
  settings.Port = 0;
  settings.Threads = 16;
  // The recorder exists even when a test brings its own functions, but then no call reaches it and
  // its list stays empty.
  if (!functions) functions = recorder_;
  module_ = std::make_unique<TAppSrv_Module>(settings, nullptr, std::move(functions), std::move(twms));
  module_->Start();
  // Can be read only after Start, because the system chooses the number when the server begins to
  // listen.
  port_ = module_->ListenPort();
  recorder_->Clear();  // Start asked for the version
}

TTestServer::~TTestServer() = default;

// Takes encryption and compression from the server, since both ends have to agree on them. The
// other constructor lets a test choose them freely, also so that they do not match.
TTestClient::TTestClient(const TTestServer& server)
    : TTestClient(server.Port(), server.Encrypt(), server.Compress()) {}

TTestClient::TTestClient(std::uint16_t port, bool encrypt, bool compress)
    : TRtcLoopbackClient(port, encrypt, compress) {}

bool TTestClient::Logon(const std::string& username, const std::string& password) {
  rtc::TRtcFunctionInfo call("logon");
  call.setWideString("action", "LOGIN");
  call.setWideString("username", username);
  call.setWideString("password", password);
  const rtc::TRtcValue answer = Call(call);
  // A wrong password is an ordinary Boolean false. Any other type, such as an exception, means
  // that the logon itself went wrong, so it is reported as a failure with its text.
  if (answer.isType() != rtc::TRtcValueTypes::rtc_Boolean) {
    // ADD_FAILURE marks the test as failed but does not leave it, so the method still returns
    // false for the caller's own check.
    ADD_FAILURE() << "logon answered " << AnswerText(answer);
    return false;
  }
  return answer.asBoolean();
}

// Gives each answer a form that fits into one comparison. The "E:" in front sets an exception
// apart from an ordinary text.
std::string AnswerText(const rtc::TRtcValue& value) {
  switch (value.isType()) {
    case rtc::TRtcValueTypes::rtc_Exception: return "E:" + value.asException();
    case rtc::TRtcValueTypes::rtc_Null: return "null";
    case rtc::TRtcValueTypes::rtc_Boolean: return value.asBoolean() ? "true" : "false";
    // A record is only named and its fields are not shown; a test that needs them reads the value
    // itself.
    case rtc::TRtcValueTypes::rtc_Record: return "record";
    default: return value.asText();
  }
}

}  // namespace twp::testing
