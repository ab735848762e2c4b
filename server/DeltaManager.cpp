#include "server/DeltaManager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <random>
#include <thread>

#include "delta/DSRSync.h"
#include "delta/DeltaBlocks.h"
#include "delta/DeltaDiff.h"
#include "delta/DeltaHashing.h"
#include "delta/DeltaPatch.h"
#include "delta/DeltaUtils.h"
#include "delta/LittleEndian.h"
#include "foundation/FSSecurity.h"
#include "foundation/FileAttrs.h"
#include "foundation/FilenameUtils.h"
#include "foundation/ThreadStart.h"
#include "foundation/ThreadTimer.h"
#include "foundation/WinVSS.h"
#include "foundation/WindowsFS.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/FileStream.h"
#include "platform/win/Identity.h"
#include "platform/win/PathMapper.h"
#include "platform/win/ReplacedFileRights.h"
#include "platform/win/StateFolder.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinError.h"

namespace twp {

namespace rtl = platform::rtl;
namespace win = platform::win;
using Clock = std::chrono::steady_clock;

// ---- signature memory ---------------------------------------------------------

// The memory that the signatures of all running patch jobs hold: a job
// reserves what its hash file will unpack to before it reads it, and gives it
// back when its patch is written.
class TSignatureBudget {
 public:
  explicit TSignatureBudget(std::int64_t aLimit) : limit_(aLimit) {}

  std::int64_t Limit() const { return limit_; }
  std::int64_t InUse() const {
    std::lock_guard<std::mutex> hold(lock_);
    return used_;
  }
  // Waits until `aBytes` fit beside what others hold, then holds them. False
  // when `aAbort` was set meanwhile. REQUIRES: aBytes <= Limit().
  bool Acquire(std::int64_t aBytes, const std::atomic<bool>& aAbort) {
    std::unique_lock<std::mutex> hold(lock_);
    while (used_ + aBytes > limit_) {
      if (aAbort.load()) return false;
      freed_.wait_for(hold, std::chrono::milliseconds(100));
    }
    used_ += aBytes;
    return true;
  }
  void Release(std::int64_t aBytes) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      used_ -= aBytes;
    }
    freed_.notify_all();
  }

 private:
  const std::int64_t limit_;
  mutable std::mutex lock_;
  std::condition_variable freed_;
  std::int64_t used_ = 0;  // guarded by lock_
};

namespace {

// What the lookup tables of a signature take per block (weak and strong sums
// with their index), and what one block takes in the unpacked signature.
constexpr std::int64_t kSumMapBytesPerBlock = 25;
constexpr std::int64_t kSignatureBytesPerBlock = 20;

// The bytes of memory a patch job will hold for the signature of the hash
// file `aHash`, from the unpacked size of its blocks; 0 when the file cannot
// be read (the job's worker then reports why). The position is put back to 0.
std::int64_t SignatureMemoryOf(rtl::TStream& aHash) {
  std::int64_t unpacked = 0;
  try {
    aHash.SetPosition(0);
    std::uint8_t head[6];
    std::int64_t start = 0;
    TBDCompression method = EBD_madZip;
    if (aHash.Read(head, 4) == 4 && GetLE32(head) == kDeltaHeaderMagic && aHash.Read(head + 4, 2) == 2) {
      start = 6;
      method = CompressionFromByte(head[5]);
    }
    aHash.SetPosition(start);
    const std::int64_t bound = 2 + (kSignatureBytesPerBlock + 1) * kMaxSignatureBlocks + 25;
    TBlockReader reader(&aHash, aHash.Size() - start, TBlockLayout::kHashFile, method, bound);
    std::vector<std::uint8_t> block(kDeltaBlockSize);
    while (reader.Next(block.data()) > 0) {
    }
    unpacked = reader.Unpacked();
  } catch (const std::exception&) {
    unpacked = 0;
  }
  aHash.SetPosition(0);
  return unpacked / kSignatureBytesPerBlock * kSumMapBytesPerBlock;
}

// ---- progress -----------------------------------------------------------------

// Turns progress into seconds to go, from the rate since the job began.
class TTimeEstimate {
 public:
  explicit TTimeEstimate(std::int64_t aSize) : start_(Clock::now()), size_(aSize) {}
  std::int64_t SecondsToGo(std::int64_t aBytesProcessed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    if (ms <= 0) return 0;
    bytes_per_ms_ = aBytesProcessed / ms;
    if (bytes_per_ms_ <= 0) return 0;
    return (size_ - aBytesProcessed) / bytes_per_ms_ / 1000;
  }

