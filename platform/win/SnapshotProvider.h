// The snapshot providers behind the shadow copies: what the shadow-copy
// manager asks of a volume's snapshot service. A provider makes a read-only,
// point-in-time copy of the volume behind a drive, tells where the drive's
// root can be read inside it (a native folder), and deletes it again.
//
// Create answers the codes of the system's shadow-copy call: 0 success,
// 1 access denied, 2 invalid argument, 3 volume not found, 4 volume not
// supported, 5 unsupported context, 6 insufficient storage, 7 volume in use,
// 8 maximum number of copies reached, 9 another operation in progress,
// 10 provider vetoed, 11 provider not registered, 12 provider failure. The
// manager retries 7 to 10.
//
// Providers: TUnsupportedSnapshotProvider (every volume answers 4),
// TBtrfsSnapshotProvider (BtrfsSnapshotProvider.h) and
// TScriptedSnapshotProvider, which answers what a test scripts.
//
// Thread-safety: every method of every provider may be called from any thread
// at once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace twp::platform::win {

class TSnapshotProvider {
 public:
  virtual ~TSnapshotProvider() = default;

  // Makes a snapshot of the volume behind `volume` (a drive root such as
  // "C:\"). Answers 0 with `id` naming the snapshot, or a code above. Raises
  // rtl::Exception when the provider itself cannot be used.
  virtual int Create(const std::string& volume, std::string& id) = 0;
  // The native folder showing the drive's root as it was when snapshot `id`
  // was made; empty when the snapshot no longer exists. May raise.
  virtual std::string SnapshotFolder(const std::string& id) = 0;
  // Deletes snapshot `id`; raises rtl::Exception when it cannot.
  virtual void Delete(const std::string& id) = 0;

  // A snapshot an earlier run of the service left behind on a volume, and
  // what became of it.
  struct TLeftover {
    std::string id;
    std::string error;  // empty: deleted; else why it could not be
  };
  // Deletes the snapshots that an earlier run of the service (crashed,
  // killed, or without the right to delete them) left on the volume behind
  // `volume` (a drive root such as "C:\"); answers each it found. Only the
  // provider's own snapshots, made by a process that no longer runs, in its
  // own snapshot folder, are touched. Never raises. The default finds none.
  virtual std::vector<TLeftover> DeleteLeftovers(const std::string& volume);
};

// Answers 4 (not supported) for every volume.
class TUnsupportedSnapshotProvider : public TSnapshotProvider {
 public:
  int Create(const std::string& volume, std::string& id) override;
  std::string SnapshotFolder(const std::string& id) override;
  void Delete(const std::string& id) override;
};

// Answers the codes a test queues; a created snapshot shows a folder the test
// names. Records every call.
class TScriptedSnapshotProvider : public TSnapshotProvider {
 public:
  // Create answers these codes in turn; when none is left, 0.
  void QueueCodes(std::vector<int> codes);
  // The folder that snapshots of `volume` show (the same for every copy).
  void SetFolder(const std::string& volume, const std::string& native_folder);
  // Called at the start of every Create, outside the provider's lock (a test
  // may block there, or raise to act as an unusable provider).
  void SetOnCreate(std::function<void(const std::string& volume)> hook);

  // How often Create was called, and the ids deleted so far, in order.
  int CreateCalls() const;
  std::vector<std::string> Deleted() const;
  // The ids of snapshots made and not deleted.
  std::vector<std::string> Live() const;

  int Create(const std::string& volume, std::string& id) override;
  std::string SnapshotFolder(const std::string& id) override;
  void Delete(const std::string& id) override;

 private:
  mutable std::mutex mutex_;
  std::deque<int> codes_;                        // guarded by mutex_
  std::map<std::string, std::string> folders_;   // volume -> folder; guarded by mutex_
  std::map<std::string, std::string> live_;      // id -> folder; guarded by mutex_
  std::vector<std::string> deleted_;             // guarded by mutex_
  std::function<void(const std::string&)> on_create_;  // guarded by mutex_
  int create_calls_ = 0;                         // guarded by mutex_
  int next_id_ = 1;                              // guarded by mutex_
};

}  // namespace twp::platform::win
