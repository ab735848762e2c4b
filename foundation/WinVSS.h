// Shadow copies: one read-only, point-in-time copy of a volume per volume and
// session user, so that files other programs hold open can still be read
// consistently. The remote functions ask TVSSManager::WaitForVSS whether a
// file is read through a copy, and the TCP file channel keeps a copy in use
// with a TVSSHelper while it sends a file from it.
//
// A copy is made by a snapshot provider (platform/win/SnapshotProvider.h) on
// its own thread (TVSSThread); the manager registers the snapshot's folder
// with the path mapper as shadow copy N, so the copy is read through the
// device path "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN" like any other
// name. Copies idle for more than 300 seconds are released by a timer every
// 30 seconds; releasing a copy deletes its snapshot.
//
// Process-wide objects: VSSManager() (on the btrfs provider, which answers
// "not supported" for volumes that are not btrfs) and VSSDebugLog() (the file
// "TidewellPerch.log" in the private temporary folder, 0600, new at each
// start), both made at first use; the manager ends before the log.
//
// A snapshot that cannot be deleted is reported in the event log (set with
// SetEventLog) with its path and the reason; the next start deletes it
// (DeleteLeftoverShadows), with what an earlier run left after a crash or a
// kill.
//
// Thread-safety: every TVSSManager method may be called from any thread at
// once; each holds the manager's lock while it reads or changes the list,
// and frees the threads it removes after letting the lock go.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/TWFSCommon.h"
#include "platform/rtl/DateUtils.h"

namespace twp {

namespace platform::rtc {
class TRtcValue;
}
namespace platform::win {
class TSnapshotProvider;
}
class TDebugLog;
class TThreadTimer;
class TVSSManager;

// How the manager reads the time and pauses between retries (tests inject
// their own).
struct TVSSClock {
  using TimePoint = std::chrono::steady_clock::time_point;
  // Empty: the steady clock.
  std::function<TimePoint()> Now;
  // Empty: a real pause that a release of the copy cuts short.
  std::function<void(std::uint32_t ms)> Sleep;
};

struct TVSSOptions {
  // The snapshot provider; null gives the btrfs provider.
  std::shared_ptr<platform::win::TSnapshotProvider> Provider;
  TVSSClock Clock;
  // The idle purge runs this often (0: never; a test calls DeleteIdleShadows).
  std::uint32_t PurgeIntervalMs = 30000;
  // A TVSSHelper refreshes its copy's use time this often.
  std::uint32_t RefreshIntervalMs = 30000;
  // Snapshots that may exist at once (0 or less: no limit); more answer 8,
  // "Maximum number of shadow copies reached.".
  int MaxShadowCopies = 64;
  // The log the copies write to; null: VSSDebugLog().
  TDebugLog* DebugLog = nullptr;
};

// One shadow copy of `Volume` for `SessionUser`: created on its own thread at
// once, released (its snapshot deleted) when the object is destroyed.
// Thread-safety: the getters may be called from any thread; the fields are
// published under the copy's own lock, the state last.
class TVSSThread {
 public:
  // Starts the creation. Both texts are upper-cased (letters a to z).
  // Raises rtl::EOSError when its thread cannot be started.
  TVSSThread(TVSSManager& manager, const std::string& aVolume, const std::string& aSessionUser);
  // Asks a creation in progress to stop, waits for the thread, then deletes
  // the snapshot when one was made.
  ~TVSSThread();
  TVSSThread(const TVSSThread&) = delete;
  TVSSThread& operator=(const TVSSThread&) = delete;

  const std::string& Volume() const { return volume_; }
  const std::string& SessionUser() const { return session_user_; }
  EVSSState State() const;
  // The device path of the copy; empty until it exists.
  std::string ShadowVolume() const;
  std::string ErrMsg() const;
  // Last use as local date-time (for people), and on the steady clock (for the purge).
  platform::rtl::TDateTime LastAccessTime() const;
  TVSSClock::TimePoint LastUse() const;
  // Marks the copy used now.
  void Touch();

 private:
  void Execute();
  // The creation: an error text, empty on success.
  std::string CreateShadow();
  void DeleteShadow();
  void Log(const void* where, const std::string& msg1, const std::string& msg2, std::int32_t level);
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  void Pause(std::uint32_t ms);

  TVSSManager& manager_;
  const std::string volume_;
  const std::string session_user_;

  mutable std::mutex fields_mutex_;
  std::atomic<EVSSState> state_{EVSS_Init};
  std::string shadow_volume_;                   // guarded by fields_mutex_
  std::string err_msg_;                         // guarded by fields_mutex_
  platform::rtl::TDateTime last_access_ = 1.0;  // guarded by fields_mutex_
  TVSSClock::TimePoint last_use_{};             // guarded by fields_mutex_
  // Written by the copy's own thread before it ends and by the destructor
  // after the join only.
  std::string shadow_id_;
  unsigned copy_number_ = 0;  // the path mapper's number; 0: none registered

  std::atomic<bool> terminated_{false};
  std::mutex pause_mutex_;
  std::condition_variable pause_cv_;
  std::thread thread_;  // last: started when everything above exists
};

class TVSSManager {
 public:
  explicit TVSSManager(TVSSOptions options = {});
  // Stops the purge timer first (before taking the lock, so a purge in
  // progress cannot wait for it), then releases every copy, first to last.
  ~TVSSManager();
  TVSSManager(const TVSSManager&) = delete;
  TVSSManager& operator=(const TVSSManager&) = delete;

