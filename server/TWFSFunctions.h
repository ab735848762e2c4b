// ITWFSSrvFunctions: what the server calls to do the work of the remote file
// functions. The server's handlers read a call's parameters, turn every client
// path into a local long path checked against the sandbox, and call one of
// these operations; the operation writes its answer into `aResult`.
//
// 42 operations serve the 44 remote functions ("logon" and
// "shutdownrequest" are answered by the server itself). Paths arrive as long
// paths that passed the sandbox check. Texts are UTF-8; dates are TDateTime
// in UTC; an operation may raise an rtl::Exception, which the handler answers
// as "message (ClassName)".
//
// Operations whose answers may be large (listings, download parts) take the
// memory of what they build from the answer's charge `aMemory` first
// (TRtcAnswerMemory: the server's bound on memory in flight). Operations whose
// work may be long (digests, download parts) ask `aClientGone` between its
// slices whether the client that asked has gone, and end then as at a stop.
//
// The interface is shared (std::shared_ptr): the server keeps its
// implementation alive. Implementations are called from many worker threads at
// once, possibly impersonating a user; they must lock what they share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/TWFSCommon.h"
#include "platform/rtc/RtcMemoryBudget.h"
#include "platform/rtc/RtcValue.h"
#include "platform/rtl/DateUtils.h"

namespace twp {

class ITWFSSrvFunctions {
 public:
  using TRtcValue = platform::rtc::TRtcValue;
  using TRtcAnswerMemory = platform::rtc::TRtcAnswerMemory;
  using RtcByteArray = platform::rtc::RtcByteArray;
  using TDateTime = platform::rtl::TDateTime;
  // Asked between the slices of an operation's long work whether the client
  // that asked has gone (its request was abandoned); true ends the work with
  // rtl::EAbort, as a stop does. Must be quick. Empty: never asked.
  using TClientGone = std::function<bool()>;

  virtual ~ITWFSSrvFunctions() = default;

