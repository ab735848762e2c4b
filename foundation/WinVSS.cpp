/*
 * Makes, finds and releases shadow copies, one per volume and session user, and redirects file
 * names into them. WaitForShadow decides whether a file needs a copy; if so, it either starts one
 * and tells the caller to ask again, or rewrites the name to the device path of a finished copy.
 * Each TVSSThread makes its snapshot on its own thread through the manager, publishes path and
 * state, and deletes the snapshot in its destructor. The manager's list is changed under its
 * recursive lock, while removed copies are moved to a local vector and freed once that lock is let
 * go, because freeing joins a thread. A timer drops idle copies, and a TVSSHelper keeps renewing
 * the use time of the copy it reads from.
 */
#include "foundation/WinVSS.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "foundation/DebugLog.h"
#include "foundation/FilenameUtils.h"
#include "foundation/ThreadStart.h"
#include "foundation/ThreadTimer.h"
#include "foundation/WindowsFS.h"
#include "platform/rtc/RtcValue.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/BtrfsSnapshotProvider.h"
#include "platform/win/FileStream.h"
#include "platform/win/Identity.h"
#include "platform/win/PathMapper.h"
#include "platform/win/StateFolder.h"
#include "platform/win/WinError.h"

namespace twp {

namespace {

namespace win = platform::win;
using platform::rtl::Exception;

constexpr std::uint32_t kRetryPauseMs = 2500;
// 295000 ms. If attempts took no time, 118 pauses of 2500 ms would reach exactly this limit, which
// is not yet over it, so the loop in CreateShadow would give up after the 119th attempt and its
// pause.
constexpr auto kRetryLimit = std::chrono::milliseconds(300000 - 5000);
constexpr auto kIdleLimit = std::chrono::seconds(300);
constexpr const char* kDevicePrefix = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";

// Volumes and users compare after upper-casing the letters a to z only.
std::string UpperAZ(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// An empty prefix matches every string, so GetVolumeNameFromPath has to rule out copies without a
// device path before it calls this.
bool StartsWithNoCaseAZ(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && UpperAZ(s.substr(0, prefix.size())) == UpperAZ(prefix);
}

// The path mapper is one per process, so the copy numbers are too.
unsigned NextCopyNumber() {
  // Numbers start at 1, which leaves 0 free to mean "nothing registered" in copy_number_. They are
  // not reused within a process, so the path of a released copy does not come to mean a newer one.
  static std::atomic<unsigned> next{0};
  return ++next;
}

// Turns a nonzero code from CreateSnapshot into the error text that callers see. Code 8 may also
// come from the manager's own cap, not just from the provider.
std::string CodeText(int code, const std::string& volume) {
  switch (code) {
    case 1: return "Access denied.";
    case 2: return "Invalid argument.";
    case 3: return "Specified volume (" + volume + ") not found.";
    case 4: return "Specified volume (" + volume + ") not supported.";
    case 5: return "Unsupported shadow copy context.";
    case 6: return "Insufficient storage.";
    case 7: return "Volume is in use.";
    case 8: return "Maximum number of shadow copies reached.";
    case 9: return "Another shadow copy operation is already in progress.";
    case 10: return "Shadow copy provider vetoed the operation.";
    case 11: return "Shadow copy provider not registered.";
    case 12: return "Shadow copy provider failure.";
    default: return "Unknown error: " + std::to_string(code);
  }
}

// Codes 7 to 10 describe conditions that can pass, such as a volume in use or a full cap, so
// CreateShadow waits and tries again. Others, such as 6 or 11, end the creation at once.
bool IsRetried(int code) { return code >= 7 && code <= 10; }

// True when the file exists and another holder keeps it from being opened
// for reading with writers denied.
bool FileIsLocked(const std::string& name) {
  // A missing file is ruled out first; otherwise its failed open below would count as a lock and
  // start a copy for nothing.
  if (!TWindowsFS::FileExists(name, nullptr, false)) return false;
  try {
    win::TFileStream probe(name, win::fmOpenRead | win::fmShareDenyWrite);
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace

// ---- TVSSThread ----

TVSSThread::TVSSThread(TVSSManager& manager, const std::string& aVolume, const std::string& aSessionUser)
    : manager_(manager), volume_(UpperAZ(aVolume)), session_user_(UpperAZ(aSessionUser)) {
  Log(TDebugLog::MyAddrEx(), volume_ + " User = " + win::CurrentThreadIdentity().name, "", 10);
  // Started in the body, when the members the new thread reads are built. The lambda keeps `this`,
  // so the object must stay at one address; it cannot be copied, and the manager moves just its
  // unique_ptr.
  thread_ = StartThread("A shadow copy's thread", "the shadow copy is not made", [this] { Execute(); });
}

// The order matters: raise the flag, wake a pause, join, then delete. The flag is looked at only
// after a retried code and its pause, so an attempt under way runs to its end; if it still makes a
// snapshot, DeleteShadow removes it after the join.
TVSSThread::~TVSSThread() {
  terminated_.store(true, std::memory_order_release);
  {
    // Taking and dropping the lock closes a gap: without it the notification could fall between
    // the waiter's check of the flag and its going to sleep, and the join would then last out the
    // whole pause.
    std::lock_guard<std::mutex> guard(pause_mutex_);
  }
  pause_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  DeleteShadow();
}

// The acquire pairs with the release store in Execute: a caller that reads EVSS_Created or
// EVSS_Error also sees what the copy's thread wrote before it.
EVSSState TVSSThread::State() const { return state_.load(std::memory_order_acquire); }

std::string TVSSThread::ShadowVolume() const {
  std::lock_guard<std::mutex> guard(fields_mutex_);
  return shadow_volume_;
}

std::string TVSSThread::ErrMsg() const {
  std::lock_guard<std::mutex> guard(fields_mutex_);
  return err_msg_;
}

platform::rtl::TDateTime TVSSThread::LastAccessTime() const {
  std::lock_guard<std::mutex> guard(fields_mutex_);
  return last_access_;
}

TVSSClock::TimePoint TVSSThread::LastUse() const {
  std::lock_guard<std::mutex> guard(fields_mutex_);
  return last_use_;
}

// The purge measures idleness on the steady clock, so a change of the system time neither expires
// a copy nor keeps it alive.
void TVSSThread::Touch() {
  const auto now = manager_.Now();
  std::lock_guard<std::mutex> guard(fields_mutex_);
  last_access_ = platform::rtl::Now();
  last_use_ = now;
}

void TVSSThread::Log(const void* where, const std::string& msg1, const std::string& msg2, std::int32_t level) {
  manager_.DebugLog().LogDebugAddr(where, msg1, msg2, level, 1.0);
}

void TVSSThread::Pause(std::uint32_t ms) {
  // An injected Sleep runs its full course, because the destructor's notification reaches only the
  // condition variable below.
  if (manager_.Clock().Sleep) {
    manager_.Clock().Sleep(ms);
    return;
  }
  std::unique_lock<std::mutex> lock(pause_mutex_);
  pause_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Terminated(); });
}

// Takes the state from EVSS_Init through EVSS_Creating to EVSS_Created or EVSS_Error. An exception
// from the flush or the creation becomes the error text here, since one that left the thread's
// function would end the process.
void TVSSThread::Execute() {
  win::BeginServiceThread();
  // Linux allows 15 characters plus the terminating zero and refuses a longer name outright, so
  // the text is cut: "VSS: C:\" has 8 and fits.
  pthread_setname_np(pthread_self(), ("VSS: " + volume_).substr(0, 15).c_str());
  std::string error;
  try {
    Log(TDebugLog::MyAddrEx(), "Begin: User=" + win::CurrentThreadIdentity().name, "", 10);
    // The volume's dirty data goes to disk first, so the copy holds what
    // programs have written so far; a failure is only logged.
    (void)TWindowsFS::FlushOpenFiles(volume_, [this](const void* caller, win::DWORD err, const std::string& name,
                                                     const std::string& msg1, const std::string& msg2) {
      manager_.DebugLog().WinErrCallback(caller, err, name, msg1, msg2);
    });
    state_.store(EVSS_Creating, std::memory_order_release);
    error = CreateShadow();
  } catch (const std::exception& e) {
    Log(TDebugLog::MyAddrEx(), e.what(), "", 1);
    error = e.what();
    // An empty text means success further down, so an exception with no message needs a text of
    // its own or the copy would be published as created.
    if (error.empty()) error = "Shadow copy provider failure.";
  }
  {
    const auto now = manager_.Now();
    std::lock_guard<std::mutex> guard(fields_mutex_);
    err_msg_ = error;
    if (error.empty()) {
      // The idle time counts from here. Left at its initial value, last_use_ could make the first
      // purge release a copy nobody had yet had time to use.
      last_access_ = platform::rtl::Now();
      last_use_ = now;
    }
    // The state last: a reader that sees it finds the texts complete.
    state_.store(error.empty() ? EVSS_Created : EVSS_Error, std::memory_order_release);
  }
  if (!error.empty()) {
    Log(TDebugLog::MyAddrEx(), "End", error, 1);
  } else {
    Log(TDebugLog::MyAddrEx(), "End", "", 10);
  }
}

// Retries until a snapshot is made, a lasting code comes back, the time is up or the copy is being
// released. Then it registers the snapshot's folder and publishes the device path. Failures come
// back as text, which Execute stores.
std::string TVSSThread::CreateShadow() {
  Log(TDebugLog::MyAddrEx(), "", "", 10);  // no identifier yet
  std::string id;
  int code = 0;
  try {
    const auto start = manager_.Now();
    for (;;) {
      Log(TDebugLog::MyAddrEx(), "Calling ClientAccessible", "", 10);
      code = manager_.CreateSnapshot(volume_, id);
      if (!IsRetried(code)) break;
      Log(TDebugLog::MyAddrEx(), "Trying again...", std::to_string(code), 1);
      Pause(kRetryPauseMs);
      // Leaving here keeps the last code, 7 to 10, so the check after the loop reports that
      // condition as the error.
      if (manager_.Now() - start > kRetryLimit || Terminated()) break;
    }
  } catch (const std::exception& e) {
    const std::string text = std::string("Unable to create shadow volume: ") + e.what();
    Log(TDebugLog::MyAddrEx(), text, "", 1);
    // No snapshot is recorded at this point: shadow_id_ is still empty, so DeleteShadow has
    // nothing to do, and CreateSnapshot has already given back its place under the cap.
    return text;
  }
  if (code != 0) {
    const std::string text = CodeText(code, volume_);
    Log(TDebugLog::MyAddrEx(), text, "", 1);
    return text;
  }
  // From here on the snapshot exists and is deleted when the copy is released.
  shadow_id_ = id;
  try {
    const std::string folder = manager_.Provider().SnapshotFolder(id);
    // With an empty folder nothing is registered and the copy still ends as created, but without a
    // device path: StateLocked then skips its folder check and GetShadowVolumeID raises.
    if (!folder.empty()) {
      copy_number_ = NextCopyNumber();
      // A volume such as "C:\" has its colon at index 1 and gives the root folder of drive C; a
      // volume in another form registers with an empty drive.
      const std::string drive =
          volume_.size() >= 2 && volume_[1] == ':' ? win::DriveRootFolder(volume_[0]) : std::string();
      win::RegisterSnapshotFolder(copy_number_, folder, drive);
      const std::string device = kDevicePrefix + std::to_string(copy_number_);
      Log(TDebugLog::MyAddrEx(), device, "", 10);
      std::lock_guard<std::mutex> guard(fields_mutex_);
      shadow_volume_ = device;
    }
  } catch (const std::exception& e) {
    const std::string text = "Unable to access shadow volume";
    Log(TDebugLog::MyAddrEx(), text, e.what(), 1);
    // The snapshot exists although the copy ends in error. It keeps its place under the cap until
    // this object is destroyed.
    return text;
  }
  return std::string();
}

// Called by the destructor after the join, which is why shadow_id_ and copy_number_ are read
// without a lock. A failed deletion is caught and reported, because an exception must not leave a
// destructor.
void TVSSThread::DeleteShadow() {
  if (shadow_id_.empty()) return;
  // Releasing may happen on a thread that serves a user; the snapshot belongs
  // to the service.
  win::TServiceIdentityScope as_service;
  Log(TDebugLog::MyAddrEx(), shadow_id_, "", 10);
  // The mapping goes before the snapshot, so the device path no longer leads to a folder that is
  // being deleted.
  if (copy_number_ != 0) win::UnregisterSnapshotFolder(copy_number_);
  try {
    Log(TDebugLog::MyAddrEx(), "Deleting", "", 10);
    manager_.ReleaseSnapshot(shadow_id_);
  } catch (const std::exception& e) {
    Log(TDebugLog::MyAddrEx(), "Unable to access shadow volume", e.what(), 1);
    // It holds disk space until it goes: the administrator must hear of it.
    manager_.Report("The shadow copy of " + volume_ + " could not be released: " + std::string(e.what()) +
                        ". The snapshot holds disk space until it is deleted; the next start tries again",
                    1);
  }
  shadow_id_.clear();
}

// ---- TVSSManager ----

TVSSManager::TVSSManager(TVSSOptions options)
    : options_(std::move(options)),
      provider_(options_.Provider ? options_.Provider : std::make_shared<win::TBtrfsSnapshotProvider>()),
      log_(options_.DebugLog ? options_.DebugLog : &VSSDebugLog()),
      max_copies_(options_.MaxShadowCopies) {
  // Created in the body because a purge may run as soon as the timer exists and needs the other
  // members. With an interval of 0 there is no timer, and idle copies stay until DeleteIdleShadows
  // is called.
  if (options_.PurgeIntervalMs != 0) {
    FTimer = std::make_unique<TThreadTimer>(static_cast<std::int32_t>(options_.PurgeIntervalMs),
                                            [this](TThreadTimer&) { DeleteIdleShadows(); });
  }
}

TVSSManager::~TVSSManager() {
  // The timer first and outside the lock: a purge in progress takes the lock.
  FTimer.reset();
  Doomed doomed;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    doomed = std::move(FThreadsList);
    FThreadsList.clear();
  }
  // Copies call ReleaseSnapshot, Report and the log while they end, so they are freed while the
  // manager is still whole. The loop also fixes the order, which a vector's own destruction does
  // not promise.
  for (auto& thread : doomed) thread.reset();  // first to last
}

TVSSClock::TimePoint TVSSManager::Now() const {
  return options_.Clock.Now ? options_.Clock.Now() : std::chrono::steady_clock::now();
}

// Lowering the cap removes no existing snapshot; it only makes CreateSnapshot answer 8 until
// enough of them are released.
void TVSSManager::SetMaxShadowCopies(int aMax) { max_copies_.store(aMax); }

void TVSSManager::SetEventLog(TEventLog aEventLog) {
  std::lock_guard<std::mutex> guard(event_log_mutex_);
  event_log_ = std::move(aEventLog);
}

// The callback runs with event_log_mutex_ held, so it must not call Report or SetEventLog itself:
// the mutex is not recursive.
void TVSSManager::Report(const std::string& message, std::uint32_t event_type) {
  std::lock_guard<std::mutex> guard(event_log_mutex_);
  if (event_log_) event_log_(message, event_type);
}

void TVSSManager::DeleteLeftoverShadows() {
  // The snapshots are the service's, whoever's thread asks.
  win::TServiceIdentityScope as_service;
  const std::string letters = TWindowsFS::Drives();
  for (const char letter : letters) {
    for (const auto& leftover : provider_->DeleteLeftovers(std::string(1, letter) + ":\\")) {
      if (leftover.error.empty()) {
        Report("Deleted the snapshot " + leftover.id + " that an earlier run left behind", 4);
      } else {
        Report("The snapshot " + leftover.id + " that an earlier run left behind cannot be deleted: " +
                   leftover.error + "; it holds disk space until it is deleted",
               1);
      }
    }
  }
}

// Takes a place under the cap before asking the provider, so that copies made at the same time
// cannot exceed it together. With a cap of 64 and 63 live, two threads may both read 63; one
// raises it to 64, the other's exchange fails, reloads 64 and returns 8. A failed creation gives
// the place back.
int TVSSManager::CreateSnapshot(const std::string& aVolume, std::string& id) {
  const int max = max_copies_.load();
  int live = live_snapshots_.load();
  do {
    if (max > 0 && live >= max) return 8;
  } while (!live_snapshots_.compare_exchange_weak(live, live + 1));
  int code = 0;
  try {
    code = provider_->Create(aVolume, id);
  } catch (...) {
    --live_snapshots_;
    throw;
  }
  if (code != 0) --live_snapshots_;
  return code;
}

void TVSSManager::ReleaseSnapshot(const std::string& id) {
  // The destructor gives back the place after Delete, whether that returns or throws. A snapshot
  // that could not be deleted therefore stops counting toward the cap, and the exception goes on
  // to DeleteShadow, which reports it.
  struct Release {
    std::atomic<int>& live;
    ~Release() { --live; }
  } release{live_snapshots_};
  provider_->Delete(id);
}

// The list holds upper-cased texts, so both arguments are upper-cased to match: "c:\" finds "C:\".
// The pointer is good only while mutex_ is held, since another thread could otherwise remove and
// free the copy.
TVSSThread* TVSSManager::FindLocked(const std::string& volume, const std::string& user) const {
  const std::string v = UpperAZ(volume);
  const std::string u = UpperAZ(user);
  for (const auto& t : FThreadsList) {
    if (t->Volume() == v && t->SessionUser() == u) return t.get();
  }
  return nullptr;
}

// Moves ownership without destroying anything, so `thread` stays valid until `doomed` is emptied.
// The erase shifts later elements and invalidates iterators, which callers that loop over the list
// must allow for.
void TVSSManager::RemoveLocked(TVSSThread* thread, Doomed& doomed) {
  for (auto it = FThreadsList.begin(); it != FThreadsList.end(); ++it) {
    if (it->get() == thread) {
      doomed.push_back(std::move(*it));
      FThreadsList.erase(it);
      return;
    }
  }
}

EVSSState TVSSManager::StateLocked(const std::string& volume, const std::string& user, std::string& err,
                                   Doomed& doomed) {
  err.clear();
  TVSSThread* t = FindLocked(volume, user);
  if (t == nullptr) return EVSS_NA;
  const EVSSState state = t->State();
  if (state == EVSS_Created) {
    const std::string shadow = t->ShadowVolume();
    // A created copy whose folder is gone cannot be read. Answering EVSS_NA lets WaitForShadow
    // start a new one within the same hold of the lock.
    if (!shadow.empty() && !TWindowsFS::DirectoryExists(shadow + "\\", nullptr)) {
      RemoveLocked(t, doomed);
      return EVSS_NA;
    }
  }
  err = t->ErrMsg();
  return state;
}

void TVSSManager::CreateSingle(const std::string& aVolume, const std::string& aSessionUser) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // A listed copy in whatever state blocks a new one, a failed copy included. If the constructor
  // below throws, nothing has been added to the list.
  if (FindLocked(aVolume, aSessionUser) != nullptr) return;
  FThreadsList.push_back(std::make_unique<TVSSThread>(*this, aVolume, aSessionUser));
}

void TVSSManager::DeleteAll(const std::string& aSessionUser) {
  Doomed doomed;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (aSessionUser.empty()) {
      doomed = std::move(FThreadsList);
      FThreadsList.clear();
    } else {
      const std::string u = UpperAZ(aSessionUser);
      for (auto it = FThreadsList.rbegin(); it != FThreadsList.rend(); ++it) {
        if ((*it)->SessionUser() == u) {
          RemoveLocked(it->get(), doomed);
          // The loop has to stop here because RemoveLocked erased the element that the iterator
          // refers to.
          break;
        }
      }
    }
  }
  for (auto& thread : doomed) thread.reset();
}

