// Remote functions by name: a function group holds the functions linked to it and
// runs one call as before-check, handler, after-step. Names are compared without
// regard to letter case.
//
// A handler receives the request it serves (its session, its client), the call's
// parameter record and the result value to fill. A handler that leaves the result
// untouched answers null. An exception raised by the before-check or the handler
// becomes the call's exception answer (its message only); the module makes it.
//
// Thread-safety: link functions and set the hooks before the server serves;
// afterwards FindFunction() and Execute() may run on many threads at once.
#pragma once

#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace twp::platform::rtc {

class TRtcFunctionInfo;
class TRtcFunction;
class TRtcRequestContext;
class TRtcValue;

// sender: the request being served; param: the call's parameters; result: the answer.
using TRtcFunctionCallEvent =
    std::function<void(TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result)>;

class TRtcFunctionGroup {
 public:
  TRtcFunctionGroup() = default;
  // Unlinks every function still linked.
  ~TRtcFunctionGroup();
  TRtcFunctionGroup(const TRtcFunctionGroup&) = delete;
  TRtcFunctionGroup& operator=(const TRtcFunctionGroup&) = delete;

  // Runs before every handler; raising refuses the call.
  TRtcFunctionCallEvent BeforeExecute;
  // Runs after every handler whose before-check passed, also when the handler raised.
  TRtcFunctionCallEvent AfterExecute;
  // Whether the functions marked quick may run on the I/O thread for this
  // request: false when the before-check itself would wait for something
  // (unset: they may). Must be quick.
  std::function<bool(TRtcRequestContext& sender)> QuickReady;
  // The lane in which this request's calls of functions marked long run
  // (see TRtcRequestContext::ContinueOnPool), such as whom the session's
  // calls are for; empty (or unset): they run in none. A function with a
  // lane of its own (TRtcFunction::Lane) runs in that one. Must be quick.
  std::function<std::string(TRtcRequestContext& sender)> LongCallLane;

  // The function linked under `name` (case ignored), or nullptr.
  TRtcFunction* FindFunction(std::string_view name) const;

  // Runs BeforeExecute, the function's handler, then AfterExecute. Exceptions of
  // the before-check and the handler pass to the caller (after AfterExecute).
  void Execute(TRtcFunction& function, TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result);

 private:
  friend class TRtcFunction;
  void Link(TRtcFunction& function);
  void Unlink(TRtcFunction& function);

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, TRtcFunction*> functions_;  // upper-cased name; guarded by mutex_
};

class TRtcFunction {
 public:
  explicit TRtcFunction(std::string function_name = {}, TRtcFunctionCallEvent on_execute = {});
  // Leaves its group.
  ~TRtcFunction();
  TRtcFunction(const TRtcFunction&) = delete;
  TRtcFunction& operator=(const TRtcFunction&) = delete;

  const std::string& FunctionName() const { return function_name_; }
  // Renames the function (re-linking it under the new name).
  void SetFunctionName(std::string name);
  TRtcFunctionGroup* ParentGroup() const { return group_; }
  // Links the function to `group` (nullptr: unlinks). A function already linked
  // under the same name in that group is replaced.
  void SetParentGroup(TRtcFunctionGroup* group);

  // The handler; unset answers null.
  TRtcFunctionCallEvent OnExecute;
  // The handler only looks something up and returns in a moment (it never
  // reads or writes file contents, hashes, or waits for another service): it
  // may then run on the I/O thread that read the call. Set before serving.
  bool Quick = false;
  // The handler may hold a worker thread for long (it digests or reads file
  // contents, or waits for a job): calls of it run in their group's
  // LongCallLane, so that one lane's calls hold only a few workers at once.
  // Set before serving.
  bool Long = false;
  // The lane in which a call of this function runs, made from the call
  // itself once its parameters have run (such as the account a logon
  // checks), in place of the group's LongCallLane; empty: none. For a
  // function marked GrowsLong, the lane its calls move to once they grow.
  // Must be quick and never block; raising counts as no lane. Unset: the
  // function's calls run in a lane only when it is Long (or, growing, move
  // to the LongCallLane). Set before serving.
  std::function<std::string(TRtcRequestContext& sender, TRtcFunctionInfo& param)> Lane;
  // The handler's work grows with what it meets and is mostly short (a
  // listing: a few files mostly, a huge folder at times). A call of it starts
  // as any other; once its answer grows large while the call holds no place
  // in its lane (Lane, else the group's LongCallLane), the answer's memory
  // raises TRtcAnswerOutgrown, the handler gives up what it built, and the
  // module runs the call again from its start in that lane, as it runs calls
  // marked Long. The handler must bear being run twice. Set before serving.
  bool GrowsLong = false;

 private:
  friend class TRtcFunctionGroup;
  std::string function_name_;
  TRtcFunctionGroup* group_ = nullptr;  // changed by this function and by the group's destructor
};

}  // namespace twp::platform::rtc