  // A folder's entries, or the drives for the root of all drives.
  virtual void List(const std::string& aPath, std::int32_t aNTFSSecType, TRtcAnswerMemory& aMemory,
                    TRtcValue& aResult) = 0;
  // As List, possibly read from a shadow copy of the folder's volume.
  virtual void ListEx(const std::string& aPath, std::int32_t aNTFSSecType,
                      EShadowCopyMode aShadowCopyMode, const std::string& aSessionUser,
                      TRtcAnswerMemory& aMemory, TRtcValue& aResult) = 0;
  virtual void Delete(const std::string& aFilename, TRtcValue& aResult) = 0;
  virtual void MakeDir(const std::string& aPath, TDateTime aMod, TDateTime aCreate,
                       TDateTime aAccess, std::int64_t aAttrs, const std::string& aNTFSSecurity,
                       std::int32_t aNTFSSecType, TRtcValue& aResult) = 0;
  virtual void RmDir(const std::string& aPath, TRtcValue& aResult) = 0;
  virtual void MoveDir(const std::string& aOldPath, const std::string& aNewPath,
                       TRtcValue& aResult) = 0;
  virtual void DirExists(const std::string& aPath, TRtcValue& aResult) = 0;
  virtual void FileExists(const std::string& aFilename, TRtcValue& aResult) = 0;
  virtual void Rename(const std::string& aOldFilename, const std::string& aNewFilename,
                      TRtcValue& aResult) = 0;
  virtual void GetAttrs(const std::string& aFilename, TRtcValue& aResult) = 0;
  virtual void GetNTFSSecurity(const std::string& aFilenameOrPath, std::int32_t aNTFSSecType,
                               TRtcValue& aResult) = 0;
  virtual void GetDirAttrs(const std::string& aPath, TRtcValue& aResult) = 0;
  virtual void SetAttrs(const std::string& aFilename, std::int64_t aAttrs, TRtcValue& aResult) = 0;
  virtual void SetNTFSSecurity(const std::string& aFilenameOrPath, const std::string& aNTFSSecurity,
                               std::int32_t aNTFSSecType, TRtcValue& aResult) = 0;
  virtual void SetDirAttrs(const std::string& aPath, std::int64_t aAttrs, TRtcValue& aResult) = 0;
  virtual void GetDates(const std::string& aFilename, TRtcValue& aResult) = 0;
  virtual void GetDirDates(const std::string& aPath, TRtcValue& aResult) = 0;
  virtual void SetDates(const std::string& aFilename, TDateTime aMod, TDateTime aCreate,
                        TDateTime aAccess, TRtcValue& aResult) = 0;
  virtual void SetDirDates(const std::string& aPath, TDateTime aMod, TDateTime aCreate,
                           TDateTime aAccess, TRtcValue& aResult) = 0;
  // One part of a file. aUseArrayAsOutput: "data" as a byte array (the HTTP
  // file channel) instead of a byte stream (the remote function, which also
  // takes part size 0 as the whole file).
  virtual void Download(const std::string& aFilename, std::int64_t aPartNum, std::int64_t aPartSize,
                        EHashMethod aHashMethod, EShadowCopyMode aShadowCopyMode,
                        const std::string& aSessionUser, std::int32_t aNTFSSecType,
                        bool aUseArrayAsOutput, const TClientGone& aClientGone, TRtcAnswerMemory& aMemory,
                        TRtcValue& aResult) = 0;
  virtual void DownloadStart(const std::string& aFilename, EShadowCopyMode aShadowCopyMode,
                             const std::string& aSessionUser, std::int32_t aNTFSSecType,
                             TRtcValue& aResult) = 0;
  // Frees the session user's delta job whose output file is aFilename.
  virtual void DownloadDeltaFinish(const std::string& aFilename, const std::string& aSessionUser,
                                   TRtcValue& aResult) = 0;
  virtual void UploadStart(const std::string& aFilename, bool aSafeCopy, EDeltaMethod aDeltaMethod,
                           const std::string& aModifiedHashValue, const std::string& aSessionUser,
                           EShadowCopyMode aShadowCopyMode, std::int64_t aMaxPatchFileSize,
                           TRtcValue& aResult) = 0;
  virtual void UploadStartWithQuery(const std::string& aFilename, bool aSafeCopy,
                                    EDeltaMethod aDeltaMethod, const std::string& aModifiedHashValue,
                                    const std::string& aSessionUser, EShadowCopyMode aShadowCopyMode,
                                    std::int64_t aMaxPatchFileSize, TRtcValue& aResult) = 0;
  // Writes one part at aPos (negative: at the end) and checks its hash. The
  // bytes are taken as a view so that a part is written from wherever the
  // request left it, without another copy.
  virtual void UploadPart(const std::string& aFilename, std::string_view aData, std::int64_t aPos,
                          const std::string& aHash, EHashMethod aHashMethod, const std::string& aSessionUser,
                          TRtcValue& aResult) = 0;
  virtual void UploadFinish(const std::string& aSafeFilename, const std::string& aFilename,
                            const std::string& aNTFSSecurity, std::int64_t aAttrs,
                            TDateTime aModDateTime, TDateTime aCreateDateTime,
                            TDateTime aAccessDateTime, std::int32_t aNTFSSecType,
                            const std::string& aSessionUser, TRtcValue& aResult) = 0;
  virtual void UploadAbort(const std::string& aFilename, const std::string& aSessionUser, TRtcValue& aResult) = 0;
  virtual void CommonDirs(ECommonDirectories aDir, TRtcValue& aResult) = 0;
  virtual void EvalVariable(const std::string& aVariable, TRtcValue& aResult) = 0;
  virtual void FSDetails(TRtcValue& aResult) = 0;
  virtual void Hash(const std::string& aFilename, EHashMethod aHashMethod, const TClientGone& aClientGone,
                    TRtcValue& aResult) = 0;
  // The background hasher's work is nobody's call: only a file digested
  // within the call asks `aClientGone`.
  virtual void HashAsync(const std::string& aFilename, EHashMethod aHashMethod, std::int64_t aFilesize,
                         const TClientGone& aClientGone, TRtcValue& aResult) = 0;
  virtual void GetSettings(TRtcValue& aResult) = 0;
  virtual void SetSettings(const std::string& aTWMSaddress, const std::string& aPassword,
                           bool aResetPasswordToBlank, std::int32_t aTWMSport,
                           std::int32_t aTWFSport, std::int64_t aCacheSize, TRtcValue& aResult) = 0;
  virtual void SetShadowCopyMode(EShadowCopyMode aMode, const std::string& aSessionUser,
                                 TRtcValue& aResult) = 0;
  virtual void GetShadowCopyState(const std::string& aSessionUser, TRtcValue& aResult) = 0;
  // The service's version record; aTCPServerPort is the TCP file channel's port.
  virtual void GetVersionInfo(std::int32_t aTCPServerPort, TRtcValue& aResult) = 0;
  virtual void QueryDelta(const std::string& aFilename, bool aAbort, const std::string& aSessionUser,
                          TRtcValue& aResult) = 0;
  virtual void RequestDeltaHash(const std::string& aFilename, const std::string& aSessionUser,
                                EShadowCopyMode aShadowCopyMode, TRtcValue& aResult) = 0;
  virtual void RequestRansomDetectState(const TClientGone& aClientGone, TRtcValue& aResult) = 0;
  virtual void InitRansomDetection(const std::string& aFilename, const std::string& aMD5Hash,
                                   const RtcByteArray& aData, TRtcValue& aResult) = 0;
  virtual void DoesDriveExist(const std::string& aPath, bool aFlushDrive, TRtcValue& aResult) = 0;

  // Not a remote function: the server is stopping (true) or serves again
  // (false). While it stops, digests and download parts in progress end at
  // their next slice and new ones end at once, so that no call holds the
  // stop up. Any thread.
  virtual void ServerStopping(bool /*aStopping*/) {}
};

}  // namespace twp
