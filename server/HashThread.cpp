#include "server/HashThread.h"

#include "foundation/HashingAlg.h"
#include "foundation/ThreadStart.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/FileStream.h"
#include "platform/win/WinError.h"

namespace twp {

namespace rtl = platform::rtl;
namespace win = platform::win;

namespace {

// The digest of the whole file as uppercase hexadecimal, read while others
// are kept from writing it; empty for EHM_None and unknown methods. Raises
// what opening or reading raises, and EAbort when `aStop` ends it.
std::string DigestFile(const std::string& aFileName, EHashMethod aMethod, const TDigestStop& aStop) {
  win::TFileStream file(aFileName, win::fmOpenRead | win::fmShareDenyWrite);
  file.SetPosition(0);
  switch (aMethod) {
    case EHM_MD5: return TMD5Hash::Hash(file, -1, false, aStop);
    case EHM_SHA1: return TSHA1Hash::Hash(file, -1, false, aStop);
    case EHM_SHA256: return TSHA256Hash::Hash(file, -1, false, aStop);
    default: return {};
  }
}

}  // namespace

TAsyncHasher::TAsyncHasher() = default;

TAsyncHasher::~TAsyncHasher() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> hold(lock_);
    terminated_.store(true);
    thread.swap(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

EHasherState TAsyncHasher::HashFileName(const std::string& aFileName, EHashMethod aHashMethod,
                                        std::string& aValue) {
  aValue.clear();
  const win::TIdentity caller = win::CurrentThreadIdentity();
  std::lock_guard<std::mutex> hold(lock_);
  const bool same = state_ != EHS_Ready && aFileName == file_name_ && aHashMethod == method_ &&
                    caller.uid == identity_.uid;
  if (!same) {
    if (state_ == EHS_Hashing) return EHS_OtherFile;
    if (!thread_.joinable()) {
      try {
        thread_ = StartThread("The background hasher's thread", "the file is not hashed", [this] { Execute(); });
      } catch (const rtl::Exception& e) {
        aValue = e.Message();
        return EHS_Error;
      }
    }
    file_name_ = aFileName;
    method_ = aHashMethod;
    identity_ = caller;
    value_.clear();
    // Hashing from the request on, so that nobody reads a state of the
    // request before (a value of another file) as this one's.
    state_ = EHS_Hashing;
    pending_ = true;
    wake_.notify_all();
    return EHS_Hashing;
  }
  const EHasherState state = state_;
  if (state == EHS_HasValue || state == EHS_Error) {
    aValue = value_;
    // Delivered once; the next request starts anew.
    state_ = EHS_Ready;
    file_name_.clear();
    value_.clear();
  }
  return state;
}

std::string TAsyncHasher::FileName() const {
  std::lock_guard<std::mutex> hold(lock_);
  return file_name_;
}

EHasherState TAsyncHasher::State() const {
  std::lock_guard<std::mutex> hold(lock_);
  return state_;
}

void TAsyncHasher::Execute() {
  win::BeginServiceThread();
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    wake_.wait(hold, [this] { return terminated_ || pending_; });
    if (terminated_) return;
    pending_ = false;
    const std::string name = file_name_;
    const EHashMethod method = method_;
    const win::TIdentity identity = identity_;
    hold.unlock();

    std::string value;
    EHasherState state = EHS_HasValue;
    try {
      const win::TImpersonation as_user(identity);
      if (!as_user.Active()) {
        throw rtl::Exception("The file cannot be read as its user: " + win::SysErrorMessage(win::GetLastError()));
      }
      value = DigestFile(name, method, [this] { return terminated_.load(std::memory_order_relaxed); });
    } catch (const std::exception& e) {
      state = EHS_Error;
      value = e.what();
    }

    hold.lock();
    // While hashing, no request replaces the one in hand.
    value_ = std::move(value);
    state_ = state;
  }
}

}  // namespace twp