  // Decides on VSSManager() whether `aFilename` is read through a shadow
  // copy. False: read the (possibly replaced) name now; True: a copy is being
  // made, ask again later. Raises Exception "Error creating VSS: %s" when the
  // wanted copy failed or its thread could not be started.
  static bool WaitForVSS(EShadowCopyMode aMode, const std::string& aSessionUser, std::string& aFilename);
  // The same on this manager.
  bool WaitForShadow(EShadowCopyMode aMode, const std::string& aSessionUser, std::string& aFilename);

  // Starts a copy of the volume for the user unless one is listed. Raises
  // rtl::EOSError (and lists nothing) when the copy's thread cannot start.
  void CreateSingle(const std::string& aVolume, const std::string& aSessionUser);
  // Empty user: releases every copy, first to last; else the user's last listed copy only.
  void DeleteAll(const std::string& aSessionUser);
  // Releases every copy of the user (none when the user is empty), last to first.
  void DeleteAllOfUser(const std::string& aSessionUser);
  // EVSS_NA (empty text) without a copy, or when the copy's folder has
  // vanished (the copy is then released); else the copy's state and error text.
  EVSSState GetShadowVolumeState(const std::string& aVolume, const std::string& aSessionUser,
                                 std::string& aErrMsg);
  // The copy's device path; raises "Shadow Volume ID is blank" without one.
  std::string GetShadowVolumeID(const std::string& aVolume, const std::string& aSessionUser);
  // Marks the copy used now; nothing when there is none.
  void SetVolumeUseTime(const std::string& aVolume, const std::string& aSessionUser);
  // The volume of the user's first listed copy whose device path holds the
  // path (on a component boundary); empty when none.
  std::string GetVolumeNameFromPath(const std::string& aPath, const std::string& aSessionUser);
  // An array of records "volume" (drive letter), "state", "errmsg", one per mapped drive.
  void GetAllVolumesStates(const std::string& aSessionUser, platform::rtc::TRtcValue& aResult);
  // Releases created copies idle for more than 300 whole seconds, last to first.
  void DeleteIdleShadows();

  // The cap on snapshots that exist at once (0 or less: no limit), and a change of it.
  int MaxShadowCopies() const { return max_copies_.load(); }
  void SetMaxShadowCopies(int aMax);

  // Where a snapshot that cannot be deleted is reported, with its path and
  // the reason (event type 1), and a leftover that was (type 4): the event
  // log. Empty: the debug log alone says it.
  using TEventLog = std::function<void(const std::string& message, std::uint32_t event_type)>;
  void SetEventLog(TEventLog aEventLog);
  // Deletes the snapshots that an earlier run left on the volumes of every
  // mapped drive (see TSnapshotProvider::DeleteLeftovers), reporting each to
  // the event log. Run at the start, before any copy is made.
  void DeleteLeftoverShadows();

  // ---- Used by the copies ----
  // Makes one snapshot through the provider, within the cap: the provider's
  // code, or 8 when the cap is reached. On 0 `id` is set and one place of
  // the cap is taken until ReleaseSnapshot.
  int CreateSnapshot(const std::string& aVolume, std::string& id);
  void ReleaseSnapshot(const std::string& id);
  // Writes to the event log, when one is set.
  void Report(const std::string& message, std::uint32_t event_type);
  platform::win::TSnapshotProvider& Provider() { return *provider_; }
  TDebugLog& DebugLog() { return *log_; }
  TVSSClock::TimePoint Now() const;
  const TVSSClock& Clock() const { return options_.Clock; }
  std::uint32_t RefreshIntervalMs() const { return options_.RefreshIntervalMs; }

 private:
  using Doomed = std::vector<std::unique_ptr<TVSSThread>>;
  // REQUIRES: mutex_ held.
  TVSSThread* FindLocked(const std::string& volume, const std::string& user) const;
  // The state, moving a copy whose folder vanished into `doomed`. REQUIRES: mutex_ held.
  EVSSState StateLocked(const std::string& volume, const std::string& user, std::string& err, Doomed& doomed);
  // Takes `thread` off the list into `doomed`. REQUIRES: mutex_ held.
  void RemoveLocked(TVSSThread* thread, Doomed& doomed);

  TVSSOptions options_;
  std::shared_ptr<platform::win::TSnapshotProvider> provider_;
  TDebugLog* log_;
  std::atomic<int> max_copies_;
  std::atomic<int> live_snapshots_{0};
  std::mutex event_log_mutex_;
  TEventLog event_log_;  // guarded by event_log_mutex_

  mutable std::recursive_mutex mutex_;
  std::vector<std::unique_ptr<TVSSThread>> FThreadsList;  // guarded by mutex_; order of creation
  std::unique_ptr<TThreadTimer> FTimer;                   // last: stopped first
};

// Keeps the shadow copy that `aFilename` lies on from the idle purge for as
// long as the helper lives.
class TVSSHelper {
 public:
  // On VSSManager(). Raises rtl::EOSError when the name lies on a copy and
  // the helper's timer cannot be started.
  TVSSHelper(const std::string& aFilename, const std::string& aSessionUser);
  TVSSHelper(TVSSManager& manager, const std::string& aFilename, const std::string& aSessionUser);
  // Stops the refresh timer (waits for a refresh in progress).
  ~TVSSHelper();
  TVSSHelper(const TVSSHelper&) = delete;
  TVSSHelper& operator=(const TVSSHelper&) = delete;

  // The copy's volume; empty when the name lies on no copy (no timer then).
  const std::string& Volume() const { return FVolume; }

 private:
  TVSSManager& manager_;
  std::string FVolume;
  std::string FSessionUser;
  std::unique_ptr<TThreadTimer> FTimer;
};

// The process's shadow-copy manager and its debug log, made at first use.
TVSSManager& VSSManager();
TDebugLog& VSSDebugLog();

}  // namespace twp