 private:
  Clock::time_point start_;
  std::int64_t size_;
  std::int64_t bytes_per_ms_ = 0;
};

// ---- the private temporary folder --------------------------------------------

// The service's temporary folder as a long Windows name with a trailing
// backslash, made when missing. Raises Exception when it cannot be made or
// has no Windows name.
std::string PrivateTempFolder() {
  win::TServiceIdentityScope as_service;
  std::string problem;
  if (!win::EnsureTempFolder(&problem)) {
    throw rtl::Exception("The service's temporary folder cannot be used: " + problem);
  }
  std::string folder;
  if (!win::NativeToWindowsName(win::TempFolderPath(), folder)) {
    throw rtl::Exception("The service's temporary folder has no Windows name");
  }
  return TFilenameUtils::WideDirectory(folder);
}

std::string RandomHex() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  static const char* const kDigits = "0123456789ABCDEF";
  std::uint64_t value = rng();
  std::string text(16, '0');
  for (char& c : text) {
    c = kDigits[value & 15];
    value >>= 4;
  }
  return text;
}

// Creates a new file "<temp folder><aPrefix><random><aSuffix>" that did not
// exist before (never one somebody else made or linked there), readable and
// writable by the service alone. Answers its stream; `aName` gets its name.
std::unique_ptr<rtl::TStream> CreatePrivateFile(const std::string& aPrefix, const std::string& aSuffix,
                                                std::string& aName) {
  const std::string folder = PrivateTempFolder();
  win::TServiceIdentityScope as_service;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = folder + aPrefix + RandomHex() + aSuffix;
    win::FileHandle handle =
        win::CreateFileW(name, win::GENERIC_READ | win::GENERIC_WRITE, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                         win::CREATE_NEW, win::FILE_ATTRIBUTE_NORMAL, 0600);
    if (handle.IsValid()) {
      aName = name;
      return std::make_unique<win::THandleStream>(std::move(handle));
    }
    const win::DWORD error = win::GetLastError();
    if (error != win::ERROR_FILE_EXISTS && error != win::ERROR_ALREADY_EXISTS) {
      throw rtl::EFCreateError("Cannot create file \"" + name + "\". " + win::SysErrorMessage(error));
    }
  }
  throw rtl::EFCreateError("Cannot create a unique file in the service's temporary folder");
}

// Makes the rebuilt file `aName` anew, private to the job's user until the
// job gives it the rights of the file it is to replace. Whatever stands at
// that name is deleted first (a link too, never written through), so the
// rebuilt file is never one somebody else made or reads.
std::unique_ptr<rtl::TStream> CreateRebuiltFile(const std::string& aName) {
  (void)TWindowsFS::DeleteFileEx(aName, nullptr, true);
  win::FileHandle handle = win::CreateFileW(aName, win::GENERIC_READ | win::GENERIC_WRITE, win::FILE_SHARE_READ,
                                            win::CREATE_NEW, win::FILE_ATTRIBUTE_NORMAL, 0600);
  if (!handle.IsValid()) {
    throw rtl::EFCreateError("Cannot create file \"" + aName + "\". " + win::SysErrorMessage(win::GetLastError()));
  }
  return std::make_unique<win::THandleStream>(std::move(handle));
}

// Opens one of the job's own files in the private folder for reading.
std::unique_ptr<rtl::TStream> OpenPrivateFile(const std::string& aName) {
  win::TServiceIdentityScope as_service;
  return TDeltaUtils::OpenForReading(aName);
}

