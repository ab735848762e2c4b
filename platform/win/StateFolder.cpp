/*
 * Works out where the service keeps its state, makes the folders there with fixed modes, and
 * checks the owner and write bits of the ones it finds. The Ensure functions build from the state
 * folder inwards, while CheckStateFolderForService first narrows modes that are too open and then
 * runs them. GiveStateFolderTo hands the whole tree to another account and undoes its changes
 * through RestoreOwners if it fails part-way. The account set by TrustStateOwner is shared by the
 * checks, so it must be set before folders of that account can pass.
 */
#include "platform/win/StateFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/win/Identity.h"
#include "platform/win/WinError.h"

namespace twp::platform::win {

namespace {

// The account TrustStateOwner named; root (0) when none, which is trusted anyway.
std::atomic<uid_t> g_trusted_owner{0};

// "/srv/tw//" becomes "/srv/tw", and "/" stays. A slash left at the end would make lstat follow a
// link there, and the link checks below would miss it.
std::string WithoutTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Returns false so that callers can report and leave in one statement; `problem` may be null, and
// then only the last error tells the reason.
bool Fail(std::string* problem, DWORD code, std::string text) {
  SetLastError(code);
  if (problem) *problem = std::move(text);
  return false;
}

// Checks an existing folder; a link at its last component is refused unless
// `follow_links` (only the shared data folder may be a link to another disk).
bool CheckFolder(const std::string& path, bool follow_links, std::string* problem) {
  struct stat st {};
  // With stat the entry is the link's target, so the link test below can only fire when links are
  // not followed.
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    // Saved first, because building the message may itself change errno.
    const int err = errno;
    return Fail(problem, WinErrorFromErrno(err), "cannot examine " + path + ": " + std::strerror(err));
  }
  if (S_ISLNK(st.st_mode)) return Fail(problem, ERROR_DIRECTORY, path + " is a symbolic link, not a folder");
  if (!S_ISDIR(st.st_mode)) return Fail(problem, ERROR_DIRECTORY, path + " is not a folder");
  const std::string unsafe = UnsafeStateEntry(st, path);
  if (!unsafe.empty()) return Fail(problem, ERROR_ACCESS_DENIED, unsafe);
  return true;
}

// Creates one folder with exactly `mode` (the umask does not narrow or widen
// it), or accepts the one that is there after checking it.
bool MakeFolder(const std::string& path, mode_t mode, bool follow_links, std::string* problem) {
  if (::mkdir(path.c_str(), mode) == 0) {
    ::chmod(path.c_str(), mode);
  } else if (errno != EEXIST) {
    const int err = errno;
    return Fail(problem, WinErrorFromErrno(err, err == ENOENT), "cannot create " + path + ": " + std::strerror(err));
  }
  // A folder that was already there keeps its mode even where it differs from `mode`; it only has
  // to pass this check.
  return CheckFolder(path, follow_links, problem);
}

// A folder that others may use more than `allowed` lets: tightened when the
// service owns it, refused otherwise. A missing folder passes (it is made
// with the right mode).
bool TightenFolder(const std::string& path, mode_t allowed, std::string& problem,
                   std::vector<std::string>& warnings) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    const int err = errno;
    problem = "cannot examine " + path + ": " + std::strerror(err);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    problem = path + " is a symbolic link, not a folder";
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    problem = path + " is not a folder";
    return false;
  }
  // Only group and other bits count. With 0055 allowed, mode 0775 has an excess of 0020 and
  // becomes 0755; with 0 allowed, 0750 has an excess of 0050 and becomes 0700.
  const mode_t excess = st.st_mode & 0077 & ~allowed;
  if (excess == 0) return true;
  if (st.st_uid != ServiceIdentity().uid) {
    problem = path + " is open to group or others (mode " + ModeText(st.st_mode) + ") and the service does not own it";
    return false;
  }
  const mode_t tightened = st.st_mode & 07777 & ~excess;
  if (::chmod(path.c_str(), tightened) != 0) {
    const int err = errno;
    problem = "cannot tighten " + path + ": " + std::strerror(err);
    return false;
  }
  warnings.push_back(path + " was open to group or others (mode " + ModeText(st.st_mode) + "): tightened to " +
                     ModeText(tightened));
  return true;
}

// The state folder comes first because mkdir makes a single level and would fail without it.
bool EnsureInside(const std::string& path, mode_t mode, bool follow_links, std::string* problem) {
  if (!EnsureStateFolder(problem)) return false;
  TServiceIdentityScope as_service;
  return MakeFolder(path, mode, follow_links, problem);
}

}  // namespace

