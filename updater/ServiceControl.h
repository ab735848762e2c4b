// How the updater asks the service manager to stop and start the service.
// IServiceControl is the seam (tests give a fake); TSystemdServiceControl is
// the real one: systemctl on the unit of the same name, never through a shell.
//
// Thread-safety: one thread at a time per object.
#pragma once

#include <chrono>
#include <string>

namespace twp::updater {

class IServiceControl {
 public:
  enum class TResult {
    Done,       // the request was made
    NoManager,  // no service manager can be reached
    NoService,  // the manager knows no such service
    Failed,     // the manager refused the request
  };
  struct TOutcome {
    TResult Result = TResult::Done;
    std::string Message;  // the system's message when not Done
  };

  virtual ~IServiceControl() = default;
  // Asks for the service to stop; does not wait for it.
  virtual TOutcome RequestStop(const std::string& aService) = 0;
  // Waits (bounded) until the service has stopped; answers whether it has.
  virtual bool WaitUntilStopped(const std::string& aService) = 0;
  // Starts the service.
  virtual TOutcome Start(const std::string& aService) = 0;
};

class TSystemdServiceControl : public IServiceControl {
 public:
  explicit TSystemdServiceControl(std::chrono::seconds aStopLimit = std::chrono::seconds(120))
      : FStopLimit(aStopLimit) {}

  TOutcome RequestStop(const std::string& aService) override;
  bool WaitUntilStopped(const std::string& aService) override;
  TOutcome Start(const std::string& aService) override;

 private:
  // NoManager or NoService when the unit cannot be reached, else Done.
  TOutcome Locate(const std::string& aService);
  // Runs one systemctl request on the unit.
  TOutcome Request(const std::string& aVerb, const std::string& aService, bool aNoBlock);

  std::chrono::seconds FStopLimit;
};

}  // namespace twp::updater
