/*
 * Finds one value in INI text that comes from a regular file or from an extended attribute
 * standing for a named stream. The text passes through ReadText, AsUtf8, FindValue and CutToUnits
 * in that order, and a miss in reading or finding leads to the default value. Nothing is kept
 * between calls, so each call reads the text afresh. Strings are UTF-8, but sizes and results
 * count UTF-16 units.
 */
#include "platform/win/WinProfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <sstream>

#include "platform/win/NativeFs.h"
#include "platform/win/PathMapper.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinError.h"

namespace twp::platform::win {

namespace {

// 1,048,576 bytes. Longer text counts as unreadable and is not cut.
constexpr std::size_t kMaxIniBytes = 1 << 20;

// The result points into `s`, so it is valid only as long as the text behind it.
std::string_view Trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// The text of a file or of one of its streams; none when it cannot be read.
std::optional<std::string> ReadText(std::string_view file_name) {
  std::string_view file = file_name;
  std::string stream;
  const std::size_t last_sep = file_name.rfind('\\');
  // The search starts after the last backslash, so in \\?\T:\f.txt:Zone the drive colon is passed
  // over and the stream colon is found.
  const std::size_t colon =
      file_name.find(':', last_sep == std::string_view::npos ? 0 : last_sep + 1);
  // "C:name" has its drive colon at 1; a stream colon follows a file name.
  if (colon != std::string_view::npos && colon > 1 && colon + 1 < file_name.size()) {
    file = file_name.substr(0, colon);
    stream = std::string(file_name.substr(colon + 1));
    // The type suffix is 6 characters long: "Zone.Identifier:$DATA" becomes "Zone.Identifier". A
    // colon left after that is refused below.
    if (stream.size() > 6 && SameTextNoCase(std::string_view(stream).substr(stream.size() - 6), ":$DATA")) {
      stream.resize(stream.size() - 6);
    }
    if (stream.find(':') != std::string::npos) return std::nullopt;
  }
  MappedName m;
  if (!MapWindowsName(file, m)) return std::nullopt;
  if (!stream.empty()) {
    UniqueFd fd(OpenNative(m.native, O_PATH, 0, true));
    if (!fd.Valid()) return std::nullopt;
    auto text = GetXattrFd(fd.Get(), ("user." + stream).c_str());
    if (text && text->size() > kMaxIniBytes) return std::nullopt;
    return text;
  }
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer; the S_ISREG test then
  // turns such files away.
  UniqueFd fd(OpenNative(m.native, O_RDONLY | O_NONBLOCK, 0, true));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kMaxIniBytes) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  const ssize_t n = ::read(fd.Get(), text.data(), text.size());
  if (n < 0) return std::nullopt;
  // The read may give fewer bytes than fstat announced, and the zero filling must not stay in the
  // text.
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// UTF-16 text (with its byte-order mark) to UTF-8; a UTF-8 mark dropped.
std::string AsUtf8(const std::string& text) {
  const std::string_view t(text);
  if (t.substr(0, 2) == "\xFF\xFE") {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(t.data()) + 2;
    return Utf16ToUtf8(LEBytesToUtf16({bytes, t.size() - 2}));
  }
  return std::string(t.substr(0, 3) == "\xEF\xBB\xBF" ? t.substr(3) : t);
}

std::optional<std::string> FindValue(const std::string& text, std::string_view section,
                                     std::string_view key) {
  std::istringstream lines(text);
  std::string line;
  bool in_section = false;
  while (std::getline(lines, line)) {
    const std::string_view l = Trim(line);
    if (l.empty() || l.front() == ';') continue;
    if (l.front() == '[') {
      const std::size_t close = l.find(']');
      // For "[One]" close is 4, so the 3 characters after the bracket are compared. A header
      // without a closing bracket still ends the section before it.
      in_section = close != std::string_view::npos &&
                   SameTextNoCase(Trim(l.substr(1, close - 1)), Trim(section));
      continue;
    }
    // The first equals sign splits the line, so a value may contain more of them. The first
    // matching key wins.
    const std::size_t eq = l.find('=');
    if (!in_section || eq == std::string_view::npos) continue;
    if (!SameTextNoCase(Trim(l.substr(0, eq)), Trim(key))) continue;
    std::string_view v = Trim(l.substr(eq + 1));
    // Needs two characters, or a lone quote would count as both the opening and the closing one.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    return std::string(v);
  }
  return std::nullopt;
}

// The first `units` - 1 UTF-16 units of `text`, never splitting a character.
std::string CutToUnits(std::string_view text, DWORD units) {
  // With 0, `units` - 1 would wrap around to 4294967295 and let the whole text through.
  if (units == 0) return {};
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const long cp = DecodeUtf8At(text, i, len);
    // Characters above 0xFFFF take a surrogate pair. With `units` 4, "ab" uses 2 of 3 places, so
    // an emoji needing 2 more ends the text there.
    const std::size_t need = cp > 0xFFFF ? 2 : 1;
    if (used + need > units - 1) break;
    out.append(text.substr(i, len));
    used += need;
    i += len;
  }
  return out;
}

}  // namespace

DWORD GetPrivateProfileStringW(std::string_view section, std::string_view key,
                               std::string_view default_value, std::string& value,
                               DWORD size_chars, std::string_view file_name) {
  std::optional<std::string> found;
  if (auto text = ReadText(file_name)) found = FindValue(AsUtf8(*text), section, key);
  value = CutToUnits(found ? std::string_view(*found) : Trim(default_value), size_chars);
  // Set on both outcomes: the error is how a caller tells a found value from a default with the
  // same text.
  SetLastError(found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  return static_cast<DWORD>(Utf16Length(value));
}

}  // namespace twp::platform::win
