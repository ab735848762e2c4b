/*
 * Looks up and edits headers and query parameters, and splits a request target into path and
 * query. Lookups scan in order, ignore ASCII case and stop at the first match. SetURI fills the
 * Query that QueryParam later searches, so it has to run first.
 */
#include "platform/rtc/RtcHttpMessage.h"

namespace twp::platform::rtc {

namespace {

// Changes only A to Z, whatever the locale; bytes of UTF-8 text pass through unchanged.
char AsciiLower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool SameAsciiNoCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The pointer leads into Headers and is valid only until that list changes.
const std::string* TRtcRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (SameAsciiNoCase(key, name)) return &value;
  }
  return nullptr;
}

std::string TRtcRequest::HeaderText(std::string_view name) const {
  const std::string* value = Header(name);
  return value ? *value : std::string();
}

// With the query "a=1&ID=NEW&b", "id" gives "NEW" and "b", which has no '=', gives an empty text
// rather than nullopt.
std::optional<std::string> TRtcRequest::QueryParam(std::string_view name) const {
  std::string_view rest(Query);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = (amp == std::string_view::npos) ? std::string_view() : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    if (SameAsciiNoCase(key, name)) {
      return std::string(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

void TRtcRequest::SetURI(std::string uri, bool remove_prefix) {
  URI = std::move(uri);
  std::string_view target(URI);
  if (remove_prefix) {
    // "http://host:port/path": drop the scheme and the authority, keep the path.
    const std::size_t scheme_end = target.find("://");
    const std::size_t first_slash = target.find('/');
    if (scheme_end != std::string_view::npos && first_slash == scheme_end + 1) {
      const std::size_t path_start = target.find('/', scheme_end + 3);
      const std::size_t query_start = target.find('?', scheme_end + 3);
      if (path_start == std::string_view::npos || (query_start != std::string_view::npos && query_start < path_start)) {
        target = (query_start == std::string_view::npos) ? std::string_view("/") : target.substr(query_start);
      } else {
        target = target.substr(path_start);
      }
    }
  }
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) {
    FileName = std::string(target);
    Query.clear();
  } else {
    FileName = std::string(target.substr(0, q));
    Query = std::string(target.substr(q + 1));
  }
  if (FileName.empty()) FileName.assign(1, '/');
}

// Only the first match is replaced; further headers of the same name stay.
void TRtcResponse::SetHeader(std::string_view name, std::string value) {
  for (auto& [key, existing] : Headers) {
    if (SameAsciiNoCase(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  Headers.emplace_back(std::string(name), std::move(value));
}

const std::string* TRtcResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (SameAsciiNoCase(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace twp::platform::rtc
