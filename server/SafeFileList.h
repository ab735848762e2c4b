// The pending safe-copy list: the temporary files that uploads with a safe copy
// write into until "uploadfinish" renames them to their final names. The
// server deletes every file still listed when it is destroyed, and the process
// does so at its end, so that no unfinished temporary file stays behind.
//
// A name is listed only once the service has made that file, and the entry
// keeps which file it made and as whom: a leftover is deleted only while its
// path still leads to that very file through folders alone, and only with the
// rights of the identity that made it. Whatever fails these checks stays and
// is logged: a client must never get the service to delete a file that the
// client could not delete itself.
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

#include "server/LogCallBack.h"

namespace twp {

// Lists `aFilename` as the safe copy that the calling thread has just made
// (`aCreated`) or emptied, and holds open as the native descriptor `aFd`:
// its place, its inode and the thread's identity are kept. Duplicates are
// kept. False, and nothing listed, once the list has been freed or when the
// file cannot be pinned to its place (then it is never deleted as a leftover).
bool AddSafeFile(const std::string& aFilename, int aFd, bool aCreated);

// Removes every entry equal to `aFilename` (exact, case-sensitive). False once
// the list has been freed; True otherwise, also when nothing matched.
bool RemoveSafeFile(const std::string& aFilename);

// True when an entry of `aFilename` is a file that its upload made new (not
// an existing file that it emptied).
bool IsNewSafeFile(const std::string& aFilename);

// Deletes every listed file, first to last, as described above, and empties
// the list; with `aFree` the list is freed too. Does nothing once freed. Each
// leftover kept is reported through `aLog` (the system log when unset); a
// file already gone is no leftover.
void DeleteSafeFiles(bool aFree, const TLogCallBack& aLog = {});

// The names listed now, in the order added (empty once freed).
std::vector<std::string> PendingSafeFiles();

// Test seam: a list freed by a server's destruction lists again, so that
// tests of one process do not depend on which ran before.
void ReopenSafeFilesForTesting();

}  // namespace twp
