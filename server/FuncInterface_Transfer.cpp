// TAppSrvFunctions: the remote file operations for upload and download.
#include "server/FuncInterface.h"

#include "platform/rtl/SysUtils.h"

namespace twp {

namespace rtl = platform::rtl;

namespace {

[[noreturn]] void NotAvailable() { throw rtl::Exception("not available"); }

}  // namespace

void TAppSrvFunctions::Download(const std::string& /*aFilename*/, std::int64_t /*aPartNum*/,
                                std::int64_t /*aPartSize*/, EHashMethod /*aHashMethod*/,
                                EShadowCopyMode /*aShadowCopyMode*/, const std::string& /*aSessionUser*/,
                                std::int32_t /*aNTFSSecType*/, bool /*aUseArrayAsOutput*/,
                                TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::DownloadStart(const std::string& /*aFilename*/, EShadowCopyMode /*aShadowCopyMode*/,
                                     const std::string& /*aSessionUser*/, std::int32_t /*aNTFSSecType*/,
                                     TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::DownloadDeltaFinish(const std::string& /*aFilename*/, TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::UploadStart(const std::string& /*aFilename*/, bool /*aSafeCopy*/,
                                   EDeltaMethod /*aDeltaMethod*/, const std::string& /*aModifiedHashValue*/,
                                   const std::string& /*aSessionUser*/, EShadowCopyMode /*aShadowCopyMode*/,
                                   std::int64_t /*aMaxPatchFileSize*/, TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::UploadStartWithQuery(const std::string& /*aFilename*/, bool /*aSafeCopy*/,
                                            EDeltaMethod /*aDeltaMethod*/,
                                            const std::string& /*aModifiedHashValue*/,
                                            const std::string& /*aSessionUser*/,
                                            EShadowCopyMode /*aShadowCopyMode*/,
                                            std::int64_t /*aMaxPatchFileSize*/, TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::UploadPart(const std::string& /*aFilename*/, const RtcByteArray& /*aData*/,
                                  std::int64_t /*aPos*/, const std::string& /*aHash*/,
                                  EHashMethod /*aHashMethod*/, TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::UploadFinish(const std::string& /*aSafeFilename*/, const std::string& /*aFilename*/,
                                    const std::string& /*aNTFSSecurity*/, std::int64_t /*aAttrs*/,
                                    TDateTime /*aModDateTime*/, TDateTime /*aCreateDateTime*/,
                                    TDateTime /*aAccessDateTime*/, std::int32_t /*aNTFSSecType*/,
                                    TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::UploadAbort(const std::string& /*aFilename*/, TRtcValue& /*aResult*/) {
  NotAvailable();
}

}  // namespace twp
