// Name helper shared by the file-system layer's sources (not a public unit).
#pragma once

#include <string>

namespace twp::fsnames {

// Everything up to and including the last '\' or ':' ('' when none): the
// folder part of a name or search pattern.
std::string FolderPart(const std::string& name);

}  // namespace twp::fsnames
