// End-to-end tests of the remote functions that browse and manage files and
// folders: the real TidewellPerch program, logged on over loopback with the
// project's own client, working on real files. Names are non-ASCII throughout
// so that every function carries them both ways.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "foundation/DateTimeUtils.h"
#include "foundation/TWFSCommon.h"
#include "tests/NetworkNamespace_test.h"
#include "tests/ServiceProgram_test.h"

namespace twp {
namespace {

using namespace e2e;
using rtc::TRtcFunctionInfo;
using rtc::TRtcValue;
using rtc::TRtcValueTypes;
using testing::FreePort;

// Start hands the same text to the service and to Logon, so the program and the client agree on it
// without a test passing it around.
constexpr const char* kPassword = "files-Secret";
constexpr std::int32_t kDaclOnly = 4;  // DACL_SECURITY_INFORMATION
constexpr std::int64_t kReadOnly = 0x1;
constexpr std::int64_t kHidden = 0x2;
constexpr std::int64_t kDirectory = 0x10;
// The tests expect this bit on entries that are symbolic links. A link to a folder carries
// kDirectory as well, so its attributes contain 0x20010, while a link to a file is only checked
// for this bit.
constexpr std::int64_t kListedReparsePoint = 0x20000;

// The Windows name of a native path on drive C: (DriveMap "C=/").
std::string OnC(const std::string& native) {
  // No separator is inserted, so the native path must be absolute: "/tmp/x" becomes "C:\tmp\x".
  // Replacing byte by byte works for UTF-8 names too, because a slash byte does not occur inside a
  // multi-byte character.
  std::string name = "C:" + native;
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  return name;
}

// The error texts of makedir and rmdir name a folder in this extended form, so expected messages
// are built with it: "C:\a" becomes "\\?\C:\a".
std::string LongName(const std::string& windows_name) { return "\\\\?\\" + windows_name; }

// The stream is a temporary, so it is flushed and closed when the statement ends, and the next
// call to the service already sees the content. An existing file is truncated and keeps its mode.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Sets a file's modification and access times (Unix milliseconds).
void SetNativeTimes(const std::string& path, std::int64_t mod_ms, std::int64_t access_ms) {
  // utimensat takes the access time first and the modification time second, the reverse of this
  // function's parameters. 1700000000123 ms is split into 1700000000 s and 123000000 ns. Both
  // values must not be negative, since the remainder would then give negative nanoseconds, which
  // the call refuses.
  const timespec times[2] = {{access_ms / 1000, (access_ms % 1000) * 1000000},
                             {mod_ms / 1000, (mod_ms % 1000) * 1000000}};
  // Given a link, this changes the link's own times and not those of its target. A failed ASSERT
  // leaves only this helper; the calling test goes on.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A call of `name` with wide-string paths and further parameters.
struct CallBuilder {
  TRtcFunctionInfo call;
  // The name given here can be read back as call.FunctionName, which the sandbox test uses to
  // label its failures.
  explicit CallBuilder(const char* name) : call(name) {}
  // Like the other setters this returns the builder itself, so parameters can be chained on a
  // temporary. The result of a chain is therefore an lvalue, which is why lambdas that return a
  // builder by value wrap the chain in std::move to avoid a copy.
  CallBuilder& Wide(const char* key, const std::string& value) {
    call.setWideString(key, value);
    return *this;
  }
  CallBuilder& Int(const char* key, std::int32_t value) {
    call.setInteger(key, value);
    return *this;
  }
  CallBuilder& Large(const char* key, std::int64_t value) {
    call.setLargeInt(key, value);
    return *this;
  }
  CallBuilder& Date(const char* key, double value) {
    call.setDateTime(key, value);
    return *this;
  }
  CallBuilder& Str(const char* key, const std::string& value) {
    call.setString(key, value);
    return *this;
  }
};

// Used in failure messages: when an answer has the wrong type, the text of an exception says more
// than its type does, so it is printed in full. Other answers are named by type alone.
std::string Describe(const TRtcValue& v) {
  if (v.isType() == TRtcValueTypes::rtc_Exception) return "exception: " + v.asException();
  return rtc::RtcValueTypeName(v.isType());
}

// Each test gets its own folder and, once it calls Start, its own service process and a logged-on
// client. Files are mostly prepared before Start, and settings have to be, because they are passed
// when the program is launched. From then on a test acts through Call and compares the answers
// with what it sees on disk under data_. TearDown then also judges how the service ended.
class FilesE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name holds umlauts, a blank and a symbol, so the names made by Win carry them
    // even where a test's own file name is plain ASCII.
    data_ = folder_.Path("dätä ✓");
    std::filesystem::create_directories(data_);
  }

  // Starts the service with `settings` and logs on.
  void Start(const std::map<std::string, std::string>& settings = {}) {
    port_ = FreePort();
    // State and log get names of their own beside data_, so they do not turn up in listings of the
    // data folder, whose entries are counted. program_ is set before the first assertion below, so
    // TearDown also stops a service that never came to listen.
    program_ = StartForegroundService(folder_.Path("state"), folder_.Path("state.log"), port_, kPassword, settings);
    ASSERT_TRUE(program_->AwaitListening(port_)) << program_->Output();
    client_ = std::make_unique<Client>(port_);
    const TRtcValue logon = client_->Logon(kPassword);
    // The type is tested first because a refused logon may answer with something other than a
    // Boolean, and asBoolean is then not reached.
    ASSERT_TRUE(logon.isType() == TRtcValueTypes::rtc_Boolean && logon.asBoolean()) << program_->Output();
  }

  // The service stops cleanly, and a sanitizer build found nothing in it.
  void TearDown() override {
    // A test that never called Start has no process to stop and no exit code to judge.
    if (!program_) return;
    // The client goes first, so the service is asked to stop after its connection has been given
    // up. The output is searched only after Terminate, because leak reports, for instance, are
    // printed when a process exits.
    client_.reset();
    EXPECT_EQ(program_->Terminate(), std::optional<int>(0)) << program_->Output();
    EXPECT_EQ(program_->Output().find("Sanitizer"), std::string::npos) << program_->Output();
  }

  TRtcValue Call(const CallBuilder& b) { return client_->Call(b.call); }

  // The native path of `name` in the data folder, and its Windows name.
  std::string Native(const std::string& name) const { return data_ + "/" + name; }
  // Win("") names the data folder itself with a trailing backslash, since Native("") is data_
  // followed by "/". The folder listings make use of that.
  std::string Win(const std::string& name) const { return OnC(Native(name)); }

