#include "server/PathVariables.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "foundation/WinSpecialFolders.h"
#include "foundation/WindowsInfo.h"
#include "platform/win/PathMapper.h"
#include "platform/win/Unicode.h"

namespace twp {

namespace win = platform::win;

namespace {

enum class TSource {
  kSpecial,  // GetSpecialFolder(id)
  kKnown,    // the known folder `id`, else the shell folder `fallback`
  kVersion,  // the program's version, not a folder
};

struct TVariable {
  const char* name;
  TSource source;
  int id;
  int fallback;
};

// In the order in which the expansion replaces them. The Windows folder and
// the Program Files folders derived from it do not exist here, so their
// fallbacks give nothing either and the variables stay.
constexpr TVariable kVariables[] = {
    {"%TWP_DESKTOP%", TSource::kSpecial, CSIDL_DESKTOP, 0},
    {"%TWP_PROGRAMS%", TSource::kSpecial, CSIDL_PROGRAMS, 0},
    {"%TWP_PERSONAL%", TSource::kSpecial, CSIDL_PERSONAL, 0},
    {"%TWP_FAVORITES%", TSource::kSpecial, CSIDL_FAVORITES, 0},
    {"%TWP_STARTUP%", TSource::kSpecial, CSIDL_STARTUP, 0},
    {"%TWP_RECENT%", TSource::kSpecial, CSIDL_RECENT, 0},
    {"%TWP_SENDTO%", TSource::kSpecial, CSIDL_SENDTO, 0},
    {"%TWP_STARTMENU%", TSource::kSpecial, CSIDL_STARTMENU, 0},
    {"%TWP_DESKTOPDIRECTORY%", TSource::kSpecial, CSIDL_DESKTOPDIRECTORY, 0},
    {"%TWP_NETHOOD%", TSource::kSpecial, CSIDL_NETHOOD, 0},
    {"%TWP_FONTS%", TSource::kSpecial, CSIDL_FONTS, 0},
    {"%TWP_TEMPLATES%", TSource::kSpecial, CSIDL_TEMPLATES, 0},
    {"%TWP_COMMON_STARTMENU%", TSource::kSpecial, CSIDL_COMMON_STARTMENU, 0},
    {"%TWP_COMMON_PROGRAMS%", TSource::kSpecial, CSIDL_COMMON_PROGRAMS, 0},
    {"%TWP_COMMON_STARTUP%", TSource::kSpecial, CSIDL_COMMON_STARTUP, 0},
    {"%TWP_COMMON_DESKTOPDIRECTORY%", TSource::kSpecial, CSIDL_COMMON_DESKTOPDIRECTORY, 0},
    // The table falls back to the program's folder for application data.
    {"%TWP_APPDATA%", TSource::kSpecial, CSIDL_APPDATA, 0},
    {"%TWP_PRINTHOOD%", TSource::kSpecial, CSIDL_PRINTHOOD, 0},
    {"%TWP_ALTSTARTUP%", TSource::kSpecial, CSIDL_ALTSTARTUP, 0},
    {"%TWP_COMMON_ALTSTARTUP%", TSource::kSpecial, CSIDL_COMMON_ALTSTARTUP, 0},
    {"%TWP_COMMON_FAVORITES%", TSource::kSpecial, CSIDL_COMMON_FAVORITES, 0},
    {"%TWP_INTERNET_CACHE%", TSource::kSpecial, CSIDL_INTERNET_CACHE, 0},
    {"%TWP_COOKIES%", TSource::kSpecial, CSIDL_COOKIES, 0},
    {"%TWP_HISTORY%", TSource::kSpecial, CSIDL_HISTORY, 0},
    {"%TWP_PROFILE%", TSource::kSpecial, CSIDL_PROFILE, 0},
    {"%TWP_CDBURN_AREA%", TSource::kSpecial, CSIDL_CDBURN_AREA, 0},
    {"%TWP_WINDOWS%", TSource::kSpecial, CSIDL_WINDOWS, 0},
    {"%TWP_SYSTEM%", TSource::kSpecial, CSIDL_SYSTEM, 0},
    {"%TWP_SYSTEMX86%", TSource::kSpecial, CSIDL_SYSTEMX86, 0},
    {"%TWP_PROGRAM_FILES%", TSource::kSpecial, CSIDL_PROGRAM_FILES, 0},
    {"%TWP_PROGRAM_FILESX86%", TSource::kSpecial, CSIDL_PROGRAM_FILESX86, 0},
    {"%TWP_PROGRAM_FILES_COMMON%", TSource::kSpecial, CSIDL_PROGRAM_FILES_COMMON, 0},
    {"%TWP_PROGRAM_FILES_COMMONX86%", TSource::kSpecial, CSIDL_PROGRAM_FILES_COMMONX86, 0},
    {"%TWP_VERSION%", TSource::kVersion, 0, 0},
    // The names say application data, but clients have always been given
    // the downloads folders under them.
    {"%TWP_LOCAL_APPDATA%", TSource::kKnown, SF_FOLDERID_Downloads, CSIDL_PERSONAL},
    {"%TWP_COMMON_MUSIC%", TSource::kSpecial, CSIDL_COMMON_MUSIC, 0},
    {"%TWP_COMMON_PICTURES%", TSource::kSpecial, CSIDL_COMMON_PICTURES, 0},
    {"%TWP_COMMON_VIDEO%", TSource::kSpecial, CSIDL_COMMON_VIDEO, 0},
    {"%TWP_COMMON_APPDATA%", TSource::kKnown, SF_FOLDERID_PublicDownloads, CSIDL_COMMON_DOCUMENTS},
    {"%TWP_MYMUSIC%", TSource::kSpecial, CSIDL_MYMUSIC, 0},
    {"%TWP_MYVIDEO%", TSource::kSpecial, CSIDL_MYVIDEO, 0},
    {"%TWP_MYPICTURES%", TSource::kSpecial, CSIDL_MYPICTURES, 0},
};

constexpr const char* kListOrder[] = {
    "VERSION", "DESKTOP", "PROGRAMS", "PERSONAL", "FAVORITES", "STARTUP", "RECENT", "SENDTO", "STARTMENU",
    "DESKTOPDIRECTORY", "NETHOOD", "FONTS", "TEMPLATES", "COMMON_STARTMENU", "COMMON_PROGRAMS",
    "COMMON_STARTUP", "COMMON_DESKTOPDIRECTORY", "APPDATA", "PRINTHOOD", "LOCAL_APPDATA", "ALTSTARTUP",
    "COMMON_ALTSTARTUP", "COMMON_FAVORITES", "INTERNET_CACHE", "COOKIES", "HISTORY", "PROFILE",
    "COMMON_MUSIC", "COMMON_PICTURES", "COMMON_VIDEO", "CDBURN_AREA", "WINDOWS", "PROGRAM_FILES",
    "PROGRAM_FILESX86", "PROGRAM_FILES_COMMON", "PROGRAM_FILES_COMMONX86", "SYSTEM", "SYSTEMX86",
    "COMMON_APPDATA", "MYMUSIC", "MYVIDEO", "MYPICTURES",
};

// What a variable stands for; empty when this machine has no such folder.
// Folders carry a trailing backslash, the version none.
std::string ValueOf(const TVariable& v) {
  switch (v.source) {
    case TSource::kSpecial: return GetSpecialFolder(v.id, false);
    case TSource::kKnown: {
      const std::string known = GetSpecialFolder(v.id, false);
      return known.empty() ? GetSpecialFolder(v.fallback, false) : known;
    }
    case TSource::kVersion: {
      std::uint32_t major = 0, minor = 0, release = 0, build = 0;
      GetFileVersion("", major, minor, release, build);
      return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release) + "." +
             std::to_string(build);
    }
  }
  return {};
}

// The length of the text at `at` that equals `pattern` without regard to
// case, code point by code point; npos when it does not.
std::size_t MatchAt(std::string_view text, std::size_t at, std::string_view pattern) {
  std::size_t i = at;
  std::size_t j = 0;
  while (j < pattern.size()) {
    if (i >= text.size()) return std::string_view::npos;
    std::size_t ti = 0;
    std::size_t pj = 0;
    const long a = win::DecodeUtf8At(text, i, ti);
    const long b = win::DecodeUtf8At(pattern, j, pj);
    const bool same = a < 0 || b < 0
                          ? text.substr(i, ti) == pattern.substr(j, pj)
                          : win::UpperCaseCodePoint(static_cast<char32_t>(a)) ==
                                win::UpperCaseCodePoint(static_cast<char32_t>(b));
    if (!same) return std::string_view::npos;
    i += ti;
    j += pj;
  }
  return i - at;
}

// Replaces every occurrence of `pattern` (letter case ignored), left to right
// and without rescanning what was put in. `found` tells whether there was one.
std::string ReplaceAllNoCase(std::string_view text, std::string_view pattern, std::string_view replacement,
                             bool* found = nullptr) {
  std::string out;
  out.reserve(text.size());
  bool any = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = pattern.empty() ? std::string_view::npos : MatchAt(text, i, pattern);
    if (n != std::string_view::npos) {
      out += replacement;
      i += n;
      any = true;
      continue;
    }
    std::size_t len = 0;
    (void)win::DecodeUtf8At(text, i, len);
    out += text.substr(i, len);
    i += len;
  }
  if (found != nullptr) *found = any;
  return out;
}

