// The pending safe-copy list: the temporary files that uploads with a safe copy
// write into until "uploadfinish" renames them to their final names. The
// server deletes every file still listed when it is destroyed, and the process
// does so at its end, so that no unfinished temporary file stays behind.
//
// One list for the process, from program start until the first
// DeleteSafeFiles(true); after that nothing is listed any more.
//
// Thread-safety: every function may be called from any thread at once; each
// holds the list's lock for its whole duration (DeleteSafeFiles while it
// deletes the files).
#pragma once

#include <string>
#include <vector>

namespace twp {

// Appends `aFilename` (duplicates are kept). False, and nothing done, once the
// list has been freed.
bool AddSafeFile(const std::string& aFilename);

// Removes every entry equal to `aFilename` (exact, case-sensitive). False once
// the list has been freed; True otherwise, also when nothing matched.
bool RemoveSafeFile(const std::string& aFilename);

// Deletes every listed file, first to last, ignoring failures, and empties the
// list; with `aFree` the list is freed too. Does nothing once freed.
void DeleteSafeFiles(bool aFree);

// The names listed now, in the order added (empty once freed).
std::vector<std::string> PendingSafeFiles();

}  // namespace twp
