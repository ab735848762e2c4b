#include "platform/rtl/Classes.h"

#include <gtest/gtest.h>

#include "platform/rtl/SysUtils.h"

namespace twp::platform::rtl {
namespace {

TEST(TMemoryStreamTest, ReadWriteSeekAndExactBuffers) {
  TMemoryStream s;
  s.WriteBuffer("hello", 5);
  EXPECT_EQ(s.Size(), 5);
  s.SetPosition(1);
  char buf[8] = {};
  EXPECT_EQ(s.Read(buf, 8), 4);  // short read at the end
  EXPECT_STREQ(buf, "ello");
  s.SetPosition(3);
  EXPECT_THROW(s.ReadBuffer(buf, 3), EReadError);
  s.Seek(2, TSeekOrigin::soEnd);  // a write past the end fills the gap with zeros
  s.WriteBuffer("x", 1);
  EXPECT_EQ(s.Size(), 8);
  EXPECT_EQ(s.Bytes()[5], 0);
}

TEST(TMemoryStreamTest, CopyFromZeroCopiesAllFromTheStart) {
  TMemoryStream src;
  src.WriteBuffer("abc", 3);  // position now at the end
  TMemoryStream dst;
  EXPECT_EQ(dst.CopyFrom(src, 0), 3);
  EXPECT_EQ(std::string(dst.Bytes().begin(), dst.Bytes().end()), "abc");
}

TEST(ExceptionTest, ClassNamesAreTheRuntimeNames) {
  EXPECT_STREQ(ExceptionClassName(EFOpenError("x")), "EFOpenError");
  EXPECT_STREQ(ExceptionClassName(EConvertError("x")), "EConvertError");
  EXPECT_STREQ(ExceptionClassName(std::runtime_error("x")), "Exception");
}

}  // namespace
}  // namespace twp::platform::rtl