// A client may finish with a job's file while the file channel that sent it
// still holds it open for the moment it takes to close it: the delete waits
// that moment out (a second at most) rather than leave the file behind.
void DeletePrivateFile(const std::string& aName) {
  if (aName.empty()) return;
  win::TServiceIdentityScope as_service;
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (TWindowsFS::DeleteFileEx(aName, nullptr, false) != win::ERROR_SHARING_VIOLATION) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The file name part of a path: after the last backslash or drive colon.
std::string FileNamePart(const std::string& aName) {
  const std::size_t cut = aName.find_last_of("\\:");
  return cut == std::string::npos ? aName : aName.substr(cut + 1);
}

std::string Format3(const std::string& aHead, const std::string& aText, const std::string& aMessage, int aCode) {
  return aHead + aText + " (" + aMessage + ", " + std::to_string(aCode) + ")";
}

// A stream that gives up as soon as its job is asked to stop: every read
// first looks at the job's abort flag. The engines read a few hundred
// kilobytes at a time but may read a gigabyte before they yield a block (a
// file that matches its signature throughout), so looking between blocks
// alone would let a stop wait for that gigabyte.
class TAbortableStream final : public rtl::TStream {
 public:
  TAbortableStream(std::unique_ptr<rtl::TStream> aStream, const std::atomic<bool>& aAbort)
      : stream_(std::move(aStream)), abort_(aAbort) {}

  std::int64_t Read(void* aBuffer, std::int64_t aCount) override {
    if (abort_.load(std::memory_order_relaxed)) throw rtl::EAbort("The delta job was stopped");
    return stream_->Read(aBuffer, aCount);
  }
  std::int64_t Write(const void* aBuffer, std::int64_t aCount) override { return stream_->Write(aBuffer, aCount); }
  std::int64_t Seek(std::int64_t aOffset, rtl::TSeekOrigin aOrigin) override { return stream_->Seek(aOffset, aOrigin); }
  std::int64_t Size() override { return stream_->Size(); }

 private:
  const std::unique_ptr<rtl::TStream> stream_;
  const std::atomic<bool>& abort_;
};

}  // namespace

// ---- one job ------------------------------------------------------------------

struct TDeltaJobSetup {
  std::string ActualFilename;
  std::string TempFilename;
  EDeltaMethod Method = EDM_None;
  std::string ModifiedHashValue;
  std::string SessionUser;
  EShadowCopyMode ShadowCopyMode = ESC_OnDemand;
  std::int64_t MaxPatchFileSize = -1;
  win::TIdentity Identity;  // who the job runs as
  TVSSManager* VSS = nullptr;  // the shadow copies it reads through; null: the process's
};

class TDeltaThread {
 public:
  TDeltaThread(TDeltaJobSetup aSetup, std::shared_ptr<TSignatureBudget> aBudget)
      : setup_(std::move(aSetup)), budget_(std::move(aBudget)), last_access_(Clock::now()) {}

  // Stops the job and waits for it, then deletes its temporary file and,
  // for a hash or patch job, its output.
  ~TDeltaThread() {
    AbortProc();
    if (thread_.joinable()) thread_.join();
    DeletePrivateFile(setup_.TempFilename);
    if (setup_.Method == EDM_CreateHash || setup_.Method == EDM_CreatePatch) {
      DeletePrivateFile(Info().OutputFileName);
    }
  }
  TDeltaThread(const TDeltaThread&) = delete;
  TDeltaThread& operator=(const TDeltaThread&) = delete;

  const std::string& FileName() const { return setup_.ActualFilename; }
  const std::string& SessionUser() const { return setup_.SessionUser; }
  EDeltaMethod Method() const { return setup_.Method; }
  bool Started() const { return started_; }
  // Waiting for its upload, or running.
  bool Unfinished() const { return !started_ || !finished_.load(); }

  // REQUIRES: the manager's lock (the last access is the list's business).
  void Touch() { last_access_ = Clock::now(); }
  Clock::time_point LastAccess() const { return last_access_; }

  // Runs the job on its own thread; a second call does nothing. When no
  // thread can be started the job fails as a job does, with the reason.
  // REQUIRES: the manager's lock.
  void Start() {
    if (started_) return;
    started_ = true;
    Touch();
    try {
      thread_ = StartThread("A delta job's thread", "the job fails", [this] { Execute(); });
    } catch (const rtl::Exception& e) {
      DeletePrivateFile(setup_.TempFilename);
      Publish(EDS_Error, e.Message());
      finished_.store(true);
    }
  }
  // Asks the job to stop; it does so at its next read or its next look at
  // the shadow copy it waits for.
  void AbortProc() {
    {
      std::lock_guard<std::mutex> hold(abort_lock_);
      abort_.store(true);
    }
    abort_wake_.notify_all();
  }
  // REQUIRES: the manager's lock, before Start.
  void SetPatchParams(const TDeltaPatchParams& aParams) { params_ = aParams; }

