// Fixtures for the server's tests: a private state folder per test process, the
// settings written into its store, a recording implementation of the remote
// file operations, a running server on a free port and clients that reach it
// over 127.0.0.1 with the project's own client module, and system users made
// for a test and removed after it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rtc/RtcLoopbackClient_test.h"
#include "platform/rtc/RtcValue.h"
#include "server/AppServer_Module.h"

namespace twp::testing {

// Points TIDEWELLPERCH_HOME at a fresh folder of this process (once).
const std::string& TestHome();

// A folder that every user may enter and write (for files that impersonated
// calls make), removed at exit.
const std::string& SharedTestFolder();

// Settings under the service's key (text values); Delete removes one.
void WriteSetting(const std::string& name, const std::string& value);
void DeleteSetting(const std::string& name);
// Sets the local password ("" keeps an empty hash, as a reset to blank does).
void SetLocalPassword(const std::string& password);
// Impersonation switches; forgets the switches the server kept.
void SetImpersonation(bool on, bool admins);
// The settings most server tests start from: this process's state folder, no
// sandbox, the local password `password`, no TWMS, no impersonation.
void ResetServerSettings(const std::string& password);

// A native path in Windows form on drive C (the default DriveMap "C=/").
std::string WindowsNameOnC(const std::string& native);

// Runs a shell command; answers its exit status.
int Run(const std::string& command);

// A system user made for one test: `useradd` with a password set through
// `chpasswd`, removed (with its group) when the object goes.
class TTestUser {
 public:
  TTestUser(const std::string& tag, const std::string& password,
            const std::vector<std::string>& groups = {});
  ~TTestUser();
  TTestUser(const TTestUser&) = delete;
  TTestUser& operator=(const TTestUser&) = delete;
  const std::string& Name() const { return name_; }
  unsigned Uid() const { return uid_; }
  void Lock();

 private:
  std::string name_;
  unsigned uid_ = 0;
};

// A group made for one test, removed when the object goes.
class TTestGroup {
 public:
  explicit TTestGroup(const std::string& tag);
  ~TTestGroup();
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// Records every operation the server calls: its name and its arguments,
// rendered as text ("FileExists(\\?\C:\x)"). Each call answers the text
// "done" unless a hook or a planned failure says otherwise.
class TRecordingFunctions : public ITWFSSrvFunctions {
 public:
  // Runs during the call (on the server's worker thread, impersonating when
  // the server does), before the answer is set.
  std::function<void(const std::string& op, TRtcValue& result)> Hook;
  // When set, every operation raises this instead of answering.
  std::function<void()> Failure;

  std::vector<std::string> Calls() const;
  std::string LastCall() const;
  void Clear();