void TVSSManager::DeleteAllOfUser(const std::string& aSessionUser) {
  // In DeleteAll an empty user means everyone; here it means nobody.
  if (aSessionUser.empty()) return;
  Doomed doomed;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    const std::string u = UpperAZ(aSessionUser);
    // Counting down keeps the remaining indexes right, as an erase at i moves only the elements
    // after it. An empty list ends the loop before its first pass.
    for (std::size_t i = FThreadsList.size(); i-- > 0;) {
      if (FThreadsList[i]->SessionUser() == u) RemoveLocked(FThreadsList[i].get(), doomed);
    }
  }
  for (auto& thread : doomed) thread.reset();
}

EVSSState TVSSManager::GetShadowVolumeState(const std::string& aVolume, const std::string& aSessionUser,
                                            std::string& aErrMsg) {
  // Declared before the guard and so destroyed after it: the lock is free again by the time a
  // vanished copy is joined and deleted.
  Doomed doomed;
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return StateLocked(aVolume, aSessionUser, aErrMsg, doomed);
}

std::string TVSSManager::GetShadowVolumeID(const std::string& aVolume, const std::string& aSessionUser) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  TVSSThread* t = FindLocked(aVolume, aSessionUser);
  const std::string id = t != nullptr ? t->ShadowVolume() : std::string();
  // Also raised for a copy still being made or one that failed before it had a path, not just for
  // an unlisted one.
  if (id.empty()) throw Exception("Shadow Volume ID is blank");
  return id;
}

