// Test fixture for the Windows file calls: a fresh temporary folder mapped as
// drive T:, helpers to build Windows and native names in it, and a guard that
// switches the calling thread's file-system identity (tests run as root).
//
// Used by the *_test.cpp files of platform/win only. One fixture per test.
#pragma once

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/win/PathMapper.h"
#include "platform/win/WinError.h"

namespace twp::platform::win::testing {

// Switches this thread's file-system uid and gid; switches back on destruction.
class ScopedFsIdentity {
 public:
  ScopedFsIdentity(uid_t uid, gid_t gid)
      : old_gid_(static_cast<gid_t>(::setfsgid(gid))), old_uid_(static_cast<uid_t>(::setfsuid(uid))) {}
  ~ScopedFsIdentity() {
    ::setfsuid(old_uid_);
    ::setfsgid(old_gid_);
  }
  ScopedFsIdentity(const ScopedFsIdentity&) = delete;
  ScopedFsIdentity& operator=(const ScopedFsIdentity&) = delete;

 private:
  gid_t old_gid_;
  uid_t old_uid_;
};

inline constexpr uid_t kNobody = 65534;

class WinFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "twp-winfs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ASSERT_TRUE(SetDriveMap("C=/;T=" + root_));
  }
  void TearDown() override {
    SetSandboxRoot("");
    SetDriveMap("");
    std::error_code ec;
    // Make everything removable again (tests leave read-only files behind).
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink()) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(root_, ec);
  }

  // Windows long name of a path relative to the temporary folder ("a/b").
  std::string W(const std::string& rel) const {
    std::string out = "\\\\?\\T:\\";
    for (char c : rel) out += c == '/' ? '\\' : c;
    return out;
  }
  // Native path of the same.
  std::string N(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  void MakeFile(const std::string& rel, const std::string& content = "data") const {
    std::ofstream(N(rel), std::ios::binary) << content;
  }
  void MakeDir(const std::string& rel) const { std::filesystem::create_directories(N(rel)); }
  void MakeLink(const std::string& rel, const std::string& target) const {
    ASSERT_EQ(::symlink(target.c_str(), N(rel).c_str()), 0) << rel;
  }
  std::string ReadAll(const std::string& rel) const {
    std::ifstream in(N(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat(N(rel).c_str(), &st) == 0;
  }

  std::string root_;
};

}  // namespace twp::platform::win::testing
