// TAppSrvFunctions: the remote file operations for hashing and delta copy.
// The delta jobs themselves are the delta job list's (DeltaManager.h); every
// look-up names the session user, whose jobs alone the caller may see.
#include <mutex>

#include "foundation/FilenameUtils.h"
#include "foundation/HashingAlg.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/FileStream.h"
#include "server/DeltaJobs.h"
#include "server/FuncInterface.h"
#include "server/HashThread.h"

namespace twp {

namespace rtc = platform::rtc;
namespace rtl = platform::rtl;
namespace win = platform::win;

namespace {

// Files the client says are larger than this are digested in the background.
constexpr std::int64_t kAsyncHashThreshold = 419430400;

constexpr const char* kNoJobText = "Could not find process for this filename";

// The digest of the whole file, read from its start while others are kept
// from writing it; empty for EHM_None and unknown methods (the file is still
// opened, so a missing file raises the open error). `aStop` may end it early
// (EAbort).
std::string DigestOfFile(const std::string& aFilename, EHashMethod aHashMethod, const TDigestStop& aStop) {
  win::TFileStream file(aFilename, win::fmOpenRead | win::fmShareDenyWrite);
  file.SetPosition(0);
  switch (aHashMethod) {
    case EHM_MD5: return TMD5Hash::Hash(file, -1, false, aStop);
    case EHM_SHA1: return TSHA1Hash::Hash(file, -1, false, aStop);
    case EHM_SHA256: return TSHA256Hash::Hash(file, -1, false, aStop);
    default: return {};
  }
}

}  // namespace

TAsyncHasher& TAppSrvFunctions::Hasher() {
  std::call_once(FHasherOnce, [this] { FHasher = std::make_unique<TAsyncHasher>(); });
  return *FHasher;
}

void TAppSrvFunctions::ServerStopping(bool aStopping) { FStopping.store(aStopping); }

void TAppSrvFunctions::Hash(const std::string& aFilename, EHashMethod aHashMethod, const TClientGone& aClientGone,
                            TRtcValue& aResult) {
  aResult.setString(DigestOfFile(aFilename, aHashMethod, StopOrGone(aClientGone)));
}

void TAppSrvFunctions::HashAsync(const std::string& aFilename, EHashMethod aHashMethod, std::int64_t aFilesize,
                                 const TClientGone& aClientGone, TRtcValue& aResult) {
  std::string value;
  EHasherState state = EHS_HasValue;
  if (aFilesize == -1 || aFilesize > kAsyncHashThreshold) {
    state = Hasher().HashFileName(aFilename, aHashMethod, value);
  } else {
    try {
      // The size is the client's word: a "small" file may be huge.
      value = DigestOfFile(aFilename, aHashMethod, StopOrGone(aClientGone));
    } catch (const std::exception& e) {
      state = EHS_Error;
      value = e.what();
    }
  }
  if (state == EHS_Error) {
    aResult.setException("Hash Exception: " + value);
    return;
  }
  rtc::TRtcRecord& rec = aResult.newRecord();
  rec.setInteger("state", state);
  rec.setString("hashvalue", state == EHS_HasValue ? value : std::string());
}

void TAppSrvFunctions::QueryDelta(const std::string& aFilename, bool aAbort, const std::string& aSessionUser,
                                  TRtcValue& aResult) {
  try {
    auto jobs = DeltaJobs();
    TDeltaJobInfo job;
    if (!jobs->FindProcessByActualName(aFilename, aSessionUser, job)) {
      rtc::TRtcRecord& rec = aResult.newRecord();
      rec.setInteger("state", EDS_Error);
      rec.setWideString("error", kNoJobText);
      return;
    }
    rtc::TRtcRecord& rec = aResult.newRecord();
    rec.setInteger("state", job.State);
    rec.setInteger("method", job.Method);
    rec.setWideString("error", job.Error);
    rec.setString("hashvalue", job.OutputHashValue);
    // The name the client passes to download, in the form it gave names in.
    rec.setWideString("outputfile", TFilenameUtils::UnWideFilename(job.OutputFileName, true));
    rec.setLargeInt("lefttogo", job.LeftToGo);
    // The answer shows the state from before the request to stop.
    if (aAbort) jobs->AbortProcess(aFilename, aSessionUser);
  } catch (const rtl::Exception& e) {
    aResult.setException(e.Message());
  }
}

void TAppSrvFunctions::RequestDeltaHash(const std::string& aFilename, const std::string& aSessionUser,
                                        EShadowCopyMode aShadowCopyMode, TRtcValue& aResult) {
  try {
    (void)DeltaJobs()->CreateProcess(aFilename, EDM_CreateHash, "", aSessionUser, aShadowCopyMode, -1, true);
    aResult.setNull();
  } catch (const rtl::Exception& e) {
    aResult.setException(e.Message());
  }
}

}  // namespace twp
