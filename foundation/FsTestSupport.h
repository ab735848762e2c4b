// Test support for the file-system layer's tests: a scratch folder reached as
// a drive of its own, native helpers to build fixtures, and a thread that runs
// with an unprivileged file-system identity (the tests run as root).
#pragma once

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/win/PathMapper.h"

namespace twp::fstest {

// The drive letter the scratch folder is mapped to.
constexpr char kDrive = 'T';

// A fresh folder mapped as drive T: (the only drive) for the life of the object.
class ScratchDrive {
 public:
  ScratchDrive() {
    char tmpl[] = "/tmp/twp-fs-XXXXXX";
    native_ = ::mkdtemp(tmpl);
    ::chmod(native_.c_str(), 0755);
    platform::win::SetDriveMap("T=" + native_);
  }
  ~ScratchDrive() {
    platform::win::SetDriveMap("");
    std::error_code ec;
    std::filesystem::remove_all(native_, ec);
  }
  ScratchDrive(const ScratchDrive&) = delete;
  ScratchDrive& operator=(const ScratchDrive&) = delete;

  // "T:\rel" for a relative Windows name "rel" (backslashes).
  std::string Win(const std::string& rel = "") const { return std::string(1, kDrive) + ":\\" + rel; }
  // The long form "\\?\T:\rel".
  std::string Long(const std::string& rel = "") const { return "\\\\?\\" + Win(rel); }
  // The native path of a relative name written with '/'.
  std::string Native(const std::string& rel = "") const {
    return rel.empty() ? native_ : native_ + "/" + rel;
  }

  void WriteFile(const std::string& rel, const std::string& content) const {
    std::ofstream(Native(rel), std::ios::binary) << content;
  }
  void MakeDir(const std::string& rel, mode_t mode = 0755) const {
    ::mkdir(Native(rel).c_str(), mode);
    ::chmod(Native(rel).c_str(), mode);
  }
  void Symlink(const std::string& target, const std::string& rel) const {
    ::symlink(target.c_str(), Native(rel).c_str());
  }
  bool Exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat(Native(rel).c_str(), &st) == 0;
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(Native(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string native_;
};

// A native path in the Windows form that the drive map "C=/" gives it
// ("/a/b" -> "C:\a\b").
inline std::string WindowsNameOnC(const std::string& native) {
  std::string out = "C:";
  for (char c : native) out += c == '/' ? '\\' : c;
  return out;
}

// Runs `f` on a thread whose file-system identity is nobody (65534) with no
// supplementary groups. The raw system calls change only that thread.
template <class F>
void AsNobody(F&& f) {
  std::thread t([&] {
    ::syscall(SYS_setgroups, 0, nullptr);
    ::syscall(SYS_setfsgid, 65534);
    ::syscall(SYS_setfsuid, 65534);
    f();
  });
  t.join();
}

}  // namespace twp::fstest