bool ContainsNoCase(std::string_view text, std::string_view pattern) {
  bool found = false;
  (void)ReplaceAllNoCase(text, pattern, pattern, &found);
  return found;
}

// The %-enclosed tokens of the text in the order found, each once (letter
// case ignored). Two adjacent "%" give none, and the second opens the next.
std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> tokens;
  std::size_t from = 0;
  while (true) {
    const std::size_t open = text.find('%', from);
    if (open == std::string::npos) break;
    const std::size_t close = text.find('%', open + 1);
    if (close == std::string::npos) break;
    const std::string token = text.substr(open + 1, close - open - 1);
    if (token.empty()) {
      from = close;
      continue;
    }
    bool listed = false;
    for (const std::string& t : tokens) listed = listed || win::SameTextNoCase(t, token);
    if (!listed) tokens.push_back(token);
    from = close + 1;
  }
  return tokens;
}

// The environment variable's value as a client reads it: an absolute native
// folder in Windows form when a drive or share holds it.
std::string EnvironmentValue(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos || name.find('=') != std::string::npos) return {};
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || value[0] == '\0') return {};
  std::string windows;
  if (value[0] == '/' && win::NativeToWindowsName(value, windows)) return windows;
  return value;
}

std::string ExpandEnvironment(const std::string& text) {
  std::string result = text;
  for (const std::string& token : Tokens(text)) {
    // The first "TWP_ENV_" names the environment explicitly.
    std::string name = token;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const std::size_t n = MatchAt(name, i, "TWP_ENV_");
      if (n != std::string_view::npos) {
        name.erase(i, n);
        break;
      }
    }
    const std::string value = EnvironmentValue(name);
    if (!value.empty()) result = ReplaceAllNoCase(result, "%" + token + "%", value + "\\");
  }
  return result;
}

}  // namespace

std::string ExpandVariables(const std::string& aText) {
  if (aText == "%TWP_VARIABLES_TEST%") return ListVariables();
  std::string result = aText;
  for (const TVariable& v : kVariables) {
    // Looked up only when named: the look-ups change nothing.
    if (!ContainsNoCase(result, v.name)) continue;
    const std::string value = ValueOf(v);
    if (!value.empty()) result = ReplaceAllNoCase(result, v.name, value);
  }
  return ExpandEnvironment(result);
}

std::string ListVariables() {
  std::string list;
  for (const char* word : kListOrder) list += ExpandVariables(std::string("%TWP_") + word + "%") + "\n\r";
  return list;
}

}  // namespace twp
