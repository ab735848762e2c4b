// The workers' file-name forms and the small file routines, on real files in
// a scratch folder reached as drive T:.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "delta/DeltaTestUtil.h"
#include "delta/DeltaUtils.h"
#include "foundation/FsTestSupport.h"
#include "foundation/WindowsFS.h"
#include "platform/win/WinFileTypes.h"

namespace twp {
namespace {

using delta_test::Bytes;
using delta_test::RandomBytes;

// Fixture whose files live under drive_. The routines under test get the full Windows name from
// Win(), while contents are written and read back by relative name.
class DeltaFilesTest : public ::testing::Test {
 protected:
  std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
  Bytes Read(const std::string& rel) {
    const std::string s = drive_.Read(rel);
    return Bytes(s.begin(), s.end());
  }
  // Masks out the read-only bit, so other attributes of the file do not disturb the answer.
  bool ReadOnly(const std::string& rel) {
    return (TWindowsFS::GetFileAttr(drive_.Win(rel), nullptr) & platform::win::FILE_ATTRIBUTE_READONLY) != 0;
  }
  fstest::ScratchDrive drive_;
};

// Both routines answer whether they changed the attribute, not whether it now has the wanted
// state. TDeltaHashing depends on this: it keeps the answer of RemoveReadOnly and sets the
// attribute again only if it was there before.
TEST_F(DeltaFilesTest, ReadOnlyPair) {
  drive_.WriteFile("f", "x");
  EXPECT_FALSE(TDeltaUtils::RemoveReadOnly(drive_.Win("f")));  // not set: nothing changes
  EXPECT_FALSE(ReadOnly("f"));
  EXPECT_TRUE(TDeltaUtils::AddReadOnly(drive_.Win("f")));
  EXPECT_TRUE(ReadOnly("f"));
  EXPECT_FALSE(TDeltaUtils::AddReadOnly(drive_.Win("f")));  // already set
  EXPECT_TRUE(TDeltaUtils::RemoveReadOnly(drive_.Win("f")));
  EXPECT_FALSE(ReadOnly("f"));
  EXPECT_FALSE(TDeltaUtils::RemoveReadOnly(drive_.Win("missing")));  // no file: false, no exception
  EXPECT_FALSE(TDeltaUtils::AddReadOnly(drive_.Win("missing")));
  EXPECT_EQ(TDeltaUtils::WideFilename("T:\\a"), "\\\\?\\T:\\a");
  // Unlike WideFilename, this form also ends the name with a backslash.
  EXPECT_EQ(TDeltaUtils::WideDirectory("T:\\a"), "\\\\?\\T:\\a\\");
  TDeltaUtils::DeleteFileEx(drive_.Win("f"));
  EXPECT_FALSE(drive_.Exists("f"));
}

TEST_F(DeltaFilesTest, SkipSeeksOnFileStreams) {
  drive_.WriteFile("ten", "0123456789");
  auto file = TDeltaUtils::OpenForReading(drive_.Win("ten"));
  file->SetPosition(8);
  auto in = CreateInputStream(file.get(), false);
  // Only 2 bytes are left after position 8, yet the answer is the 5 asked for, because Skip seeks
  // without reading: 8 + 5 = 13 in a file of 10 bytes.
  EXPECT_EQ(in->Skip(5), 5);  // the position moves past the end
  EXPECT_EQ(file->Position(), 13);
  EXPECT_FALSE(in->ReadWillNotBlock());
}

TEST_F(DeltaFilesTest, WholeRoundTripByName) {
  const Bytes old_file = RandomBytes(200000, 1);
  Bytes new_file = old_file;
  // Data before the insertion matches at its old offsets, data behind it at offsets shifted by 3,
  // so the round trip covers both.
  new_file.insert(new_file.begin() + 100000, {1, 2, 3});
  drive_.WriteFile("old", Text(old_file));
  drive_.WriteFile("new", Text(new_file));

  {  // The hash file goes into folders that do not exist yet.
    // Each step has its own scope, so its streams are closed, and a failed writer's file deleted,
    // before the next step opens the result.
    auto source = TDeltaUtils::OpenForReading(drive_.Win("old"));
    TDeltaHashing hashing(EBD_CRC128, true, ECL_None, source.get(), drive_.Win("out\\sub\\old.poch"));
    ASSERT_TRUE(hashing.Prepare()) << hashing.LastErrMsg();
    std::int64_t saved = 0;
    while (hashing.ProduceHashValues(saved) > 0) {
    }
    ASSERT_EQ(hashing.LastResult(), EBD_Success);
  }
  // The file-name form must write the same bytes as the stream form.
  EXPECT_EQ(Read("out/sub/old.poch"), delta_test::MakeHash(old_file, EBD_CRC128, true, ECL_None).output);

  drive_.WriteFile("new.poc", "old content");
  ASSERT_TRUE(TDeltaUtils::AddReadOnly(drive_.Win("new.poc")));
  {  // A read-only patch file is replaced and gets its attribute back.
    auto modified = TDeltaUtils::OpenForReading(drive_.Win("new"));
    TDeltaDiff diff(false, ECL_None, modified.get(), drive_.Win("out\\sub\\old.poch"), drive_.Win("new.poc"), "",
                    EBD_CRC128);
    ASSERT_TRUE(diff.Prepare()) << diff.LastErrMsg();
    std::int64_t c = 0, s, a, b;
    while (diff.CreatePatchFile(0, c, s, a, b) > 0) {
    }
    ASSERT_EQ(diff.LastResult(), EBD_Success);
  }
  // The old attribute returns only after a complete run; until then the file has to stay writable.
  EXPECT_TRUE(ReadOnly("new.poc"));

  {
    auto original = TDeltaUtils::OpenForReading(drive_.Win("old"));
    auto patch = TDeltaUtils::OpenForReading(drive_.Win("new.poc"));
    // No program stands in front of this patch, so it has no trailer and 0 is passed as its
    // length.
    TDeltaPatch apply(original.get(), patch.get(), drive_.Win("rebuilt.$$$"), 0);
    ASSERT_TRUE(apply.Prepare()) << apply.LastErrMsg();
    while (apply.PatchFile() > 0) {
    }
    ASSERT_EQ(apply.LastResult(), EBD_Success);
  }
  EXPECT_EQ(Read("rebuilt.$$$"), new_file);
}

TEST_F(DeltaFilesTest, FailedWritersLeaveNoFile) {
  drive_.WriteFile("old", Text(RandomBytes(300000, 2)));
  drive_.WriteFile("new", Text(RandomBytes(300000, 3)));
  // Made from the same random bytes as the file "old", and unrelated to "new", so the patch below
  // has to carry the whole new file.
  drive_.WriteFile("old.poch", Text(delta_test::MakeHash(RandomBytes(300000, 2), EBD_CRC128, true, ECL_None).output));
  {  // A patch past its limit is deleted with its writer.
    auto modified = TDeltaUtils::OpenForReading(drive_.Win("new"));
    TDeltaDiff diff(false, ECL_None, modified.get(), drive_.Win("old.poch"), drive_.Win("new.poc"), "", EBD_CRC128);
    ASSERT_TRUE(diff.Prepare());
    std::int64_t c = 0, s, a, b;
    EXPECT_EQ(diff.CreatePatchFile(1, c, s, a, b), -1);
    EXPECT_EQ(diff.LastResult(), EBD_DiffTooBig);
    // Failure alone does not remove the file. Deleting is the destructor's work, so the patch is
    // still there until the scope ends.
    EXPECT_TRUE(drive_.Exists("new.poc"));
  }
  EXPECT_FALSE(drive_.Exists("new.poc"));
  {  // A missing hash file.
    auto modified = TDeltaUtils::OpenForReading(drive_.Win("new"));
    TDeltaDiff diff(false, ECL_None, modified.get(), drive_.Win("none.poch"), drive_.Win("new.poc"), "", EBD_CRC128);
    // The patch of the previous scope is already gone, so the check after this scope shows that
    // this writer leaves none behind either.
    EXPECT_FALSE(diff.Prepare());
    EXPECT_EQ(diff.LastResult(), EBD_OpenHashFailed);
    EXPECT_FALSE(diff.LastErrMsg().empty());
  }
  EXPECT_FALSE(drive_.Exists("new.poc"));
  {  // A program file that cannot be opened fails the patch header.
    auto modified = TDeltaUtils::OpenForReading(drive_.Win("new"));
    TDeltaDiff diff(false, ECL_None, modified.get(), drive_.Win("old.poch"), drive_.Win("new.poc"),
                    drive_.Win("missing.exe"), EBD_CRC128);
    // The hash file is good this time, so the failure can only come from the program, and it is
    // reported with the patch file's code, not the hash file's.
    EXPECT_FALSE(diff.Prepare());
    EXPECT_EQ(diff.LastResult(), EBD_CreateDiffFile);
  }
  EXPECT_FALSE(drive_.Exists("new.poc"));
}

TEST_F(DeltaFilesTest, ProgramPrefixByName) {
  const Bytes old_file = RandomBytes(5000, 4);
  drive_.WriteFile("old", Text(old_file));
  drive_.WriteFile("setup.exe", "MZ-program");
  drive_.WriteFile("old.poch", Text(delta_test::MakeHash(old_file, EBD_MD5, true, ECL_Max).output));
  {
    auto modified = TDeltaUtils::OpenForReading(drive_.Win("old"));
    // The modified file equals the old one here. EBD_CRC128 is only a start value: the hash file
    // names EBD_MD5, which replaces it during Prepare.
    TDeltaDiff diff(true, ECL_Max, modified.get(), drive_.Win("old.poch"), drive_.Win("p.poc"),
                    drive_.Win("setup.exe"), EBD_CRC128);
    ASSERT_TRUE(diff.Prepare());
    std::int64_t c = 0, s, a, b;
    while (diff.CreatePatchFile(0, c, s, a, b) > 0) {
    }
    ASSERT_EQ(diff.LastResult(), EBD_Success);
  }
  const std::string patch = drive_.Read("p.poc");
  // The program's 10 bytes must come first and unchanged, with the patch header behind them.
  EXPECT_EQ(patch.substr(0, 10), "MZ-program");
}

}  // namespace
}  // namespace twp
