// The process-wide sandbox root that NativeFs resolves beneath (internal to
// platform/win; PathMapper.h holds the public setter).
//
// Thread safety: Current() and Replace() may be called from any thread; a Root
// stays valid for as long as a caller holds it.
#pragma once

#include <memory>
#include <string>

#include "platform/win/NativeFs.h"

namespace twp::platform::win::sandbox {

struct Root {
  Root(std::string p, int fd_) : path(std::move(p)), fd(fd_) {}
  std::string path;  // normalised absolute native folder
  UniqueFd fd;       // O_PATH descriptor of the folder, opened once
};

// The current root, or null when there is no sandbox.
std::shared_ptr<const Root> Current();
void Replace(std::shared_ptr<const Root> root);

// When `native` lies in a registered shadow-copy folder: true, with that
// folder and the native folder of the drive the copy was made of ("" when
// unknown). Defined with the path mapper's tables.
bool SnapshotOf(const std::string& native, std::string& copy_folder, std::string& drive_folder);

// Test seam: resolve with the component walk instead of openat2, as on a
// kernel that lacks it.
void ForceComponentWalkForTesting(bool force);

}  // namespace twp::platform::win::sandbox
