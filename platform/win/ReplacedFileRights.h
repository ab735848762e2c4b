// The permission bits of a file that takes another's place by a rename. A
// rename puts the new inode, with its own bits, at the name; the service
// first gives the new file what the replaced one had, so that replacing a
// file through a temporary one leaves it open to exactly those it was open to
// before, as rewriting it in place does.
//
// Thread safety: may be called from any thread; acts with the calling
// thread's file-system identity.
#pragma once

#include <string_view>

namespace twp::platform::win {

// The bits a file made now gets when its maker names none: 0666 less the
// process's umask.
unsigned DefaultNewFileBits();

// Prepares the file `name` to take the place of `replaced` (Windows names):
// - when `replaced` is a regular file, `name` gets its permission bits (never
//   setuid, setgid or sticky) and its group; where the calling thread may not
//   give it that group, the group's bits are narrowed to those everyone else
//   had, so that no group gains what it could not do before;
// - when no regular file is at `replaced` (an empty `replaced` names none)
//   and `fresh` (the caller made `name` as a private temporary file), `name`
//   gets DefaultNewFileBits();
// - otherwise, and when `name` is no regular file, nothing changes.
// False with the last error set when `name` could not get what the replaced
// file had: the caller must not rename then.
bool TakeReplacedFileRights(std::string_view name, std::string_view replaced, bool fresh);

}  // namespace twp::platform::win
