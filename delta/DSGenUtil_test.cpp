/*
 * Checks the hexadecimal checksum texts, the re-wording of exceptions and the OS-error helper,
 * largely by exact message. The strings expected from MessageOf have the form class name, colon,
 * message. Two tests touch process-wide state: one registers a destructor callback and removes it
 * again, the other expects that no object ID has been drawn earlier in the process.
 */
#include "delta/DSGenUtil.h"

#include <gtest/gtest.h>

#include "delta/DSCheckSum.h"
#include "delta/DeltaTestUtil.h"
#include "platform/win/WinError.h"

namespace twp {
namespace {

namespace rtl = platform::rtl;

using delta_test::MessageOf;

TEST(HexTextTest, Cardinal128RoundTrip) {
  std::uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  const TCardinal128 value = TCardinal128::FromBytes(bytes);
  // Lane 0 holds 0x03020100, yet the text starts with 00010203, because it follows the stored
  // bytes and not the lane's numeric value.
  EXPECT_EQ(Cardinal128ToStr(value), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(StrToCardinal128("000102030405060708090a0b0c0d0e0f"), value);
  EXPECT_EQ(StrToCardinal128("000102030405060708090A0B0C0D0E0F"), value);
}

// The first two texts fail on length. The third has the full 32 characters, so it gets as far as
// the digit check and yields a different message.
TEST(HexTextTest, BadTextIsRefused) {
  // table: text -> message (why)
  const std::pair<std::string, std::string> cases[] = {
      {std::string(31, '0'), "EDSValidation: invalid Cardinal128 string"},  // one short
      {std::string(33, '0'), "EDSValidation: invalid Cardinal128 string"},  // one long
      {"0g" + std::string(30, '0'), "EDSValidation: DSCheckSum.HexCharToByte: invalid hex digit: \"g\""},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(MessageOf([&] { StrToCardinal128(text); }), message) << text;
  }
  EXPECT_EQ(MessageOf([] { StrToCardinal64("123"); }),
            "EDSValidation: DSCheckSum.StrToCardinal64: invalid 64-bit cardinal string");
}

TEST(HexTextTest, Cardinal64AndCardinal) {
  // Here each word is printed as a number, word 0 first: 171 is AB, padded to eight digits.
  EXPECT_EQ(Cardinal64ToStr(TCardinal64{{1, 171}}), "00000001000000AB");
  EXPECT_EQ(StrToCardinal64("00000001000000ab"), (TCardinal64{{1, 171}}));
  EXPECT_EQ(CardinalToStr(0xABCDEF), "00ABCDEF");
  EXPECT_TRUE(SameCardinal64(TCardinal64{{1, 2}}, TCardinal64{{1, 2}}));
  EXPECT_FALSE(SameCardinal128(TCardinal128{{1, 2, 3, 4}}, TCardinal128{{1, 2, 3, 0}}));
}

TEST(ReRaiseTest, ReplacesThePlaceholderInAnyCase) {
  try {
    try {
      throw rtl::EWriteError("disk full");
    } catch (...) {
      ReRaiseWithMessage("Copy failed: [E.MESSAGE]");
    }
  } catch (const rtl::EWriteError& e) {  // the same class comes back
    EXPECT_EQ(e.Message(), "Copy failed: disk full");
  }
  EXPECT_EQ(MessageOf([] { ReRaiseWithMessage("x"); }),
            "EDSValidation: DSGenUtil.ReRaiseWithMessage: this routine must be called from within an "
            "exception handler");
}

// The nested handlers imitate one error passing through two destructors: the first call marks and
// reports it, the second finds the mark and only rethrows.
TEST(ReRaiseTest, DestructorErrorsAreMarkedOnce) {
  int calls = 0;
  SetDestructorErrorCallback([&](const std::exception&) { ++calls; });
  std::string message;
  try {
    try {
      try {
        throw rtl::Exception("boom");
      } catch (...) {
        HandleDestructorError();
      }
    } catch (...) {
      HandleDestructorError();
    }
  } catch (const rtl::Exception& e) {
    message = e.Message();
  }
  // The callback holds a reference to the local `calls`, so it must be gone before the test
  // returns.
  SetDestructorErrorCallback(nullptr);
  EXPECT_EQ(message, "*WARNING* An error occurred in a destructor: boom");
  EXPECT_EQ(calls, 1);
}

TEST(OSResultTest, RaisesTheLastError) {
  EXPECT_NO_THROW(CheckOSResult(true));
  platform::win::SetLastError(5);
  try {
    CheckOSResultMsg(false, "Unable to create semaphore");
    FAIL();
  } catch (const rtl::EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), 5u);
    // Only the start is compared, since the rest is the system's own text for the code.
    EXPECT_EQ(e.Message().rfind("Unable to create semaphore: ", 0), 0u) << e.Message();
  }
}

TEST(ObjectIDTest, StandAloneRecordStartsAtZero) {
  EXPECT_EQ(ObjectIDRecord().NextID, 0);
  EXPECT_EQ(&ObjectIDRecord(), &ObjectIDRecord());
}

}  // namespace
}  // namespace twp