  void List(const std::string& aPath, std::int32_t aNTFSSecType, TRtcAnswerMemory& aMemory,
            TRtcValue& aResult) override;
  void ListEx(const std::string& aPath, std::int32_t aNTFSSecType, EShadowCopyMode aShadowCopyMode,
              const std::string& aSessionUser, TRtcAnswerMemory& aMemory, TRtcValue& aResult) override;
  void Delete(const std::string& aFilename, TRtcValue& aResult) override;
  void MakeDir(const std::string& aPath, TDateTime aMod, TDateTime aCreate, TDateTime aAccess,
               std::int64_t aAttrs, const std::string& aNTFSSecurity, std::int32_t aNTFSSecType,
               TRtcValue& aResult) override;
  void RmDir(const std::string& aPath, TRtcValue& aResult) override;
  void MoveDir(const std::string& aOldPath, const std::string& aNewPath, TRtcValue& aResult) override;
  void DirExists(const std::string& aPath, TRtcValue& aResult) override;
  void FileExists(const std::string& aFilename, TRtcValue& aResult) override;
  void Rename(const std::string& aOldFilename, const std::string& aNewFilename, TRtcValue& aResult) override;
  void GetAttrs(const std::string& aFilename, TRtcValue& aResult) override;
  void GetNTFSSecurity(const std::string& aFilenameOrPath, std::int32_t aNTFSSecType,
                       TRtcValue& aResult) override;
  void GetDirAttrs(const std::string& aPath, TRtcValue& aResult) override;
  void SetAttrs(const std::string& aFilename, std::int64_t aAttrs, TRtcValue& aResult) override;
  void SetNTFSSecurity(const std::string& aFilenameOrPath, const std::string& aNTFSSecurity,
                       std::int32_t aNTFSSecType, TRtcValue& aResult) override;
  void SetDirAttrs(const std::string& aPath, std::int64_t aAttrs, TRtcValue& aResult) override;
  void GetDates(const std::string& aFilename, TRtcValue& aResult) override;
  void GetDirDates(const std::string& aPath, TRtcValue& aResult) override;
  void SetDates(const std::string& aFilename, TDateTime aMod, TDateTime aCreate, TDateTime aAccess,
                TRtcValue& aResult) override;
  void SetDirDates(const std::string& aPath, TDateTime aMod, TDateTime aCreate, TDateTime aAccess,
                   TRtcValue& aResult) override;
  void Download(const std::string& aFilename, std::int64_t aPartNum, std::int64_t aPartSize,
                EHashMethod aHashMethod, EShadowCopyMode aShadowCopyMode, const std::string& aSessionUser,
                std::int32_t aNTFSSecType, bool aUseArrayAsOutput, const TClientGone& aClientGone,
                TRtcAnswerMemory& aMemory, TRtcValue& aResult) override;
  void DownloadStart(const std::string& aFilename, EShadowCopyMode aShadowCopyMode,
                     const std::string& aSessionUser, std::int32_t aNTFSSecType, TRtcValue& aResult) override;
  void DownloadDeltaFinish(const std::string& aFilename, const std::string& aSessionUser,
                           TRtcValue& aResult) override;
  void UploadStart(const std::string& aFilename, bool aSafeCopy, EDeltaMethod aDeltaMethod,
                   const std::string& aModifiedHashValue, const std::string& aSessionUser,
                   EShadowCopyMode aShadowCopyMode, std::int64_t aMaxPatchFileSize, TRtcValue& aResult) override;
  void UploadStartWithQuery(const std::string& aFilename, bool aSafeCopy, EDeltaMethod aDeltaMethod,
                            const std::string& aModifiedHashValue, const std::string& aSessionUser,
                            EShadowCopyMode aShadowCopyMode, std::int64_t aMaxPatchFileSize,
                            TRtcValue& aResult) override;
  void UploadPart(const std::string& aFilename, std::string_view aData, std::int64_t aPos,
                  const std::string& aHash, EHashMethod aHashMethod, const std::string& aSessionUser,
                  TRtcValue& aResult) override;
  void UploadFinish(const std::string& aSafeFilename, const std::string& aFilename,
                    const std::string& aNTFSSecurity, std::int64_t aAttrs, TDateTime aModDateTime,
                    TDateTime aCreateDateTime, TDateTime aAccessDateTime, std::int32_t aNTFSSecType,
                    const std::string& aSessionUser, TRtcValue& aResult) override;
  void UploadAbort(const std::string& aFilename, const std::string& aSessionUser, TRtcValue& aResult) override;
  void CommonDirs(ECommonDirectories aDir, TRtcValue& aResult) override;
  void EvalVariable(const std::string& aVariable, TRtcValue& aResult) override;
  void FSDetails(TRtcValue& aResult) override;
  void Hash(const std::string& aFilename, EHashMethod aHashMethod, const TClientGone& aClientGone,
            TRtcValue& aResult) override;
  void HashAsync(const std::string& aFilename, EHashMethod aHashMethod, std::int64_t aFilesize,
                 const TClientGone& aClientGone, TRtcValue& aResult) override;
  void GetSettings(TRtcValue& aResult) override;
  void SetSettings(const std::string& aTWMSaddress, const std::string& aPassword, bool aResetPasswordToBlank,
                   std::int32_t aTWMSport, std::int32_t aTWFSport, std::int64_t aCacheSize,
                   TRtcValue& aResult) override;
  void SetShadowCopyMode(EShadowCopyMode aMode, const std::string& aSessionUser, TRtcValue& aResult) override;
  void GetShadowCopyState(const std::string& aSessionUser, TRtcValue& aResult) override;
  void GetVersionInfo(std::int32_t aTCPServerPort, TRtcValue& aResult) override;
  void QueryDelta(const std::string& aFilename, bool aAbort, const std::string& aSessionUser,
                  TRtcValue& aResult) override;
  void RequestDeltaHash(const std::string& aFilename, const std::string& aSessionUser,
                        EShadowCopyMode aShadowCopyMode, TRtcValue& aResult) override;
  void RequestRansomDetectState(const TClientGone& aClientGone, TRtcValue& aResult) override;
  void InitRansomDetection(const std::string& aFilename, const std::string& aMD5Hash,
                           const RtcByteArray& aData, TRtcValue& aResult) override;
  void DoesDriveExist(const std::string& aPath, bool aFlushDrive, TRtcValue& aResult) override;

 private:
  void Record(const std::string& op, const std::vector<std::string>& args, TRtcValue& result);

  mutable std::mutex lock_;
  std::vector<std::string> calls_;  // guarded by lock_
};

// A running server with the recording implementation, on a free port.
class TTestServer {
 public:
  explicit TTestServer(bool encrypt = true, bool compress = true,
                       std::shared_ptr<ITWFSSrvFunctions> functions = nullptr,
                       std::shared_ptr<ITWMSLogon> twms = nullptr);
  ~TTestServer();
  TAppSrv_Module& Module() { return *module_; }
  TRecordingFunctions& Recorder() { return *recorder_; }
  std::uint16_t Port() const { return port_; }
  bool Encrypt() const { return encrypt_; }
  bool Compress() const { return compress_; }

 private:
  bool encrypt_;
  bool compress_;
  std::shared_ptr<TRecordingFunctions> recorder_;
  std::unique_ptr<TAppSrv_Module> module_;
  std::uint16_t port_ = 0;
};

// One client of a test server: its own connection and session.
class TTestClient : public platform::rtc::nettest::TRtcLoopbackClient {
 public:
  explicit TTestClient(const TTestServer& server);
  TTestClient(std::uint16_t port, bool encrypt, bool compress);
  // logon with the action "LOGIN"; answers the boolean result.
  bool Logon(const std::string& username, const std::string& password);
};

// The text of an answer: the exception text for exceptions, "null", the
// boolean as "true"/"false", or the text of other values.
std::string AnswerText(const platform::rtc::TRtcValue& value);

}  // namespace twp::testing
