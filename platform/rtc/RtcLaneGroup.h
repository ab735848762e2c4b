// A group of lanes of the worker pool (see TRtcWorkerPool): the lanes whose
// keys start with one prefix, whose tasks together run only a few at once,
// such as the password checks of every account. A plain value.
#pragma once

#include <cstddef>
#include <string>

namespace twp::platform::rtc {

struct TRtcLaneGroup {
  // Every lane whose key starts with this belongs to the group. Not empty.
  std::string Prefix;
  // How many tasks of the group's lanes run at once, at most; 0: as many as
  // one lane may run.
  std::size_t Bound = 0;
};

}  // namespace twp::platform::rtc
