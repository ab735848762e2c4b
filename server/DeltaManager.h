// TDeltaManager: the delta job list of the process, and TDeltaThread, one
// delta job. A job does one thing with a file of the machine on its own
// thread: a hash job writes a hash file of it, a patch job writes a patch of
// it against a hash file the client uploaded, an apply job rebuilds it from a
// patch the client uploaded into "<file>.$$$" beside it. The remote functions
// reach the list through IDeltaJobs (DeltaJobs.h); the service attaches one
// manager when it starts.
//
// A job belongs to the session user who created it and runs as the identity
// of the thread that created it (the impersonated user, when impersonation
// applies). The files a job keeps in the service's private temporary folder
// (the client's upload, the hash file or patch to download) are the
// service's: unique names, created exclusively with mode 0600, reached only
// through the job list. The signatures that patch jobs read into memory are
// bounded together; a job that does not fit waits for memory, and one that
// could never fit fails.
//
// Thread-safety: every method may be called from any thread; the list has one
// lock, held while the list is read or changed. A job is freed outside that
// lock: taken off the list under it, then stopped and waited for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/DeltaJobs.h"

namespace twp {

class TThreadTimer;
class TDeltaThread;
class TVSSManager;
class TSignatureBudget;

struct TDeltaManagerLimits {
  // The most bytes the signatures of all running patch jobs may take at once.
  std::int64_t MaxSignatureMemory = std::int64_t{1} << 30;
  // The most jobs of one session user that may be unfinished at once
  // (waiting for their upload, or running).
  int MaxActiveJobsPerUser = 4;
  // How often idle jobs are looked for, and how long a job may go unused.
  std::chrono::milliseconds PurgeInterval{300000};
  std::chrono::milliseconds IdleLimit{std::chrono::minutes(31)};
  // The shadow copies the jobs read through (not owned; it must outlive the
  // list); null: the process's (VSSManager()).
  TVSSManager* VSS = nullptr;
};

class TDeltaManager : public IDeltaJobs {
 public:
  explicit TDeltaManager(const TDeltaManagerLimits& aLimits = {});
  // Stops the purge timer first, then frees every job.
  ~TDeltaManager() override;
  TDeltaManager(const TDeltaManager&) = delete;
  TDeltaManager& operator=(const TDeltaManager&) = delete;

  std::string CreateProcess(const std::string& aActualFilename, EDeltaMethod aMethod,
                            const std::string& aModifiedHashValue, const std::string& aSessionUser,
                            EShadowCopyMode aShadowCopyMode, std::int64_t aMaxPatchFileSize,
                            bool aStartProcess) override;
  bool FindProcessByActualName(const std::string& aActualFilename, const std::string& aSessionUser,
                               TDeltaJobInfo& aJob) override;
  bool FindProcessByOutputName(const std::string& aOutputFilename, const std::string& aSessionUser,
                               TDeltaJobInfo& aJob) override;
  bool StartProcess(const std::string& aActualFilename, const std::string& aSessionUser,
                    const TDeltaPatchParams& aParams) override;
  void AbortProcess(const std::string& aActualFilename, const std::string& aSessionUser) override;
  void DeleteProcessByName(const std::string& aActualFilename, const std::string& aSessionUser) override;
  void DeleteProcessByOutputName(const std::string& aOutputFilename, const std::string& aSessionUser) override;

  // Frees every job not used for longer than the idle limit (the purge
  // timer calls it).
  void DeleteIdleProcesses();
  // Frees every job.
  void DeleteAll();
  // Number of jobs in the list.
  std::size_t Count() const;
  // Bytes of signature memory the running patch jobs hold now.
  std::int64_t SignatureMemoryInUse() const;

 private:
  using TJobPtr = std::unique_ptr<TDeltaThread>;

  // REQUIRES: FLock held. The index of the user's job for the file, or -1.
  std::ptrdiff_t IndexByActualName(const std::string& aActualFilename, const std::string& aSessionUser) const;
  // Takes the user's job for the file off the list; null when none.
  TJobPtr TakeByActualName(const std::string& aActualFilename, const std::string& aSessionUser);

  TDeltaManagerLimits FLimits;
  std::shared_ptr<TSignatureBudget> FBudget;
  mutable std::mutex FLock;
  std::vector<TJobPtr> FThreadsList;  // creation order; guarded by FLock
  std::unique_ptr<TThreadTimer> FTimer;  // made last, freed first
};

}  // namespace twp
