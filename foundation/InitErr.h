// An error message for failures during program start, shown to a person who
// started the program by hand.
//
// Linux has no message boxes for a service: the message goes to standard
// error, the stand-in for the desktop error form. It is shown only when the
// program was started by hand without parameters; under systemd (the service
// session) or with parameters it is not.
//
// Thread-safety: may be called from any thread.
#pragma once

#include <string>

namespace twp {

// Writes "<program>: <aItem>: <aMessage>" to standard error unless the program
// runs as a service or was started with command-line parameters.
void ShowInitError(const std::string& aItem, const std::string& aMessage);

// The text ShowInitError shows.
std::string InitErrorText(const std::string& aItem, const std::string& aMessage);

}  // namespace twp
