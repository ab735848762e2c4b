#include "server/SafeFileList.h"

#include <algorithm>
#include <mutex>

#include "foundation/FileAttrs.h"

namespace twp {

namespace {

class TSafeFileList {
 public:
  // The process's end deletes what the server did not.
  ~TSafeFileList() { DeleteAll(true); }

  bool Add(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    if (freed_) return false;
    names_.push_back(name);
    return true;
  }

  bool Remove(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    if (freed_) return false;
    names_.erase(std::remove(names_.begin(), names_.end(), name), names_.end());
    return true;
  }

  void DeleteAll(bool free) {
    std::lock_guard<std::mutex> hold(lock_);
    if (freed_) return;
    for (const std::string& name : names_) (void)DeleteFileWithMessage(name);
    names_.clear();
    names_.shrink_to_fit();
    freed_ = free;
  }

  std::vector<std::string> Names() const {
    std::lock_guard<std::mutex> hold(lock_);
    return names_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> names_;  // guarded by lock_
  bool freed_ = false;              // guarded by lock_
};

TSafeFileList& List() {
  static TSafeFileList list;
  return list;
}

}  // namespace

bool AddSafeFile(const std::string& aFilename) { return List().Add(aFilename); }

bool RemoveSafeFile(const std::string& aFilename) { return List().Remove(aFilename); }

void DeleteSafeFiles(bool aFree) { List().DeleteAll(aFree); }

std::vector<std::string> PendingSafeFiles() { return List().Names(); }

}  // namespace twp
