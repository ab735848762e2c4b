// Shadow copies: the remote functions ask TVSSManager::WaitForVSS whether a
// file is read through a shadow copy of its volume, and the TCP file channel
// keeps a copy in use with a TVSSHelper while it sends a file from it.
//
// No snapshot provider is attached yet, so every volume behaves as one whose
// copies are not supported: a client that wants a copy gets the error a
// failed creation gives, and nothing else changes.
//
// Thread-safety: every function may be called from any thread at once.
#pragma once

#include <string>

#include "foundation/TWFSCommon.h"

namespace twp {

class TVSSManager {
 public:
  // Decides whether `aFilename` is read through a shadow copy. False: read the
  // (possibly replaced) name now; True: a copy is being made, ask again later.
  // Raises Exception "Error creating VSS: %s" when the wanted copy failed.
  static bool WaitForVSS(EShadowCopyMode aMode, const std::string& aSessionUser,
                         std::string& aFilename);
};

// Keeps the shadow copy that `aFilename` lies on from the idle purge for as
// long as the helper lives.
class TVSSHelper {
 public:
  TVSSHelper(const std::string& aFilename, const std::string& aSessionUser);
  TVSSHelper(const TVSSHelper&) = delete;
  TVSSHelper& operator=(const TVSSHelper&) = delete;
};

}  // namespace twp
