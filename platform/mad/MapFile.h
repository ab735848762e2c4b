// The debug-map reader: turns a code address of this program into the unit
// (source file name without folder and extension), the routine and the source
// line that hold it, from the program's own debug information (DWARF line
// tables). A build without debug information (a stripped program) knows no
// names: every look-up then answers "no map".
//
// Thread-safety: every function may be called from any thread at once.
#pragma once

#include <string>

namespace twp::platform::mad {

struct TMapLocation {
  std::string unit;     // "WinVSS" for .../foundation/WinVSS.cpp
  std::string routine;  // "TVSSThread.Execute": namespace twp left out, "::" as "."
  int line = 0;
};

// Fills `out` and answers true when the map knows the address; false (and
// `out` untouched) when the address lies in code without debug information.
bool FindLocation(const void* address, TMapLocation& out);

// The routine part of a demangled C++ name: "twp::TVSSThread::Execute()"
// gives "TVSSThread.Execute"; argument lists and the namespace twp are left out.
std::string RoutineFromDemangled(const std::string& demangled);

}  // namespace twp::platform::mad
