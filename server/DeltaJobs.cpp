/*
 * Keeps the process's delta job list in one atomic shared pointer, which initially holds a list
 * that refuses to create jobs and finds none. DeltaJobs hands out a counted copy, so a caller's
 * list stays alive even if SetDeltaJobs replaces it meanwhile.
 */
#include "server/DeltaJobs.h"

#include <atomic>

#include "platform/rtl/SysUtils.h"

namespace twp {

namespace {

// Until the delta jobs are attached: nothing is found, nothing can be made.
class TDeltaJobsUnavailable : public IDeltaJobs {
 public:
  std::string CreateProcess(const std::string&, EDeltaMethod, const std::string&, const std::string&,
                            EShadowCopyMode, std::int64_t, bool) override {
    // Throws instead of returning an empty name, which would look like a hash job created without
    // a temporary file.
    throw platform::rtl::Exception("Delta copy is not available");
  }
  bool FindProcessByActualName(const std::string&, const std::string&, TDeltaJobInfo&) override { return false; }
  bool FindProcessByOutputName(const std::string&, const std::string&, TDeltaJobInfo&) override { return false; }
  bool StartProcess(const std::string&, const std::string&, const TDeltaPatchParams&) override { return false; }
  void AbortProcess(const std::string&, const std::string&) override {}
  void DeleteProcessByName(const std::string&, const std::string&) override {}
  void DeleteProcessByOutputName(const std::string&, const std::string&) override {}
};

std::shared_ptr<IDeltaJobs> Unavailable() {
  static const auto jobs = std::make_shared<TDeltaJobsUnavailable>();
  return jobs;
}

std::atomic<std::shared_ptr<IDeltaJobs>>& Current() {
  // Built on first use and never holding null, so DeltaJobs can be called before any SetDeltaJobs.
  static std::atomic<std::shared_ptr<IDeltaJobs>> current{Unavailable()};
  return current;
}

}  // namespace

std::shared_ptr<IDeltaJobs> DeltaJobs() { return Current().load(); }

void SetDeltaJobs(std::shared_ptr<IDeltaJobs> aJobs) {
  Current().store(aJobs ? std::move(aJobs) : Unavailable());
}

}  // namespace twp
