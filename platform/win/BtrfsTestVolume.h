// Test support: a btrfs file system in a loop-mounted image file, for the
// snapshot tests. Needs root, mkfs.btrfs (btrfs-progs) and loop devices; when
// any is missing, ok() is false and problem() says why, so the test can skip.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace twp::platform::win::btrfstest {

inline std::string ReadNative(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file system's top holds the folder "data" (a drive mapped there is not
// the subvolume's top).
class BtrfsTestVolume {
 public:
  BtrfsTestVolume() {
    if (::geteuid() != 0) {
      problem_ = "not root";
      return;
    }
    char tmpl[] = "/tmp/twp-btrfs-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    folder_ = tmpl;
    mount_ = folder_ + "/mnt";
    const std::string image = folder_ + "/image";
    ::mkdir(mount_.c_str(), 0755);
    const std::string make = "truncate -s 160M " + image + " && mkfs.btrfs -q " + image + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      problem_ = "mkfs.btrfs is missing or failed";
      return;
    }
    const std::string mount = "mount -o loop " + image + " " + mount_ + " >/dev/null 2>&1";
    if (std::system(mount.c_str()) != 0) {
      problem_ = "cannot mount a loop device here";
      return;
    }
    mounted_ = true;
    ::mkdir((mount_ + "/data").c_str(), 0755);
  }
  ~BtrfsTestVolume() {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  BtrfsTestVolume(const BtrfsTestVolume&) = delete;
  BtrfsTestVolume& operator=(const BtrfsTestVolume&) = delete;

  bool ok() const { return mounted_; }
  const std::string& problem() const { return problem_; }
  // The native path of `rel` below the file system's top.
  std::string Native(const std::string& rel) const { return mount_ + "/" + rel; }

 private:
  std::string folder_;
  std::string mount_;
  std::string problem_;
  bool mounted_ = false;
};

}  // namespace twp::platform::win::btrfstest
