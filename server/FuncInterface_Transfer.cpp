// TAppSrvFunctions: the remote file operations for upload and download.
//
// Nothing stays open between calls: every operation opens the file, does its
// part and closes it again. Uploads open the file shared for reading and
// writing, so that the parts of one upload may be written by several calls at
// once; downloads open it for reading and keep others from writing while a
// part is read.
#include "server/FuncInterface.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "foundation/FSSecurity.h"
#include "foundation/FileAttrs.h"
#include "foundation/HashingAlg.h"
#include "foundation/WinVSS.h"
#include "foundation/WindowsFS.h"
#include "platform/rtc/RtcCodec.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/FileStream.h"
#include "platform/win/Identity.h"
#include "platform/win/ReplacedFileRights.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinError.h"
#include "server/DeltaJobs.h"
#include "server/SafeFileList.h"
#include "server/ServiceSettings.h"

namespace twp {

namespace rtc = platform::rtc;
namespace rtl = platform::rtl;
namespace win = platform::win;

namespace {

constexpr const char* kNotStartedText =
    "The file cannot be uploaded because the upload was not started correctly: ";
constexpr const char* kCannotOpenText = "The file cannot be opened: ";

// The rights of a safe copy while it is written: its maker's alone.
constexpr std::uint32_t kPrivateFileBits = 0600;

// A download part is read in slices of this size, asking between them
// whether to go on.
constexpr std::int64_t kDownloadSlice = 1 << 20;

bool IsDeltaUpload(EDeltaMethod method) { return method == EDM_CreatePatch || method == EDM_DoPatch; }

// Digest of `bytes` by `method` as uppercase hexadecimal; empty for EHM_None
// and unknown methods.
std::string DigestOf(EHashMethod method, std::span<const std::uint8_t> bytes) {
  switch (method) {
    case EHM_MD5: return TMD5Hash::Hash(bytes);
    case EHM_SHA1: return TSHA1Hash::Hash(bytes);
    case EHM_SHA256: return TSHA256Hash::Hash(bytes);
    default: return {};
  }
}

// Digest of `count` bytes of `stream` from its position, as DigestOf.
std::string DigestOf(EHashMethod method, rtl::TStream& stream, std::int64_t count) {
  switch (method) {
    case EHM_MD5: return TMD5Hash::Hash(stream, count, true);
    case EHM_SHA1: return TSHA1Hash::Hash(stream, count, true);
    case EHM_SHA256: return TSHA256Hash::Hash(stream, count, true);
    default: return {};
  }
}

// The file's security as SDDL text; empty when it cannot be read.
std::string ReadNTFSSecurity(const std::string& aFilename, std::int32_t aNTFSSecType) {
  std::string sddl;
  (void)TFSSecurity::GetNTFSSecurity(aFilename, aNTFSSecType, sddl);
  return sddl;
}
// Sets the parts of `aSDDL` that `aNTFSSecType` selects; the error text, empty on success.
std::string ApplyNTFSSecurity(const std::string& aFilename, const std::string& aSDDL, std::int32_t aNTFSSecType) {
  return TFSSecurity::SetNTFSSecurity(aFilename, aNTFSSecType, aSDDL);
}

// Writes the metadata of a download answer: "ntfssecurity" when asked for,
// then "attrs", "mod", "create", "access" (UTC; 1.0 when unreadable, sent
// as it is).
void WriteFileDetails(rtc::TRtcRecord& rec, const std::string& aFilename, std::int32_t aNTFSSecType) {
  if (aNTFSSecType > 0) rec.setString("ntfssecurity", ReadNTFSSecurity(aFilename, aNTFSSecType));
  rec.setLargeInt("attrs", WinAttrsToAttrs(TWindowsFS::GetFileAttr(aFilename, nullptr)));
  rec.setDateTime("mod", TWindowsFS::GetFileAgeUTC(aFilename, nullptr));
  rec.setDateTime("create", TWindowsFS::GetFileCreationUTC(aFilename, nullptr));
  rec.setDateTime("access", TWindowsFS::GetFileLastAccessUTC(aFilename, nullptr, false));
}

// Opens the upload's file for writing, shared for reading and writing. An
// append (`aAppend`) opens it for appending only, so that each write lands at
// the end of the file as it is then, whatever other appends do meanwhile.
std::unique_ptr<win::THandleStream> OpenForUpload(const std::string& aFilename, bool aAppend) {
  if (!aAppend) {
    return std::make_unique<win::TFileStream>(aFilename, win::fmOpenReadWrite | win::fmShareDenyNone);
  }
  win::FileHandle handle =
      win::CreateFileW(aFilename, win::GENERIC_READ | win::FILE_APPEND_DATA,
                       win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, win::OPEN_EXISTING,
                       win::FILE_ATTRIBUTE_NORMAL);
  if (!handle.IsValid()) {
    const win::DWORD code = win::GetLastError();
    throw rtl::EFOpenError("Cannot open file \"" + aFilename + "\". " + win::SysErrorMessage(code));
  }
  return std::make_unique<win::THandleStream>(std::move(handle));
}

// Why a safe copy was not renamed: it could not take the rights of the file
// it was to replace.
std::string RightsFailureText(win::DWORD code) {
  return "Rename failed with error code " + std::to_string(code) +
         ": the file's permissions cannot be kept: " + win::SysErrorMessage(code);
}

// Raises the runtime's write error with the system's reason.
[[noreturn]] void RaiseWriteError() {
  const win::DWORD code = win::GetLastError();
  throw rtl::EWriteError("Stream write error: " + win::SysErrorMessage(code));
}

// The part arithmetic of a download, refused before anything is allocated
// when a client asks for what no client needs. `aWholeFile`: part size 0
// asks for the whole file (its size is checked once the file is open).
void CheckPart(std::int64_t aPartNum, std::int64_t aPartSize, bool aWholeFile, std::int64_t aBound) {
  if (!(aWholeFile && aPartSize == 0) && (aPartSize <= 0 || aPartSize > aBound)) {
    throw rtl::Exception("Invalid part size " + std::to_string(aPartSize) + ": it must be from 1 to " +
                         std::to_string(aBound) + " bytes");
  }
  if (aPartNum < 1) throw rtl::Exception("Invalid part number " + std::to_string(aPartNum));
}

void StartUpload(const std::string& aFilename, bool aSafeCopy, EDeltaMethod aDeltaMethod,
                 const std::string& aModifiedHashValue, const std::string& aSessionUser,
                 EShadowCopyMode aShadowCopyMode, std::int64_t aMaxPatchFileSize) {
  auto jobs = DeltaJobs();
  if (IsDeltaUpload(aDeltaMethod)) {
    // A delta upload goes to the job's own temporary file, which the job
    // list has just made empty and which the job deletes itself; the name
    // given is the service's real file, which must never be deleted as a
    // leftover, so it is never listed as a safe copy.
    (void)jobs->CreateProcess(aFilename, aDeltaMethod, aModifiedHashValue, aSessionUser, aShadowCopyMode,
                              aMaxPatchFileSize, false);
    return;
  }
  // A delta upload of the same file that this user left unfinished must not
  // take the parts of this one.
  TDeltaJobInfo job;
  if (jobs->FindProcessByActualName(aFilename, aSessionUser, job) && job.AwaitsUpload()) {
    jobs->DeleteProcessByName(aFilename, aSessionUser);
  }
  // A safe copy is private until it is finished: the finish gives it the
  // rights of the file it replaces (or of a new file), never more meanwhile.
  win::TFileStream created(aFilename, win::fmCreate | win::fmShareDenyNone, aSafeCopy ? kPrivateFileBits : 0);
  // Listed only now that the file is made, with what was made and by whom:
  // a name that this identity could not create is never deleted at the end.
  const bool made_new = win::GetLastError() != win::ERROR_ALREADY_EXISTS;
  if (aSafeCopy) (void)AddSafeFile(aFilename, created.Handle().NativeDescriptor(), made_new);
}

}  // namespace

// ---- upload -------------------------------------------------------------------

void TAppSrvFunctions::UploadStart(const std::string& aFilename, bool aSafeCopy, EDeltaMethod aDeltaMethod,
                                   const std::string& aModifiedHashValue, const std::string& aSessionUser,
                                   EShadowCopyMode aShadowCopyMode, std::int64_t aMaxPatchFileSize,
                                   TRtcValue& aResult) {
  StartUpload(aFilename, aSafeCopy, aDeltaMethod, aModifiedHashValue, aSessionUser, aShadowCopyMode,
              aMaxPatchFileSize);
  aResult.setNull();
}

void TAppSrvFunctions::UploadStartWithQuery(const std::string& aFilename, bool aSafeCopy,
                                            EDeltaMethod aDeltaMethod, const std::string& aModifiedHashValue,
                                            const std::string& aSessionUser, EShadowCopyMode aShadowCopyMode,
                                            std::int64_t aMaxPatchFileSize, TRtcValue& aResult) {
  aResult.newRecord().setBoolean("multipart", true);
  StartUpload(aFilename, aSafeCopy, aDeltaMethod, aModifiedHashValue, aSessionUser, aShadowCopyMode,
              aMaxPatchFileSize);
}

void TAppSrvFunctions::UploadPart(const std::string& aFilename, std::string_view aData, std::int64_t aPos,
                                  const std::string& aHash, EHashMethod aHashMethod,
                                  const std::string& aSessionUser, TRtcValue& aResult) {
  std::string target = aFilename;
  // The temporary file of a delta upload lies in the service's private
  // folder: the job list has checked that the job is this user's, and the
  // file is written as the service.
  std::optional<win::TServiceIdentityScope> as_service;
  TDeltaJobInfo job;
  if (DeltaJobs()->FindProcessByActualName(aFilename, aSessionUser, job) && job.AwaitsUpload()) {
    target = job.TempFileName;
    as_service.emplace();
  }

  const bool append = aPos < 0;
  std::unique_ptr<win::THandleStream> file;
  try {
    file = OpenForUpload(target, append);
  } catch (const rtl::EFOpenError& e) {
    aResult.setException(kNotStartedText + e.Message());
    return;
  } catch (const rtl::Exception& e) {
    aResult.setException(kCannotOpenText + e.Message());
    return;
  }
  aResult.setNull();
  if (aData.empty()) return;

  const auto length = static_cast<std::int64_t>(aData.size());
  std::int64_t start = aPos;
  if (!append && file->Seek(aPos, rtl::TSeekOrigin::soBeginning) != aPos) RaiseWriteError();
  if (file->Write(aData.data(), length) != length) RaiseWriteError();
  // An append lands where the file ended at that moment; the position after
  // it tells where that was.
  if (append) start = file->Position() - length;

  if (aHash.empty() || (aHashMethod != EHM_MD5 && aHashMethod != EHM_SHA1 && aHashMethod != EHM_SHA256)) {
    return;
  }
  if (file->Seek(start, rtl::TSeekOrigin::soBeginning) != start) {
    throw rtl::EReadError("Stream read error: " + win::SysErrorMessage(win::GetLastError()));
  }
  const std::string digest = DigestOf(aHashMethod, *file, length);
  if (!win::SameTextNoCase(digest, aHash)) {
    aResult.setException("Written data is corrupt, pos=" + std::to_string(aPos) +
                         ", length=" + std::to_string(length) +
                         ", hashMethod=" + std::to_string(static_cast<int>(aHashMethod)));
  }
}

void TAppSrvFunctions::UploadFinish(const std::string& aSafeFilename, const std::string& aFilename,
                                    const std::string& aNTFSSecurity, std::int64_t aAttrs,
                                    TDateTime aModDateTime, TDateTime aCreateDateTime,
                                    TDateTime aAccessDateTime, std::int32_t aNTFSSecType,
                                    const std::string& aSessionUser, TRtcValue& aResult) {
  TIOResultDetails details;
  details.Clear();
  auto answer = [&] {
    details.ToRecord(aResult.newRecord());
  };

  auto jobs = DeltaJobs();
  TDeltaJobInfo job;
  if (jobs->FindProcessByActualName(aSafeFilename, aSessionUser, job) && job.AwaitsUpload()) {
    TDeltaPatchParams params;
    if (job.Method == EDM_DoPatch) {
      params.NTFSSecurity = aNTFSSecurity;
      params.NTFSSecType = aNTFSSecType;
      params.Attrs = aAttrs;
      params.ModDateTime = aModDateTime;
      params.CreateDateTime = aCreateDateTime;
      params.AccessDateTime = aAccessDateTime;
    }
    (void)jobs->StartProcess(aSafeFilename, aSessionUser, params);
    answer();
    return;
  }

  std::string target;
  if (!aSafeFilename.empty() && !aFilename.empty()) {
    if (!TWindowsFS::FileExists(aSafeFilename, nullptr, true)) {
      details.SetError(TIOResultDetails::kRename, "File does not exist to be renamed: " + aSafeFilename);
      answer();
      return;
    }
    // The safe copy takes the final file's place: first it takes that file's
    // rights, so that the file is open to nobody new afterwards.
    if (!win::TakeReplacedFileRights(aSafeFilename, aFilename, IsNewSafeFile(aSafeFilename))) {
      details.SetError(TIOResultDetails::kRename, RightsFailureText(win::GetLastError()));
      answer();
      return;
    }
    const std::string error = RenameFileWithMessage(aSafeFilename, aFilename);
    if (!error.empty()) {
      details.SetError(TIOResultDetails::kRename, error);
      answer();
      return;
    }
    target = aFilename;
    RemoveSafeFile(aSafeFilename);
  } else {
    target = aSafeFilename.empty() ? aFilename : aSafeFilename;
    // A safe copy finished under its own name is the final file now: the
    // server's leftover sweep must not delete it, and one the upload made
    // gets the rights of any new file.
    if (!aSafeFilename.empty()) {
      if (IsNewSafeFile(aSafeFilename)) (void)win::TakeReplacedFileRights(aSafeFilename, "", true);
      RemoveSafeFile(aSafeFilename);
    }
  }

  SetFileDatesUTC(target, aModDateTime, aCreateDateTime, aAccessDateTime, details);
  if (aAttrs >= 0) {
    const std::string error = SetFileAttrs(target, aAttrs);
    if (!error.empty()) details.SetError(TIOResultDetails::kSetAttrib, error);
  }
  if (!aNTFSSecurity.empty() && aNTFSSecType > 0) {
    const std::string error = ApplyNTFSSecurity(target, aNTFSSecurity, aNTFSSecType);
    if (!error.empty()) details.SetError(TIOResultDetails::kSetNTFS, error);
  }
  answer();
}

void TAppSrvFunctions::UploadAbort(const std::string& aFilename, const std::string& aSessionUser,
                                   TRtcValue& aResult) {
  auto jobs = DeltaJobs();
  TDeltaJobInfo job;
  if (jobs->FindProcessByActualName(aFilename, aSessionUser, job) && job.Method != EDM_CreateHash) {
    // A delta upload named the service's real file; what the upload made is
    // the job's temporary file, which freeing the job deletes.
    aResult.setNull();
  } else {
    const std::string error = DeleteFileWithMessage(aFilename);
    if (error.empty()) {
      RemoveSafeFile(aFilename);
      aResult.setNull();
    } else {
      aResult.setException(error);
    }
  }
  jobs->DeleteProcessByName(aFilename, aSessionUser);
}

// ---- download -----------------------------------------------------------------

void TAppSrvFunctions::DownloadStart(const std::string& aFilename, EShadowCopyMode aShadowCopyMode,
                                     const std::string& aSessionUser, std::int32_t aNTFSSecType,
                                     TRtcValue& aResult) {
  std::string name = aFilename;
  if (TVSSManager::WaitForVSS(aShadowCopyMode, aSessionUser, name)) {
    aResult.newRecord().setBoolean("waitforVSS", true);
    return;
  }
  rtc::TRtcRecord& rec = aResult.newRecord();
  rec.setWideString("filename", name);
  WriteFileDetails(rec, name, aNTFSSecType);
}

void TAppSrvFunctions::Download(const std::string& aFilename, std::int64_t aPartNum, std::int64_t aPartSize,
                                EHashMethod aHashMethod, EShadowCopyMode aShadowCopyMode,
                                const std::string& aSessionUser, std::int32_t aNTFSSecType,
                                bool aUseArrayAsOutput, const TClientGone& aClientGone,
                                TRtcAnswerMemory& aMemory, TRtcValue& aResult) {
  const std::int64_t bound = GetMaxDownloadPartSize();
  // The remote function sends the whole file for part size 0, as one part
  // from its start; the HTTP file channel asks for parts only.
  const bool whole_file = !aUseArrayAsOutput && aPartSize == 0;
  CheckPart(aPartNum, aPartSize, !aUseArrayAsOutput, bound);
  std::string name = aFilename;
  // A delta job's output is read directly, never through a shadow copy; a
  // hash file or patch in the service's private folder is read as the
  // service, once the job list has found it to be this user's.
  TDeltaJobInfo job;
  const bool job_output = DeltaJobs()->FindProcessByOutputName(aFilename, aSessionUser, job);
  if (!job_output && TVSSManager::WaitForVSS(aShadowCopyMode, aSessionUser, name)) {
    aResult.newRecord().setBoolean("waitforVSS", true);
    return;
  }
  std::optional<win::TServiceIdentityScope> as_service;
  if (job_output && job.HasPrivateOutput()) as_service.emplace();
  rtc::TRtcRecord& rec = aResult.newRecord();
  rec.setInteger("shadowcopymode", static_cast<std::int32_t>(aShadowCopyMode));

  std::string data;
  std::int64_t size = 0;
  std::int64_t rest = 0;
  {
    win::TFileStream file(name, win::fmOpenRead | win::fmShareDenyWrite);
    size = file.Size();
    if (whole_file && size > bound) {
      throw rtl::Exception("Invalid part size 0: the file has " + std::to_string(size) + " bytes, more than the " +
                           std::to_string(bound) + " bytes one answer may hold; ask for it in parts of 1 to " +
                           std::to_string(bound) + " bytes");
    }
    const std::int64_t part_size = whole_file ? size : aPartSize;
    // Part numbers far past the end would overflow the start: such a part
    // starts past the end anyway. The whole file starts at its start.
    const std::int64_t start = whole_file ? 0
                               : aPartNum - 1 > (std::numeric_limits<std::int64_t>::max() - 1) / aPartSize
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : aPartSize * (aPartNum - 1);
    rest = start == std::numeric_limits<std::int64_t>::max() ? -1 : size - start;
    if (rest > 0) {
      const std::int64_t count = std::min(part_size, rest);
      // The part is the answer's bulk: its memory is taken first, with room
      // for the remote function's code to be written around it.
      const auto capacity = static_cast<std::size_t>(count) + (aUseArrayAsOutput ? 0 : rtc::kRtcCodeRoom);
      TakeAnswerMemory(aMemory, capacity);
      data.reserve(capacity);
      data.resize(static_cast<std::size_t>(count));
      if (file.Seek(start, rtl::TSeekOrigin::soBeginning) != start) {
        throw rtl::EReadError("Stream read error: " + win::SysErrorMessage(win::GetLastError()));
      }
      // Read in slices: a stop, or a client that has gone, ends the part at
      // the next one.
      const TClientGone stop = StopOrGone(aClientGone);
      std::int64_t got = 0;
      while (got < count) {
        if (stop()) throw rtl::EAbort("The download part was stopped before its end");
        const std::int64_t want = std::min(count - got, kDownloadSlice);
        const std::int64_t read = file.Read(data.data() + got, want);
        if (read > 0) got += read;
        if (read < want) break;
      }
      if (got < count) {
        // A file cut meanwhile ends where the read stopped: send what was
        // there as its last part. A read that stopped before the end failed,
        // and a short part would make the client skip the bytes it missed.
        const std::int64_t now = file.Size();
        if (start + got < now) throw rtl::EReadError("Stream read error");
        size = now;
        rest = now - start;
        data.resize(static_cast<std::size_t>(got));
      }
    }
  }
  const auto partsize = static_cast<std::int64_t>(data.size());
  const std::string digest = DigestOf(
      aHashMethod, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  if (aUseArrayAsOutput) {
    rec.setByteArray("data", std::move(data));
  } else {
    rec.setByteStream("data", std::move(data));
  }
  rec.setLargeInt("filesize", size);
  rec.setLargeInt("partsize", partsize);
  const std::int64_t remaining = rest - partsize;
  rec.setLargeInt("remaining", remaining);
  if (remaining <= 0) WriteFileDetails(rec, name, aNTFSSecType);
  rec.setString("hash", digest);
}

void TAppSrvFunctions::DownloadDeltaFinish(const std::string& aFilename, const std::string& aSessionUser,
                                           TRtcValue& aResult) {
  try {
    DeltaJobs()->DeleteProcessByOutputName(aFilename, aSessionUser);
    aResult.setNull();
  } catch (const rtl::Exception& e) {
    aResult.setException(e.Message());
  }
}

}  // namespace twp
