// Path variables: names such as "%TWP_DESKTOP%" with which clients write
// machine-dependent folders, expanded on the service's machine.
//
// ExpandVariables replaces each known variable (letter case ignored) by its
// folder, in Windows form with a trailing backslash, as the special-folder
// table (foundation/WinSpecialFolders.h) gives it for the calling thread's
// user; "%TWP_VERSION%" gives the program's version. A variable whose folder
// this machine does not have (the start menu, the Windows folder, ...) stays
// in the text. Then every remaining %NAME% whose environment variable NAME
// (optionally written "TWP_ENV_NAME") is set is replaced by its value with a
// trailing backslash; a value that is an absolute native folder is written
// in Windows form.
//
// Thread-safety: pure functions; may be called from any thread at once.
#pragma once

#include <string>

namespace twp {

// The text with its path variables expanded. Exactly "%TWP_VARIABLES_TEST%"
// (letter case included) gives ListVariables().
std::string ExpandVariables(const std::string& aText);

// Every variable's expansion, each followed by LF CR ("\n\r"), in the list
// order of the variables.
std::string ListVariables();

}  // namespace twp
