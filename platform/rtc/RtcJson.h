// JSON text read into the remote-function value containers, the way the
// platform's clients read the JSON that a server returns inside a text value:
// objects become records, arrays arrays, strings texts, true/false booleans,
// null null, and numbers integers (32-bit when they fit, else 64-bit) or floats.
//
// The text comes from a peer: nesting deeper than kRtcJsonMaxDepth, malformed
// escapes, invalid UTF-8 and anything after the value are refused rather than
// guessed at. Pure functions, thread-safe.
#pragma once

#include <string_view>

#include "platform/rtc/RtcValue.h"

namespace twp::platform::rtc {

inline constexpr int kRtcJsonMaxDepth = 64;

// Parses one JSON value (blanks around it allowed) into `out`. False, with
// `out` null, when the text is not valid JSON.
bool RtcJsonToValue(std::string_view text, TRtcValue& out);

}  // namespace twp::platform::rtc