  TDeltaJobInfo Info() const {
    TDeltaJobInfo info;
    info.Method = setup_.Method;
    info.TempFileName = setup_.TempFilename;
    info.Started = started_;
    std::lock_guard<std::mutex> hold(lock_);
    info.State = state_;
    info.Error = error_;
    info.OutputHashValue = output_hash_;
    info.OutputFileName = output_name_;
    info.LeftToGo = left_to_go_;
    return info;
  }

 private:
  void Execute() {
    win::BeginServiceThread();
    try {
      const win::TImpersonation as_user(setup_.Identity);
      if (!as_user.Active()) {
        Publish(EDS_Error, "The delta job cannot run as its user: " + win::SysErrorMessage(win::GetLastError()));
      } else {
        switch (setup_.Method) {
          case EDM_CreateHash: HashJob(); break;
          case EDM_CreatePatch: PatchJob(); break;
          case EDM_DoPatch: ApplyJob(); break;
          default: break;
        }
      }
    } catch (const std::exception& e) {
      Publish(EDS_Error, e.what());
    }
    finished_.store(true);
  }

  void SetState(EDeltaState aState) {
    std::lock_guard<std::mutex> hold(lock_);
    state_ = aState;
  }
  void SetOutputName(const std::string& aName) {
    std::lock_guard<std::mutex> hold(lock_);
    output_name_ = aName;
  }
  void SetLeftToGo(std::int64_t aValue) {
    std::lock_guard<std::mutex> hold(lock_);
    left_to_go_ = aValue;
  }
  void Publish(EDeltaState aState, const std::string& aError, const std::string& aOutputHash = {}) {
    std::lock_guard<std::mutex> hold(lock_);
    state_ = aState;
    error_ = aState == EDS_Error ? aError : std::string();
    if (!aOutputHash.empty()) output_hash_ = aOutputHash;
  }

  // Waits a second, or less when the job is asked to stop; true when it was.
  bool PauseUnlessAborted() {
    std::unique_lock<std::mutex> hold(abort_lock_);
    return abort_wake_.wait_for(hold, std::chrono::milliseconds(1000), [this] { return abort_.load(); });
  }

  // Waits for the shadow copy and opens the machine's file for reading, as
  // the job's user; null when the job was asked to stop meanwhile. Raises
  // what the wait or the open raises. Every read of the file gives up once
  // the job is asked to stop.
  std::unique_ptr<rtl::TStream> OpenMachineFile() {
    std::string name = setup_.ActualFilename;
    for (;;) {
      if (abort_.load()) return nullptr;
      const bool making = setup_.VSS != nullptr
                              ? setup_.VSS->WaitForShadow(setup_.ShadowCopyMode, setup_.SessionUser, name)
                              : TVSSManager::WaitForVSS(setup_.ShadowCopyMode, setup_.SessionUser, name);
      if (!making) break;
      if (PauseUnlessAborted()) return nullptr;
    }
    return std::make_unique<TAbortableStream>(TDeltaUtils::OpenForReading(name), abort_);
  }

  // Opens one of the job's own files, giving up on reads as the machine's file does.
  std::unique_ptr<rtl::TStream> OpenOwnFile(const std::string& aName) {
    return std::make_unique<TAbortableStream>(OpenPrivateFile(aName), abort_);
  }

  void HashJob() {
    SetState(EDS_CreatingHash);
    std::string output;
    std::unique_ptr<rtl::TStream> out;
    try {
      out = CreatePrivateFile(FileNamePart(setup_.ActualFilename) + ".", ".poch", output);
    } catch (const std::exception& e) {
      Publish(EDS_Error, std::string("Failed to create hash file: ") + e.what());
      return;
    }
    SetOutputName(output);
    EDeltaState state = EDS_Error;
    std::string error;
    std::unique_ptr<rtl::TStream> source;
    try {
      source = OpenMachineFile();
      if (!source) state = EDS_Aborted;
    } catch (const std::exception&) {
      error = "The source file cannot be opened: " + setup_.ActualFilename;
    }
    if (source) {
      try {
        TDeltaHashing worker(EBD_CRC128, true, ECL_None, source.get(), out.get());
        if (worker.Prepare()) {
          TTimeEstimate estimate(source->Size());
          std::int64_t saved = 0;
          while (!abort_.load() && worker.ProduceHashValues(saved) >= 1) {
            SetLeftToGo(estimate.SecondsToGo(worker.SourcePosition()));
          }
          state = abort_.load() ? EDS_Aborted : EDS_Done;
        }
        if (worker.LastResult() != EBD_Success && !abort_.load()) {
          error = Format3("Failed to create hash file: ", TDeltaBase::ErrorMessage(worker.LastResult()),
                          worker.LastErrMsg(), worker.LastResult());
          state = EDS_Error;
        }
      } catch (const std::exception& e) {
        error = std::string("Failed to create hash file: ") + e.what();
        state = EDS_Error;
      }
    }
    source.reset();
    out.reset();
    // A read that gave up on the request to stop fails the worker: that is
    // an abort, not an error.
    if (state != EDS_Done && abort_.load()) state = EDS_Aborted;
    if (state != EDS_Done) DeletePrivateFile(output);
    Publish(state, error);
  }

