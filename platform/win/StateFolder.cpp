#include "platform/win/StateFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win/Identity.h"
#include "platform/win/WinError.h"

namespace twp::platform::win {

namespace {

constexpr const char* kDefaultStateFolder = "/var/lib/tidewellperch";

std::string WithoutTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool Fail(std::string* problem, DWORD code, std::string text) {
  SetLastError(code);
  if (problem) *problem = std::move(text);
  return false;
}

// Checks an existing folder; a link at its last component is refused unless
// `follow_links` (only the shared data folder may be a link to another disk).
bool CheckFolder(const std::string& path, bool follow_links, std::string* problem) {
  struct stat st {};
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    const int err = errno;
    return Fail(problem, WinErrorFromErrno(err), "cannot examine " + path + ": " + std::strerror(err));
  }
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
  return CheckFolder(path, follow_links, problem);
}

bool EnsureInside(const std::string& path, mode_t mode, bool follow_links, std::string* problem) {
  if (!EnsureStateFolder(problem)) return false;
  TServiceIdentityScope as_service;
  return MakeFolder(path, mode, follow_links, problem);
}

}  // namespace

std::string StateFolderPath() {
  const char* home = std::getenv("TIDEWELLPERCH_HOME");
  if (home != nullptr && *home != '\0') return WithoutTrailingSlashes(home);
  return kDefaultStateFolder;
}

std::string RegistryFolderPath() { return StateFolderPath() + "/registry"; }
std::string TempFolderPath() { return StateFolderPath() + "/tmp"; }
std::string DataFolderPath() { return StateFolderPath() + "/data"; }

std::string UnsafeStateEntry(const struct stat& st, const std::string& path) {
  if (st.st_uid != 0 && st.st_uid != ServiceIdentity().uid)
    return path + " is owned by uid " + std::to_string(st.st_uid) + ", neither root nor the service account";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return path + " can be written by group or others (mode " + mode + ")";
  }
  return {};
}

bool EnsureStateFolder(std::string* problem) {
  TServiceIdentityScope as_service;
  const std::string state = StateFolderPath();
  if (state.empty() || state.front() != '/')
    return Fail(problem, ERROR_BAD_PATHNAME, "the state folder must be an absolute path: " + state);
  // Missing parents of the state folder are made like the state folder itself;
  // existing parents are the administrator's and are left as they are.
  for (std::size_t pos = state.find('/', 1); pos != std::string::npos; pos = state.find('/', pos + 1)) {
    const std::string parent = state.substr(0, pos);
    if (::mkdir(parent.c_str(), 0755) == 0) ::chmod(parent.c_str(), 0755);
  }
  return MakeFolder(state, 0755, /*follow_links=*/false, problem);
}

bool EnsureRegistryFolder(std::string* problem) { return EnsureInside(RegistryFolderPath(), 0700, false, problem); }
bool EnsureTempFolder(std::string* problem) { return EnsureInside(TempFolderPath(), 0700, false, problem); }
bool EnsureDataFolder(std::string* problem) { return EnsureInside(DataFolderPath(), 0755, true, problem); }

}  // namespace twp::platform::win
