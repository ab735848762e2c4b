#include "platform/win/FileVersion.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace twp::platform::win {

namespace {

constexpr std::string_view kMarker(kFileVersionMarker);
// "65535.65535.65535.65535"
constexpr std::size_t kLongestVersion = 23;

// Reads "a.b.c.d" at the start of `text`; false when it is not exactly that
// (a fifth digit or number right after counts as malformed).
bool ParseVersion(std::string_view text, TFileVersion& out) {
  std::uint32_t parts[4] = {};
  std::size_t i = 0;
  for (int p = 0; p < 4; ++p) {
    if (p > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 6) {
      parts[p] = parts[p] * 10 + static_cast<std::uint32_t>(text[i] - '0');
      ++i;
    }
    if (i == start || parts[p] > 0xFFFF) return false;
  }
  if (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) return false;
  out = {static_cast<std::uint16_t>(parts[0]), static_cast<std::uint16_t>(parts[1]),
         static_cast<std::uint16_t>(parts[2]), static_cast<std::uint16_t>(parts[3])};
  return true;
}

}  // namespace

std::string FileVersionText(const TFileVersion& v) {
  return std::to_string(v.Major) + "." + std::to_string(v.Minor) + "." + std::to_string(v.Release) + "." +
         std::to_string(v.Build);
}

bool GetFileVersionRecord(const std::string& path, TFileVersion& out) {
  out = {};
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Chunks overlap by a marker and a version, so a record across two reads is seen.
  const std::size_t keep = kMarker.size() + kLongestVersion + 1;
  std::vector<char> buffer(1 << 16);
  std::string window;
  bool found = false;
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    const bool at_end = n <= 0;
    if (!at_end) window.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t from = 0;
    for (std::size_t hit; (hit = window.find(kMarker, from)) != std::string::npos; from = hit + 1) {
      const std::size_t value = hit + kMarker.size();
      // Not enough bytes yet to judge the record: read on.
      if (!at_end && window.size() - value < kLongestVersion + 1) break;
      if (ParseVersion(std::string_view(window).substr(value, kLongestVersion + 1), out)) {
        found = true;
        break;
      }
    }
    if (found || at_end) break;
    if (window.size() > keep) window.erase(0, window.size() - keep);
  }
  close(fd);
  if (!found) out = {};
  return found;
}

}  // namespace twp::platform::win
