// The registry store: the durable home of one root key (HKEY_LOCAL_MACHINE, ...)
// on a machine that has no registry.
//
// Each root key is one registry-script file in UTF-8 in the state folder's
// registry folder (registry/HKEY_LOCAL_MACHINE.reg). Values keep their exact type
// and bytes: a form the text cannot carry exactly is written as hex(N):, so the
// store itself loses nothing. Every access first looks whether the file changed
// (another process wrote it) and reads it again when it did; the file last read
// is kept open, so a new file can never show up under its inode number. While
// the folder is watched (inotify) and nothing was changed, renamed or removed
// in or of it since the last look, the look is skipped: a read of an unchanged
// store then costs no file-system call and no identity switch. Without a watch
// every access looks. Every change takes the lock file (registry/<root>.reg.lock), reads the file again
// when it changed, applies the change, writes a temporary file, syncs it,
// renames it over the store and syncs the folder. Two processes writing at once
// therefore both keep their changes, and a crash leaves the old or the new file,
// never a torn one.
//
// The file holds secrets, so it is created 0600 in a 0700 folder; a file or
// folder that group or others can write, or that belongs to anyone but root or
// the service account, is refused. A file that group or others can read is
// tightened to 0600 (with a warning) when the service owns it, and refused
// when anyone else does. A store that cannot be read or does not
// parse is an error (ERROR_REGISTRY_CORRUPT, ERROR_REGISTRY_IO_FAILED,
// ERROR_ACCESS_DENIED), never an empty registry, and no change is written over
// it. Problems are reported once each through the registry log callback.
//
// Thread-safety: a store object serialises its own users; the process keeps one
// object per file (ForRoot). File I/O runs as the service identity.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/WinReg.h"

namespace twp::platform::win {

// One key of the tree. Names compare without regard to case, per code point.
struct RegKeyNode {
  std::string name;
  std::vector<RegValue> values;                      // in the order they were created
  std::vector<std::unique_ptr<RegKeyNode>> subkeys;  // ordered by name, without regard to case

  RegKeyNode* FindSubkey(std::string_view key_name);
  const RegKeyNode* FindSubkey(std::string_view key_name) const;
  // The subkey, created when missing.
  RegKeyNode& EnsureSubkey(std::string_view key_name);
  // Removes the subkey and its tree; false when there is none.
  bool RemoveSubkey(std::string_view key_name);
  RegValue* FindValue(std::string_view value_name);
  const RegValue* FindValue(std::string_view value_name) const;
  // Sets (creates or replaces) a value; a replaced value keeps its place.
  void SetValue(std::string_view value_name, DWORD type, std::vector<std::uint8_t> data);
  bool RemoveValue(std::string_view value_name);
};

// Where the store reports what it refuses (missing folders, unsafe modes,
// corrupt files), and, as a warning, a store file it had to tighten. The
// default writes one line to standard error.
using TRegistryLogCallback = std::function<void(const std::string& text, bool warning)>;
void SetRegistryLogCallback(TRegistryLogCallback callback);
// Writes one line through that callback: for the readers of the store's
// values, which report a value they cannot use there.
void LogRegistryProblem(const std::string& text, bool warning);

class RegistryStore {
 public:
  // The store of `root_name` (e.g. "HKEY_LOCAL_MACHINE") in `folder`.
  RegistryStore(std::string folder, std::string root_name);
  ~RegistryStore();
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  // The process's store of a root in the current state folder's registry folder.
  static std::shared_ptr<RegistryStore> ForRoot(const std::string& root_name);

  // Runs `fn` on the tree, read again first when the file changed. Answers the
  // store's error when it cannot be read, else what `fn` answers.
  DWORD Read(const std::function<DWORD(const RegKeyNode& root)>& fn);

  // Runs `fn` under the lock file on the latest tree; when it answers 0 and sets
  // `changed`, the tree is written back durably. Answers the store's error (the
  // file is then left as it was), the write's error, or what `fn` answers.
  DWORD Write(const std::function<DWORD(RegKeyNode& root, bool& changed)>& fn);

  // 0 when the store can be read (a missing file is an empty store); otherwise
  // the error, with the reason in `message` when given.
  DWORD Status(std::string* message);

  // The time of the file's last change (the store's keys share it).
  FILETIME LastWriteTime();

  // Answers what Status answers and sets `stamp` to a number that differs
  // whenever what Read shows may have changed since the last call that gave
  // it. A copy of values taken while the stamp stays the same is still true.
  DWORD ChangeStamp(std::uint64_t& stamp);

  const std::string& FilePath() const { return path_; }
  const std::string& RootName() const { return root_name_; }

 private:
  struct FileMark {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};  // also the store's last write time
    std::int64_t ctime_ns = 0;
  };

  DWORD Refresh();                 // REQUIRES: mutex_ held
  DWORD Look();                    // Refresh without the watch; REQUIRES: mutex_ held
  void BeginLook();                // records the watch before a look; REQUIRES: mutex_ held
  DWORD Persist(int dir_fd);       // REQUIRES: mutex_ held, the lock file held
  DWORD Fail(DWORD code, std::string problem);  // the file read last is refused; logs once
  DWORD FailFolder(DWORD code, std::string problem);  // a passing problem: look again next time
  DWORD FailFolderOpen(int err);                      // FailFolder for a folder that did not open
  void SetEmpty();
  std::string Serialize() const;

  const std::string folder_;
  const std::string root_name_;
  const std::string file_name_;  // <root>.reg
  const std::string path_;       // folder_/file_name_

  std::mutex mutex_;
  std::unique_ptr<RegKeyNode> tree_;  // guarded by mutex_; never null
  FileMark mark_;                     // the file tree_ was read from; guarded by mutex_
  int held_fd_ = -1;                  // that file, kept open; guarded by mutex_
  bool loaded_ = false;               // tree_ reflects mark_ (false forces a read)
  DWORD state_ = 0;                   // 0, or the error of the file at mark_
  std::string problem_;               // the text of state_
  std::string logged_;                // the last problem logged
  bool watched_ = false;              // the folder was watched when the last look began; guarded by mutex_
  std::uint64_t watch_epoch_ = 1;     // the watch's epoch then (odd: none yet); guarded by mutex_
  std::uint64_t stamp_ = 0;           // counts the looks and writes; guarded by mutex_
};

}  // namespace twp::platform::win
