// TAppSrvFunctions: the implementation of the remote file operations that the
// server reaches through ITWFSSrvFunctions.
//
// The operations are grouped by area, one source file each: FuncInterface.cpp
// (machine information and administration), FuncInterface_Files.cpp (listing,
// attributes, dates, security, files and folders), FuncInterface_Transfer.cpp
// (upload and download) and FuncInterface_Delta.cpp (hashing and delta copy).
// The settings operations run as the service (ServiceSettings.h); the folder
// look-ups as the calling thread's user.
//
// Thread-safety: keeps no state of its own beyond the background hasher and
// the stopping flag; any method may run on many threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "server/TWFSFunctions.h"

namespace twp {

class ITWMSLogon;
class TVSSManager;
class TAsyncHasher;

class TAppSrvFunctions : public ITWFSSrvFunctions {
 public:
  // `aTWMS`: how setsettings probes a management service (null: the
  // management-service client). `aVSSManager`: the shadow-copy manager the
  // session functions use (null: the process's, VSSManager()); not owned, it
  // must outlive this object.
  explicit TAppSrvFunctions(std::shared_ptr<ITWMSLogon> aTWMS = nullptr, TVSSManager* aVSSManager = nullptr);
  ~TAppSrvFunctions() override;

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
                   EShadowCopyMode aShadowCopyMode, std::int64_t aMaxPatchFileSize,
                   TRtcValue& aResult) override;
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
  // The common folder (wide string; empty when the machine has none) for
  // the calling thread's user; null for a value outside the enumeration.
  void CommonDirs(ECommonDirectories aDir, TRtcValue& aResult) override;
  // The text with its path variables expanded (PathVariables.h).
  void EvalVariable(const std::string& aVariable, TRtcValue& aResult) override;
  // The record "platform" .. "casesensitive" that describes the file system.
  void FSDetails(TRtcValue& aResult) override;
  void Hash(const std::string& aFilename, EHashMethod aHashMethod, const TClientGone& aClientGone,
            TRtcValue& aResult) override;
  void HashAsync(const std::string& aFilename, EHashMethod aHashMethod, std::int64_t aFilesize,
                 const TClientGone& aClientGone, TRtcValue& aResult) override;
  // The stored settings as the record "TWMSaddress", "TWMSport", "TWFSport",
  // "password" (the hash), "cachesize"; an exception value when they cannot be read.
  void GetSettings(TRtcValue& aResult) override;
  // Probes a new management-service address first, then stores the
  // settings; ports above 65535 are refused. Null, or an exception value
  // with the failure's message (nothing stored then).
  void SetSettings(const std::string& aTWMSaddress, const std::string& aPassword, bool aResetPasswordToBlank,
                   std::int32_t aTWMSport, std::int32_t aTWFSport, std::int64_t aCacheSize,
                   TRtcValue& aResult) override;
  // ESC_Never releases every shadow copy of the user; the answer stays null.
  void SetShadowCopyMode(EShadowCopyMode aMode, const std::string& aSessionUser, TRtcValue& aResult) override;
  // One record "volume", "state", "errmsg" per drive for the user's copies.
  void GetShadowCopyState(const std::string& aSessionUser, TRtcValue& aResult) override;
  // The record "platform", "platformname", "versionasstring", "major",
  // "minor", "release", "build", "tcptransfersport" (the port given).
  void GetVersionInfo(std::int32_t aTCPServerPort, TRtcValue& aResult) override;
  void QueryDelta(const std::string& aFilename, bool aAbort, const std::string& aSessionUser,
                  TRtcValue& aResult) override;
  void RequestDeltaHash(const std::string& aFilename, const std::string& aSessionUser,
                        EShadowCopyMode aShadowCopyMode, TRtcValue& aResult) override;
  // The record "state", "reason", "error", "filename", "md5hash" of the
  // configured marker; every failure is state 3.
  void RequestRansomDetectState(const TClientGone& aClientGone, TRtcValue& aResult) override;
  // Plants the marker and stores its name and digest once the written bytes
  // match the digest; all three empty removes it. Null or an exception value.
  void InitRansomDetection(const std::string& aFilename, const std::string& aMD5Hash,
                           const RtcByteArray& aData, TRtcValue& aResult) override;
  // The record "exists", "nodisk" for the drive or share of the path
  // (flushing the drive first when asked); never an exception.
  void DoesDriveExist(const std::string& aPath, bool aFlushDrive, TRtcValue& aResult) override;
  void ServerStopping(bool aStopping) override;

 private:
  // Sets a file's three times (UTC; 1 or less leaves a time alone), clearing
  // its read-only bit meanwhile and putting it back. Each failure is recorded
  // in `aDetails` under its flag (32 modified, 16 created, 64 accessed); one
  // failure does not stop the others.
  static void SetFileDatesUTC(const std::string& aFilename, TDateTime aMod, TDateTime aCreate,
                              TDateTime aAccess, TIOResultDetails& aDetails);
  // The same for a folder, whose read-only bit is left alone.
  static void SetDirDatesUTC(const std::string& aPath, TDateTime aMod, TDateTime aCreate,
                             TDateTime aAccess, TIOResultDetails& aDetails);

  TVSSManager& VSS() const;
  // The background hasher, made at its first use.
  TAsyncHasher& Hasher();
  // True while the server stops: the digests of calls give up.
  bool Stopping() const { return FStopping.load(std::memory_order_relaxed); }
  // What a call's long work asks between its slices: true while the server
  // stops, or once the call's client has gone. Refers to `aClientGone`.
  TClientGone StopOrGone(const TClientGone& aClientGone) const {
    return [this, &aClientGone] { return Stopping() || (aClientGone && aClientGone()); };
  }

  std::shared_ptr<ITWMSLogon> FTWMS;  // never null
  TVSSManager* FVSSManager;           // null: the process's manager
  std::once_flag FHasherOnce;
  std::unique_ptr<TAsyncHasher> FHasher;  // null until first used
  std::atomic<bool> FStopping{false};
};

// Takes `aBytes` of an answer's memory before they are allocated; raises the
// error a client can act on (ask again shortly) when the server's bound on
// memory in flight leaves no room for them.
void TakeAnswerMemory(platform::rtc::TRtcAnswerMemory& aMemory, std::uint64_t aBytes);
// As TakeAnswerMemory, for `aBytes` of the code the answer is to be sent as,
// taken while its values are built (TRtcAnswerMemory::TakeAhead).
void TakeAnswerCodeMemory(platform::rtc::TRtcAnswerMemory& aMemory, std::uint64_t aBytes);

}  // namespace twp
