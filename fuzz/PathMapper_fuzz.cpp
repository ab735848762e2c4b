// Hostile Windows names against the path mapper: whatever a client sends, a
// name that maps lands beneath one of the mapped folders, holds no "." or ".."
// component, and maps back to itself through the Windows form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/win/PathMapper.h"

namespace win = twp::platform::win;

namespace {

bool Beneath(const std::string& native, const std::string& root) {
  return native == root || native.rfind(root + "/", 0) == 0;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool configured = [] {
    win::SetDriveMap("C=/srv/root;D=/d");
    win::SetShareMap("srv\\share=/export");
    win::RegisterSnapshotFolder(1, "/snap/1");
    return true;
  }();
  (void)configured;
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  for (bool wildcards : {false, true}) {
    win::MappedName m;
    win::MapOptions options;
    options.allow_wildcards = wildcards;
    if (!win::MapWindowsName(name, m, options)) continue;
    const std::string& n = m.native;
    Check(Beneath(n, "/srv/root") || Beneath(n, "/d") || Beneath(n, "/export") || Beneath(n, "/snap/1"));
    Check(n.find("//") == std::string::npos && n.find('\0') == std::string::npos);
    Check(n.find("/./") == std::string::npos && n.find("/../") == std::string::npos);
    Check(!n.ends_with("/.") && !n.ends_with("/.."));
    if (!wildcards) {
      std::string back;
      Check(win::NativeToWindowsName(n, back));
      // Callers address what they were told in long form (a plain name
      // would lose trailing blanks and dots to the Win32 normalisation).
      const std::string long_form = back.rfind("\\\\?\\", 0) == 0 ? back
                                    : back.rfind("\\\\", 0) == 0   ? "\\\\?\\UNC\\" + back.substr(2)
                                                                     : "\\\\?\\" + back;
      win::MappedName again;
      Check(win::MapWindowsName(long_form, again) && again.native == n);
    }
  }
  return 0;
}
