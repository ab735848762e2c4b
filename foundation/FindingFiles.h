// TFindingFiles: directory enumeration and single-file look-up on long-path
// names, with symbolic links and junctions resolved: an entry that is a link
// reports its target's attributes, times and size and says where it points.
// A search that the platform asks to be retried (error 1237) is retried with a
// growing pause; the pattern "\\?\*.*" lists the volumes as folder entries.
//
// Thread-safety: a TFindingFilesRec belongs to one thread at a time; distinct
// records may be used on any threads at once. The read-ahead enumerator
// (TParallelFind) runs its search on a thread of its own and hands entries over
// through a queue guarded by a spin lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/WinFind.h"
#include "platform/win/WinTypes.h"

namespace twp {

using platform::win::DWORD;
using platform::win::FILETIME;

// What an entry's link is. Ordinals travel to clients.
enum TFSLinkType : std::uint8_t {
  EFSLT_None = 0,
  EFSLT_RelativeSymLink = 1,
  EFSLT_AbsoluteSymLink = 2,
  EFSLT_JunctionPoint = 3,
  EFSLT_PlaceHolder = 4,
};

// One entry.
struct TFindingFilesDetails {
  std::string Name;             // the entry's own name, no folder part
  DWORD Attr = 0;               // Windows attributes
  FILETIME LastWriteTime;       // UTC
  FILETIME CreationTime;        // UTC
  FILETIME LastAccessTime;      // UTC
  std::int64_t Size = 0;
  std::string LinkTo;           // '' no link; "\"" a link whose target is unknown
  TFSLinkType LinkType = EFSLT_None;
  DWORD LastError = 0;          // Windows error of the last step, 0 after success
};

// Sleeps the given milliseconds; the retry pauses go through it so that tests
// need not sleep.
using TFindSleeper = std::function<void(std::uint32_t ms)>;
// The real sleeper.
void FindSleep(std::uint32_t ms);

class TParallelFind;

// The state of one enumeration, owned by the caller and passed to every call.
// Destroying it ends an enumeration the caller left open.
struct TFindingFilesRec {
  TFindingFilesRec();
  ~TFindingFilesRec();
  TFindingFilesRec(const TFindingFilesRec&) = delete;
  TFindingFilesRec& operator=(const TFindingFilesRec&) = delete;

  TFindingFilesDetails Details;
  platform::win::FindHandle SearchHandle;  // invalid when no search is open
  std::string FindFirstBase;   // the name or pattern given to the first call
  std::unique_ptr<TParallelFind> PFind;
  bool FDoNotFollowFileSymLinks = false;
  bool FDoNotFollowDirLinks = false;
  std::unique_ptr<std::vector<std::string>> FDrives;  // volume names while volumes are listed
  int FCurrentDrive = -1;
  // The pause between retries of error 1237; kept across resets.
  TFindSleeper Sleeper;
};

class TFindingFiles {
 public:
  TFindingFiles() = delete;

  // Starts an enumeration of `filename` (a pattern such as 'C:\dir\*.*' or a
  // single name). True with the first entry in Details; False with
  // Details.LastError set. With `parallel_find` a read-ahead thread searches.
  static bool FindFirstLegacy(const std::string& filename, TFindingFilesRec& find_data,
                              bool parallel_find, bool do_not_follow_file_sym_link,
                              bool do_not_follow_dir_link);
  // The same with the extended search options (large fetches, on-disk entries
  // only, case-sensitive names); this platform honours none of them beyond
  // what the plain search gives.
  static bool FindFirst(const std::string& filename, TFindingFilesRec& find_data, bool fast_find,
                        bool parallel_find, bool disk_only, bool do_not_follow_file_sym_link,
                        bool do_not_follow_dir_link, bool case_sensitive);
  // The next entry: True with it in Details; False at the end (LastError 18)
  // or on an error, leaving Details as it was except LastError.
  static bool FindNext(TFindingFilesRec& find_data);
  // Ends the enumeration and resets the record; harmless on a record whose
  // search failed, ended or never started.
  static void FindClose(TFindingFilesRec& find_data);

  // "\\?\": the pseudo-root whose pattern "\\?\*.*" lists the volumes.
  static std::string AllVolumesBase();
  // True for "\\?\" or "\\?" (any case).
  static bool IsAllVolumes(const std::string& filename);
};

// ---- Read-ahead enumerator (no caller in the service) ----

enum TQueueState : std::uint8_t { QS_Busy = 0, QS_Failed = 1, QS_Finished = 2, QS_Terminated = 3 };

// First-in first-out queue of owned entries in a growable array; taken slots
// are not reused. Not synchronised: TParallelFindList guards it.
class TFastQueue {
 public:
  explicit TFastQueue(std::size_t start_capacity);
  // Appends; doubles the array when it is full.
  void Push(std::unique_ptr<TFindingFilesDetails> item);
  // The oldest item, or null when empty.
  std::unique_ptr<TFindingFilesDetails> Pop();
  bool IsEmpty() const { return FNextItem == FLastItem; }

 private:
  std::vector<std::unique_ptr<TFindingFilesDetails>> FItems;
  std::size_t FNextItem = 0;  // next to take
  std::size_t FLastItem = 0;  // next free slot
};

// Simple test-and-set lock held only for a few steps on the queue.
class TSpinLock {
 public:
  void Lock() noexcept;
  void Unlock() noexcept { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

// The queue shared by the read-ahead thread (producer) and its consumer.
class TParallelFindList {
 public:
  explicit TParallelFindList(const std::string& filename);
  // Queues a copy of the record's entry with the new state; a final state
  // also sets the error that the end reports.
  void Add(const TFindingFilesRec& rec, TQueueState qs);
  // Takes the next entry into rec.Details. False with call_again while the
  // producer is busy and nothing is queued; False at the end.
  bool Pop(TFindingFilesRec& rec, bool& call_again);
  const std::string& FindFirstStart() const { return FFindFirst; }

 private:
  TSpinLock FSL;
  TFastQueue FQueue;              // guarded by FSL
  TQueueState FQueueState = QS_Busy;  // guarded by FSL
  std::string FFindFirst;
  DWORD FLastError = 0;           // guarded by FSL
};

// Runs the plain search and fills the list.
class TParallelFindThread {
 public:
  TParallelFindThread(TParallelFindList& list, const std::string& filename, bool fast_find,
                      bool legacy, bool disk_only, bool do_not_follow_file_sym_link,
                      bool do_not_follow_dir_link);
  ~TParallelFindThread();  // asks the thread to stop and waits for it
  void Terminate() { FTerminated.store(true, std::memory_order_relaxed); }

 private:
  void Execute();

  TParallelFindList& FList;
  std::string FFilename;
  bool FFastFind;
  bool FDiskOnly;
  bool FDoNotFollowFileSymLink;
  bool FDoNotFollowDirLink;
  bool FLegacy;
  std::atomic<bool> FTerminated{false};
  std::thread FThread;  // started last, after every field it reads
};

class TParallelFind {
 public:
  // Creates the list and starts the thread at once; raises rtl::EOSError with
  // the refusal when the system refuses the thread.
  TParallelFind(const std::string& filename, bool fast_find, bool legacy, bool disk_only,
                bool do_not_follow_file_sym_link, bool do_not_follow_dir_link);
  // Stops and waits for the thread, then frees every entry still queued.
  ~TParallelFind();
  // The next entry as FindNext gives it.
  bool Pop(TFindingFilesRec& rec);

 private:
  std::unique_ptr<TParallelFindList> FList;    // outlives FThread
  std::unique_ptr<TParallelFindThread> FThread;
};

}  // namespace twp