  // "errors" of a TIOResultDetails answer (-1 when it is none).
  static std::int32_t Errors(const TRtcValue& v) {
    // Success is 0 and failures are a sum of bit flags, so -1 matches neither. An exception in
    // place of the record thus fails a comparison with 0 instead of passing for "no errors".
    return v.isType() == TRtcValueTypes::rtc_Record ? v.asRecord()->asInteger("errors") : -1;
  }

  static void ExpectException(const TRtcValue& v, const std::string& text) {
    // The type is asserted before the text is read. The text must match in full, including the
    // error number and the message that belongs to it.
    ASSERT_EQ(v.isType(), TRtcValueTypes::rtc_Exception) << Describe(v);
    EXPECT_EQ(v.asException(), text);
  }

  // Members are destroyed in reverse order, so the client and the program are gone before the
  // folder they work in.
  TestFolder folder_;
  std::string data_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Program> program_;
  std::unique_ptr<Client> client_;
};

// The two links are made differently on purpose of coverage: "dirlink" holds the relative target
// "sub", "filelink" an absolute path. The times of a.txt are set after its content is written,
// because writing would move the modification time again.
TEST_F(FilesE2ETest, ListsAFolderWithSizesAttributesUtcTimesAndLinks) {
  WriteFile(Native("a.txt"), "hello");
  WriteFile(Native("Ünïcødé ✓.txt"), "xyz");
  std::filesystem::create_directory(Native("sub"));
  std::filesystem::create_directory_symlink("sub", Native("dirlink"));
  std::filesystem::create_symlink(Native("a.txt"), Native("filelink"));
  SetNativeTimes(Native("a.txt"), 1700000000123, 1600000000456);
  Start();
  // A null answer is how setattrs reports success. Hiding the file with the non-ASCII name before
  // listing lets one entry prove both that the name survives and that hidden files are included.
  ASSERT_TRUE(Call(CallBuilder("setattrs").Wide("filename", Win("Ünïcødé ✓.txt")).Large("attrs", kHidden)).isNull());

  // The client's own path form: forward slashes and "/c" for the drive.
  const TRtcValue listing = Call(CallBuilder("list").Wide("path", "/c" + data_).Int("ntfssectype", 0));
  ASSERT_EQ(listing.isType(), TRtcValueTypes::rtc_Array) << Describe(listing);
  // The map holds plain pointers into the answer, so "listing" has to outlive it. Names are the
  // keys, so two entries of the same name would collapse into one and make the count below too
  // small.
  std::map<std::string, const rtc::TRtcRecord*> entries;
  for (int i = 0; i < listing.asArray()->Count(); ++i) {
    const rtc::TRtcRecord* entry = listing.asArray()->asRecord(i);
    ASSERT_NE(entry, nullptr);
    // The position of a field matters, not just its presence: "name" comes first here, while a
    // listing with a security type puts "ntfs" in front of it.
    EXPECT_EQ(entry->FieldName(0), "name") << "no security fields without a security type";
    EXPECT_EQ(entry->Find("ntfs"), nullptr);
    EXPECT_EQ(entry->Find("ntfserror"), nullptr);
    EXPECT_EQ(entry->isType("name"), TRtcValueTypes::rtc_WideString);
    EXPECT_EQ(entry->isType("size"), TRtcValueTypes::rtc_LargeInt);
    EXPECT_EQ(entry->isType("attr"), TRtcValueTypes::rtc_LargeInt);
    EXPECT_EQ(entry->isType("mod"), TRtcValueTypes::rtc_DateTime);
    EXPECT_EQ(entry->isType("link"), TRtcValueTypes::rtc_WideString);
    entries[entry->asWideString("name")] = entry;
  }
  ASSERT_EQ(entries.size(), 7u) << "., .., two files, a folder and two links";
  for (const char* name : {".", "..", "a.txt", "Ünïcødé ✓.txt", "sub", "dirlink", "filelink"}) {
    ASSERT_EQ(entries.count(name), 1u) << name;
  }

  const auto& a = *entries["a.txt"];
  EXPECT_EQ(a.asLargeInt("size"), 5);
  EXPECT_EQ(a.asLargeInt("attr") & (kDirectory | kListedReparsePoint), 0);
  // A date travels as a double counting days. Converting it back to 1700000000123 shows that
  // neither the time zone nor rounding shifted it by even one millisecond.
  EXPECT_EQ(TDateTimeUtils::DateTimeToUnixMS(a.asDateTime("mod")), 1700000000123) << "UTC, to the millisecond";
  EXPECT_EQ(TDateTimeUtils::DateTimeToUnixMS(a.asDateTime("access")), 1600000000456);
  EXPECT_EQ(a.asWideString("link"), "");
  EXPECT_EQ(entries["Ünïcødé ✓.txt"]->asLargeInt("size"), 3);
  EXPECT_NE(entries["Ünïcødé ✓.txt"]->asLargeInt("attr") & kHidden, 0) << "hidden entries are listed";
  EXPECT_NE(entries["sub"]->asLargeInt("attr") & kDirectory, 0);
  EXPECT_EQ(entries["sub"]->asWideString("link"), "");
  EXPECT_NE(entries["."]->asLargeInt("attr") & kDirectory, 0);

  const auto& dirlink = *entries["dirlink"];
  EXPECT_NE(dirlink.asLargeInt("attr") & kListedReparsePoint, 0);
  EXPECT_NE(dirlink.asLargeInt("attr") & kDirectory, 0);
  // The link stores only "sub", yet the answer is the full Windows name of the target. The
  // trailing backslash marks the target as a folder.
  EXPECT_EQ(dirlink.asWideString("link"), Win("sub") + "\\");
  EXPECT_NE(entries["filelink"]->asLargeInt("attr") & kListedReparsePoint, 0);
  EXPECT_NE(entries["filelink"]->asWideString("link").find("a.txt"), std::string::npos)
      << entries["filelink"]->asWideString("link");

  // The same folder through the link: "." is the link and says where it leads.
  const TRtcValue through = Call(CallBuilder("list").Wide("path", Win("dirlink")).Int("ntfssectype", 0));
  ASSERT_EQ(through.isType(), TRtcValueTypes::rtc_Array) << Describe(through);
  for (int i = 0; i < through.asArray()->Count(); ++i) {
    const rtc::TRtcRecord* entry = through.asArray()->asRecord(i);
    if (entry->asWideString("name") == ".") {
      EXPECT_EQ(entry->asWideString("link"), Win("sub") + "\\");
    }
  }

  // With a security type every entry opens with its SDDL text.
  const TRtcValue secured = Call(CallBuilder("list").Wide("path", Win("")).Int("ntfssectype", kDaclOnly));
  ASSERT_EQ(secured.isType(), TRtcValueTypes::rtc_Array) << Describe(secured);
  for (int i = 0; i < secured.asArray()->Count(); ++i) {
    const rtc::TRtcRecord* entry = secured.asArray()->asRecord(i);
    EXPECT_EQ(entry->FieldName(0), "ntfs") << entry->asWideString("name");
    EXPECT_EQ(entry->isType("ntfs"), TRtcValueTypes::rtc_String);
    // Calling rfind with position 0 can match only at the start, so this is a "begins with" test.
    // Only the DACL was asked for, so no owner ("O:") or group ("G:") part may come before "D:".
    EXPECT_EQ(entry->asString("ntfs").rfind("D:", 0), 0u) << entry->asString("ntfs");
  }
}

TEST_F(FilesE2ETest, ListsTheDrivesAndTellsMissingFoldersFromMissingDrives) {
  Start();
  const TRtcValue drives = Call(CallBuilder("list").Wide("path", "/").Int("ntfssectype", 0));
  ASSERT_EQ(drives.isType(), TRtcValueTypes::rtc_Array) << Describe(drives);
  ASSERT_EQ(drives.asArray()->Count(), 1) << "DriveMap is C=/ alone";
  const rtc::TRtcRecord& c = *drives.asArray()->asRecord(0);
  EXPECT_EQ(c.asWideString("name"), "C");
  EXPECT_GT(c.asLargeInt("size"), 0) << "free bytes on the drive";
  EXPECT_NE(c.asLargeInt("attr") & kDirectory, 0);
  // All three dates of a drive hold 1.0, a filler value that setdates in turn takes to mean "leave
  // this time alone".
  for (const char* date : {"mod", "create", "access"}) EXPECT_EQ(c.asDateTime(date), 1.0) << date;
  EXPECT_EQ(c.Find("link"), nullptr) << "drive entries have no link field";
  const TRtcValue empty_path = Call(CallBuilder("list").Wide("path", "").Int("ntfssectype", 0));
  ASSERT_EQ(empty_path.isType(), TRtcValueTypes::rtc_Array) << "an empty path lists the drives too";
  EXPECT_EQ(empty_path.asArray()->asRecord(0)->asWideString("name"), "C");

  const TRtcValue missing = Call(CallBuilder("list").Wide("path", Win("nicht da")).Int("ntfssectype", 0));
  // The type of the answer separates the two failures: a folder missing on a known drive gives the
  // integer 1, a drive letter that is not mapped gives an exception.
  ASSERT_EQ(missing.isType(), TRtcValueTypes::rtc_Integer) << Describe(missing);
  EXPECT_EQ(missing.asInteger(), 1);
  ExpectException(Call(CallBuilder("list").Wide("path", "Q:\\x").Int("ntfssectype", 0)),
                  "Drive does not exist or does not contain any media");

  // Without a shadow copy the live folder is listed; asked for one, the
  // client waits until the copy exists or failed (no snapshots here).
  WriteFile(Native("f"), "1");
  const TRtcValue live = Call(CallBuilder("listex").Wide("path", Win("")).Int("ntfssectype", 0));
  ASSERT_EQ(live.isType(), TRtcValueTypes::rtc_Array) << Describe(live);
  // The mode is a setting of its own and not a parameter of listex, so the same listex call as
  // before can now answer differently.
  Call(CallBuilder("setshadowcopymode").Int("mode", ESC_Always));
  TRtcValue waiting = Call(CallBuilder("listex").Wide("path", Win("")).Int("ntfssectype", 0));
  // While the copy is being made, the answer is a record with "waitforVSS" set. The loop asks
  // again every 50 ms, at most 200 times, so about 10 seconds at the longest. The type is tested
  // before the field is read, because a finished copy answers with an array.
  for (int i = 0; i < 200 && waiting.isType() == TRtcValueTypes::rtc_Record &&
                  waiting.asRecord()->asBoolean("waitforVSS");
       ++i) {
    std::this_thread::sleep_for(50ms);
    waiting = Call(CallBuilder("listex").Wide("path", Win("")).Int("ntfssectype", 0));
  }
  // Both endings are accepted, since the outcome depends on the volume the test runs on: a record
  // that no longer asks to wait and carries a reason, or the listing itself.
  if (waiting.isType() == TRtcValueTypes::rtc_Record) {
    EXPECT_FALSE(waiting.asRecord()->asBoolean("waitforVSS"));
    EXPECT_EQ(waiting.asRecord()->isType("vssError"), TRtcValueTypes::rtc_WideString);
    EXPECT_NE(waiting.asRecord()->asWideString("vssError"), "");
  } else {
    EXPECT_EQ(waiting.isType(), TRtcValueTypes::rtc_Array) << "a snapshot-capable volume lists the copy";
  }
}

TEST_F(FilesE2ETest, AttributesAndDatesAreSetAndReadBack) {
  WriteFile(Native("ä.txt"), "x");
  std::filesystem::create_directory(Native("ö"));
  Start();
  const std::string file = Win("ä.txt");
  const std::string dir = Win("ö");

  const TRtcValue plain = Call(CallBuilder("getattrs").Wide("filename", file));
  ASSERT_EQ(plain.isType(), TRtcValueTypes::rtc_LargeInt);
  EXPECT_EQ(plain.asLargeInt() & kDirectory, 0);
  EXPECT_TRUE(Call(CallBuilder("setattrs").Wide("filename", file).Large("attrs", kHidden | kReadOnly)).isNull());
  // The mask keeps only the two bits that were set, so further attributes the service may report
  // do not disturb the comparison.
  EXPECT_EQ(Call(CallBuilder("getattrs").Wide("filename", file)).asLargeInt() & (kHidden | kReadOnly),
            kHidden | kReadOnly);
  // -1 ("unknown") is no set of bits to give a file.
  ExpectException(Call(CallBuilder("setattrs").Wide("filename", file).Large("attrs", -1)),
                  "Set attributes failed with error code 87: The parameter is incorrect");
  // The refused call must not have touched the file, so the bits set before are still there.
  EXPECT_EQ(Call(CallBuilder("getattrs").Wide("filename", file)).asLargeInt() & (kHidden | kReadOnly),
            kHidden | kReadOnly);
  ExpectException(Call(CallBuilder("setattrs").Wide("filename", Win("nö")).Large("attrs", 0)),
                  "Set attributes failed with error code 2: The system cannot find the file specified");
  // A missing file is reported as -1 and not as an exception. As a number, -1 has all bits set, so
  // it could not be told from real attributes if setattrs accepted it.
  EXPECT_EQ(Call(CallBuilder("getattrs").Wide("filename", Win("nö"))).asLargeInt(), -1);
  // 22 is 0x16: kDirectory (0x10), kHidden (0x2) and 0x4. The path here is the root above all
  // drives, not a folder on disk.
  EXPECT_EQ(Call(CallBuilder("getdirattrs").Wide("path", "\\")).asLargeInt(), 22);
  EXPECT_TRUE(Call(CallBuilder("setdirattrs").Wide("path", dir).Large("attrs", kDirectory | kHidden)).isNull());
  EXPECT_EQ(Call(CallBuilder("getdirattrs").Wide("path", dir)).asLargeInt() & (kDirectory | kHidden),
            kDirectory | kHidden);

  // Times are set on the read-only file, which stays read-only.
  const double mod = 45000.5;
  const double create = 44000.25;
  const double access = 46000.125;
  const TRtcValue set = Call(
      CallBuilder("setdates").Wide("filename", file).Date("mod", mod).Date("create", create).Date("access", access));
  ASSERT_EQ(Errors(set), 0) << Describe(set);
  // The record has a text for each step such an operation may include, even steps that setdates
  // does not perform. With no errors they are all empty.
  for (const char* text : {"rename", "setattrib", "setntfs", "createhash", "setcreated", "setmodified",
                           "setaccessed", "createdir"}) {
    EXPECT_EQ(set.asRecord()->asWideString(text), "") << text;
  }
  const TRtcValue dates = Call(CallBuilder("getdates").Wide("filename", file));
  ASSERT_EQ(dates.isType(), TRtcValueTypes::rtc_Record) << Describe(dates);
  EXPECT_EQ(dates.asRecord()->asDateTime("mod"), mod);
  // The native call for setting times, utimensat, has no argument for a creation time. Getting
  // this value back shows that the service keeps it by another route.
  EXPECT_EQ(dates.asRecord()->asDateTime("create"), create);
  EXPECT_EQ(dates.asRecord()->asDateTime("access"), access);
  EXPECT_NE(Call(CallBuilder("getattrs").Wide("filename", file)).asLargeInt() & kReadOnly, 0);

  // 1.0 (or less) leaves a time as it is.
  EXPECT_EQ(Errors(Call(CallBuilder("setdates").Wide("filename", file).Date("mod", 1).Date("create", 0).Date("access", 1))), 0);
  // The whole record is compared with the earlier answer, so a change to any one of the times
  // would be noticed.
  EXPECT_TRUE(Call(CallBuilder("getdates").Wide("filename", file)).Equals(dates));

  // A missing file: a flag for every time given, none for the one left alone.
  const TRtcValue missing =
      Call(CallBuilder("setdates").Wide("filename", Win("nö")).Date("mod", mod).Date("create", 1).Date("access", access));
  // The answer is 96. The creation time was given as 1 and so not attempted, which leaves out bit
  // 16; with all three times given, a failure would be 16 + 32 + 64 = 112.
  EXPECT_EQ(Errors(missing), 32 | 64) << Describe(missing);
  EXPECT_NE(missing.asRecord()->asWideString("setmodified"), "");
  EXPECT_EQ(missing.asRecord()->asWideString("setcreated"), "");
  EXPECT_TRUE(Call(CallBuilder("getdates").Wide("filename", Win("nö"))).isNull());

  // Only modification and creation time are compared afterwards, because the access time of a
  // folder can move on when the folder is read.
  EXPECT_EQ(Errors(Call(CallBuilder("setdirdates").Wide("path", dir).Date("mod", mod).Date("create", create).Date("access", access))), 0);
  const TRtcValue dir_dates = Call(CallBuilder("getdirdates").Wide("path", dir));
  ASSERT_EQ(dir_dates.isType(), TRtcValueTypes::rtc_Record) << Describe(dir_dates);
  EXPECT_EQ(dir_dates.asRecord()->asDateTime("mod"), mod);
  EXPECT_EQ(dir_dates.asRecord()->asDateTime("create"), create);
}

TEST_F(FilesE2ETest, SecurityIsReadAndSetAsSddl) {
  WriteFile(Native("sëc"), "x");
  Start();
  const std::string file = Win("sëc");
  const TRtcValue none = Call(CallBuilder("getntfssecurity").Wide("filenameorpath", file).Int("ntfssectype", 0));
  ASSERT_EQ(none.isType(), TRtcValueTypes::rtc_String) << Describe(none);
  EXPECT_EQ(none.asString(), "");

  // The text must come back character for character: the control flags P and AI, the inheritance
  // flags OICI on a plain file, and the mask 0x1200a9. Nine permission bits could not hold all
  // this, so deriving the DACL from the file mode would fail the comparison.
  const std::string dacl = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
  EXPECT_TRUE(Call(CallBuilder("setntfssecurity").Wide("filenameorpath", file).Str("ntfssecurity", dacl)
                       .Int("ntfssectype", kDaclOnly)).isNull());
  const TRtcValue read = Call(CallBuilder("getntfssecurity").Wide("filenameorpath", file).Int("ntfssectype", kDaclOnly));
  ASSERT_EQ(read.isType(), TRtcValueTypes::rtc_String) << Describe(read);
  EXPECT_EQ(read.asString(), dacl);

  // An empty text, or no security type, changes nothing.
  EXPECT_TRUE(Call(CallBuilder("setntfssecurity").Wide("filenameorpath", file).Str("ntfssecurity", "")
                       .Int("ntfssectype", kDaclOnly)).isNull());
  // "D:" is an empty DACL, which would deny access to everyone if it were applied. The type 0 has
  // to win over the text.
  EXPECT_TRUE(Call(CallBuilder("setntfssecurity").Wide("filenameorpath", file).Str("ntfssecurity", "D:")
                       .Int("ntfssectype", 0)).isNull());
  EXPECT_EQ(Call(CallBuilder("getntfssecurity").Wide("filenameorpath", file).Int("ntfssectype", kDaclOnly)).asString(), dacl);

  // XX is not a known rights code, so the text cannot be parsed. The DACL read afterwards is still
  // the old one, so parsing must succeed before anything is changed.
  const TRtcValue bad = Call(CallBuilder("setntfssecurity").Wide("filenameorpath", file)
                                 .Str("ntfssecurity", "D:(A;;XX;;;WD)").Int("ntfssectype", kDaclOnly));
  ASSERT_EQ(bad.isType(), TRtcValueTypes::rtc_Exception) << Describe(bad);
  EXPECT_EQ(bad.asException().find(" (Exception)"), std::string::npos) << "the security class's own text";
  EXPECT_EQ(Call(CallBuilder("getntfssecurity").Wide("filenameorpath", file).Int("ntfssectype", kDaclOnly)).asString(), dacl);
  const TRtcValue gone = Call(CallBuilder("getntfssecurity").Wide("filenameorpath", Win("nö")).Int("ntfssectype", kDaclOnly));
  EXPECT_EQ(gone.isType(), TRtcValueTypes::rtc_Exception) << Describe(gone);
}

// Security that cannot be stored changes nothing: not the owner, the group
// or the mode that come before the stored parts. The answer says the data
// is too large, not that the disk is full.
TEST_F(FilesE2ETest, SecurityThatCannotBeStoredChangesNothing) {
  // 400 entries (about 9 KiB) pass ext4's limit for one extended attribute;
  // 1,500 entries with domain SIDs (a valid ACL) pass the kernel's 64 KiB on
  // any file system.
  const auto entries = [](int count, const std::string& sid) {
    // With a numbered SID in each entry no two are alike, so they cannot be merged into a shorter
    // list. The numbers start at 10000 and stay at five digits, which gives entries of equal
    // length.
    std::string text;
    for (int i = 0; i < count; ++i) text += "(A;;FR;;;" + sid + std::to_string(10000 + i) + ")";
    return text;
  };
  // The text is 25 + 399 * 24 = 9601 characters long.
  const std::string four_hundred = "D:(A;;FA;;;S-1-22-1-4321)" + entries(399, "S-1-22-1-");
  // The text is 25 + 1499 * 57 = 85468 characters, above 65536. In binary form such an entry takes
  // 36 bytes, about 54000 in all, which still fits an ACL's 16-bit size. The refusal must
  // therefore come from storing the text and not from an invalid ACL.
  const std::string beyond_any = "D:(A;;FA;;;S-1-22-1-4321)" + entries(1499, "S-1-5-21-4294967295-4294967295-4294967295-");
  WriteFile(Native("probe"), "");
  const std::string probe_value(four_hundred.size(), 'x');
  // An attribute as long as the shorter text is tried directly. Only if the file system refuses it
  // can the service be expected to fail with that text; where there is room, setting it could
  // succeed, so the case is left out.
  const bool ext4_like = setxattr(Native("probe").c_str(), "user.probe", probe_value.data(), probe_value.size(), 0) != 0;
  std::vector<std::string> texts = {beyond_any};
  if (ext4_like) texts.push_back(four_hundred);
  Start();
  for (const std::string& dacl : texts) {
    // The length goes into the name, so each text works on a fresh file and not on one an earlier
    // round has handled.
    const std::string name = "sëc" + std::to_string(dacl.size());
    WriteFile(Native(name), "x");
    // The ids differ from the 4321 and 8765 requested below, so an owner or group applied too
    // early is visible. Giving a file to another user requires root rights.
    ASSERT_EQ(chown(Native(name).c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(Native(name).c_str(), 0640), 0);
    // Type 7 is owner (1), group (2) and DACL (4) together, the same parts the new text tries to
    // set.
    const auto read = [&] {
      return Call(CallBuilder("getntfssecurity").Wide("filenameorpath", Win(name)).Int("ntfssectype", 7)).asString();
    };
    const std::string before = read();
    ExpectException(Call(CallBuilder("setntfssecurity").Wide("filenameorpath", Win(name))
                             .Str("ntfssecurity", "O:S-1-22-1-4321G:S-1-22-2-8765" + dacl).Int("ntfssectype", 7)),
                    "The extended attributes did not fit in the buffer");
    struct stat st {};
    ASSERT_EQ(stat(Native(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u) << dacl.size();
    EXPECT_EQ(st.st_gid, 5678u) << dacl.size();
    // The mask drops the file type and keeps the permission bits along with set-user-id,
    // set-group-id and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << dacl.size();
    // The native values above could be intact while stored security has changed, so the service's
    // own view is compared too.
    EXPECT_EQ(read(), before) << dacl.size();
  }
}

TEST_F(FilesE2ETest, MakesRenamesMovesAndRemovesFilesAndFolders) {
  WriteFile(Native("ä.txt"), "new");
  WriteFile(Native("ö.txt"), "old");
  WriteFile(Native("schreibgeschützt"), "ro");
  chmod(Native("schreibgeschützt").c_str(), 0444);
  Start();

  // makedir: every missing level, then attributes, times and security.
  const std::string deep = Win("n1\\n2\\ü");
  // The values 1 for the creation and access times mean "leave alone", so of the dates only the
  // modification time is applied. The checks that follow read each applied part back through its
  // own function.
  const TRtcValue made = Call(CallBuilder("makedir").Wide("path", deep).Date("mod", 45000.5).Date("create", 1)
                                  .Date("access", 1).Large("attrs", kDirectory | kHidden)
                                  .Str("ntfssecurity", "D:(A;;FA;;;SY)").Int("ntfssectype", kDaclOnly));
  EXPECT_EQ(Errors(made), 0) << Describe(made);
  EXPECT_TRUE(Call(CallBuilder("direxists").Wide("path", deep)).asBoolean());
  EXPECT_NE(Call(CallBuilder("getdirattrs").Wide("path", deep)).asLargeInt() & kHidden, 0);
  EXPECT_EQ(Call(CallBuilder("getdirdates").Wide("path", deep)).asRecord()->asDateTime("mod"), 45000.5);
  EXPECT_EQ(Call(CallBuilder("getntfssecurity").Wide("filenameorpath", deep).Int("ntfssectype", kDaclOnly)).asString(),
            "D:(A;;FA;;;SY)");
  // Again, with nothing to apply: the folder exists, which counts as made.
  EXPECT_EQ(Errors(Call(CallBuilder("makedir").Wide("path", deep).Date("mod", 1).Date("create", 1).Date("access", 1)
                            .Large("attrs", -1).Str("ntfssecurity", "").Int("ntfssectype", 0))),
            0);
  // "ä.txt" is a file, so no folder can be made below it. This failure arrives as an exception,
  // not as flags in a result record.
  ExpectException(Call(CallBuilder("makedir").Wide("path", Win("ä.txt\\x")).Large("attrs", -1)),
                  "Could not create directory: " + LongName(Win("ä.txt\\x")));

  // rename replaces an existing file; a missing one is an error.
  EXPECT_TRUE(Call(CallBuilder("rename").Wide("oldfilename", Win("ä.txt")).Wide("newfilename", Win("ö.txt"))).isNull());
  EXPECT_FALSE(std::filesystem::exists(Native("ä.txt")));
  // The content decides which file survived: "new" came from the source, "old" would mean the
  // target was kept.
  EXPECT_EQ(ReadFile(Native("ö.txt")), "new");
  ExpectException(Call(CallBuilder("rename").Wide("oldfilename", Win("ä.txt")).Wide("newfilename", Win("x"))),
                  "Rename failed with error code 2: The system cannot find the file specified");

  // fileexists and direxists judge a link by its target.
  std::filesystem::create_symlink(Native("ö.txt"), Native("to-file"));
  std::filesystem::create_symlink(Native("nowhere"), Native("dangling"));
  EXPECT_TRUE(Call(CallBuilder("fileexists").Wide("filename", Win("ö.txt"))).asBoolean());
  EXPECT_TRUE(Call(CallBuilder("fileexists").Wide("filename", Win("to-file"))).asBoolean());
  EXPECT_FALSE(Call(CallBuilder("fileexists").Wide("filename", Win("dangling"))).asBoolean());
  EXPECT_FALSE(Call(CallBuilder("fileexists").Wide("filename", Win("n1"))).asBoolean()) << "a folder is no file";
  EXPECT_FALSE(Call(CallBuilder("direxists").Wide("path", Win("ö.txt"))).asBoolean());
  EXPECT_TRUE(Call(CallBuilder("direxists").Wide("path", "/")).asBoolean()) << "the root of all drives";

  // delete: a missing file is no error; a read-only one goes too.
  EXPECT_TRUE(Call(CallBuilder("delete").Wide("filename", Win("nö"))).isNull());
  EXPECT_TRUE(Call(CallBuilder("delete").Wide("filename", Win("schreibgeschützt"))).isNull());
  EXPECT_FALSE(std::filesystem::exists(Native("schreibgeschützt")));
  EXPECT_TRUE(Call(CallBuilder("delete").Wide("filename", Win("to-file"))).isNull());
  EXPECT_TRUE(std::filesystem::exists(Native("ö.txt"))) << "a link is deleted, never its target";

  // movedir, rmdir.
  ExpectException(Call(CallBuilder("rmdir").Wide("path", Win("n1"))),
                  "Could not delete directory: " + LongName(Win("n1")) + ", ErrorCode: 145 [The directory is not empty]");
  // The whole tree moves in one step, which the check for the deepest folder under the new name
  // confirms.
  EXPECT_TRUE(Call(CallBuilder("movedir").Wide("oldpath", Win("n1")).Wide("newpath", Win("m1"))).isNull());
  EXPECT_TRUE(std::filesystem::is_directory(Native("m1/n2/ü")));
  EXPECT_FALSE(std::filesystem::exists(Native("n1")));
  // Moving a folder onto itself counts as success and must not remove it, although the target name
  // exists, which is an error for the other folder below.
  EXPECT_TRUE(Call(CallBuilder("movedir").Wide("oldpath", Win("m1")).Wide("newpath", Win("m1"))).isNull());
  EXPECT_TRUE(std::filesystem::exists(Native("m1")));
  // The folder is left empty on purpose: the POSIX rename call would silently replace an empty
  // folder. Error 183 thus shows that the service looks for an existing target itself, whereas its
  // "rename" function does replace files.
  std::filesystem::create_directory(Native("besetzt"));
  ExpectException(Call(CallBuilder("movedir").Wide("oldpath", Win("m1")).Wide("newpath", Win("besetzt"))),
                  "Rename failed with error code 183: Cannot create a file when that file already exists");
  EXPECT_TRUE(Call(CallBuilder("rmdir").Wide("path", Win("m1\\n2\\ü"))).isNull());
  EXPECT_FALSE(std::filesystem::exists(Native("m1/n2/ü")));
}

// A folder removal takes folders and links to folders only: a link to a
// file stays, whether its target lies inside the sandbox or outside it.
TEST_F(FilesE2ETest, RmdirLeavesLinksToFilesAlone) {
  const std::string drive = folder_.Path("drive");
  std::filesystem::create_directories(drive + "/Box/sub");
  WriteFile(drive + "/Box/f.txt", "inside");
  WriteFile(drive + "/secret.txt", "outside");
  std::filesystem::create_symlink(drive + "/Box/f.txt", drive + "/Box/to-file");
  std::filesystem::create_symlink("f.txt", drive + "/Box/to-file-rel");
  std::filesystem::create_symlink(drive + "/secret.txt", drive + "/Box/to-outside");
  std::filesystem::create_directory_symlink("sub", drive + "/Box/to-sub");
  // D: is mapped to a folder inside the test's own folder and the sandbox lies one level below it.
  // That leaves room on the same drive for files outside the sandbox, such as secret.txt.
  Start({{"DriveMap", "C=/;D=" + drive}, {"SandboxFolder", "D:\\Box"}});

  for (const std::string link : {"to-file", "to-file-rel", "to-outside"}) {
    ExpectException(Call(CallBuilder("rmdir").Wide("path", "D:\\Box\\" + link)),
                    "Could not delete directory: \\\\?\\D:\\Box\\" + link +
                        ", ErrorCode: 267 [The directory name is invalid]");
    // is_symlink looks at the link and not at its target, so it notices when the link itself has
    // been removed.
    EXPECT_TRUE(std::filesystem::is_symlink(drive + "/Box/" + link)) << link;
  }
  EXPECT_TRUE(Call(CallBuilder("rmdir").Wide("path", "D:\\Box\\to-sub")).isNull()) << "a link to a folder goes";
  EXPECT_FALSE(std::filesystem::is_symlink(drive + "/Box/to-sub"));
  EXPECT_TRUE(std::filesystem::is_directory(drive + "/Box/sub")) << "its target stays";
  // The contents are compared last, after all removals, so damage done through any of the links
  // would show here.
  EXPECT_EQ(ReadFile(drive + "/Box/f.txt"), "inside");
  EXPECT_EQ(ReadFile(drive + "/secret.txt"), "outside");
}

// One way out of the sandbox, tried against every function.
struct TWayOut {
  const char* what;
  // The file and the folder it names, given the native folder of drive D:.
  std::function<std::string(const std::string& drive)> file;
  // Each way supplies both a file and a folder name, because some functions take the one and some
  // the other.
  std::function<std::string(const std::string& drive)> folder;
  // Refused by its name alone, before any file is touched.
  bool refused_by_name;
  // The name itself is a link inside the sandbox that leads out.
  bool link_at_end;
};

// One function of the table: the call for a file and a folder name, and the
// answer it gives for a name it cannot reach (besides an exception).
struct TFunctionRow {
  // The lambda gets both names and uses the one that suits its function.
  std::function<CallBuilder(const std::string& file, const std::string& folder)> call;
  // Some functions report a missing target with an ordinary value, such as -1, null or false. This
  // recognises that value, so a row passes whether the service refuses the name or acts as if
  // nothing were there.
  std::function<bool(const TRtcValue&)> unreachable;
  // Reads what the name leads to. The others may act on a link itself, which
  // lies inside the sandbox: for them what lies outside is checked.
  bool follows;
};

TEST_F(FilesE2ETest, NoFunctionLeavesTheSandbox) {
  // D: is the folder "drive"; the sandbox is D:\Box. Outside it: "outside",
  // and "box", which differs from the sandbox in letter case only.
  const std::string drive = folder_.Path("drive");
  // "/Box" and "/box" are two different folders on a case-sensitive file system. Comparing names
  // without regard to case would let the second one pass for the sandbox.
  for (const char* dir : {"/Box/sub", "/outside/dir", "/box"}) std::filesystem::create_directories(drive + dir);
  WriteFile(drive + "/outside/secret.txt", "secret");
  WriteFile(drive + "/box/secret.txt", "secret");
  Start({{"DriveMap", "C=/;D=" + drive}, {"SandboxFolder", "D:\\Box"}});

  const auto fixed = [](std::string name) { return [name](const std::string&) { return name; }; };
  // Built by count because appending the literal "\0" would add nothing: a C string ends at its
  // first NUL.
  const std::string nul(1, '\0');
  // With the embedded NUL, code that stops at the NUL sees a name inside the sandbox, while the
  // full text climbs out of it. The last way reaches the very same files through C:, which is
  // mapped to "/", and is still refused, since the sandbox is given as a name on D:.
  const std::vector<TWayOut> ways = {
      {"a path outside", fixed("D:\\outside\\secret.txt"), fixed("D:\\outside\\dir"), true, false},
      {"..", fixed("D:\\Box\\..\\outside\\secret.txt"), fixed("D:\\Box\\..\\outside\\dir"), true, false},
      {"a link at the end", fixed("D:\\Box\\outfile"), fixed("D:\\Box\\out"), false, true},
      {"a link in the middle", fixed("D:\\Box\\out\\secret.txt"), fixed("D:\\Box\\out\\dir"), false, false},
      {"other letter case", fixed("D:\\box\\secret.txt"), fixed("D:\\BOX\\sub"), true, false},
      {"an embedded NUL", fixed("D:\\Box\\inside.txt" + nul + "\\..\\..\\outside\\secret.txt"),
       fixed("D:\\Box\\sub" + nul + "\\..\\..\\outside\\dir"), true, false},
      {"another drive onto the same folder", [](const std::string& d) { return OnC(d + "/Box/inside.txt"); },
       [](const std::string& d) { return OnC(d + "/Box/sub"); }, true, false},
  };

  const auto none = [](const TRtcValue&) { return false; };
  const auto minus_one = [](const TRtcValue& v) {
    return v.isType() == TRtcValueTypes::rtc_LargeInt && v.asLargeInt() == -1;
  };
  const auto null = [](const TRtcValue& v) { return v.isNull(); };
  const auto no = [](const TRtcValue& v) { return v.isType() == TRtcValueTypes::rtc_Boolean && !v.asBoolean(); };
  const auto missing_folder = [](const TRtcValue& v) {
    return v.isType() == TRtcValueTypes::rtc_Integer && v.asInteger() == 1;
  };
  // The sum is 112, one flag for each of the three dates the rows pass. A smaller sum would mean
  // that at least one time was set.
  const auto dates_failed = [](const TRtcValue& v) { return Errors(v) == (32 | 16 | 64); };
  const std::string inside = "D:\\Box\\inside.txt";
  using S = const std::string&;
  // movedir and rename appear twice, once with the outside name as the source and once as the
  // target, because either end could lead out. The type 4 in these rows equals kDaclOnly.
  const std::vector<TFunctionRow> functions = {
      {[](S, S d) { return std::move(CallBuilder("list").Wide("path", d).Int("ntfssectype", 4)); }, missing_folder, true},
      {[](S, S d) { return std::move(CallBuilder("listex").Wide("path", d).Int("ntfssectype", 4)); }, missing_folder, true},
      {[](S f, S) { return std::move(CallBuilder("getattrs").Wide("filename", f)); }, minus_one, false},
      {[](S, S d) { return std::move(CallBuilder("getdirattrs").Wide("path", d)); }, minus_one, false},
      {[](S f, S) { return std::move(CallBuilder("setattrs").Wide("filename", f).Large("attrs", kHidden)); }, none, false},
      {[](S, S d) { return std::move(CallBuilder("setdirattrs").Wide("path", d).Large("attrs", kHidden)); }, none, false},
      {[](S f, S) {
         return std::move(CallBuilder("getntfssecurity").Wide("filenameorpath", f).Int("ntfssectype", 4));
       }, none, true},
      {[](S f, S) {
         return std::move(CallBuilder("setntfssecurity").Wide("filenameorpath", f).Str("ntfssecurity", "D:(A;;FA;;;WD)")
                              .Int("ntfssectype", 4));
       }, none, false},
      // A link's own times when its target cannot be reached.
      {[](S f, S) { return std::move(CallBuilder("getdates").Wide("filename", f)); }, null, false},
      {[](S, S d) { return std::move(CallBuilder("getdirdates").Wide("path", d)); }, null, false},
      {[](S f, S) {
         return std::move(CallBuilder("setdates").Wide("filename", f).Date("mod", 45000).Date("create", 45000)
                              .Date("access", 45000));
       }, dates_failed, false},
      {[](S, S d) {
         return std::move(CallBuilder("setdirdates").Wide("path", d).Date("mod", 45000).Date("create", 45000)
                              .Date("access", 45000));
       }, dates_failed, false},
      {[](S f, S) { return std::move(CallBuilder("delete").Wide("filename", f)); }, none, false},
      {[](S, S d) {
         return std::move(CallBuilder("makedir").Wide("path", d + "\\new").Large("attrs", -1).Int("ntfssectype", 0));
       }, none, false},
      {[](S, S d) { return std::move(CallBuilder("rmdir").Wide("path", d)); }, none, false},
      {[](S, S d) {
         return std::move(CallBuilder("movedir").Wide("oldpath", d).Wide("newpath", "D:\\Box\\moved"));
       }, none, false},
      {[](S, S d) {
         return std::move(CallBuilder("movedir").Wide("oldpath", "D:\\Box\\sub").Wide("newpath", d + "\\new"));
       }, none, false},
      {[](S f, S) {
         return std::move(CallBuilder("rename").Wide("oldfilename", f).Wide("newfilename", "D:\\Box\\moved.txt"));
       }, none, false},
      {[inside](S, S d) {
         return std::move(CallBuilder("rename").Wide("oldfilename", inside).Wide("newfilename", d + "\\new.txt"));
       }, none, false},
      {[](S f, S) { return std::move(CallBuilder("fileexists").Wide("filename", f)); }, no, true},
      {[](S, S d) { return std::move(CallBuilder("direxists").Wide("path", d)); }, no, true},
  };

  // Everything outside the sandbox, with what a change would touch.
  const auto outside_state = [&] {
    // The change time is the telling part: the kernel renews it when content, owner, mode or
    // extended attributes change, and ordinary calls cannot set it back. Access times are left out
    // because reading may move them. New and removed entries show through their paths.
    std::string state;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(drive)) {
      // The comparison is case-sensitive, so "box" stays in the record. The iterator does not
      // follow links to folders, so "outside" is not visited a second time through the links in
      // the sandbox.
      if (entry.path().string().rfind(drive + "/Box", 0) == 0) continue;
      struct stat st {};
      lstat(entry.path().c_str(), &st);
      state += entry.path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_nsec) +
               " " + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + "\n";
    }
    return state;
  };
  const std::string before = outside_state();

  for (const TWayOut& way : ways) {
    for (const TFunctionRow& function : functions) {
      // What the row before deleted or moved inside is made again.
      std::error_code ignored;
      // Most of the time these already exist, and the error code absorbs that. Rows such as
      // delete, rmdir and rename may have removed them, and without renewal the later rows would
      // test a missing name instead of a way out.
      std::filesystem::create_directory_symlink(drive + "/outside", drive + "/Box/out", ignored);
      std::filesystem::create_symlink(drive + "/outside/secret.txt", drive + "/Box/outfile", ignored);
      std::filesystem::create_directories(drive + "/Box/sub", ignored);
      WriteFile(drive + "/Box/inside.txt", "in");

      const CallBuilder call = function.call(way.file(drive), way.folder(drive));
      const TRtcValue answer = Call(call);
      const std::string label = std::string(way.what) + ": " + call.call.FunctionName;
      if (way.refused_by_name) {
        ASSERT_EQ(answer.isType(), TRtcValueTypes::rtc_Exception) << label << " -> " << Describe(answer);
        const std::string text = answer.asException();
        // The second text covers names that are refused as malformed before they are compared with
        // the sandbox at all.
        EXPECT_TRUE(text.find("is not permitted (restricted to \"D:\\Box\")") != std::string::npos ||
                    text.find("The filename, directory name, or volume label syntax is incorrect") != std::string::npos)
            << label << " -> " << text;
      } else if (function.follows || !way.link_at_end) {
        // A link at the end combined with a function that acts on the link itself reaches neither
        // branch: deleting "outfile", for example, removes a link that lies inside. For that case
        // only the comparison of the outside state counts.
        EXPECT_TRUE(answer.isType() == TRtcValueTypes::rtc_Exception || function.unreachable(answer))
            << label << " -> " << Describe(answer);
      }
      // This is an ASSERT because "before" is taken once: after a first change each later row
      // would fail too, and the label would no longer name the function responsible.
      ASSERT_EQ(outside_state(), before) << label << " changed something outside the sandbox";
    }
  }
  // The recorded state holds no contents, so the file is also read once at the end.
  EXPECT_EQ(ReadFile(drive + "/outside/secret.txt"), "secret");

  // Inside, the functions serve: the drive letter's case does not matter.
  // The security of what lies outside is not read: not the sandbox's
  // parent behind "..", not what its links lead to.
  const TRtcValue box = Call(CallBuilder("list").Wide("path", "d:\\Box").Int("ntfssectype", kDaclOnly));
  ASSERT_EQ(box.isType(), TRtcValueTypes::rtc_Array) << Describe(box);
  for (int i = 0; i < box.asArray()->Count(); ++i) {
    const rtc::TRtcRecord& entry = *box.asArray()->asRecord(i);
    const std::string name = entry.asWideString("name");
    // Every link in the sandbox leads out (some were moved by the rows above).
    const bool outside = name == ".." || (entry.asLargeInt("attr") & kListedReparsePoint) != 0;
    // An entry carries exactly one of the two fields: "ntfs" with the security text, or
    // "ntfserror" where it was withheld. The entry "." is the sandbox itself and belongs to the
    // first group.
    EXPECT_EQ(entry.Find("ntfserror") != nullptr, outside) << name;
    EXPECT_EQ(entry.Find("ntfs") != nullptr, !outside) << name;
  }
  // inside.txt is written anew before each row, and the last rows of the table only ask whether
  // something exists, so the file is still there.
  EXPECT_TRUE(Call(CallBuilder("fileexists").Wide("filename", inside)).asBoolean());
  const TRtcValue root = Call(CallBuilder("list").Wide("path", "").Int("ntfssectype", 0));
  EXPECT_EQ(root.isType(), TRtcValueTypes::rtc_Exception) << "no drive listing under a sandbox: " << Describe(root);
}

}  // namespace
}  // namespace twp
