// The background hasher with real files: a digest is started, polled and
// delivered once; another request waits its turn; errors are delivered once.
#include "server/HashThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "foundation/FilenameUtils.h"
#include "server/AppServer_fixture_test.h"

namespace twp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestHome;
using testing::WindowsNameOnC;

// Runs the hasher on real files, each test in a scratch directory of its own. A test starts a
// digest with one HashFileName call, then Await repeats that same call until the answer changes.
// The call that sees the end also collects the value and leaves the hasher idle, so a test must
// use what Await returned and not ask again.
class HashThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TestHome() + "/hasher-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Make(const std::string& name, const std::string& bytes) const {
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the name is handed to a hasher.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
    return Win(name);
  }
  std::string Win(const std::string& name) const {
    return TFilenameUtils::WideFilename(WindowsNameOnC(dir_ + "/" + name));
  }

  // Polls until the answer is no longer EHS_Hashing (at most 20 s).
  static EHasherState Await(TAsyncHasher& hasher, const std::string& name, EHashMethod method, std::string& value) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    EHasherState state = EHS_Hashing;
    // Past the limit the answer is still EHS_Hashing, so a stuck digest fails the caller's
    // expectation instead of hanging the test.
    while (state == EHS_Hashing && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(2ms);
      state = hasher.HashFileName(name, method, value);
    }
    return state;
  }

  std::string dir_;
};

TEST_F(HashThreadTest, ADigestIsStartedPolledAndDeliveredOnce) {
  const std::string abc = Make("abc", "abc");
  TAsyncHasher hasher;
  struct Case {
    EHashMethod method;
    const char* digest;
  };
  for (const Case& c : {Case{EHM_MD5, "900150983CD24FB0D6963F7D28E17F72"},
                        Case{EHM_SHA1, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
                        Case{EHM_SHA256, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
                        Case{EHM_None, ""}}) {
    // A leftover text shows that the starting call empties the value too.
    std::string value = "stale";
    EXPECT_EQ(hasher.HashFileName(abc, c.method, value), EHS_Hashing);
    EXPECT_EQ(value, "");
    EXPECT_EQ(Await(hasher, abc, c.method, value), EHS_HasValue) << value;
    EXPECT_EQ(value, c.digest);
    EXPECT_EQ(hasher.State(), EHS_Ready) << "delivered once";
    // Delivery made the hasher idle, so even an identical request starts a new digest. It has to
    // be awaited before the next case, whose different method would otherwise be answered
    // EHS_OtherFile.
    EXPECT_EQ(hasher.HashFileName(abc, c.method, value), EHS_Hashing) << "the next request starts anew";
    (void)Await(hasher, abc, c.method, value);
  }
}

TEST_F(HashThreadTest, AnotherRequestWaitsWhileADigestRuns) {
  // 64 MiB keeps the thread busy while the three requests below are made; with a tiny file they
  // could find the digest finished and replace it.
  const std::string big = Make("big", std::string(64 * 1024 * 1024, 'x'));
  const std::string small = Make("small", "abc");
  TAsyncHasher hasher;
  std::string value;
  ASSERT_EQ(hasher.HashFileName(big, EHM_SHA256, value), EHS_Hashing);
  struct Case {
    std::string name;
    EHashMethod method;
    const char* why;
  };
  // Names are compared byte for byte, so "BIG" is another request than "big".
  for (const Case& c : {Case{small, EHM_SHA256, "another file"}, Case{big, EHM_MD5, "another method"},
                        Case{Win("BIG"), EHM_SHA256, "another letter case"}}) {
    EXPECT_EQ(hasher.HashFileName(c.name, c.method, value), EHS_OtherFile) << c.why;
  }
  EXPECT_EQ(Await(hasher, big, EHM_SHA256, value), EHS_HasValue);
  // 32 digest bytes at two hexadecimal digits each.
  EXPECT_EQ(value.size(), 64u);
  EXPECT_EQ(hasher.HashFileName(small, EHM_MD5, value), EHS_Hashing) << "free again";
  EXPECT_EQ(Await(hasher, small, EHM_MD5, value), EHS_HasValue);
}

TEST_F(HashThreadTest, AnErrorIsDeliveredOnceAndNotKept) {
  TAsyncHasher hasher;
  std::string value;
  // Starting does not open the file; the failure arises on the thread and arrives by polling.
  ASSERT_EQ(hasher.HashFileName(Win("missing"), EHM_MD5, value), EHS_Hashing);
  ASSERT_EQ(Await(hasher, Win("missing"), EHM_MD5, value), EHS_Error);
  EXPECT_NE(value.find("Cannot open file"), std::string::npos) << value;
  // The file appears: the next request digests it rather than repeating the error.
  Make("missing", "abc");
  EXPECT_EQ(hasher.HashFileName(Win("missing"), EHM_MD5, value), EHS_Hashing);
  EXPECT_EQ(Await(hasher, Win("missing"), EHM_MD5, value), EHS_HasValue);
  EXPECT_EQ(value, "900150983CD24FB0D6963F7D28E17F72");
}

// A digest of a terabyte (a sparse file: reading it would take hours) ends
// when the hasher is destroyed: the stop never waits for it.
TEST_F(HashThreadTest, DestroyingTheHasherEndsADigestInHand) {
  const std::string huge = Make("huge", "");
  // The shift needs the wide type: 1 << 40 does not fit a 32-bit int.
  fs::resize_file(dir_ + "/huge", std::uintmax_t{1} << 40);
  auto hasher = std::make_unique<TAsyncHasher>();
  std::string value;
  ASSERT_EQ(hasher->HashFileName(huge, EHM_SHA256, value), EHS_Hashing);
  std::this_thread::sleep_for(100ms);  // well into the file
  // Still hashing, so the reset below stops a running digest and not an idle thread.
  EXPECT_EQ(hasher->HashFileName(huge, EHM_SHA256, value), EHS_Hashing);
  const auto start = std::chrono::steady_clock::now();
  // The destructor joins the thread, so the measured time includes the digest's end.
  hasher.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the digest ended at its next slice";
}

}  // namespace
}  // namespace twp
