// Client-given text (user names, file names) made fit for one line of the
// service's logs: control characters become \xHH and quotes and backslashes
// are escaped, so that no client can forge or split a line that log readers
// act on.
//
// Thread-safety: a pure function; may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace twp {

// `text` escaped as above. When it is longer than `max_bytes`, only its first
// `max_bytes` bytes are kept and "..." marks the cut.
std::string LogSafeText(std::string_view text, std::size_t max_bytes = std::string_view::npos);

}  // namespace twp
