/*
 * Resolves a folder identifier in two stages: a table row gives a base and a subpath, which become
 * a Linux path, and the drive map then turns that path into a Windows name. Per-user bases look up
 * the calling thread's user afresh on each call, so nothing is cached here between impersonations.
 * An empty string means "no folder" at each stage and is passed along, until application data
 * falls back to the program's folder. Creation comes last, on the finished Windows name.
 */
#include "foundation/WinSpecialFolders.h"

#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <vector>

#include "foundation/WindowsFS.h"
#include "foundation/WindowsInfo.h"
#include "platform/win/PathMapper.h"
#include "platform/win/StateFolder.h"

namespace twp {

namespace win = platform::win;

namespace {

// Where a special folder lies.
enum class Base {
  kNone,          // only Windows has it
  kHome,          // the user's home
  kXdgConfig,     // $XDG_CONFIG_HOME, ~/.config
  kXdgData,       // $XDG_DATA_HOME, ~/.local/share
  kXdgCache,      // $XDG_CACHE_HOME, ~/.cache
  kXdgUser,       // an XDG user folder (`sub` is its key, default ~/<default>)
  kState,         // under the state folder
  kPublicData,    // the state folder's data folder
  kSystem,        // a fixed system folder
};

struct Entry {
  int id;
  Base base;
  const char* sub;       // XDG key, or the path below the base
  const char* fallback;  // kXdgUser: the folder below the home when not configured
};

// Each identifier has one row, since the lookup stops at the first match; several identifiers may
// share a folder, as CSIDL_PERSONAL and SF_FOLDERID_Documents do. An identifier without a row ends
// up as an empty result.
constexpr Entry kTable[] = {
    {CSIDL_DESKTOP, Base::kXdgUser, "XDG_DESKTOP_DIR", "Desktop"},
    {CSIDL_PERSONAL, Base::kXdgUser, "XDG_DOCUMENTS_DIR", "Documents"},
    {CSIDL_MYMUSIC, Base::kXdgUser, "XDG_MUSIC_DIR", "Music"},
    {CSIDL_MYVIDEO, Base::kXdgUser, "XDG_VIDEOS_DIR", "Videos"},
    {CSIDL_DESKTOPDIRECTORY, Base::kXdgUser, "XDG_DESKTOP_DIR", "Desktop"},
    {CSIDL_FONTS, Base::kSystem, "/usr/share/fonts", nullptr},
    {CSIDL_TEMPLATES, Base::kXdgUser, "XDG_TEMPLATES_DIR", "Templates"},
    {CSIDL_COMMON_DESKTOPDIRECTORY, Base::kState, "public/Desktop", nullptr},
    {CSIDL_APPDATA, Base::kXdgConfig, "", nullptr},
    {CSIDL_LOCAL_APPDATA, Base::kXdgData, "", nullptr},
    {CSIDL_INTERNET_CACHE, Base::kXdgCache, "", nullptr},
    {CSIDL_COMMON_APPDATA, Base::kState, "programdata", nullptr},
    {CSIDL_MYPICTURES, Base::kXdgUser, "XDG_PICTURES_DIR", "Pictures"},
    {CSIDL_PROFILE, Base::kHome, "", nullptr},
    {CSIDL_COMMON_DOCUMENTS, Base::kState, "public/Documents", nullptr},
    {CSIDL_COMMON_MUSIC, Base::kState, "public/Music", nullptr},
    {CSIDL_COMMON_PICTURES, Base::kState, "public/Pictures", nullptr},
    {CSIDL_COMMON_VIDEO, Base::kState, "public/Videos", nullptr},
    {SF_LOCAL_APPDATA, Base::kXdgData, "", nullptr},
    {SF_LOCAL_APPDATA_PROFILES_BACKUP, Base::kXdgData, "Profiles Backup", nullptr},
    {SF_ROAMING_APPDATA, Base::kXdgConfig, "", nullptr},
    {SF_ROAMING_APPDATA_PROFILES_BACKUP, Base::kXdgConfig, "Profiles Backup", nullptr},
    {SF_FOLDERID_Downloads, Base::kXdgUser, "XDG_DOWNLOAD_DIR", "Downloads"},
    {SF_FOLDERID_Public, Base::kState, "public", nullptr},
    {SF_FOLDERID_PublicDownloads, Base::kPublicData, "", nullptr},
    {SF_FOLDERID_PublicDocuments, Base::kState, "public/Documents", nullptr},
    {SF_FOLDERID_PublicPictures, Base::kState, "public/Pictures", nullptr},
    {SF_FOLDERID_PublicVideos, Base::kState, "public/Videos", nullptr},
    {SF_FOLDERID_PublicMusic, Base::kState, "public/Music", nullptr},
    {SF_FOLDERID_Documents, Base::kXdgUser, "XDG_DOCUMENTS_DIR", "Documents"},
    {SF_FOLDERID_Pictures, Base::kXdgUser, "XDG_PICTURES_DIR", "Pictures"},
    {SF_FOLDERID_Videos, Base::kXdgUser, "XDG_VIDEOS_DIR", "Videos"},
    {SF_FOLDERID_Music, Base::kXdgUser, "XDG_MUSIC_DIR", "Music"},
};

// The calling thread's user: its home, and whether it is the process's own
// user (whose XDG environment counts).
struct User {
  std::string home;
  bool own = false;
};

User ThreadUser() {
  // setfsuid returns the previous file-system uid, and -1 is not a valid uid, so this reads the
  // value without changing it. The raw system call acts on the calling thread alone.
  const uid_t uid = static_cast<uid_t>(::syscall(SYS_setfsuid, -1));
  User user;
  user.own = uid == ::geteuid();
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 with a null `found` when the uid has no entry, so both are tested; in
  // that case the home stays empty.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    user.home = found->pw_dir;
  }
  return user;
}

// An absolute XDG folder from the environment (own user only), else
// <home>/<fallback>.
std::string XdgBase(const User& user, const char* variable, const char* fallback) {
  if (user.own) {
    const char* v = std::getenv(variable);
    // A relative or empty value is ignored and the fallback is used instead.
    if (v && v[0] == '/') return v;
  }
  return user.home.empty() ? std::string() : user.home + "/" + fallback;
}

// The XDG user folder `key` from user-dirs.dirs ("$HOME/Documents" or an
// absolute path), else <home>/<fallback>.
std::string XdgUserDir(const User& user, const std::string& key, const char* fallback) {
  if (user.home.empty()) return std::string();
  std::ifstream in(XdgBase(user, "XDG_CONFIG_HOME", ".config") + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    // The "=" keeps a key from matching a longer one, and comment lines fail this test too.
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // Position 5 is the slash after $HOME, so "$HOME/Docs" gives the home plus "/Docs".
    if (value.rfind("$HOME/", 0) == 0) return user.home + value.substr(5);
    if (value == "$HOME") return user.home;
    // Other values, such as a relative path, are passed over and the search goes on to later
    // lines.
    if (!value.empty() && value[0] == '/') return value;
  }
  return user.home + "/" + fallback;
}

std::string NativeFolder(const Entry& e) {
  const std::string sub = e.sub ? e.sub : "";
  // An empty base stays empty, so a user without a home does not get "/Profiles Backup" at the
  // root; an empty subpath adds no trailing slash.
  auto below = [&sub](const std::string& base) {
    return base.empty() || sub.empty() ? base : base + "/" + sub;
  };
  switch (e.base) {
    case Base::kNone: return std::string();
    case Base::kHome: return ThreadUser().home;
    case Base::kXdgConfig: return below(XdgBase(ThreadUser(), "XDG_CONFIG_HOME", ".config"));
    case Base::kXdgData: return below(XdgBase(ThreadUser(), "XDG_DATA_HOME", ".local/share"));
    case Base::kXdgCache: return below(XdgBase(ThreadUser(), "XDG_CACHE_HOME", ".cache"));
    case Base::kXdgUser: return XdgUserDir(ThreadUser(), sub, e.fallback);
    case Base::kState: return win::StateFolderPath() + "/" + sub;
    case Base::kPublicData: return win::DataFolderPath();
    case Base::kSystem: return sub;
  }
  return std::string();
}

bool IsAppData(int id) {
  // The range test relies on the four pseudo identifiers being consecutive, 0xF000 to 0xF003.
  return id == CSIDL_APPDATA || id == CSIDL_LOCAL_APPDATA || (id >= SF_LOCAL_APPDATA && id <= SF_ROAMING_APPDATA_PROFILES_BACKUP);
}

}  // namespace

