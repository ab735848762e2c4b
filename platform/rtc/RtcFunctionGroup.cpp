/*
 * Keeps the two sides of a link in step: the group's map from upper-cased name to function, and
 * the function's pointer back to its group. Linking, renaming and a function's destruction go
 * through SetParentGroup; the group clears the pointer itself when it dies or when another
 * function takes over a name. The group doesn't own its functions.
 */
#include "platform/rtc/RtcFunctionGroup.h"

#include <mutex>

#include "platform/win/Unicode.h"

namespace twp::platform::rtc {

namespace {
std::string NameKey(std::string_view name) { return win::UpperCaseUtf8(name); }
}  // namespace

TRtcFunctionGroup::~TRtcFunctionGroup() {
  std::unique_lock lock(mutex_);
  // Clears the pointers directly: SetParentGroup would lock the mutex already held here and erase
  // from the map during the loop.
  for (auto& [key, function] : functions_) function->group_ = nullptr;
  functions_.clear();
}

TRtcFunction* TRtcFunctionGroup::FindFunction(std::string_view name) const {
  const std::string key = NameKey(name);
  std::shared_lock lock(mutex_);
  const auto it = functions_.find(key);
  return it == functions_.end() ? nullptr : it->second;
}

void TRtcFunctionGroup::Execute(TRtcFunction& function, TRtcRequestContext& sender, TRtcFunctionInfo& param,
                                TRtcValue& result) {
  // Stands outside the try block, so a before-check that raises skips both the handler and
  // AfterExecute.
  if (BeforeExecute) BeforeExecute(sender, param, result);
  try {
    if (function.OnExecute) function.OnExecute(sender, param, result);
  } catch (...) {
    if (AfterExecute) AfterExecute(sender, param, result);
    throw;
  }
  if (AfterExecute) AfterExecute(sender, param, result);
}

void TRtcFunctionGroup::Link(TRtcFunction& function) {
  std::unique_lock lock(mutex_);
  TRtcFunction*& slot = functions_[NameKey(function.FunctionName())];
  // Otherwise the replaced function would still point to a group that no longer lists it.
  if (slot != nullptr && slot != &function) slot->group_ = nullptr;
  slot = &function;
}

void TRtcFunctionGroup::Unlink(TRtcFunction& function) {
  std::unique_lock lock(mutex_);
  const auto it = functions_.find(NameKey(function.FunctionName()));
  if (it != functions_.end() && it->second == &function) functions_.erase(it);
}

TRtcFunction::TRtcFunction(std::string function_name, TRtcFunctionCallEvent on_execute)
    : OnExecute(std::move(on_execute)), function_name_(std::move(function_name)) {}

TRtcFunction::~TRtcFunction() { SetParentGroup(nullptr); }

void TRtcFunction::SetFunctionName(std::string name) {
  TRtcFunctionGroup* group = group_;
  // Must come before the rename, because Unlink finds the entry by the current name.
  SetParentGroup(nullptr);
  function_name_ = std::move(name);
  SetParentGroup(group);
}

void TRtcFunction::SetParentGroup(TRtcFunctionGroup* group) {
  if (group_ == group) return;
  if (group_ != nullptr) group_->Unlink(*this);
  group_ = group;
  if (group_ != nullptr) group_->Link(*this);
}

}  // namespace twp::platform::rtc
