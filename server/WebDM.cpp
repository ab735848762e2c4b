/*
 * Serves a counters page and a small file browser through callbacks hung on a data provider. One
 * callback claims a request by its path; the other picks the page from that same path and fills
 * the response body. The browser decodes the query's `root` item into a name and answers with a
 * file's bytes, a folder listing or a not-found page. Listing links carry each entry's name,
 * encoded, in a new `root` item, so a click comes back through the same path.
 */
#include "server/WebDM.h"

#include <cstdio>
#include <memory>

#include "foundation/FilenameUtils.h"
#include "foundation/FindingFiles.h"
#include "foundation/WinSpecialFolders.h"
#include "foundation/WindowsFS.h"
#include "foundation/WindowsInfo.h"
#include "platform/rtc/RtcHttpServer.h"
#include "platform/rtc/RtcSessionTable.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/FileStream.h"

namespace twp {

namespace rtc = platform::rtc;
namespace win = platform::win;

namespace {

// Upper bound in bytes of one read: a file of 40000 bytes is read as 16000, 16000 and 8000.
constexpr std::int64_t kFilePiece = 16000;

// Folds only a to z, independent of the locale; bytes of multi-byte characters pass through
// unchanged.
std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Returns -1 for a non-digit, which URLDecode relies on to leave a stray "%" alone.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" and "+" decoded; a "%" without two hex digits stays as it is.
std::string URLDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // For "%5C" this is 5 * 16 + 12 = 92, the backslash; the loop then skips both digits.
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Escapes all bytes but ASCII letters, digits and "-_.~", so a backslash becomes "%5C" and a space
// "%20", which URLDecode turns back.
std::string URLEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Unsigned, so that a byte of 128 or more gives a table index from 0 to 15 and never a
    // negative one.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// `format` must hold exactly one %d, because the value is narrowed to int; text beyond 127
// characters is cut off.
std::string Formatted(const char* format, std::size_t value) {
  char line[128];
  std::snprintf(line, sizeof line, format, static_cast<int>(value));
  return line;
}

// The file or folder a "/FILES" request names.
std::string RequestedName(const rtc::TRtcRequest& aRequest) {
  return URLDecode(GetQueryParam(aRequest, "root", ""));
}

}  // namespace

std::string GetQueryParam(const rtc::TRtcRequest& aRequest, std::string_view aName, const std::string& aDefault) {
  const std::string wanted = UpperAscii(aName);
  std::string_view query = aRequest.Query;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    // Without an "&" the count is npos and the item is the whole rest of the query.
    const std::string_view item = query.substr(0, amp);
    const std::size_t eq = item.find('=');
    if (UpperAscii(URLDecode(item.substr(0, eq))) == wanted) {
      // An item without "=" counts as present but empty, so it yields an empty string and not
      // `aDefault`.
      return eq == std::string_view::npos ? std::string() : std::string(item.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return aDefault;
}

TWebDataModule::TWebDataModule() {
  // Both callbacks capture `this`, so the module must stay alive as long as a server can call its
  // provider.
  FDataProvider.OnCheckRequest = [this](const rtc::TRtcRequest& r) { return DataProviderCheckRequest(r); };
  FDataProvider.OnDataReceived = [this](rtc::TRtcRequestContext& c) { DataProviderDataReceived(c); };
}

bool TWebDataModule::DataProviderCheckRequest(const rtc::TRtcRequest& aRequest) const {
  const std::string path = UpperAscii(aRequest.FileName);
  return path == "/STATUS" || path == "/FILES";
}

void TWebDataModule::DataProviderDataReceived(rtc::TRtcRequestContext& aSender) const {
  // No other path is tested here: whatever is not "/STATUS" goes to the file browser, which relies
  // on DataProviderCheckRequest having claimed only the two.
  if (UpperAscii(aSender.Request().FileName) == "/STATUS") {
    AnswerStatus(aSender);
  } else {
    AnswerFiles(aSender);
  }
}

void TWebDataModule::AnswerStatus(rtc::TRtcRequestContext& aSender) const {
  // Zeros to begin with, as the result of the version query is ignored and the numbers are printed
  // either way.
  std::uint32_t major = 0, minor = 0, release = 0, build = 0;
  (void)GetFileVersion("", major, minor, release, build);
  char version[128];
  std::snprintf(version, sizeof version, "Tidewell Perch V%d.%d.%d.%d%s<br>", static_cast<int>(major),
                static_cast<int>(minor), static_cast<int>(release), static_cast<int>(build), "");
  rtc::TRtcHttpServer& server = aSender.Server();
  const std::size_t sessions = server.Sessions().Count();
  const std::size_t locked = server.Sessions().InUseCount();
  const std::size_t clients = server.ConnectionCount();
  const std::size_t servers = 0;  // the server makes no connections of its own
  std::string& body = aSender.Response().Body;
  body = "<html><title>Tidewell Perch</title><body><br>";
  body += version;
  body += Formatted("Total Sessions Count = %d<br>", sessions);
  body += Formatted("Total Sessions Locked = %d<br>", locked);
  body += Formatted("Total Sessions Unlocked = %d<br>", sessions - locked);
  body += Formatted("Total Connection Count = %d<br>", clients + servers);
  body += Formatted("Total Client Connection Count = %d<br>", clients);
  body += Formatted("Total Server Connection Count = %d<br>", servers);
  body += "</html></body>";
}

void TWebDataModule::AnswerFiles(rtc::TRtcRequestContext& aSender) const {
  std::string name = RequestedName(aSender.Request());
  std::string& body = aSender.Response().Body;
  // A missing `root` and an empty one look the same here; both open the personal folder.
  if (name.empty()) name = TFilenameUtils::WrapDirectory(GetSpecialFolder(CSIDL_PERSONAL, false));
  if (TWindowsFS::FileExists(name, nullptr, true)) {
    // The file in pieces, as long as its size stays what the answer announced.
    const std::int64_t size = TWindowsFS::GetFileSize(name, nullptr);
    win::TFileStream file(name, win::fmOpenRead | win::fmShareDenyNone);
    std::string piece;
    // The body's length doubles as the read position, so the body must be empty on entry. An empty
    // file skips the loop and gives an empty body.
    while (static_cast<std::int64_t>(body.size()) < size) {
      if (TWindowsFS::GetFileSize(name, nullptr) != size) {
        throw platform::rtl::Exception("The file changed while it was sent");  // drops the connection
      }
      // The last piece is cut to what remains, since ReadBuffer is asked for exactly the piece's
      // size.
      piece.resize(static_cast<std::size_t>(std::min(kFilePiece, size - static_cast<std::int64_t>(body.size()))));
      file.Seek(static_cast<std::int64_t>(body.size()), platform::rtl::TSeekOrigin::soBeginning);
      file.ReadBuffer(piece.data(), static_cast<std::int64_t>(piece.size()));
      body += piece;
    }
    // Leaves before any HTML is added, so the body holds the file's bytes alone.
    return;
  }
  body = "<html><header></header><body>";
  if (TWindowsFS::DirectoryExists(name, nullptr)) {
    const std::string folder = TFilenameUtils::WrapDirectory(name);
    // Links repeat the host the client itself named, so they lead back to the address it used.
    const std::string host = aSender.Request().HeaderText("Host");
    TFindingFilesRec rec;
    for (bool found = TFindingFiles::FindFirstLegacy(folder + "*.*", rec, false, false, false); found;
         found = TFindingFiles::FindNext(rec)) {
      // The link needs the full path, encoded, while the visible text is the bare entry name.
      const std::string& entry = rec.Details.Name;
      body += "<div><a href=\"http://" + host + "/files?root=" + URLEncode(folder + entry) + "\">" + entry +
              "</a></div>";
    }
    TFindingFiles::FindClose(rec);
  } else {
    body += "Not found: " + name;
  }
  body += "</html></body>";
}

}  // namespace twp