  void PatchJob() {
    SetState(EDS_CreatingPatch);
    std::string output;
    std::unique_ptr<rtl::TStream> out;
    try {
      out = CreatePrivateFile(FileNamePart(setup_.ActualFilename) + ".", ".poc", output);
    } catch (const std::exception& e) {
      DeletePrivateFile(setup_.TempFilename);
      Publish(EDS_Error, std::string("Failed to create patch file: ") + e.what());
      return;
    }
    SetOutputName(output);
    EDeltaState state = EDS_Error;
    std::string error;
    std::string output_hash;
    std::unique_ptr<rtl::TStream> modified;
    try {
      modified = OpenMachineFile();
      if (!modified) state = EDS_Aborted;
    } catch (const std::exception& e) {
      error = Format3("The modified file cannot be opened: ", TDeltaBase::ErrorMessage(EBD_OpenNewFailed), e.what(),
                      EBD_OpenNewFailed);
    }
    std::unique_ptr<rtl::TStream> hash;
    if (modified) {
      try {
        hash = OpenOwnFile(setup_.TempFilename);
      } catch (const std::exception& e) {
        error = Format3("Failed to create patch file: ", TDeltaBase::ErrorMessage(EBD_OpenHashFailed), e.what(),
                        EBD_OpenHashFailed);
      }
    }
    if (hash) {
      // The signature is held in memory while the patch is written; all jobs
      // together stay within the budget.
      const std::int64_t reserve = SignatureMemoryOf(*hash);
      if (reserve > budget_->Limit()) {
        error = "Failed to create patch file: the hash file describes more blocks than the service may hold in memory";
      } else if (!budget_->Acquire(reserve, abort_)) {
        state = EDS_Aborted;
      } else {
        try {
          TDeltaDiff worker(false, ECL_None, modified.get(), hash.get(), out.get(), nullptr, EBD_CRC128);
          if (worker.Prepare()) {
            hash.reset();  // read whole by now
            std::int64_t saved = 0, patch_saved = 0, a_blocks = 0, b_blocks = 0;
            while (!abort_.load() &&
                   worker.CreatePatchFile(setup_.MaxPatchFileSize, saved, patch_saved, a_blocks, b_blocks) >= 1) {
              SetLeftToGo(worker.ModifiedFileSize() - worker.ModifiedPosition());
            }
            state = abort_.load() ? EDS_Aborted : EDS_Done;
            output_hash = worker.ModifiedFileHash();
          }
          if (worker.LastResult() != EBD_Success && !abort_.load()) {
            error = Format3("Failed to create patch file: ", TDeltaBase::ErrorMessage(worker.LastResult()),
                            worker.LastErrMsg(), worker.LastResult());
            state = EDS_Error;
          }
        } catch (const std::exception& e) {
          error = std::string("Failed to create patch file: ") + e.what();
          state = EDS_Error;
        }
        budget_->Release(reserve);
      }
    }
    hash.reset();
    modified.reset();
    out.reset();
    DeletePrivateFile(setup_.TempFilename);
    if (state != EDS_Done && abort_.load()) state = EDS_Aborted;
    if (state != EDS_Done) DeletePrivateFile(output);
    Publish(state, error, state == EDS_Done ? output_hash : std::string());
  }

