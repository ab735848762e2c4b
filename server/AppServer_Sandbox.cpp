// Where client paths may lead: the sandbox folder and its state, and the
// path rules that hold every client path inside it (MakeFilename,
// CheckSandbox).
#include <syslog.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "foundation/FileAttrs.h"
#include "foundation/FilenameUtils.h"
#include "platform/win/Identity.h"
#include "platform/win/PathMapper.h"
#include "platform/win/WinError.h"
#include "server/AppServer_Module.h"
#include "server/ServiceSettings.h"

namespace twp {

namespace rtl = platform::rtl;
namespace win = platform::win;

namespace {

// ---- the sandbox ----------------------------------------------------------

// The sandbox folder as configured, and its normalised form for comparisons.
struct TSandbox {
  std::string folder;      // as configured; empty: none
  std::string normalised;  // NormaliseForSandbox(folder)
};

// No map generation has this value: the root is not established.
constexpr std::uint64_t kNoRoot = std::numeric_limits<std::uint64_t>::max();

std::mutex g_sandbox_lock;                        // serialises changes and root set-up
std::once_flag g_sandbox_read;                    // the settings are read once
// The sandbox in force, read on every path check without a lock. A folder
// set is never freed while the process runs (it changes a handful of times at
// most), so a reader's pointer stays good whatever changes after it.
const TSandbox g_no_sandbox;
std::vector<std::unique_ptr<const TSandbox>> g_sandboxes;  // guarded by g_sandbox_lock: every folder set
std::atomic<const TSandbox*> g_sandbox{&g_no_sandbox};
// The generation of the drive and share maps that the path mapper's root was
// made from; kNoRoot while it could not be made for the current folder.
std::atomic<std::uint64_t> g_root_generation{kNoRoot};
std::uint64_t g_root_attempt = kNoRoot;  // guarded by g_sandbox_lock: generation last tried
bool g_root_failure_logged = false;      // guarded by g_sandbox_lock: since the last change
std::function<void(const std::string&)> g_sandbox_log;  // guarded by g_sandbox_lock; null: syslog

void LogSandbox(const std::string& text) {
  if (g_sandbox_log) {
    g_sandbox_log(text);
  } else {
    ::syslog(LOG_WARNING, "%s", text.c_str());
  }
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    char b = prefix[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The comparable form of a name: without the long-path prefix, "." and ".."
// resolved (never above the root), empty components dropped, both slashes
// taken as separators, the drive letter in upper case (it names the same
// drive either way), ending in "\". Everything else keeps its case: the file
// systems below tell "DATA" and "data" apart.
std::string NormaliseForSandbox(std::string_view name) {
  std::string text;
  if (StartsWithNoCase(name, "\\\\?\\UNC\\")) {
    text = "\\\\" + std::string(name.substr(8));
  } else if (name.substr(0, 4) == "\\\\?\\") {
    text = std::string(name.substr(4));
  } else {
    text = std::string(name);
  }

  std::string root;
  std::string_view rest = text;
  if (text.size() >= 2 && text[1] == ':' && IsAsciiLetter(text[0])) {
    root = std::string(1, static_cast<char>(text[0] & ~0x20)) + ":";
    rest = std::string_view(text).substr(2);
  }

  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    std::size_t end = rest.find_first_of("\\/", pos);
    if (end == std::string_view::npos) end = rest.size();
    parts.push_back(rest.substr(pos, end - pos));
    pos = end + 1;
  }

  // A share keeps its server and share names as its root.
  std::size_t first = 0;
  if (root.empty() && (text.rfind("\\\\", 0) == 0 || text.rfind("//", 0) == 0)) {
    root = "\\\\";
    std::size_t taken = 0;
    first = 2;  // the two empty parts before the server
    while (first < parts.size() && taken < 2) {
      if (!parts[first].empty()) {
        root += std::string(parts[first]) + (taken == 0 ? "\\" : "");
        ++taken;
      }
      ++first;
    }
  }

  std::vector<std::string_view> kept;
  for (std::size_t i = first; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string result = root;
  for (const auto& part : kept) {
    result += '\\';
    result += part;
  }
  result += '\\';
  return result;
}

// Hands the sandbox folder's native form to the path mapper, so that every
// file call under it resolves beneath it. The folder is mapped in its
// normalised spelling ("C:/x/box", "C:\x\box\." and "C:\\x\\box" name one
// folder) under the maps of the moment. REQUIRES: g_sandbox_lock held.
void EstablishSandboxRoot(const TSandbox& sandbox) {
  const std::uint64_t generation = win::MapsGeneration();
  if (generation != g_root_attempt) g_root_failure_logged = false;  // the maps changed: say it again
  g_root_attempt = generation;
  win::TServiceIdentityScope as_service;
  if (sandbox.folder.empty()) {
    win::SetSandboxRoot("");
    g_root_generation.store(generation);
    return;
  }
  win::MappedName mapped;
  const bool ok = win::MapWindowsName(sandbox.normalised, mapped) && win::SetSandboxRoot(mapped.native);
  if (ok) {
    g_root_generation.store(generation);
    if (g_root_failure_logged) LogSandbox("Sandbox folder \"" + sandbox.folder + "\" is open: file calls are served");
    g_root_failure_logged = false;
    return;
  }
  const win::DWORD error = win::GetLastError();
  g_root_generation.store(kNoRoot);
  if (!g_root_failure_logged) {
    g_root_failure_logged = true;
    LogSandbox("Sandbox folder \"" + sandbox.folder + "\" cannot be opened (" + SystemMessage(error) +
               "): every call that names a file is refused until it can");
  }
}

// REQUIRES: g_sandbox_lock held.
void StoreSandbox(const std::string& folder) {
  auto sandbox = std::make_unique<TSandbox>();
  sandbox->folder = folder;
  sandbox->normalised = folder.empty() ? std::string() : NormaliseForSandbox(folder);
  const TSandbox& stored = *sandbox;
  g_sandboxes.push_back(std::move(sandbox));
  g_sandbox.store(&stored, std::memory_order_release);
  g_root_failure_logged = false;
  EstablishSandboxRoot(stored);
}

// The sandbox, with the path mapper's root made anew when the maps changed
// since it was made (or when it could not be made before).
const TSandbox& CurrentSandbox() {
  std::call_once(g_sandbox_read, [] {
    const std::string folder = GetSandboxFolder();
    std::lock_guard<std::mutex> hold(g_sandbox_lock);
    StoreSandbox(folder);
  });
  if (g_root_generation.load() != win::MapsGeneration()) {
    std::lock_guard<std::mutex> hold(g_sandbox_lock);
    if (g_root_generation.load() != win::MapsGeneration()) EstablishSandboxRoot(*g_sandbox.load());
  }
  return *g_sandbox.load(std::memory_order_acquire);
}

bool IsBlank(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > ' ') return false;
  }
  return true;
}

}  // namespace

// ---- path rules -------------------------------------------------------------

std::string TAppSrv_Module::SandboxFolder() { return CurrentSandbox().folder; }

void TAppSrv_Module::SetSandboxFolder(const std::string& aFolder) {
  std::call_once(g_sandbox_read, [] {});  // a folder set by hand replaces the settings' one
  std::lock_guard<std::mutex> hold(g_sandbox_lock);
  StoreSandbox(aFolder);
}

void TAppSrv_Module::SetSandboxLogForTesting(std::function<void(const std::string&)> aLog) {
  std::lock_guard<std::mutex> hold(g_sandbox_lock);
  g_sandbox_log = std::move(aLog);
}

std::string TAppSrv_Module::CheckSandbox(const std::string& aName) {
  // U+0000 would end the name early in any system call below.
  if (aName.find('\0') != std::string::npos) throw rtl::Exception(SystemMessage(win::ERROR_INVALID_NAME));
  const TSandbox& sandbox = CurrentSandbox();
  if (sandbox.folder.empty()) return aName;
  // Without its root the file layer would follow links out of the folder:
  // nothing is served until the folder can be opened.
  if (g_root_generation.load() == kNoRoot) {
    throw rtl::Exception("The sandbox folder \"" + sandbox.folder + "\" cannot be opened: no file can be reached");
  }
  if (IsBlank(aName)) return aName;
  if (NormaliseForSandbox(aName).rfind(sandbox.normalised, 0) != 0) {
    throw rtl::Exception("Access to \"" + aName + "\" is not permitted (restricted to \"" +
                         sandbox.folder + "\")");
  }
  return aName;
}

std::string TAppSrv_Module::MakeFilename(const std::string& aPath) {
  std::string name = aPath;
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  // "\c" is drive C:, and "\c\rest" a path on it.
  if (name.size() >= 2 && name[0] == '\\' && IsAsciiLetter(name[1])) {
    if (name.size() == 2) {
      name = std::string(1, name[1]) + ":";
    } else if (name[2] == '\\') {
      name = std::string(1, name[1]) + ":" + name.substr(2);
    }
  }
  return CheckSandbox(TFilenameUtils::WideFilename(name));
}

}  // namespace twp