void TVSSManager::SetVolumeUseTime(const std::string& aVolume, const std::string& aSessionUser) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (TVSSThread* t = FindLocked(aVolume, aSessionUser)) t->Touch();
}

// The way back from a name that WaitForShadow has rewritten to the volume it came from; TVSSHelper
// uses it to learn which copy to keep alive.
std::string TVSSManager::GetVolumeNameFromPath(const std::string& aPath, const std::string& aSessionUser) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const std::string u = UpperAZ(aSessionUser);
  for (const auto& t : FThreadsList) {
    if (t->SessionUser() != u) continue;
    const std::string shadow = t->ShadowVolume();
    // Copy 1 must not claim the paths of copy 12: the device ends at a
    // component boundary. A copy without a device path holds no path.
    if (shadow.empty() || !StartsWithNoCaseAZ(aPath, shadow)) continue;
    if (aPath.size() == shadow.size() || aPath[shadow.size()] == '\\') return t->Volume();
  }
  return std::string();
}

void TVSSManager::GetAllVolumesStates(const std::string& aSessionUser, platform::rtc::TRtcValue& aResult) {
  const std::string letters = TWindowsFS::Drives();
  auto& array = aResult.newArray();
  for (std::size_t i = 0; i < letters.size(); ++i) {
    std::string err;
    // The lock is taken anew for each drive, so the records may show different moments. Asking
    // also releases a copy whose folder has vanished.
    const EVSSState state = GetShadowVolumeState(std::string(1, letters[i]) + ":\\", aSessionUser, err);
    auto& record = array.newRecord(static_cast<int>(i));
    record.setText("volume", std::string(1, letters[i]));
    record.setInteger("state", static_cast<std::int32_t>(state));
    record.setText("errmsg", err);
  }
}

