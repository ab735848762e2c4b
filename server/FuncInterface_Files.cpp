// TAppSrvFunctions: the remote file operations for listing, attributes, dates,
// security, files and folders.
#include "server/FuncInterface.h"

#include "foundation/FileAttrs.h"
#include "foundation/FilenameUtils.h"
#include "foundation/WindowsFS.h"
#include "platform/rtl/SysUtils.h"

namespace twp {

namespace rtl = platform::rtl;

namespace {

[[noreturn]] void NotAvailable() { throw rtl::Exception("not available"); }

}  // namespace

void TAppSrvFunctions::List(const std::string& /*aPath*/, std::int32_t /*aNTFSSecType*/,
                            TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::ListEx(const std::string& /*aPath*/, std::int32_t /*aNTFSSecType*/,
                              EShadowCopyMode /*aShadowCopyMode*/, const std::string& /*aSessionUser*/,
                              TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::Delete(const std::string& /*aFilename*/, TRtcValue& /*aResult*/) { NotAvailable(); }

void TAppSrvFunctions::MakeDir(const std::string& /*aPath*/, TDateTime /*aMod*/, TDateTime /*aCreate*/,
                               TDateTime /*aAccess*/, std::int64_t /*aAttrs*/,
                               const std::string& /*aNTFSSecurity*/, std::int32_t /*aNTFSSecType*/,
                               TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::RmDir(const std::string& /*aPath*/, TRtcValue& /*aResult*/) { NotAvailable(); }

void TAppSrvFunctions::MoveDir(const std::string& /*aOldPath*/, const std::string& /*aNewPath*/,
                               TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::DirExists(const std::string& /*aPath*/, TRtcValue& /*aResult*/) { NotAvailable(); }

void TAppSrvFunctions::FileExists(const std::string& /*aFilename*/, TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::Rename(const std::string& /*aOldFilename*/, const std::string& /*aNewFilename*/,
                              TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::GetAttrs(const std::string& /*aFilename*/, TRtcValue& /*aResult*/) { NotAvailable(); }

void TAppSrvFunctions::GetNTFSSecurity(const std::string& /*aFilenameOrPath*/, std::int32_t /*aNTFSSecType*/,
                                       TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::GetDirAttrs(const std::string& /*aPath*/, TRtcValue& /*aResult*/) { NotAvailable(); }

void TAppSrvFunctions::SetAttrs(const std::string& /*aFilename*/, std::int64_t /*aAttrs*/,
                                TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::SetNTFSSecurity(const std::string& /*aFilenameOrPath*/,
                                       const std::string& /*aNTFSSecurity*/, std::int32_t /*aNTFSSecType*/,
                                       TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::SetDirAttrs(const std::string& /*aPath*/, std::int64_t /*aAttrs*/,
                                   TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::GetDates(const std::string& /*aFilename*/, TRtcValue& /*aResult*/) { NotAvailable(); }

void TAppSrvFunctions::GetDirDates(const std::string& /*aPath*/, TRtcValue& /*aResult*/) { NotAvailable(); }

void TAppSrvFunctions::SetDates(const std::string& /*aFilename*/, TDateTime /*aMod*/, TDateTime /*aCreate*/,
                                TDateTime /*aAccess*/, TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::SetDirDates(const std::string& /*aPath*/, TDateTime /*aMod*/, TDateTime /*aCreate*/,
                                   TDateTime /*aAccess*/, TRtcValue& /*aResult*/) {
  NotAvailable();
}

void TAppSrvFunctions::SetFileDatesUTC(const std::string& aFilename, TDateTime aMod, TDateTime aCreate,
                                       TDateTime aAccess, TIOResultDetails& aDetails) {
  const bool was_read_only = TFilenameUtils::RemoveReadOnly(aFilename);
  struct TRestoreReadOnly {
    const std::string& name;
    bool restore;
    ~TRestoreReadOnly() {
      if (restore) TFilenameUtils::AddReadOnly(name);
    }
  } restore{aFilename, was_read_only};

  // The file-system layer keeps times in UTC, so a UTC time goes through
  // unchanged: no round trip through local time that the hour repeated at the
  // end of daylight time would make ambiguous.
  using TSetter = DWORD (*)(const std::string&, TDateTime, const TWinFileErrCallback&, bool);
  const struct {
    TDateTime value;
    std::int32_t flag;
    TSetter set;
  } steps[] = {
      {aMod, TIOResultDetails::kDateModified, &TWindowsFS::SetFileAgeUTC},
      {aCreate, TIOResultDetails::kDateCreated, &TWindowsFS::SetFileCreationUTC},
      {aAccess, TIOResultDetails::kDateAccessed, &TWindowsFS::SetFileLastAccessUTC},
  };
  for (const auto& step : steps) {
    if (!(step.value > 1.0)) continue;
    try {
      const DWORD error = step.set(aFilename, step.value, nullptr, false);
      if (error != 0) aDetails.SetError(step.flag, SystemMessage(error));
    } catch (const rtl::Exception& e) {
      aDetails.SetError(step.flag, e.Message());
    }
  }
}

}  // namespace twp