std::string GetSpecialFolder(int aFolderId, bool aCreate) {
  std::string result;
  try {
    for (const Entry& e : kTable) {
      if (e.id != aFolderId) continue;
      const std::string native = NativeFolder(e);
      // A path that no mapped drive holds has no Windows name; clearing the result lets
      // application data reach the fallback below.
      if (!native.empty() && !win::NativeToWindowsName(native, result)) result.clear();
      break;
    }
    if (result.empty() && IsAppData(aFolderId)) {
      result = GetProgramFolder(false);
      const bool backup = aFolderId == SF_LOCAL_APPDATA_PROFILES_BACKUP ||
                          aFolderId == SF_ROAMING_APPDATA_PROFILES_BACKUP;
      if (!result.empty() && backup) result += "Profiles Backup";
    }
    // A name that already ends in a backslash, such as a drive root, is left as it is.
    if (!result.empty() && result.back() != '\\') result += '\\';
  } catch (const std::exception&) {
  }
  // This applies to the fallback folder as well, and the outcome of ForceDirectories is not looked
  // at.
  if (aCreate && !result.empty() && !TWindowsFS::DirectoryExists(result, nullptr)) {
    TWindowsFS::ForceDirectories(result, false, nullptr);
  }
  return result;
}

}  // namespace twp
