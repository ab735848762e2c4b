// TAppSrvFunctions: the remote file operations for hashing and delta copy.
#include "server/FuncInterface.h"

#include "platform/rtl/SysUtils.h"

namespace twp {

namespace rtl = platform::rtl;

namespace {

[[noreturn]] void NotAvailable() { throw rtl::Exception("not available"); }

}  // namespace

void TAppSrvFunctions::Hash(const std::string& /*aFilename*/, EHashMethod /*aHashMethod*/,
                            TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::HashAsync(const std::string& /*aFilename*/, EHashMethod /*aHashMethod*/,
                                 std::int64_t /*aFilesize*/, TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::QueryDelta(const std::string& /*aFilename*/, bool /*aAbort*/, TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::RequestDeltaHash(const std::string& /*aFilename*/, const std::string& /*aSessionUser*/,
                                        EShadowCopyMode /*aShadowCopyMode*/, TRtcValue& /*aResult*/) {
  NotAvailable();
}

}  // namespace twp
