#include "foundation/WinVSS.h"

#include "foundation/FilenameUtils.h"
#include "platform/rtl/SysUtils.h"

namespace twp {

bool TVSSManager::WaitForVSS(EShadowCopyMode aMode, const std::string& /*aSessionUser*/,
                             std::string& aFilename) {
  // Only a client that always wants a copy notices that none can be made: on
  // demand, a copy is wanted only for a file that is locked, and a volume
  // without copies reads the file itself.
  if (aMode != ESC_Always) return false;
  const std::string volume = TFilenameUtils::DrivePart(TFilenameUtils::UnWideFilename(aFilename, true));
  throw platform::rtl::Exception("Error creating VSS: Specified volume (" + volume +
                                 "\\) not supported.");
}

TVSSHelper::TVSSHelper(const std::string& /*aFilename*/, const std::string& /*aSessionUser*/) {}

}  // namespace twp
