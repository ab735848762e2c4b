// Version records found in real files: where the record sits, what counts as
// one, and files without.
#include "platform/win/FileVersion.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/rtl/TestFolder_test.h"

namespace twp::platform::win {
namespace {

// The marker is put together at run time, so this test program carries no
// record of its own.
std::string Record(const std::string& version) { return std::string(kFileVersionMarker) + version; }

// Every Write goes to a new numbered file, so no case can see the bytes of an earlier one.
class FileVersionTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& bytes) {
    const std::string path = dir_ + "/f" + std::to_string(n_++);
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  testing::TTestFolder folder_{"twp_fver_"};
  // Initialised from folder_, so it has to stay declared after it.
  const std::string dir_ = folder_.Path();
  int n_ = 0;
};

TEST_F(FileVersionTest, FindsTheFirstWellFormedRecord) {
  struct Case {
    std::string bytes;
    bool found;
    const char* version;
    const char* why;
  };
  // The reader takes 65536 bytes at a time. With 65526 bytes of padding the first read ends after
  // 10 of the marker's 15 characters, and the record is found only if those are kept for the next
  // read.
  const std::string pad(65536 - 10, 'x');
  const Case cases[] = {
      {"#!/bin/sh\n# " + Record("2.0.0.1") + "\nexit 0\n", true, "2.0.0.1", "a line of a script"},
      {Record("1.2.3.4"), true, "1.2.3.4", "at the very end of the file"},
      {pad + Record("65535.0.7.12") + "\n", true, "65535.0.7.12", "across two reads"},
      {Record("") + '\0' + Record("1.2.3") + " " + Record("3.4.5.6"), true, "3.4.5.6",
       "malformed records are passed over"},
      {Record("65536.0.0.1"), false, "0.0.0.0", "a part above 16 bits"},
      {Record("1.2.3.4.5"), false, "0.0.0.0", "five parts"},
      {"no record here", false, "0.0.0.0", "no record"},
  };
  for (const Case& c : cases) {
    TFileVersion v{9, 9, 9, 9};
    EXPECT_EQ(GetFileVersionRecord(Write(c.bytes), v), c.found) << c.why;
    EXPECT_EQ(FileVersionText(v), c.version) << c.why;
  }
  TFileVersion v;
  EXPECT_FALSE(GetFileVersionRecord(dir_ + "/missing", v));
}

TEST(FileVersion, ComparesPartByPart) {
  EXPECT_LT((TFileVersion{1, 5, 0, 0}), (TFileVersion{1, 5, 0, 1}));
  // The first differing part decides, however large the later ones are.
  EXPECT_LT((TFileVersion{1, 9, 9, 9}), (TFileVersion{2, 0, 0, 0}));
  EXPECT_EQ((TFileVersion{2, 0, 0, 1}), (TFileVersion{2, 0, 0, 1}));
}

}  // namespace
}  // namespace twp::platform::win
