// IDeltaJobs: what the upload and download functions ask of the delta job
// list: create a job for an upload, find a job by the file it works on or by
// its output file, start it, and free it. The delta jobs themselves attach
// their implementation with SetDeltaJobs; until then every job request is
// refused with "Delta copy is not available" and no job is ever found.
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

// A job as the transfer functions see it.
struct TDeltaJobInfo {
  EDeltaMethod Method = EDM_None;
  std::string TempFileName;  // receives the client's upload; empty for a hash job
};

class IDeltaJobs {
 public:
  virtual ~IDeltaJobs() = default;

  // Frees any job for `aActualFilename`, then creates a new one, not started
  // unless `aStartProcess`; answers its temporary file (created empty).
  // Raises rtl::Exception when no job can be made.
  virtual std::string CreateProcess(const std::string& aActualFilename, EDeltaMethod aMethod,
                                    const std::string& aModifiedHashValue, const std::string& aSessionUser,
                                    EShadowCopyMode aShadowCopyMode, std::int64_t aMaxPatchFileSize,
                                    bool aStartProcess) = 0;
  // True, with `aJob` filled, when a job works on `aActualFilename` (exact
  // comparison); marks the job as used now.
  virtual bool FindProcessByActualName(const std::string& aActualFilename, TDeltaJobInfo& aJob) = 0;
  // True when a job's output file (long-path form) is `aOutputFilename`;
  // marks the job as used now.
  virtual bool FindProcessByOutputName(const std::string& aOutputFilename) = 0;
  // Starts the job for `aActualFilename`, handing an apply job `aParams`
  // first; does nothing when there is none.
  virtual void StartProcess(const std::string& aActualFilename, const TDeltaPatchParams& aParams) = 0;
  // Frees the job for `aActualFilename` (stopping it and deleting its
  // temporary files); none: nothing.
  virtual void DeleteProcessByName(const std::string& aActualFilename) = 0;
  // Frees the job whose output file is `aOutputFilename`, deleting its
  // temporary and output files; none: nothing.
  virtual void DeleteProcessByOutputName(const std::string& aOutputFilename) = 0;
};

// The process's delta job list (never null).
std::shared_ptr<IDeltaJobs> DeltaJobs();
// Attaches the delta job list; null puts the refusing one back.
void SetDeltaJobs(std::shared_ptr<IDeltaJobs> aJobs);

}  // namespace twp