  void ApplyJob() {
    SetState(EDS_Patching);
    EDeltaState state = EDS_Error;
    std::string error;
    const std::string output = TDeltaUtils::WideFilename(setup_.ActualFilename) + ".$$$";
    bool made_output = false;
    {
      std::unique_ptr<rtl::TStream> original;
      std::unique_ptr<rtl::TStream> patch;
      try {
        original = OpenMachineFile();
        if (!original) state = EDS_Aborted;
      } catch (const std::exception& e) {
        error = Format3("The original file cannot be opened: ", TDeltaBase::ErrorMessage(EBD_OpenSourceFailed),
                        e.what(), EBD_OpenSourceFailed);
      }
      if (original) {
        try {
          patch = OpenOwnFile(setup_.TempFilename);
        } catch (const std::exception& e) {
          error = Format3("The patch file cannot be opened: ", TDeltaBase::ErrorMessage(EBD_OpenDiffFile), e.what(),
                          EBD_OpenDiffFile);
        }
      }
      std::unique_ptr<rtl::TStream> rebuilt;
      if (patch) {
        SetOutputName(output);
        made_output = true;
        try {
          rebuilt = CreateRebuiltFile(output);
        } catch (const std::exception& e) {
          error = Format3("Failed to create hash file: ", TDeltaBase::ErrorMessage(EBD_CreateNewFailed), e.what(),
                          EBD_CreateNewFailed);
        }
      }
      if (rebuilt) {
        try {
          TDeltaPatch worker(original.get(), patch.get(), rebuilt.get(), patch->Size());
          if (worker.Prepare()) {
            TTimeEstimate estimate(worker.OutputSizeBytes());
            while (!abort_.load() && worker.PatchFile() >= 1) {
              SetLeftToGo(estimate.SecondsToGo(worker.OutputPosition()));
            }
            state = abort_.load() ? EDS_Aborted : EDS_Done;
          }
          if (worker.LastResult() != EBD_Success && !abort_.load()) {
            error = Format3("Failed to create hash file: ", TDeltaBase::ErrorMessage(worker.LastResult()),
                            worker.LastErrMsg(), worker.LastResult());
            state = EDS_Error;
          } else if (state == EDS_Done && !setup_.ModifiedHashValue.empty() &&
                     !win::SameTextNoCase(setup_.ModifiedHashValue, worker.OutputHash())) {
            error = "Patched file hash mismatch!";
            state = EDS_Error;
          }
        } catch (const std::exception& e) {
          error = std::string("Failed to create hash file: ") + e.what();
          state = EDS_Error;
        }
      }
    }
    if (state != EDS_Done && abort_.load()) state = EDS_Aborted;
    if (state == EDS_Done) {
      error = SetDetails(output);
      if (!error.empty()) state = EDS_Error;
    }
    if (state != EDS_Done && made_output) TDeltaUtils::DeleteFileEx(output);
    DeletePrivateFile(setup_.TempFilename);
    Publish(state, error);
  }

  // Gives the rebuilt file the rights of the file it is to replace, then
  // sets the times (UTC as given), attributes and security the client asked
  // for; '' or the first failure's text.
  std::string SetDetails(const std::string& aName) const {
    if (!win::TakeReplacedFileRights(aName, setup_.ActualFilename, true)) {
      return "Error setting file's permissions: " + win::SysErrorMessage(win::GetLastError());
    }
    const bool was_read_only = TFilenameUtils::RemoveReadOnly(aName);
    std::string error;
    auto set_time = [&](rtl::TDateTime aWhen, auto aSetter, const char* aWhat) {
      if (!error.empty() || aWhen <= 1.0) return;
      const win::DWORD code = aSetter(aName, aWhen, nullptr, false);
      if (code != 0) error = std::string("Error setting file's ") + aWhat + " timestamp: " + win::SysErrorMessage(code);
    };
    set_time(params_.ModDateTime, &TWindowsFS::SetFileAgeUTC, "last modification");
    set_time(params_.CreateDateTime, &TWindowsFS::SetFileCreationUTC, "creation");
    set_time(params_.AccessDateTime, &TWindowsFS::SetFileLastAccessUTC, "last access");
    if (was_read_only) TFilenameUtils::AddReadOnly(aName);
    if (!error.empty()) return error;
    if (params_.Attrs >= 0) {
      error = SetFileAttrs(aName, params_.Attrs);
      if (!error.empty()) return error;
    }
    if (!params_.NTFSSecurity.empty() && params_.NTFSSecType > 0) {
      return TFSSecurity::SetNTFSSecurity(aName, params_.NTFSSecType, params_.NTFSSecurity);
    }
    return {};
  }

