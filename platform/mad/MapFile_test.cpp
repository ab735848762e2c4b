/*
 * Checks the address look-up against the test program's own debug information, so it needs a build
 * that has it, and the name shortening against a table of fixed strings.
 */
#include "platform/mad/MapFile.h"

#include <gtest/gtest.h>

namespace twp::platform::mad {
namespace {

// Inlined, this would yield the return address of the test body itself, a place in its caller.
[[gnu::noinline]] const void* AddressInHere() {
  // The return address is the instruction after the call, which may belong to a later line; one
  // byte back lies inside the call.
  return static_cast<const char*>(__builtin_return_address(0)) - 1;
}

TEST(MapFileTest, NamesTheUnitRoutineAndLineOfItsOwnCode) {
  const void* here = AddressInHere();
  // Must stay directly below the call, whose line it computes.
  const int line = __LINE__ - 1;
  TMapLocation loc;
  ASSERT_TRUE(FindLocation(here, loc)) << "the tests are built with debug information";
  EXPECT_EQ(loc.unit, "MapFile_test");
  // Searched for, not compared whole, because the TEST macro builds a longer routine name around
  // the test's name.
  EXPECT_NE(loc.routine.find("NamesTheUnitRoutineAndLineOfItsOwnCode"), std::string::npos) << loc.routine;
  EXPECT_EQ(loc.routine.find("::"), std::string::npos) << loc.routine;
  EXPECT_EQ(loc.line, line);
}

TEST(MapFileTest, AnAddressOutsideAnyCodeIsUnknown) {
  TMapLocation loc;
  // Static storage gives a valid address in the program's data, not its code.
  static const int data = 0;
  EXPECT_FALSE(FindLocation(&data, loc));
  EXPECT_FALSE(FindLocation(nullptr, loc));
}

TEST(MapFileTest, RoutineNamesDropArgumentsReturnTypesAndTheOwnNamespace) {
  const struct {
    const char* demangled;
    const char* routine;
  } cases[] = {
      {"twp::TVSSThread::Execute()", "TVSSThread.Execute"},
      {"twp::(anonymous namespace)::Helper(int, char const*)", "Helper"},
      {"void twp::Apply<std::map<int, int> >(int)", "Apply<std.map<int, int> >"},
      {"std::vector<int>::push_back(int const&)", "std.vector<int>.push_back"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoutineFromDemangled(c.demangled), c.routine) << c.demangled;
}

}  // namespace
}  // namespace twp::platform::mad
