// TAsyncHasher: digests one file at a time on its own thread, for the remote
// function hashasync, which starts a digest and then polls for it with the
// same call until the value is there.
//
// A digest is keyed by the file, the method and the user who asked for it: it
// runs under that user's identity (captured when asked), and only the same
// request, from the same user, collects it. A value is delivered once, and
// so is an error: after either the hasher is idle again and the next request
// starts anew. A request for a real method never answers EHS_HasValue with an
// empty digest; EHM_None and unknown methods finish with an empty value, as
// the immediate hash answers them.
//
// The thread starts with the first digest; when it cannot be started, that
// request is answered EHS_Error with the reason and the next one tries again.
// Destroying the hasher ends a digest in hand at once (between two slices).
//
// Thread-safety: HashFileName may be called from any number of threads at
// once; the shared fields are guarded by one lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/TWFSCommon.h"
#include "platform/win/Identity.h"

namespace twp {

class TAsyncHasher {
 public:
  // Idle (EHS_Ready); no thread runs yet.
  TAsyncHasher();
  // Asks the thread to stop, wakes it and waits for it; a digest in hand
  // ends at its next slice.
  ~TAsyncHasher();
  TAsyncHasher(const TAsyncHasher&) = delete;
  TAsyncHasher& operator=(const TAsyncHasher&) = delete;

  // Starts a digest of `aFileName` by `aHashMethod` for the calling thread's
  // user, or collects it:
  //  - another request than the one in hand: EHS_OtherFile while that one is
  //    being digested (nothing changes); otherwise the new digest starts
  //    (a value not collected is dropped) and the answer is EHS_Hashing;
  //  - the request in hand: EHS_Hashing while it runs; then EHS_HasValue with
  //    the digest in `aValue`, or EHS_Error with the error text, once;
  //  - a digest that needs the thread when it cannot be started: EHS_Error
  //    with the reason (nothing changes).
  // `aValue` is empty unless the answer is EHS_HasValue or EHS_Error.
  EHasherState HashFileName(const std::string& aFileName, EHashMethod aHashMethod, std::string& aValue);

  // The request in hand (empty when idle), and its state.
  std::string FileName() const;
  EHasherState State() const;

 private:
  void Execute();

  mutable std::mutex lock_;
  std::condition_variable wake_;
  // The request in hand; guarded by lock_.
  std::string file_name_;
  EHashMethod method_ = EHM_None;
  platform::win::TIdentity identity_;
  std::string value_;  // the digest or the error text
  EHasherState state_ = EHS_Ready;
  bool pending_ = false;     // a digest waits for the thread
  std::atomic<bool> terminated_{false};  // set once, by the destructor; read by the digest
  std::thread thread_;  // guarded by lock_; started with the first digest
};

}  // namespace twp