  const TDeltaJobSetup setup_;
  const std::shared_ptr<TSignatureBudget> budget_;
  TDeltaPatchParams params_;  // set before Start, read by the job only
  std::atomic<bool> abort_{false};
  std::mutex abort_lock_;  // with abort_wake_: a pause that a request to stop cuts short
  std::condition_variable abort_wake_;
  std::atomic<bool> finished_{false};
  bool started_ = false;           // guarded by the manager's lock
  Clock::time_point last_access_;  // guarded by the manager's lock
  std::thread thread_;

  mutable std::mutex lock_;  // guards the published fields below
  EDeltaState state_ = EDS_Ready;
  std::string error_;
  std::string output_hash_;
  std::string output_name_;
  std::int64_t left_to_go_ = 0;
};

// ---- the list -----------------------------------------------------------------

TDeltaManager::TDeltaManager(const TDeltaManagerLimits& aLimits)
    : FLimits(aLimits), FBudget(std::make_shared<TSignatureBudget>(aLimits.MaxSignatureMemory)) {
  FTimer = std::make_unique<TThreadTimer>(static_cast<std::int32_t>(FLimits.PurgeInterval.count()),
                                          [this](TThreadTimer&) { DeleteIdleProcesses(); });
}

TDeltaManager::~TDeltaManager() {
  FTimer.reset();
  DeleteAll();
}

std::ptrdiff_t TDeltaManager::IndexByActualName(const std::string& aActualFilename,
                                                const std::string& aSessionUser) const {
  for (std::size_t i = 0; i < FThreadsList.size(); ++i) {
    const auto& job = FThreadsList[i];
    if (job->FileName() == aActualFilename && job->SessionUser() == aSessionUser) {
      return static_cast<std::ptrdiff_t>(i);
    }
  }
  return -1;
}

TDeltaManager::TJobPtr TDeltaManager::TakeByActualName(const std::string& aActualFilename,
                                                       const std::string& aSessionUser) {
  std::lock_guard<std::mutex> hold(FLock);
  const std::ptrdiff_t index = IndexByActualName(aActualFilename, aSessionUser);
  if (index < 0) return nullptr;
  TJobPtr job = std::move(FThreadsList[static_cast<std::size_t>(index)]);
  FThreadsList.erase(FThreadsList.begin() + index);
  return job;
}

std::string TDeltaManager::CreateProcess(const std::string& aActualFilename, EDeltaMethod aMethod,
                                         const std::string& aModifiedHashValue, const std::string& aSessionUser,
                                         EShadowCopyMode aShadowCopyMode, std::int64_t aMaxPatchFileSize,
                                         bool aStartProcess) {
  // The earlier job is stopped and waited for outside the lock.
  TakeByActualName(aActualFilename, aSessionUser).reset();

  TDeltaJobSetup setup;
  setup.ActualFilename = aActualFilename;
  setup.Method = aMethod;
  setup.ModifiedHashValue = aModifiedHashValue;
  setup.SessionUser = aSessionUser;
  setup.ShadowCopyMode = aShadowCopyMode;
  setup.MaxPatchFileSize = aMaxPatchFileSize;
  setup.Identity = win::CurrentThreadIdentity();
  setup.VSS = FLimits.VSS;

  // A job for the file that another call made meanwhile is replaced too;
  // declared before the lock, it is waited for after the lock is released.
  TJobPtr replaced;
  std::lock_guard<std::mutex> hold(FLock);
  if (const std::ptrdiff_t index = IndexByActualName(aActualFilename, aSessionUser); index >= 0) {
    replaced = std::move(FThreadsList[static_cast<std::size_t>(index)]);
    FThreadsList.erase(FThreadsList.begin() + index);
    replaced->AbortProc();
  }
  const auto active = std::count_if(FThreadsList.begin(), FThreadsList.end(), [&](const TJobPtr& job) {
    return job->SessionUser() == aSessionUser && job->Unfinished();
  });
  if (active >= FLimits.MaxActiveJobsPerUser) {
    throw rtl::Exception("Too many delta jobs are unfinished for this user; try again when one has ended");
  }
  if (aMethod != EDM_CreateHash) {
    // The client's upload goes here; the job reads and deletes it.
    (void)CreatePrivateFile("tmp", ".tmp", setup.TempFilename);
  }
  FThreadsList.push_back(std::make_unique<TDeltaThread>(std::move(setup), FBudget));
  TDeltaThread& job = *FThreadsList.back();
  if (aStartProcess) job.Start();
  return FThreadsList.back()->Info().TempFileName;
}

