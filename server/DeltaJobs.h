// IDeltaJobs: what the remote functions ask of the delta job list: create a
// job, find a job by the file it works on or by its output file, start it,
// abort it, and free it. The delta job list (DeltaManager.h) is attached with
// SetDeltaJobs when the service starts; until then every job request is
// refused with "Delta copy is not available" and no job is ever found.
//
// Every job belongs to the session user who created it: each look-up names
// the caller's session user, and another user's job is never found, started,
// aborted or freed (to that caller it does not exist).
//
// Thread-safety: implementations are called from many worker threads at once
// and lock their own list. DeltaJobs and SetDeltaJobs may be called from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/TWFSCommon.h"
#include "platform/rtl/DateUtils.h"

namespace twp {

// What an apply job sets on the file it rebuilds (-1 / 1.0: leave alone).
struct TDeltaPatchParams {
  std::string NTFSSecurity;
  std::int32_t NTFSSecType = -1;
  std::int64_t Attrs = -1;
  platform::rtl::TDateTime ModDateTime = 1.0;
  platform::rtl::TDateTime CreateDateTime = 1.0;
  platform::rtl::TDateTime AccessDateTime = 1.0;
};

// A job as the remote functions see it: a snapshot of its published fields.
struct TDeltaJobInfo {
  EDeltaMethod Method = EDM_None;
  EDeltaState State = EDS_Ready;
  bool Started = false;       // Start has been called (the job may have ended since)
  std::string TempFileName;   // receives the client's upload; empty for a hash job
  std::string Error;
  std::string OutputHashValue;
  std::string OutputFileName;  // long-path form; empty until the job sets it
  std::int64_t LeftToGo = 0;

  // True while the job waits for the client's upload: created by uploadstart
  // for a patch or an apply job and not started yet. Only such a job takes
  // the parts and the finish of an upload of its file.
  bool AwaitsUpload() const {
    return !Started && (Method == EDM_CreatePatch || Method == EDM_DoPatch);
  }
  // True for the jobs whose output lies in the service's private temporary
  // folder (hash and patch files), which only the job list hands out.
  bool HasPrivateOutput() const { return Method == EDM_CreateHash || Method == EDM_CreatePatch; }
};

class IDeltaJobs {
 public:
  virtual ~IDeltaJobs() = default;

  // Frees the session user's job for `aActualFilename`, then creates a new
  // one owned by that user, running as the calling thread's identity, not
  // started unless `aStartProcess`; answers its temporary file (created
  // empty; none for a hash job). Raises rtl::Exception when no job can be made.
  virtual std::string CreateProcess(const std::string& aActualFilename, EDeltaMethod aMethod,
                                    const std::string& aModifiedHashValue, const std::string& aSessionUser,
                                    EShadowCopyMode aShadowCopyMode, std::int64_t aMaxPatchFileSize,
                                    bool aStartProcess) = 0;
  // True, with `aJob` filled, when the session user has a job for
  // `aActualFilename` (exact comparison); marks the job as used now.
  virtual bool FindProcessByActualName(const std::string& aActualFilename, const std::string& aSessionUser,
                                       TDeltaJobInfo& aJob) = 0;
  // True, with `aJob` filled, when the session user has a job whose output
  // file (long-path form) is `aOutputFilename`; marks the job as used now.
  virtual bool FindProcessByOutputName(const std::string& aOutputFilename, const std::string& aSessionUser,
                                       TDeltaJobInfo& aJob) = 0;
  // Starts the session user's job for `aActualFilename` when it awaits its
  // upload, handing an apply job `aParams` first. True when it was started.
  virtual bool StartProcess(const std::string& aActualFilename, const std::string& aSessionUser,
                            const TDeltaPatchParams& aParams) = 0;
  // Asks the session user's job for `aActualFilename` to stop; none: nothing.
  virtual void AbortProcess(const std::string& aActualFilename, const std::string& aSessionUser) = 0;
  // Frees the session user's job for `aActualFilename` (stopping it and
  // deleting its temporary files); none: nothing.
  virtual void DeleteProcessByName(const std::string& aActualFilename, const std::string& aSessionUser) = 0;
  // Frees the session user's job whose output file is `aOutputFilename`,
  // deleting its temporary and output files; none: nothing.
  virtual void DeleteProcessByOutputName(const std::string& aOutputFilename, const std::string& aSessionUser) = 0;
};

// The process's delta job list (never null).
std::shared_ptr<IDeltaJobs> DeltaJobs();
// Attaches the delta job list; null puts the refusing one back.
void SetDeltaJobs(std::shared_ptr<IDeltaJobs> aJobs);

}  // namespace twp
