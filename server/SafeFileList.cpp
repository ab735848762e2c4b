/*
 * Remembers the files made by uploads that have not finished, so that leftovers can be deleted
 * under the identity that made them. AddSafeFile pins the open file and records it, RemoveSafeFile
 * forgets it without touching the disk, and DeleteSafeFiles tries each remaining one once and
 * empties the list. All calls share one list behind one mutex. Once it has been freed, it refuses
 * additions and removals until it is reopened.
 */
#include "server/SafeFileList.h"

#include <syslog.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "platform/win/Identity.h"
#include "platform/win/PinnedFile.h"
#include "platform/win/WinError.h"
#include "server/LogSafeText.h"

namespace twp {

namespace win = platform::win;

namespace {

// A nameless identity with uid 1000 gives: uid 1000. A name is quoted and passed through
// LogSafeText, as it ends up in a log line.
std::string WhoText(const win::TIdentity& who) {
  return who.name.empty() ? "uid " + std::to_string(who.uid) : "\"" + LogSafeText(who.name) + "\"";
}

std::string ErrnoText(int err) { return win::SysErrorMessage(win::WinErrorFromErrno(err)); }

struct TSafeFile {
  std::string name;          // as the remote functions made it
  win::TPinnedFile file;     // the file the upload made
  win::TIdentity creator;    // who made it; its leftover is deleted as that identity
  bool created = false;      // made new, not an existing file emptied
};

class TSafeFileList {
 public:
  // The process's end deletes what the server did not.
  ~TSafeFileList() { DeleteAll(true, {}); }

  bool Add(TSafeFile entry) {
    std::lock_guard<std::mutex> hold(lock_);
    // After the final deletion nothing would delete a late entry, so it is refused and the caller
    // learns of it.
    if (freed_) return false;
    entries_.push_back(std::move(entry));
    return true;
  }

  // Add does not check for duplicates, so every entry of that name goes. An unknown name still
  // answers true; false means only that the list was freed.
  bool Remove(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    if (freed_) return false;
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const TSafeFile& entry) { return entry.name == name; }),
                   entries_.end());
    return true;
  }

  bool IsNew(const std::string& name) const {
    std::lock_guard<std::mutex> hold(lock_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const TSafeFile& entry) { return entry.name == name && entry.created; });
  }

  // The lock is held through the deletions and the log calls, so `log` must not call back into
  // this list: the mutex is not recursive and would deadlock.
  void DeleteAll(bool free, const TLogCallBack& log) {
    std::lock_guard<std::mutex> hold(lock_);
    // Makes the destructor do nothing when the server has already freed the list.
    if (freed_) return;
    for (const TSafeFile& entry : entries_) {
      const std::string problem = DeleteLeftover(entry);
      if (problem.empty()) continue;
      const std::string text = "A safe copy of an unfinished upload is kept: \"" + LogSafeText(entry.name) + "\" " + problem;
      // The destructor passes an empty callback, so its warnings go to syslog.
      if (log) {
        log(text, kLogWarning);
      } else {
        ::syslog(LOG_WARNING, "%s", text.c_str());
      }
    }
    // Files that could not be deleted are forgotten too: each is reported once and not tried
    // again.
    entries_.clear();
    entries_.shrink_to_fit();
    freed_ = free;
  }

  std::vector<std::string> Names() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> names;
    names.reserve(entries_.size());
    for (const TSafeFile& entry : entries_) names.push_back(entry.name);
    return names;
  }

  void Reopen() {
    std::lock_guard<std::mutex> hold(lock_);
    freed_ = false;
  }

 private:
  // Deletes one leftover as the identity that made it; '' when it is gone
  // (deleted now, or before), else why it stays.
  static std::string DeleteLeftover(const TSafeFile& entry) {
    // Lives until the function returns, so the removal below runs as the creator.
    const win::TImpersonation as_creator(entry.creator);
    if (!as_creator.Active()) {
      return "because the service cannot act as " + WhoText(entry.creator) + ", who made it: " +
             win::SysErrorMessage(win::GetLastError());
    }
    int error = 0;
    switch (win::RemovePinnedFile(entry.file, error)) {
      case win::TPinnedRemoval::kRemoved:
      case win::TPinnedRemoval::kMissing:
        return {};
      case win::TPinnedRemoval::kReplaced:
        return "because its path now passes a link or leads to another file";
      // Only this outcome reaches the last return, which reports `error`.
      case win::TPinnedRemoval::kFailed:
        break;
    }
    return "because " + WhoText(entry.creator) + ", who made it, cannot delete it: " + ErrnoText(error);
  }

  mutable std::mutex lock_;
  std::vector<TSafeFile> entries_;  // in the order added; guarded by lock_
  bool freed_ = false;              // guarded by lock_
};

TSafeFileList& List() {
  // Built on first use, and destroyed at a normal process exit, which runs the last deletion.
  static TSafeFileList list;
  return list;
}

}  // namespace

bool AddSafeFile(const std::string& aFilename, int aFd, bool aCreated) {
  TSafeFile entry;
  entry.name = aFilename;
  entry.created = aCreated;
  if (!win::PinOpenFile(aFd, entry.file)) return false;
  // Reads the calling thread's identity, so the call must come while that thread still acts as the
  // user who made the file.
  entry.creator = win::CurrentThreadIdentity();
  return List().Add(std::move(entry));
}

bool RemoveSafeFile(const std::string& aFilename) { return List().Remove(aFilename); }

bool IsNewSafeFile(const std::string& aFilename) { return List().IsNew(aFilename); }

void DeleteSafeFiles(bool aFree, const TLogCallBack& aLog) { List().DeleteAll(aFree, aLog); }

std::vector<std::string> PendingSafeFiles() { return List().Names(); }

void ReopenSafeFilesForTesting() { List().Reopen(); }

}  // namespace twp
