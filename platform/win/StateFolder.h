// The service's state folder and the folders inside it.
//
// The state folder is /var/lib/tidewellperch, or the folder named by the
// environment variable TIDEWELLPERCH_HOME when it is set (tests and
// unprivileged runs). It holds:
//   registry/  the registry store, one file per root key (0700)
//   tmp/       the private temporary folder that stands in for the service
//              account's temporary folder: debug log, delta files, downloaded
//              installers (0700; never a shared /tmp)
//   data/      the folder that stands in for the machine's shared (public)
//              downloads folder; the service's data folder lies below it (0755)
// The folders are created on demand with those modes. A folder that exists but
// is not a real folder (the data folder alone may be a link to one), is owned by anyone but root or the service account, or
// that group or others can write, is refused: whoever could write it could
// replace what the service trusts.
//
// Paths are native POSIX paths without a trailing slash. The environment is read
// at each call, so a test may point the service at a folder of its own.
// Thread-safety: all functions may be called from any thread; folder creation
// runs as the service identity whatever the calling thread impersonates.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

namespace twp::platform::win {

// The default state folder's name below /var/lib (the unit's StateDirectory=).
inline constexpr const char* kStateDirectoryName = "tidewellperch";

// The state folder (TIDEWELLPERCH_HOME when set and not empty).
std::string StateFolderPath();
// <state>/registry
std::string RegistryFolderPath();
// <state>/tmp
std::string TempFolderPath();
// <state>/data
std::string DataFolderPath();

// Create the folder when missing (with its parents, for the state folder) and
// check it. False with the last error set, and `problem` (when given) holding a
// text for the log, when it cannot be created or is unsafe.
bool EnsureStateFolder(std::string* problem = nullptr);
bool EnsureRegistryFolder(std::string* problem = nullptr);
bool EnsureTempFolder(std::string* problem = nullptr);
bool EnsureDataFolder(std::string* problem = nullptr);

// Checks, before the service starts, that it can live in its state folder: an
// absolute path whose parent folder exists; the folder itself (made when
// missing) a real folder that the service can write. A state folder that group
// or others can write, or a registry folder that they can enter, is tightened
// (to 0755 and 0700) with a line in `warnings` when the service owns it, and
// refused when anyone else does. False with `problem` for the log.
bool CheckStateFolderForService(std::string& problem, std::vector<std::string>& warnings);

// An entry of the state folder whose owner a hand-over changed: the owner it
// had, and the entry itself (device and inode), so that only that very entry
// gets it back.
struct TOwnerChange {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Makes the state folder (never a missing parent of it) and the folders in it
// when missing and gives them and everything in them to `account` (its user
// and primary group); links are changed themselves, never followed. Every
// entry it changes is added to `changed` (when given) with the owner it had.
// A hand-over that fails part-way gives back what it changed itself (and
// takes it off `changed`) before it answers false with `problem`.
// REQUIRES: root.
bool GiveStateFolderTo(const std::string& account, std::string* problem,
                       std::vector<TOwnerChange>* changed = nullptr);

// Gives every entry of `changed` back the owner it had, last change first;
// links are not followed, and an entry that is no longer the one changed
// (another inode at its path) is left alone. False with `problem` naming
// what could not be given back. REQUIRES: root.
bool RestoreOwners(const std::vector<TOwnerChange>& changed, std::string* problem);

// Fails, with `problem` for the log, when the state folder's parent folder
// does not exist: the service makes its state folder, never a parent of it.
bool StateFolderParentExists(std::string& problem);

// The permission bits of `mode` as four octal digits ("0755"), for log lines.
std::string ModeText(mode_t mode);

// Why a state file or folder that `st` describes is unsafe to trust: owned by
// anyone but root, the service account or the account given to
// TrustStateOwner, or writable by group or others. Empty when it is safe.
// `path` only serves the text.
std::string UnsafeStateEntry(const struct stat& st, const std::string& path);

// Also trusts state owned by `uid`, for the rest of the process. Only the
// installation calls it: run as root for a service account, it reads the
// settings from a state folder that an earlier installation gave to that
// account, and it installs nothing unless the unit runs as that very account.
void TrustStateOwner(uid_t uid);

}  // namespace twp::platform::win
