// The read-ahead enumerator of TFindingFiles: its queue, list and thread.
#include <algorithm>

#include "foundation/FindingFiles.h"
#include "foundation/ThreadStart.h"
#include "platform/win/WinError.h"

namespace twp {

namespace {
// The floor keeps the doubling in Push working: a queue of size 0 would double to 0 and never gain
// a slot.
constexpr std::size_t kMinQueueCapacity = 64;
// Growth happens inside Push while FSL is held, so a large start keeps it rare: the first resize
// comes with the 4097th entry.
constexpr std::size_t kListQueueCapacity = 4096;
// ERROR_PROCESS_ABORTED: the end of a queue whose search was asked to stop.
constexpr DWORD kProcessAborted = 1067;
}  // namespace

TFastQueue::TFastQueue(std::size_t start_capacity)
    : FItems(std::max(start_capacity, kMinQueueCapacity)) {}

// Slots are filled once and not reused: Pop moves FNextItem on and leaves an emptied slot behind.
// The storage therefore grows with the number of items pushed, not with the backlog.
void TFastQueue::Push(std::unique_ptr<TFindingFilesDetails> item) {
  if (FLastItem == FItems.size()) FItems.resize(FItems.size() * 2);
  FItems[FLastItem++] = std::move(item);
}

std::unique_ptr<TFindingFilesDetails> TFastQueue::Pop() {
  if (IsEmpty()) return nullptr;
  return std::move(FItems[FNextItem++]);
}

// The outer loop tries to take the flag; the inner one only reads it and yields, so a waiting
// thread does not keep writing to the shared flag.
void TSpinLock::Lock() noexcept {
  while (flag_.test_and_set(std::memory_order_acquire)) {
    while (flag_.test(std::memory_order_relaxed)) std::this_thread::yield();
  }
}

TParallelFindList::TParallelFindList(const std::string& filename)
    : FQueue(kListQueueCapacity), FFindFirst(filename) {}

// Called by the producer. The element is built before the lock is taken, so its allocation and
// string copies do not hold up a consumer. LastError is not copied into it: the error of an ended
// search travels in FLastError.
void TParallelFindList::Add(const TFindingFilesRec& rec, TQueueState qs) {
  auto item = std::make_unique<TFindingFilesDetails>();
  const TFindingFilesDetails& d = rec.Details;
  item->Name = d.Name;
  item->Attr = d.Attr;
  item->LastWriteTime = d.LastWriteTime;
  item->CreationTime = d.CreationTime;
  item->LastAccessTime = d.LastAccessTime;
  item->Size = d.Size;
  item->LinkTo = d.LinkTo;
  item->LinkType = d.LinkType;
  FSL.Lock();
  // The state and the element change under one lock, because Pop tells the end marker from an
  // ordinary entry by reading both together.
  FQueueState = qs;
  switch (qs) {
    case QS_Failed: FLastError = d.LastError; break;
    case QS_Finished: FLastError = platform::win::ERROR_NO_MORE_FILES; break;
    case QS_Terminated: FLastError = kProcessAborted; break;
    case QS_Busy: break;
  }
  FQueue.Push(std::move(item));
  FSL.Unlock();
}

// Answers true with an entry, or false with call_again telling "nothing yet" from "ended". The
// last element of an ended queue is only a marker: after Busy a, Busy b and Failed with error 5,
// the calls give a, b, then false with LastError 5.
bool TParallelFindList::Pop(TFindingFilesRec& rec, bool& call_again) {
  call_again = false;
  std::unique_ptr<TFindingFilesDetails> item;
  bool result = false;
  DWORD last_error = 0;
  FSL.Lock();
  if (FQueue.IsEmpty()) {
    if (FQueueState == QS_Busy) {
      call_again = true;
      FSL.Unlock();
      return false;
    }
    last_error = FLastError;
    FSL.Unlock();
    // The marker has already been taken, so later calls repeat the stored error and leave the
    // other details alone.
    rec.Details.LastError = last_error;
    return false;
  }
  item = FQueue.Pop();
  // Evaluated after the element is taken: an entry is real while the search is busy or when
  // something, at least the marker, still follows it.
  result = FQueueState == QS_Busy || !FQueue.IsEmpty();
  last_error = FLastError;
  FSL.Unlock();
  // The copy is made outside the lock: the producer never waits on a consumer.
  if (result) {
    rec.Details = std::move(*item);
    rec.Details.LastError = 0;
  } else {
    rec.Details.LastError = last_error;
  }
  return result;
}

// The thread may run Execute before this constructor returns. FThread must therefore be declared
// after the fields that Execute reads, since members are initialised in declaration order.
TParallelFindThread::TParallelFindThread(TParallelFindList& list, const std::string& filename,
                                         bool fast_find, bool legacy, bool disk_only,
                                         bool do_not_follow_file_sym_link,
                                         bool do_not_follow_dir_link)
    : FList(list),
      FFilename(filename),
      FFastFind(fast_find),
      FDiskOnly(disk_only),
      FDoNotFollowFileSymLink(do_not_follow_file_sym_link),
      FDoNotFollowDirLink(do_not_follow_dir_link),
      FLegacy(legacy),
      FThread(StartThread("A read-ahead search's thread", "the search fails", [this] { Execute(); })) {}

// Execute looks at FTerminated only between steps, so the join can last as long as the find call
// in progress.
TParallelFindThread::~TParallelFindThread() {
  Terminate();
  if (FThread.joinable()) FThread.join();
}

// Queues the first entry and the following ones as busy, then one element with an end state.
// TParallelFind::Pop relies on that last element, as it keeps waiting while the state is busy.
void TParallelFindThread::Execute() {
  TFindingFilesRec rec;
  try {
    const bool found =
        FLegacy ? TFindingFiles::FindFirstLegacy(FFilename, rec, false, FDoNotFollowFileSymLink,
                                                 FDoNotFollowDirLink)
                : TFindingFiles::FindFirst(FFilename, rec, FFastFind, false, FDiskOnly,
                                           FDoNotFollowFileSymLink, FDoNotFollowDirLink, false);
    if (!found) {
      FList.Add(rec, QS_Failed);
    } else {
      FList.Add(rec, QS_Busy);
      for (;;) {
        if (TFindingFiles::FindNext(rec)) {
          // The entry just found serves as the end marker here, so the consumer does not receive
          // it and sees kProcessAborted instead.
          if (FTerminated.load(std::memory_order_relaxed)) {
            FList.Add(rec, QS_Terminated);
            break;
          }
          FList.Add(rec, QS_Busy);
        } else {
          const DWORD err = rec.Details.LastError;
          // An error of 0 counts as a normal end, like ERROR_NO_MORE_FILES; another code, such as
          // 5, is passed on as a failure.
          FList.Add(rec, err != 0 && err != platform::win::ERROR_NO_MORE_FILES ? QS_Failed
                                                                               : QS_Finished);
          break;
        }
      }
    }
  } catch (...) {
    rec.Details.LastError = platform::win::ERROR_INVALID_FUNCTION;
    try {
      FList.Add(rec, QS_Failed);
    } catch (...) {
      // Out of memory while ending the queue: the consumer would wait for
      // ever, so this is the one failure that cannot be absorbed.
      std::terminate();
    }
  }
  TFindingFiles::FindClose(rec);
}

TParallelFind::TParallelFind(const std::string& filename, bool fast_find, bool legacy,
                             bool disk_only, bool do_not_follow_file_sym_link,
                             bool do_not_follow_dir_link)
    : FList(std::make_unique<TParallelFindList>(filename)),
      FThread(std::make_unique<TParallelFindThread>(*FList, filename, fast_find, legacy, disk_only,
                                                    do_not_follow_file_sym_link,
                                                    do_not_follow_dir_link)) {}

TParallelFind::~TParallelFind() {
  FThread.reset();  // stops and joins before the list goes
  FList.reset();
}

// Waits by yielding until an entry or the end arrives, so callers never see the "nothing yet"
// answer.
bool TParallelFind::Pop(TFindingFilesRec& rec) {
  bool call_again = false;
  for (;;) {
    if (FList->Pop(rec, call_again)) return true;
    if (!call_again) return false;
    std::this_thread::yield();
  }
}

}  // namespace twp