void TVSSManager::DeleteIdleShadows() {
  Doomed doomed;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    const auto now = Now();
    for (std::size_t i = FThreadsList.size(); i-- > 0;) {
      TVSSThread* t = FThreadsList[i].get();
      // Copies in the making have no use time yet and are passed over. So are failed ones, which
      // stay listed until DeleteAll, DeleteAllOfUser or the manager's end removes them.
      if (t->State() != EVSS_Created) continue;
      // The cast drops fractions: 300.9 seconds become 300 and the copy stays; from 301 on it
      // goes.
      const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - t->LastUse());
      if (idle > kIdleLimit) RemoveLocked(t, doomed);
    }
  }
  for (auto& thread : doomed) thread.reset();
}

bool TVSSManager::WaitForVSS(EShadowCopyMode aMode, const std::string& aSessionUser, std::string& aFilename) {
  // Checked here too, so that a caller who wants no copies does not bring the process's manager
  // and its purge timer into being.
  if (aMode == ESC_Never) return false;
  return VSSManager().WaitForShadow(aMode, aSessionUser, aFilename);
}

// Never waits for a snapshot: it starts one or looks at its state, and true tells the caller to
// come back. The name changes only when a finished copy is used.
bool TVSSManager::WaitForShadow(EShadowCopyMode aMode, const std::string& aSessionUser, std::string& aFilename) {
  if (aMode == ESC_Never) return false;
  const std::string volume = TFilenameUtils::DrivePart(TFilenameUtils::UnWideFilename(aFilename, true)) + "\\";
  std::string err;
  bool wanted = aMode == ESC_Always;
  if (!wanted) {
    // In the modes other than ESC_Always, a finished copy is used even for a file nobody holds;
    // the lock probe runs only without one. This look is made outside the lock below, so the state
    // is read again there: a copy purged in between shows as EVSS_NA and is made anew.
    wanted = GetShadowVolumeState(volume, aSessionUser, err) == EVSS_Created || FileIsLocked(aFilename);
  }
  if (!wanted) return false;

  // Before the guard, so that a vanished copy is freed after the lock is let go.
  Doomed doomed;
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // State, device path and use time in one hold: the purge cannot release
  // the copy between them.
  switch (StateLocked(volume, aSessionUser, err, doomed)) {
    case EVSS_Created: {
      // GetShadowVolumeID and SetVolumeUseTime take mutex_ again on this thread, which works
      // because it is recursive.
      aFilename = TFilenameUtils::ChangeFilenameDrive(GetShadowVolumeID(volume, aSessionUser), aFilename);
      SetVolumeUseTime(volume, aSessionUser);
      return false;
    }
    case EVSS_Error:
      // The failed copy stays listed, so later calls that want it raise the same error until it is
      // released.
      throw Exception("Error creating VSS: " + err);
    case EVSS_NA:
      try {
        CreateSingle(volume, aSessionUser);
      } catch (const Exception& e) {
        // No copy is listed: the next call tries again.
        throw Exception("Error creating VSS: " + e.Message());
      }
      return true;
    default:
      return true;  // being made
  }
}