// The environment is read on each call, and an empty value counts as unset. A relative path is
// returned as it stands; EnsureStateFolder and StateFolderParentExists refuse it.
std::string StateFolderPath() {
  const char* home = std::getenv("TIDEWELLPERCH_HOME");
  if (home != nullptr && *home != '\0') return WithoutTrailingSlashes(home);
  return std::string("/var/lib/") + kStateDirectoryName;
}

std::string RegistryFolderPath() { return StateFolderPath() + "/registry"; }
std::string TempFolderPath() { return StateFolderPath() + "/tmp"; }
std::string DataFolderPath() { return StateFolderPath() + "/data"; }

std::string ModeText(mode_t mode) {
  // The mask drops the file type bits, leaving four octal digits and the terminator: a folder's
  // 040755 gives "0755".
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// An empty answer means acceptable. Only ownership and write bits are judged, so 0755 passes and
// 0775 does not; being readable by others is no objection here.
std::string UnsafeStateEntry(const struct stat& st, const std::string& path) {
  if (st.st_uid != 0 && st.st_uid != ServiceIdentity().uid && st.st_uid != g_trusted_owner.load())
    return path + " is owned by uid " + std::to_string(st.st_uid) + ", neither root nor the service account";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return path + " can be written by group or others (mode " + ModeText(st.st_mode) + ")";
  return {};
}

// One account is held at a time: a new call replaces the last, and 0 goes back to none.
void TrustStateOwner(uid_t uid) { g_trusted_owner.store(uid); }

bool EnsureStateFolder(std::string* problem) {
  TServiceIdentityScope as_service;
  const std::string state = StateFolderPath();
  if (state.empty() || state.front() != '/')
    return Fail(problem, ERROR_BAD_PATHNAME, "the state folder must be an absolute path: " + state);
  // Missing parents of the state folder are made like the state folder itself;
  // existing parents are the administrator's and are left as they are.
  for (std::size_t pos = state.find('/', 1); pos != std::string::npos; pos = state.find('/', pos + 1)) {
    // For "/srv/a/b" this tries "/srv" and then "/srv/a", leaving the last component to
    // MakeFolder. A failed mkdir is passed over since the parent usually exists; a parent that
    // really could not be made shows up as MakeFolder's failure.
    const std::string parent = state.substr(0, pos);
    if (::mkdir(parent.c_str(), 0755) == 0) ::chmod(parent.c_str(), 0755);
  }
  return MakeFolder(state, 0755, /*follow_links=*/false, problem);
}

bool EnsureRegistryFolder(std::string* problem) { return EnsureInside(RegistryFolderPath(), 0700, false, problem); }
bool EnsureTempFolder(std::string* problem) { return EnsureInside(TempFolderPath(), 0700, false, problem); }
bool EnsureDataFolder(std::string* problem) { return EnsureInside(DataFolderPath(), 0755, true, problem); }

bool StateFolderParentExists(std::string& problem) {
  const std::string state = StateFolderPath();
  if (state.empty() || state.front() != '/') {
    problem = "the state folder must be an absolute path: " + state;
    return false;
  }
  const std::size_t slash = state.rfind('/');
  // For "/tw" the only slash is at 0, and cutting there would give an empty path instead of the
  // root.
  const std::string parent = slash == 0 ? std::string("/") : state.substr(0, slash);
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    problem = "the state folder " + state + " cannot be made: its parent folder " + parent + " does not exist";
    return false;
  }
  return true;
}

