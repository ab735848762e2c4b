// Shadow copies on btrfs: a read-only snapshot of the subvolume that holds a
// drive's folder. The snapshot goes into the folder ".tidewellperch-snapshots"
// at the top of that subvolume (0711: the service may reach in, nobody may
// list it; the files inside keep their own owners and modes), and is deleted
// when the copy is released. A drive that is not on btrfs answers 4 (not
// supported); a drive letter without a mapping answers 3 (not found).
// Subvolumes nested below the drive's subvolume are not part of its
// snapshot: they show as empty folders, as btrfs makes them.
//
// Snapshots need the right to create and delete subvolumes (root, or
// CAP_SYS_ADMIN); without it Create answers 1 (access denied), and Delete
// raises. A snapshot is named "copy-<pid>-<milliseconds>-<n>" after the
// process that made it: the leftovers of a process that no longer runs (a
// crash, a kill, a run without the right to delete) are deleted by
// DeleteLeftovers; those of a running instance are left to it.
//
// Thread-safety: every method may be called from any thread at once.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/win/SnapshotProvider.h"

namespace twp::platform::win {

class TBtrfsSnapshotProvider : public TSnapshotProvider {
 public:
  // The name of the folder that holds the snapshots in a subvolume's top.
  static constexpr const char* kSnapshotFolderName = ".tidewellperch-snapshots";

  // `id` is the snapshot's native path.
  int Create(const std::string& volume, std::string& id) override;
  std::string SnapshotFolder(const std::string& id) override;
  void Delete(const std::string& id) override;
  std::vector<TLeftover> DeleteLeftovers(const std::string& volume) override;

  // True when the native folder lies on a btrfs file system.
  static bool IsOnBtrfs(const std::string& native_folder);

 private:
  std::mutex mutex_;
  // snapshot path -> the drive folder's path inside the subvolume ("" for its
  // top); guarded by mutex_.
  std::map<std::string, std::string> relative_;
  unsigned next_ = 0;  // guarded by mutex_
};

}  // namespace twp::platform::win