// ---- TVSSHelper ----

TVSSHelper::TVSSHelper(const std::string& aFilename, const std::string& aSessionUser)
    : TVSSHelper(VSSManager(), aFilename, aSessionUser) {}

// Looks the volume up once and then renews its use time on a timer. The refresh interval must stay
// well below the 300-second idle limit; the default of 30 seconds leaves room for several
// refreshes. The manager has to outlive the helper.
TVSSHelper::TVSSHelper(TVSSManager& manager, const std::string& aFilename, const std::string& aSessionUser)
    : manager_(manager), FVolume(manager.GetVolumeNameFromPath(aFilename, aSessionUser)), FSessionUser(aSessionUser) {
  if (!FVolume.empty()) {
    // Raises EOSError when the timer cannot start: without it the copy could
    // be released under the transfer, so the transfer is refused instead.
    FTimer = std::make_unique<TThreadTimer>(
        static_cast<std::int32_t>(manager.RefreshIntervalMs()), [this](TThreadTimer&) { manager_.SetVolumeUseTime(FVolume, FSessionUser); });
  }
}

TVSSHelper::~TVSSHelper() { FTimer.reset(); }

// ---- The process's objects ----

TDebugLog& VSSDebugLog() {
  static const std::unique_ptr<TDebugLog> log = [] {
    // The log belongs to the service, whoever's thread first asks for it.
    win::TServiceIdentityScope as_service;
    std::string win_name;
    // Both steps must succeed for a log with a file; if the folder cannot be made or has no
    // Windows name, the log below works without one.
    if (win::EnsureTempFolder() &&
        win::NativeToWindowsName(win::TempFolderPath() + "/TidewellPerch.log", win_name)) {
      return std::make_unique<TDebugLog>(true, false, true, false, true, true, 10, win_name, "", 0600);
    }
    // No mapped drive holds the state folder: a log without a file.
    return std::make_unique<TDebugLog>(false, false, true, false, true, true, 10, "", "");
  }();
  return *log;
}

// The first call builds the manager, and the language makes concurrent first calls wait for it.
// The options name no provider, so the constructor picks the btrfs one, and the purge interval
// keeps its default of 30 seconds.
TVSSManager& VSSManager() {
  // The log first, so it is destroyed after the manager.
  static TDebugLog& log = VSSDebugLog();
  static const std::unique_ptr<TVSSManager> manager = [] {
    win::TServiceIdentityScope as_service;  // the purge timer's thread starts as the service
    TVSSOptions options;
    options.DebugLog = &log;
    return std::make_unique<TVSSManager>(std::move(options));
  }();
  return *manager;
}

}  // namespace twp