bool TDeltaManager::FindProcessByActualName(const std::string& aActualFilename, const std::string& aSessionUser,
                                            TDeltaJobInfo& aJob) {
  std::lock_guard<std::mutex> hold(FLock);
  const std::ptrdiff_t index = IndexByActualName(aActualFilename, aSessionUser);
  if (index < 0) return false;
  TDeltaThread& job = *FThreadsList[static_cast<std::size_t>(index)];
  job.Touch();
  aJob = job.Info();
  return true;
}

bool TDeltaManager::FindProcessByOutputName(const std::string& aOutputFilename, const std::string& aSessionUser,
                                            TDeltaJobInfo& aJob) {
  std::lock_guard<std::mutex> hold(FLock);
  for (const auto& job : FThreadsList) {
    if (job->SessionUser() != aSessionUser) continue;
    TDeltaJobInfo info = job->Info();
    if (!info.OutputFileName.empty() && TDeltaUtils::WideFilename(info.OutputFileName) == aOutputFilename) {
      job->Touch();
      aJob = std::move(info);
      return true;
    }
  }
  return false;
}

bool TDeltaManager::StartProcess(const std::string& aActualFilename, const std::string& aSessionUser,
                                 const TDeltaPatchParams& aParams) {
  std::lock_guard<std::mutex> hold(FLock);
  const std::ptrdiff_t index = IndexByActualName(aActualFilename, aSessionUser);
  if (index < 0) return false;
  TDeltaThread& job = *FThreadsList[static_cast<std::size_t>(index)];
  if (job.Started()) return false;
  if (job.Method() == EDM_DoPatch) job.SetPatchParams(aParams);
  job.Start();
  return true;
}

void TDeltaManager::AbortProcess(const std::string& aActualFilename, const std::string& aSessionUser) {
  std::lock_guard<std::mutex> hold(FLock);
  const std::ptrdiff_t index = IndexByActualName(aActualFilename, aSessionUser);
  if (index >= 0) FThreadsList[static_cast<std::size_t>(index)]->AbortProc();
}

void TDeltaManager::DeleteProcessByName(const std::string& aActualFilename, const std::string& aSessionUser) {
  TakeByActualName(aActualFilename, aSessionUser).reset();
}

void TDeltaManager::DeleteProcessByOutputName(const std::string& aOutputFilename,
                                              const std::string& aSessionUser) {
  TJobPtr taken;
  {
    std::lock_guard<std::mutex> hold(FLock);
    for (auto it = FThreadsList.begin(); it != FThreadsList.end(); ++it) {
      if ((*it)->SessionUser() != aSessionUser) continue;
      const std::string output = (*it)->Info().OutputFileName;
      if (!output.empty() && TDeltaUtils::WideFilename(output) == aOutputFilename) {
        taken = std::move(*it);
        FThreadsList.erase(it);
        break;
      }
    }
  }
  taken.reset();
}

void TDeltaManager::DeleteIdleProcesses() {
  std::vector<TJobPtr> idle;
  {
    std::lock_guard<std::mutex> hold(FLock);
    const Clock::time_point now = Clock::now();
    for (auto it = FThreadsList.end(); it != FThreadsList.begin();) {
      --it;
      if (now - (*it)->LastAccess() >= FLimits.IdleLimit) {
        idle.push_back(std::move(*it));
        it = FThreadsList.erase(it);
      }
    }
  }
  idle.clear();
}

void TDeltaManager::DeleteAll() {
  std::vector<TJobPtr> all;
  {
    std::lock_guard<std::mutex> hold(FLock);
    all.swap(FThreadsList);
  }
  // Each job is aborted first, so the waits overlap rather than add up.
  for (auto& job : all) job->AbortProc();
  all.clear();
}

std::size_t TDeltaManager::Count() const {
  std::lock_guard<std::mutex> hold(FLock);
  return FThreadsList.size();
}

std::int64_t TDeltaManager::SignatureMemoryInUse() const { return FBudget->InUse(); }

}  // namespace twp
