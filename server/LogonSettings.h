// What the logon and the administrator test read from the service's settings
// beyond the settings record: the record itself, checked to come from a store
// that could be read, whether a local password was ever set, and the
// administrators' group.
//
// Every read goes to the settings store anew. A store that cannot be read
// raises: the logon must never take a damaged store for one without a
// password.
//
// Thread-safety: every function may be called from any thread; the reads run
// as the service identity whatever the calling thread impersonates.
#pragma once

#include <string>

#include "server/ServiceSettings.h"

namespace twp {

struct TLogonSettings {
  TTWFSConfigRecord Config;   // TWMS host and port, local password hash, ...
  bool HasLocalHash = false;  // a LocalHash value exists (an empty one too)
};

// Raises rtl::Exception "The service settings cannot be read: ..." when the
// settings store cannot be read.
TLogonSettings LoadLogonSettings();

// The group whose members administer the service (`AdminGroup`, default "sudo").
std::string ReadAdminGroup();

}  // namespace twp
