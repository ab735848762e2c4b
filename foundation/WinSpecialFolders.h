// The machine's special folders (shell folder identifiers and the pseudo
// identifiers of known folders), as Linux folders written in Windows form.
//
// One table maps each identifier to a Linux folder, and every part of the
// service that asks for a special folder asks here:
//   - per-user folders come from the calling thread's user (its file-system
//     uid, so an impersonated client gets his own): the home folder, the XDG
//     base folders (configuration for roaming application data, data for local
//     application data, cache for the internet cache) and the XDG user folders
//     of user-dirs.dirs (desktop, documents, downloads, music, pictures,
//     videos, templates), each with the XDG default when not configured;
//   - common and public folders lie under the service's state folder
//     (public/Documents, public/Music, ...; programdata for the common
//     application data; the public downloads folder is the state folder's data
//     folder, see platform/win/StateFolder.h);
//   - folders only Windows has (start menu, Windows, Program Files, cookies,
//     ...) are empty.
// The XDG environment variables count only for the process's own user.
//
// Thread-safety: GetSpecialFolder may be called from any thread.
#pragma once

#include <string>

namespace twp {

// Shell folder identifiers (CSIDL values) this system names. Those without a
// row in the table (start menu, favorites, cookies, ...) are folders only
// Windows has.
enum : int {
  CSIDL_DESKTOP = 0x00,
  CSIDL_PROGRAMS = 0x02,
  CSIDL_PERSONAL = 0x05,
  CSIDL_FAVORITES = 0x06,
  CSIDL_STARTUP = 0x07,
  CSIDL_RECENT = 0x08,
  CSIDL_SENDTO = 0x09,
  CSIDL_STARTMENU = 0x0B,
  CSIDL_MYMUSIC = 0x0D,
  CSIDL_MYVIDEO = 0x0E,
  CSIDL_DESKTOPDIRECTORY = 0x10,
  CSIDL_NETHOOD = 0x13,
  CSIDL_FONTS = 0x14,
  CSIDL_TEMPLATES = 0x15,
  CSIDL_COMMON_STARTMENU = 0x16,
  CSIDL_COMMON_PROGRAMS = 0x17,
  CSIDL_COMMON_STARTUP = 0x18,
  CSIDL_COMMON_DESKTOPDIRECTORY = 0x19,
  CSIDL_APPDATA = 0x1A,
  CSIDL_PRINTHOOD = 0x1B,
  CSIDL_LOCAL_APPDATA = 0x1C,
  CSIDL_ALTSTARTUP = 0x1D,
  CSIDL_COMMON_ALTSTARTUP = 0x1E,
  CSIDL_COMMON_FAVORITES = 0x1F,
  CSIDL_INTERNET_CACHE = 0x20,
  CSIDL_COOKIES = 0x21,
  CSIDL_HISTORY = 0x22,
  CSIDL_COMMON_APPDATA = 0x23,
  CSIDL_WINDOWS = 0x24,
  CSIDL_SYSTEM = 0x25,
  CSIDL_PROGRAM_FILES = 0x26,
  CSIDL_MYPICTURES = 0x27,
  CSIDL_PROFILE = 0x28,
  CSIDL_SYSTEMX86 = 0x29,
  CSIDL_PROGRAM_FILESX86 = 0x2A,
  CSIDL_PROGRAM_FILES_COMMON = 0x2B,
  CSIDL_PROGRAM_FILES_COMMONX86 = 0x2C,
  CSIDL_COMMON_DOCUMENTS = 0x2E,
  CSIDL_COMMON_MUSIC = 0x35,
  CSIDL_COMMON_PICTURES = 0x36,
  CSIDL_COMMON_VIDEO = 0x37,
  CSIDL_CDBURN_AREA = 0x3B,
};

// Pseudo identifiers: application data with and without the "Profiles
// Backup" subfolder, and the known folders this system maps.
enum : int {
  SF_LOCAL_APPDATA = 0xF000,
  SF_LOCAL_APPDATA_PROFILES_BACKUP = 0xF001,
  SF_ROAMING_APPDATA = 0xF002,
  SF_ROAMING_APPDATA_PROFILES_BACKUP = 0xF003,
  SF_FOLDERID_Downloads = 0xF00F,
  SF_FOLDERID_Public = 0xF021,
  SF_FOLDERID_PublicDownloads = 0xF022,
  SF_FOLDERID_PublicDocuments = 0xF043,
  SF_FOLDERID_PublicPictures = 0xF044,
  SF_FOLDERID_PublicVideos = 0xF045,
  SF_FOLDERID_PublicMusic = 0xF046,
  SF_FOLDERID_Documents = 0xF047,
  SF_FOLDERID_Pictures = 0xF048,
  SF_FOLDERID_Videos = 0xF049,
  SF_FOLDERID_Music = 0xF04A,
};

// The folder of `aFolderId` in Windows form with a trailing backslash, or ''
// when the machine has none (or no drive holds it). Application data (the two
// CSIDL values and the four pseudo identifiers) falls back to the program's
// folder. With aCreate a missing folder is created with its parents; a folder
// that cannot be created is returned all the same.
std::string GetSpecialFolder(int aFolderId, bool aCreate);

}  // namespace twp
