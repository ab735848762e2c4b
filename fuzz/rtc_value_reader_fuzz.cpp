// Feeds arbitrary bodies to the value reader. Whatever it accepts must write
// back to code that it accepts again; nothing may crash, leak or allocate
// more than the input's size allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/rtc/RtcCodec.h"

using namespace twp::platform::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  TRtcParsedCode parsed = RtcParseCode(body);
  if (!parsed.ok()) {
    // The error answer itself must be well-formed code.
    const std::string answer = RtcToCode(RtcParseErrorValue(parsed.error));
    if (!RtcParseCode(answer).ok()) std::abort();
  }
  std::string written;
  for (const TRtcValue& v : parsed.values) {
    RtcAppendCode(written, v);
    // Exercise the conversions a handler might ask for; refusals are fine.
    try { (void)v.asText(); (void)v.asLargeInt(); } catch (const std::exception&) {}
  }
  TRtcParsedCode again = RtcParseCode(written);
  if (!again.ok() || again.values.size() != parsed.values.size()) std::abort();
  return 0;
}
