/*
 * Cuts a name after its last separator, so "T:\a\*.txt" gives "T:\a\" and "T:f" gives "T:".
 */
#include "foundation/WindowsFSNames.h"

namespace twp::fsnames {

std::string FolderPart(const std::string& name) {
  const auto pos = name.find_last_of("\\:");
  return pos == std::string::npos ? std::string() : name.substr(0, pos + 1);
}

}  // namespace twp::fsnames
