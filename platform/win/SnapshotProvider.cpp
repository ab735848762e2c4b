/*
 * Implements one provider that refuses every volume and one that plays back a script held in
 * memory. In the scripted one, Create takes the next queued code and, on 0, records a live id with
 * the folder set for that volume. SnapshotFolder reads that record, and Delete moves the id to the
 * deleted list. Codes and folders must therefore be set before the Create that is to see them.
 */
#include "platform/win/SnapshotProvider.h"

#include "platform/rtl/SysUtils.h"

namespace twp::platform::win {

std::vector<TSnapshotProvider::TLeftover> TSnapshotProvider::DeleteLeftovers(const std::string& /*volume*/) {
  return {};
}

int TUnsupportedSnapshotProvider::Create(const std::string& /*volume*/, std::string& id) {
  id.clear();
  return 4;
}

std::string TUnsupportedSnapshotProvider::SnapshotFolder(const std::string& /*id*/) { return std::string(); }

void TUnsupportedSnapshotProvider::Delete(const std::string& /*id*/) {}

void TScriptedSnapshotProvider::QueueCodes(std::vector<int> codes) {
  std::lock_guard<std::mutex> guard(mutex_);
  codes_.insert(codes_.end(), codes.begin(), codes.end());
}

void TScriptedSnapshotProvider::SetFolder(const std::string& volume, const std::string& native_folder) {
  std::lock_guard<std::mutex> guard(mutex_);
  folders_[volume] = native_folder;
}

void TScriptedSnapshotProvider::SetOnCreate(std::function<void(const std::string& volume)> hook) {
  std::lock_guard<std::mutex> guard(mutex_);
  on_create_ = std::move(hook);
}

int TScriptedSnapshotProvider::CreateCalls() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return create_calls_;
}

std::vector<std::string> TScriptedSnapshotProvider::Deleted() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return deleted_;
}

std::vector<std::string> TScriptedSnapshotProvider::Live() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, folder] : live_) ids.push_back(id);
  return ids;
}

int TScriptedSnapshotProvider::Create(const std::string& volume, std::string& id) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++create_calls_;
    // Copied under the lock but run after it is released, so a hook may block or call back into
    // this provider without deadlocking. The call is already counted, so a hook that raises still
    // shows in CreateCalls but uses up no code.
    hook = on_create_;
  }
  if (hook) hook(volume);
  std::lock_guard<std::mutex> guard(mutex_);
  int code = 0;
  if (!codes_.empty()) {
    code = codes_.front();
    codes_.pop_front();
  }
  // A refusal leaves `id` as it was and spends no number: with 7 and 0 queued, the first call
  // returns 7 and the second makes "{scripted-1}".
  if (code != 0) return code;
  id = "{scripted-" + std::to_string(next_id_++) + "}";
  auto it = folders_.find(volume);
  // The folder is fixed at this moment; a later SetFolder changes only snapshots made after it.
  live_[id] = it == folders_.end() ? std::string() : it->second;
  return 0;
}

std::string TScriptedSnapshotProvider::SnapshotFolder(const std::string& id) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = live_.find(id);
  return it == live_.end() ? std::string() : it->second;
}

void TScriptedSnapshotProvider::Delete(const std::string& id) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Raising before the push keeps failed deletes, such as a second one of the same id, out of
  // Deleted.
  if (live_.erase(id) == 0) throw rtl::Exception("No snapshot " + id);
  deleted_.push_back(id);
}

}  // namespace twp::platform::win