bool CheckStateFolderForService(std::string& problem, std::vector<std::string>& warnings) {
  TServiceIdentityScope as_service;
  // Must run before EnsureStateFolder, which would create the missing parents and so hide a
  // mistyped path.
  if (!StateFolderParentExists(problem)) return false;
  const std::string state = StateFolderPath();
  // Tightening comes before the check in EnsureStateFolder, which refuses a folder writable by
  // group or others: a 0777 folder the service owns is first brought to 0755 and then passes.
  if (!TightenFolder(state, 0055, problem, warnings)) return false;
  if (!EnsureStateFolder(&problem)) return false;
  // AT_EACCESS tests the effective ids, where the default would test the real ones. Creating
  // entries in a folder needs both write and search permission.
  if (::faccessat(AT_FDCWD, state.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const int err = errno;
    problem = "the state folder " + state + " cannot be written by the service (uid " +
              std::to_string(ServiceIdentity().uid) + "): " + std::strerror(err);
    return false;
  }
  // The registry folder is narrowed here because EnsureRegistryFolder alone would accept an
  // existing one that others can read.
  return TightenFolder(RegistryFolderPath(), 0, problem, warnings) && EnsureRegistryFolder(&problem) &&
         EnsureTempFolder(&problem);
}

bool GiveStateFolderTo(const std::string& account, std::string* problem, std::vector<TOwnerChange>* changed) {
  TIdentity owner;
  if (!LookupIdentity(account, owner)) return Fail(problem, ERROR_NONE_MAPPED, "no account is called " + account);
  std::string missing_parent;
  if (!StateFolderParentExists(missing_parent)) return Fail(problem, ERROR_PATH_NOT_FOUND, missing_parent);
  const std::string state = StateFolderPath();
  struct stat st {};
  // A folder already present skips MakeFolder and its owner check, so one belonging to some other
  // account can still be handed over.
  if (::lstat(state.c_str(), &st) != 0 && !MakeFolder(state, 0755, /*follow_links=*/false, problem)) return false;
  if (::lstat(state.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail(problem, ERROR_DIRECTORY, state + " is not a folder");
  const std::pair<std::string, mode_t> inside[] = {
      {RegistryFolderPath(), 0700}, {TempFolderPath(), 0700}, {DataFolderPath(), 0755}};
  for (const auto& [path, mode] : inside) {
    if (::mkdir(path.c_str(), mode) == 0) ::chmod(path.c_str(), mode);
  }
  // What this hand-over changed, to give back should it fail part-way.
  std::vector<TOwnerChange> mine;
  std::string failed_at;
  // Gives one entry away and answers 0 or an errno value. Entries that already have the right
  // owner and group are skipped, so `mine` lists real changes only.
  const auto give = [&](const std::string& path) {
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) return errno;
    if (entry.st_uid == owner.uid && entry.st_gid == owner.gid) return 0;
    if (::lchown(path.c_str(), owner.uid, owner.gid) != 0) return errno;
    // Device and inode are kept so that RestoreOwners can tell this entry from another that later
    // takes its path.
    mine.push_back({path, entry.st_dev, entry.st_ino, entry.st_uid, entry.st_gid});
    return 0;
  };
  int err = give(state);
  if (err != 0) failed_at = state;
  std::error_code ec;
  // Links inside are changed themselves and never followed.
  for (auto it = std::filesystem::recursive_directory_iterator(state, ec);
       err == 0 && !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    err = give(it->path().string());
    if (err != 0) failed_at = it->path().string();
  }
  // Errors from opening or advancing the walk end the loop through `ec`, without an entry to
  // blame.
  if (err == 0 && ec) err = ec.value();
  if (err != 0) {
    std::string text = "cannot give " + state + " to " + account + ": " +
                       (failed_at.empty() ? std::string() : failed_at + ": ") + std::strerror(err);
    std::string not_back;
    // RestoreOwners may set the last error itself; the Fail after it puts back the code of the
    // original failure.
    text += RestoreOwners(mine, &not_back) ? "; every owner it changed was given back" : "; " + not_back;
    return Fail(problem, WinErrorFromErrno(err), text);
  }
  // Appended, so a caller's earlier entries survive; after a failure the list is left untouched.
  if (changed != nullptr) changed->insert(changed->end(), mine.begin(), mine.end());
  return true;
}

bool RestoreOwners(const std::vector<TOwnerChange>& changed, std::string* problem) {
  std::vector<std::string> kept;
  // Goes backwards, so the state folder, changed first, is given back last.
  for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
    struct stat entry {};
    // An entry that is gone or replaced is skipped and not reported as a failure.
    if (::lstat(it->path.c_str(), &entry) != 0 || entry.st_dev != it->dev || entry.st_ino != it->ino) continue;
    if (entry.st_uid == it->uid && entry.st_gid == it->gid) continue;
    // A failure is noted and the loop goes on, so that as many entries as possible get their owner
    // back.
    if (::lchown(it->path.c_str(), it->uid, it->gid) != 0) kept.push_back(it->path + " (" + std::strerror(errno) + ")");
  }
  if (kept.empty()) return true;
  std::string text = "these did not get their owner back: ";
  for (std::size_t i = 0; i < kept.size(); ++i) text += (i == 0 ? "" : ", ") + kept[i];
  return Fail(problem, ERROR_ACCESS_DENIED, text);
}

}  // namespace twp::platform::win
