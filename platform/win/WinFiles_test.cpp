/*
 * Exercises the Windows file calls against a real temporary tree and checks three things after a
 * call: its result, the last error, and what the native file system then holds. Most tests run a
 * table of cases in a loop, with the reason for a case printed on failure. Names go in through W
 * as Windows names and through N as native paths, so entries can be prepared or inspected behind
 * the calls' back. Share claims are tested within the process and across fork, and the sandbox
 * tests run once for each way of resolving paths.
 */
#include "platform/win/WinFiles.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "platform/win/SandboxRoot.h"
#include "platform/win/WinFileAttr.h"
#include "platform/win/WinFileTime.h"
#include "platform/win/WinFilesInternal.h"
#include "platform/win/WinFind.h"
#include "platform/win/WinFsTestUtil.h"

namespace twp::platform::win {
namespace {

using testing::WinFsTest;

// Sharing everything keeps an open from being refused over share modes, so that a test sees only
// the error it is about.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class WinFilesTest : public WinFsTest {};

// Runs the five dispositions, each with the file absent and present. The last error matters on
// success too: CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file yet leave
// ERROR_ALREADY_EXISTS.
TEST_F(WinFilesTest, CreationDispositionsAnswerAsWindows) {
  struct Case {
    DWORD disposition;
    bool exists;
    bool ok;
    DWORD error;         // last error after the call
    // An empty string and nullptr differ: the first wants a file of no bytes, the second wants no
    // file at all.
    const char* content;  // content afterwards (nullptr: no file)
    const char* why;
  };
  const Case cases[] = {
      {CREATE_NEW, false, true, 0, "", "creates"},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old", "never replaces"},
      {CREATE_ALWAYS, false, true, 0, "", "creates"},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "", "empties and says it existed"},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr, "needs the file"},
      {OPEN_EXISTING, true, true, 0, "old", "leaves the content"},
      {OPEN_ALWAYS, false, true, 0, "", "creates"},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old", "opens and says it existed"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr, "needs the file"},
      {TRUNCATE_EXISTING, true, true, 0, "", "empties"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A name of its own for each case, f0 to f9, keeps what one case leaves on disk from deciding
    // the next.
    const std::string rel = "f" + std::to_string(i++);
    if (c.exists) MakeFile(rel, "old");
    FileHandle h = CreateFileW(W(rel), GENERIC_READ | GENERIC_WRITE, 0, c.disposition, 0);
    EXPECT_EQ(h.IsValid(), c.ok) << c.why;
    // Read before Close, since a later call may overwrite the last error.
    EXPECT_EQ(GetLastError(), c.error) << c.why;
    h.Close();
    if (c.content) {
      EXPECT_EQ(ReadAll(rel), c.content) << c.why;
    } else {
      EXPECT_FALSE(Exists(rel)) << c.why;
    }
  }
}

// Cases share one set of entries, so their order counts. Only the last one recreates an entry; the
// others are refused or merely open what is there.
TEST_F(WinFilesTest, OpenRefusalsCarryTheWindowsCode) {
  MakeDir("dir");
  MakeFile("file");
  MakeFile("ro");
  ::chmod(N("ro").c_str(), 0444);
  MakeLink("dangling", N("missing"));
  // A FIFO without a writer blocks an ordinary open for reading, so the data case must be refused
  // before it can wait.
  ASSERT_EQ(::mkfifo(N("fifo").c_str(), 0644), 0);
  MakeFile("hidden");
  ASSERT_TRUE(SetFileAttributesW(W("hidden"), FILE_ATTRIBUTE_HIDDEN));
  struct Case { std::string name; DWORD access, disposition, flags; DWORD error; const char* why; };
  const Case cases[] = {
      {W("dir"), GENERIC_READ, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED, "folder without backup semantics"},
      {W("dir"), GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, 0, "folder with backup semantics"},
      {W("dir"), GENERIC_READ, CREATE_NEW, FILE_FLAG_BACKUP_SEMANTICS, ERROR_FILE_EXISTS, "folder in the way"},
      {W("file\\"), GENERIC_READ, OPEN_EXISTING, 0, ERROR_INVALID_NAME, "file named as a folder"},
      {W("missing\\f"), GENERIC_READ, OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND, "missing folder"},
      {W("file\\f"), GENERIC_READ, OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND, "a file used as a folder"},
      {W("ro"), GENERIC_WRITE, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED, "read-only file for writing"},
      {W("ro"), GENERIC_READ, CREATE_ALWAYS, 0, ERROR_ACCESS_DENIED, "read-only file recreated"},
      {W("ro"), GENERIC_READ, OPEN_EXISTING, 0, 0, "read-only file for reading"},
      {W("file"), GENERIC_READ, TRUNCATE_EXISTING, 0, ERROR_INVALID_PARAMETER, "truncating needs write access"},
      {W("file"), GENERIC_READ, 0, 0, ERROR_INVALID_PARAMETER, "no disposition"},
      {W("fifo"), GENERIC_READ, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED, "FIFO data would hang a worker"},
      {W("fifo"), FILE_READ_ATTRIBUTES, OPEN_EXISTING, 0, 0, "FIFO attributes are fine"},
      {R"(\\?\C:\dev\null)", GENERIC_READ, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED, "device"},
      {W("dangling"), GENERIC_READ, OPEN_EXISTING, 0, ERROR_FILE_NOT_FOUND, "dangling link followed"},
      {W("dangling"), GENERIC_WRITE, CREATE_ALWAYS, 0, ERROR_ACCESS_DENIED, "never create through a dangling link"},
      {W("dangling"), GENERIC_WRITE, CREATE_NEW, 0, ERROR_FILE_EXISTS, "the link's name is taken"},
      {W("dangling"), FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, 0, "the link itself"},
      {W("hidden"), GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, ERROR_ACCESS_DENIED, "hidden file recreated as normal"},
      {W("hidden"), GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN, ERROR_ALREADY_EXISTS, "hidden file recreated as hidden"},
  };
  for (const auto& c : cases) {
    FileHandle h = CreateFileW(c.name, c.access, kShareAll, c.disposition, c.flags);
    // ERROR_ALREADY_EXISTS counts as success, because CREATE_ALWAYS reports it together with a
    // valid handle. Every other non-zero code must come with an invalid one.
    EXPECT_EQ(h.IsValid(), c.error == 0 || c.error == ERROR_ALREADY_EXISTS) << c.why;
    EXPECT_EQ(GetLastError(), c.error) << c.why;
  }
  EXPECT_FALSE(Exists("missing")) << "nothing created at a dangling link's target";
}

// Read-only applies to later opens, not to the handle that created the file. The archive bit is
// added unasked: hidden and read-only (0x2 | 0x1) are requested, and 0x23 comes back.
TEST_F(WinFilesTest, CreatedFilesTakeTheAttributesAsked) {
  FileHandle h = CreateFileW(W("new"), GENERIC_WRITE, 0, CREATE_NEW,
                             FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(h);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "x", 1, &n)) << "the handle stays writable";
  h.Close();
  EXPECT_EQ(GetFileAttributesW(W("new")),
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
}

// Covers the plain case, two refusals, and a name that changes hands while the handle is open.
TEST_F(WinFilesTest, DeleteOnCloseRemovesTheFileItOpened) {
  FileHandle h = CreateFileW(W("tmp"), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, CREATE_NEW,
                             FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_TRUE(h);
  // The name stays visible while the handle is open; only closing removes it.
  EXPECT_TRUE(Exists("tmp"));
  h.Close();
  EXPECT_FALSE(Exists("tmp"));
  MakeFile("kept");
  // The refusal must come without deleting anything, as "kept" is used again below.
  EXPECT_FALSE(CreateFileW(W("kept"), GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "delete-on-close needs DELETE access";
  MakeFile("ro");
  ::chmod(N("ro").c_str(), 0444);
  // Asking for DELETE is not enough on a read-only file: the open itself is refused, not the later
  // removal.
  EXPECT_FALSE(CreateFileW(W("ro"), DELETE, kShareAll, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A name that was replaced meanwhile is not deleted in its stead.
  FileHandle moved = CreateFileW(W("kept"), GENERIC_READ | DELETE, kShareAll, OPEN_EXISTING,
                                 FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_TRUE(moved);
  // Allowed because kShareAll includes FILE_SHARE_DELETE. The handle now belongs to the inode
  // called "elsewhere", while the record still remembers the name "kept".
  ASSERT_TRUE(MoveFileExW(W("kept"), W("elsewhere"), 0));
  MakeFile("kept", "new");
  moved.Close();
  // Closing compares the inode under the remembered name with its own; the new "kept" is another
  // inode and survives.
  EXPECT_EQ(ReadAll("kept"), "new");
}

// One handle carries its position through the whole test, so each step depends on the ones before
// it: inserting a read or a seek changes the numbers that follow.
TEST_F(WinFilesTest, ReadsWritesSeeksAndCuts) {
  FileHandle h = CreateFileW(W("f"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, 0);
  ASSERT_TRUE(h);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n));
  EXPECT_EQ(n, 11u);
  std::int64_t pos = -1;
  ASSERT_TRUE(SetFilePointerEx(h, 6, &pos, FILE_BEGIN));
  EXPECT_EQ(pos, 6);
  char buf[16] = {};
  // The buffer holds 16 bytes but only 5 remain after offset 6, so n is 5 and the position ends at
  // 11.
  ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n));
  EXPECT_EQ(std::string(buf, n), "world");
  ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n));
  EXPECT_EQ(n, 0u) << "end of file reads nothing and succeeds";
  // Counted from the end: 11 - 5 = 6. The next call steps back one from there, to 5.
  ASSERT_TRUE(SetFilePointerEx(h, -5, &pos, FILE_END));
  EXPECT_EQ(pos, 6);
  ASSERT_TRUE(SetFilePointerEx(h, -1, &pos, FILE_CURRENT));
  EXPECT_EQ(pos, 5);
  // 5 - 6 would be -1. The refused seek must leave the position at 5, which the cut below relies
  // on.
  EXPECT_FALSE(SetFilePointerEx(h, -6, &pos, FILE_CURRENT));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // 7 is none of the three seek origins.
  EXPECT_FALSE(SetFilePointerEx(h, 0, &pos, 7));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Cuts at the current position, not at a given size. Neither failed seek moved it, so 5 bytes,
  // "hello", remain.
  ASSERT_TRUE(SetEndOfFile(h));
  std::int64_t size = 0;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size, 5);
  EXPECT_TRUE(FlushFileBuffers(h));
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_EQ(info.nFileSizeLow, 5u);
  EXPECT_EQ(info.nNumberOfLinks, 1u);
  EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
  h.Close();
  EXPECT_EQ(ReadAll("f"), "hello");

  // The handles r, w and a are open together on one file; each shares everything, so the refusals
  // come from the access asked for at opening and not from share modes.
  FileHandle r = CreateFileW(W("f"), GENERIC_READ, kShareAll, OPEN_EXISTING, 0);
  EXPECT_FALSE(WriteFile(r, "x", 1, &n));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetEndOfFile(r));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  FileHandle w = CreateFileW(W("f"), GENERIC_WRITE, kShareAll, OPEN_EXISTING, 0);
  EXPECT_FALSE(ReadFile(w, buf, 1, &n));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Opened without any seek on a file of 5 bytes, so a write at position 0 would give "!ello"
  // instead.
  FileHandle a = CreateFileW(W("f"), FILE_APPEND_DATA, kShareAll, OPEN_EXISTING, 0);
  ASSERT_TRUE(WriteFile(a, "!", 1, &n));
  a.Close();
  EXPECT_EQ(ReadAll("f"), "hello!") << "append-only access writes at the end";
  // A handle that was never opened must be refused by its own check, before any descriptor is
  // used.
  FileHandle invalid;
  EXPECT_FALSE(ReadFile(invalid, buf, 1, &n));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(invalid));
}

// A conflict is looked for in both directions: the second open's access must be admitted by the
// first one's share mode, and the first one's access by the second's. A writer sharing reading
// followed by a reader sharing only reading passes the first check and fails the second. Opens for
// attributes alone have no data access and take no part, even with share mode 0.
TEST_F(WinFilesTest, ShareModesConflictExactlyWhenWindowsSays) {
  struct Open { DWORD access, share; };
  struct Case { Open first, second; bool ok; const char* why; };
  constexpr DWORD R = FILE_SHARE_READ, Wr = FILE_SHARE_WRITE, D = FILE_SHARE_DELETE;
  // GENERIC_ALL includes reading, writing and deleting, so the open that follows it has to share
  // all three. FILE_APPEND_DATA counts as writing and FILE_EXECUTE as reading.
  const Case cases[] = {
      {{GENERIC_READ, R}, {GENERIC_READ, R}, true, "readers sharing reading"},
      {{GENERIC_READ, R}, {GENERIC_WRITE, R | Wr}, false, "first denies writing"},
      {{GENERIC_WRITE, R}, {GENERIC_READ, R | Wr}, true, "reader admits the writer"},
      {{GENERIC_WRITE, R}, {GENERIC_READ, R}, false, "second would deny the writer"},
      {{GENERIC_READ, 0}, {FILE_READ_ATTRIBUTES, 0}, true, "attributes never conflict"},
      {{FILE_WRITE_ATTRIBUTES, 0}, {GENERIC_READ, 0}, true, "attribute opens claim nothing"},
      {{GENERIC_READ, R | Wr}, {DELETE, R | Wr | D}, false, "delete needs FILE_SHARE_DELETE"},
      {{GENERIC_READ, R | Wr | D}, {DELETE, R | Wr | D}, true, "delete shared"},
      {{GENERIC_ALL, R | Wr | D}, {GENERIC_READ, R | Wr | D}, true, "all access, all shared"},
      {{GENERIC_READ, 0}, {GENERIC_READ, R | Wr}, false, "exclusive first"},
      {{FILE_READ_DATA, R}, {FILE_APPEND_DATA, R | Wr}, false, "append is writing"},
      {{FILE_EXECUTE, R}, {GENERIC_READ, R}, true, "execute is reading"},
  };
  MakeFile("f");
  for (const auto& c : cases) {
    // Both handles live inside the loop body, so their claims are released before the next case
    // opens the same file.
    FileHandle a = CreateFileW(W("f"), c.first.access, c.first.share, OPEN_EXISTING, 0);
    ASSERT_TRUE(a) << c.why;
    FileHandle b = CreateFileW(W("f"), c.second.access, c.second.share, OPEN_EXISTING, 0);
    EXPECT_EQ(b.IsValid(), c.ok) << c.why;
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << c.why;
    }
  }
  // A closed handle no longer claims anything.
  FileHandle a = CreateFileW(W("f"), GENERIC_READ, 0, OPEN_EXISTING, 0);
  // The first handle shared nothing; if its claim outlived Close, the exclusive writer on the next
  // line would be refused.
  a.Close();
  EXPECT_TRUE(CreateFileW(W("f"), GENERIC_WRITE, 0, OPEN_EXISTING, 0).IsValid());
}

// Deleting, renaming and being replaced all need each open handle on the entry to have shared
// deletion. The braces bound the life of the handles, and the later blocks rely on the earlier
// refusals having left f in place.
TEST_F(WinFilesTest, DeletesAndRenamesRespectOpenHandles) {
  MakeFile("f");
  MakeFile("g");
  MakeDir("d");
  {
    FileHandle h = CreateFileW(W("f"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    EXPECT_FALSE(DeleteFileW(W("f")));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileExW(W("f"), W("f2"), 0));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // Here g is moved and nobody has it open; it is the target f, which would lose its name, whose
    // handle forbids the move.
    EXPECT_FALSE(MoveFileExW(W("g"), W("f"), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << "the file to be replaced is open";
  }
  {
    FileHandle h = CreateFileW(W("f"), GENERIC_READ, kShareAll, OPEN_EXISTING, 0);
    // Claims are held by device and inode, not by name, so the deletion under the new name f2
    // still meets this handle's claim, which allows it.
    EXPECT_TRUE(MoveFileExW(W("f"), W("f2"), 0));
    EXPECT_TRUE(DeleteFileW(W("f2")));
  }
  {
    // Sharing reading and writing is not enough for a folder either; FILE_SHARE_DELETE is what is
    // missing.
    FileHandle h = CreateFileW(W("d"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_TRUE(h);
    EXPECT_FALSE(RemoveDirectoryW(W("d")));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  }
  // The same call as in the block above now succeeds, which shows that the handle alone stood in
  // its way.
  EXPECT_TRUE(RemoveDirectoryW(W("d")));
}

// Runs `body` in a child process that knows nothing of this process's share
// table (as a separately started one); answers the child's exit code.
template <typename Body>
int InChild(Body body) {
  // Fork copies the claims table along with the rest of memory. The parent's descriptors are
  // inherited too, but a file the child opens anew gets its own open file description, so the
  // parent's locks still conflict with it.
  const pid_t pid = ::fork();
  // The child drops the copied claims first; otherwise the in-process table would refuse the open
  // and the locks would go untested. It leaves through _exit, so it neither returns into the test
  // runner nor runs the parent's exit handlers.
  if (pid == 0) {
    ForgetShareClaimsForTesting();
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit status carries only 8 bits, enough for 0 and 32. A child ended by a signal answers
  // 255, which no expectation here accepts.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// The parent holds a handle while children try to open or delete the same file. As they have no
// claims of their own to look at, each 32 must come from the locks on the file.
TEST_F(WinFilesTest, AnotherProcessIsStoppedByTheLocks) {
  MakeFile("f");
  const std::string name = W("f");
  auto child_open = [&](DWORD access, DWORD share) {
    return InChild([&] {
      // The handle is closed when the body returns, before the child exits, so one child's open
      // does not hinder the next.
      FileHandle h = CreateFileW(name, access, share, OPEN_EXISTING, 0);
      return h ? 0 : static_cast<int>(GetLastError());
    });
  };
  {
    FileHandle h = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    ASSERT_TRUE(h);
    EXPECT_EQ(child_open(GENERIC_READ, kShareAll), 0) << "reading is shared";
    EXPECT_EQ(child_open(GENERIC_WRITE, kShareAll), 32) << "writing is denied";
    // The child shares only deletion, and so would forbid the reading the parent already does. The
    // conflict is found from the newcomer's side, though the parent's own share mode admits a
    // reader.
    EXPECT_EQ(child_open(GENERIC_READ, FILE_SHARE_DELETE), 32) << "the child would deny our reading";
    EXPECT_EQ(InChild([&] { return DeleteFileW(name) ? 0 : static_cast<int>(GetLastError()); }), 32);
  }
  {
    // A read lock needs a descriptor open for reading, which a write-only open does not have; the
    // record keeps an extra readable one for this.
    FileHandle h = CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, 0);
    ASSERT_TRUE(h) << "a write-only open still tells other processes";
    EXPECT_EQ(child_open(GENERIC_WRITE, kShareAll), 32);
    EXPECT_EQ(child_open(GENERIC_READ, kShareAll), 0);
  }
  // An exclusive open in the child succeeds only when both blocks have released their locks.
  EXPECT_EQ(child_open(GENERIC_WRITE, 0), 0) << "closed handles leave no locks";
}

// A link is judged by what it leads to, but only the link is ever removed. A successful call must
// also leave the last error at 0, so the expected code serves for both checks.
TEST_F(WinFilesTest, DeleteFileRemovesFilesAndLinksNeverFolders) {
  MakeDir("dir");
  MakeFile("file");
  MakeFile("ro");
  ::chmod(N("ro").c_str(), 0444);
  MakeFile("target", "keep");
  MakeLink("dangling", N("missing"));
  MakeLink("filelink", N("target"));
  MakeLink("dirlink", N("dir"));
  struct Case { std::string rel; DWORD error; const char* why; };
  const Case cases[] = {
      {"file", 0, "plain file"},
      {"dangling", 0, "a dangling link is deleted, not reported missing"},
      {"filelink", 0, "the link goes, its target stays"},
      {"missing", ERROR_FILE_NOT_FOUND, "missing"},
      {"nodir/f", ERROR_PATH_NOT_FOUND, "missing folder"},
      {"dir", ERROR_ACCESS_DENIED, "folder"},
      {"dirlink", ERROR_ACCESS_DENIED, "a folder link needs RemoveDirectory"},
      {"ro", ERROR_ACCESS_DENIED, "read-only file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeleteFileW(W(c.rel)), c.error == 0) << c.why;
    EXPECT_EQ(GetLastError(), c.error) << c.why;
    if (c.error == 0) {
      EXPECT_FALSE(Exists(c.rel)) << c.why;
    }
  }
  EXPECT_EQ(ReadAll("target"), "keep");
  // The root of a mapping is a folder that must not be deletable by name.
  EXPECT_FALSE(DeleteFileW(R"(\\?\T:\)"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// Cases build on each other: "new" is created, then found to exist, and later removed as an empty
// folder. Reordering the rows breaks the expectations.
TEST_F(WinFilesTest, FolderCreationAndRemoval) {
  MakeDir("full");
  MakeFile("full/f");
  MakeFile("file");
  MakeDir("target");
  MakeLink("dirlink", N("target"));
  MakeLink("filelink", N("file"));
  MakeLink("dangling", N("missing"));
  MakeDir("ro");
  // Set through the Windows call, because a folder's read-only bit is kept among the stored
  // attribute bits and not taken from its mode.
  ASSERT_TRUE(SetFileAttributesW(W("ro"), FILE_ATTRIBUTE_READONLY));
  struct Case { bool create; std::string rel; DWORD error; const char* why; };
  const Case cases[] = {
      {true, "new", 0, "creates"},
      {true, "new\\", ERROR_ALREADY_EXISTS, "exists (trailing backslash)"},
      {true, "file", ERROR_ALREADY_EXISTS, "a file of that name"},
      {true, "no/sub", ERROR_PATH_NOT_FOUND, "missing parent"},
      {false, "new", 0, "removes an empty folder"},
      {false, "full", ERROR_DIR_NOT_EMPTY, "not empty"},
      {false, "file", ERROR_DIRECTORY, "a file"},
      {false, "filelink", ERROR_DIRECTORY, "a file link"},
      {false, "missing", ERROR_FILE_NOT_FOUND, "missing"},
      {false, "ro", ERROR_ACCESS_DENIED, "read-only folder"},
      {false, "dirlink", 0, "the folder link goes, its target stays"},
      {false, "dangling", ERROR_DIRECTORY, "a dangling link is a file link"},
  };
  for (const auto& c : cases) {
    // One loop serves both calls, since the create flag picks which one the row is about.
    const bool ok = c.create ? CreateDirectoryW(W(c.rel)) : RemoveDirectoryW(W(c.rel));
    EXPECT_EQ(ok, c.error == 0) << c.why;
    EXPECT_EQ(GetLastError(), c.error) << c.why;
  }
  EXPECT_TRUE(Exists("target"));
  EXPECT_FALSE(Exists("dirlink"));
  EXPECT_TRUE(Exists("filelink"));
  // The two removals divide links between them: a dangling one is refused as a folder above, so it
  // must still be there for this call to take.
  EXPECT_TRUE(DeleteFileW(W("dangling"))) << "what a folder removal refuses, deleting takes";
}

// A move may replace a file when asked to, even a read-only one, but a folder neither replaces nor
// is replaced. Refused moves must leave the target as it was.
TEST_F(WinFilesTest, MovesReplaceFilesButNeverFolders) {
  struct Case {
    const char* from;
    const char* to;
    DWORD flags;
    DWORD error;
    const char* why;
  };
  const Case cases[] = {
      {"a", "a2", 0, 0, "plain rename"},
      {"a", "b", 0, ERROR_ALREADY_EXISTS, "existing target without replace"},
      {"a", "b", MOVEFILE_REPLACE_EXISTING, 0, "existing file replaced"},
      {"a", "robj", MOVEFILE_REPLACE_EXISTING, 0, "a read-only file is replaced too"},
      {"a", "dir", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED, "a folder is never replaced"},
      {"dir", "b", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED, "a folder replaces nothing"},
      {"dir", "dir2", 0, 0, "folder rename"},
      {"missing", "b", MOVEFILE_REPLACE_EXISTING, ERROR_FILE_NOT_FOUND, "missing source"},
      {"a", "nodir/x", 0, ERROR_PATH_NOT_FOUND, "missing target folder"},
      {"a", "a", 0, 0, "same name"},
      {"a", "A", 0, 0, "case-only rename"},
      {"a", "b", MOVEFILE_DELAY_UNTIL_REBOOT, ERROR_NOT_SUPPORTED, "no delayed moves"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own folder, c0 to c11, holding the same four entries, since a successful
    // move uses them up.
    const std::string d = "c" + std::to_string(i++) + "/";
    MakeDir(d + "dir");
    MakeFile(d + "a", "A-content");
    MakeFile(d + "b", "B-content");
    MakeFile(d + "robj", "R");
    ::chmod(N(d + "robj").c_str(), 0444);
    EXPECT_EQ(MoveFileExW(W(d + c.from), W(d + c.to), c.flags), c.error == 0) << c.why;
    EXPECT_EQ(GetLastError(), c.error) << c.why;
    // Only moves of "a" to a different spelling have content to follow. "A" differs from "a" here,
    // so a case-only rename must really change the native name; a move to the same name must leave
    // the file where it is.
    if (c.error == 0 && std::string(c.from) == "a" && std::string(c.to) != "a") {
      EXPECT_EQ(ReadAll(d + c.to), "A-content") << c.why;
      EXPECT_FALSE(Exists(d + "a")) << c.why;
    }
    if (c.error != 0) {
      // Checked whatever the target of the case was: b must survive a refused replacement as well
      // as a missing source.
      EXPECT_EQ(ReadAll(d + "b"), "B-content") << "target untouched: " << c.why;
    }
  }
}

// The destination is checked for content, attributes and time, then reused as an existing target.
// The bits copied to it are what make the later overwrite fail.
TEST_F(WinFilesTest, CopyKeepsDataTimeAndAttributes) {
  MakeFile("src", "payload");
  ASSERT_TRUE(SetFileAttributesW(W("src"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  // In units of 100 ns the last seven digits are a fraction of 0.1234567 s, so a copy that kept
  // whole seconds or microseconds would not compare equal.
  FILETIME when = UInt64ToFileTime(132'000'000'001'234'567ULL);
  // Null pointers stand for the times not being set; only the last write time is given.
  ASSERT_TRUE(SetFileTimeByName(W("src"), nullptr, nullptr, &when));
  ASSERT_TRUE(CopyFileW(W("src"), W("dst"), true));
  EXPECT_EQ(ReadAll("dst"), "payload");
  EXPECT_EQ(GetFileAttributesW(W("dst")), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  FILETIME got;
  ASSERT_TRUE(GetFileTimeByName(W("dst"), nullptr, nullptr, &got));
  EXPECT_EQ(FileTimeToUInt64(got), FileTimeToUInt64(when));
  // With the last argument true an existing destination is refused whatever its attributes are,
  // hence the different code from the next attempt.
  EXPECT_FALSE(CopyFileW(W("src"), W("dst"), true));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  // Replacement is allowed this time, but dst became hidden through the first copy.
  EXPECT_FALSE(CopyFileW(W("src"), W("dst"), false));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "Windows never overwrites a hidden file";
  MakeFile("plain", "old");
  ASSERT_TRUE(CopyFileW(W("src"), W("plain"), false)) << GetLastError();
  EXPECT_EQ(ReadAll("plain"), "payload");
  EXPECT_FALSE(CopyFileW(W("missing"), W("x"), false));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A missing source must be noticed before the destination is created, or an empty x would be
  // left behind.
  EXPECT_FALSE(Exists("x"));
}

// Links made natively are read back as Windows text, and links made through the Windows call are
// checked in their native text. The targets need not exist, as only the text is converted.
TEST_F(WinFilesTest, LinkTargetsComeBackInWindowsForm) {
  MakeDir("dir");
  MakeLink("abs", N("dir/f"));
  MakeLink("rel", "../up/x");
  // A colon is an ordinary character in a native name but cannot stand inside a Windows one, so
  // this text has no Windows form.
  MakeLink("odd", "a:b");
  MakeFile("plain");
  std::string target;
  bool relative = true;
  ASSERT_TRUE(GetSymbolicLinkTarget(W("abs"), &target, &relative));
  EXPECT_EQ(target, R"(T:\dir\f)");
  EXPECT_FALSE(relative);
  ASSERT_TRUE(GetSymbolicLinkTarget(W("rel"), &target, &relative));
  EXPECT_EQ(target, R"(..\up\x)");
  EXPECT_TRUE(relative);
  EXPECT_FALSE(GetSymbolicLinkTarget(W("odd"), &target, &relative));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_REPARSE_DATA);
  EXPECT_FALSE(GetSymbolicLinkTarget(W("plain"), &target, &relative));
  EXPECT_EQ(GetLastError(), ERROR_NOT_A_REPARSE_POINT);

  ASSERT_TRUE(CreateSymbolicLinkW(W("made"), R"(T:\dir)"));
  ASSERT_TRUE(GetSymbolicLinkTarget(W("made"), &target, &relative));
  EXPECT_EQ(target, R"(T:\dir)");
  ASSERT_TRUE(CreateSymbolicLinkW(W("made2"), R"(..\dir)"));
  // readlink adds no terminator; the zeroed buffer, read one byte short of its size, supplies it
  // for the string comparison.
  char buf[64] = {};
  ASSERT_GT(::readlink(N("made2").c_str(), buf, sizeof(buf) - 1), 0);
  EXPECT_STREQ(buf, "../dir");
  EXPECT_FALSE(CreateSymbolicLinkW(W("made"), R"(T:\dir)"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

// The answer comes from the opened file and not from the name used, so "via" disappears from it:
// via\f comes back as \dir\f.
TEST_F(WinFilesTest, FinalPathNamesAreRealPaths) {
  MakeDir("dir");
  MakeFile("dir/f");
  MakeLink("via", N("dir"));
  FileHandle h = CreateFileW(W("via\\f"), GENERIC_READ, kShareAll, OPEN_EXISTING, 0);
  ASSERT_TRUE(h);
  std::string path;
  ASSERT_TRUE(GetFinalPathNameByHandleW(h, &path, VOLUME_NAME_DOS));
  EXPECT_EQ(path, R"(\\?\T:\dir\f)");
  ASSERT_TRUE(GetFinalPathNameByHandleW(h, &path, VOLUME_NAME_NONE));
  EXPECT_EQ(path, R"(\dir\f)");
  EXPECT_FALSE(GetFinalPathNameByHandleW(h, &path, VOLUME_NAME_GUID));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  // The file now lies beneath two mappings, T: and the share. The open handle is kept, so the name
  // is worked out anew at each call.
  ASSERT_TRUE(SetShareMap("srv\\share=" + N("dir")));
  ASSERT_TRUE(GetFinalPathNameByHandleW(h, &path, VOLUME_NAME_DOS));
  EXPECT_EQ(path, R"(\\?\UNC\srv\share\f)") << "the deepest mapping names it";
  SetShareMap("");
}

// The amounts depend on the machine, so only their order is checked. Space reserved for privileged
// users makes the caller's share smaller than the total free space.
TEST_F(WinFilesTest, FreeSpaceOfTheFileSystem) {
  std::uint64_t free_to_caller = 0, total = 0, total_free = 0;
  ASSERT_TRUE(GetDiskFreeSpaceExW(W(""), &free_to_caller, &total, &total_free));
  EXPECT_GT(total, 0u);
  EXPECT_LE(free_to_caller, total_free);
  EXPECT_LE(total_free, total);
  // The folder error is expected even though no output is asked for.
  EXPECT_FALSE(GetDiskFreeSpaceExW(W("missing\\x"), nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// Files are made by the test's own user, then the calls run under another file-system identity.
// The root is opened to 0755 first, so that the refusals come from the entries and not from
// failing to reach them.
TEST_F(WinFilesTest, PermissionsOfTheCallerHold) {
  ::chmod(root_.c_str(), 0755);
  MakeFile("secret", "s");
  ::chmod(N("secret").c_str(), 0600);
  MakeDir("closed");
  ::chmod(N("closed").c_str(), 0700);
  // Holds until the end of the test, so entries have to be created before this line.
  testing::ScopedFsIdentity nobody(testing::kNobody, testing::kNobody);
  EXPECT_FALSE(CreateFileW(W("secret"), GENERIC_READ, kShareAll, OPEN_EXISTING, 0).IsValid());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The file's mode 0600 stops reading its data, not looking at its metadata; such an open holds a
  // descriptor that gives no data access.
  EXPECT_TRUE(CreateFileW(W("secret"), FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, 0).IsValid())
      << "attributes need no read permission";
  EXPECT_FALSE(CreateFileW(W("closed\\f"), GENERIC_WRITE, 0, CREATE_NEW, 0).IsValid());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Removing a name needs write permission on its folder, which 0755 withholds from others; the
  // mode of the file itself is not what decides.
  EXPECT_FALSE(DeleteFileW(W("secret")));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// ---- sandbox ----

class SandboxTest : public WinFsTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Builds a sandbox "box" beside a folder it must not reach, with three ways out: a link to a
  // folder, a link to a file, and a relative link climbing above the root.
  void SetUp() override {
    WinFsTest::SetUp();
    // Chooses how paths are resolved, so the same expectations hold for both ways; set before any
    // sandboxed name is looked up.
    sandbox::ForceComponentWalkForTesting(GetParam());
    MakeDir("outside");
    MakeFile("outside/secret.txt", "secret");
    MakeDir("box/inner");
    MakeFile("box/inner/f.txt", "inside");
    MakeLink("box/esc", N("outside"));
    MakeLink("box/escf", N("outside/secret.txt"));
    MakeLink("box/up", "../outside");
    // Comes last, after the links that lead outside have been made.
    ASSERT_TRUE(SetSandboxRoot(N("box")));
  }
  void TearDown() override {
    // Switched off again so that tests running afterwards do not inherit the forced walk.
    sandbox::ForceComponentWalkForTesting(false);
    WinFsTest::TearDown();
  }
};

// Each case tries to reach "outside" through one of the links by a different call. Refusal alone
// would not prove much, so the files outside are examined afterwards as well.
TEST_P(SandboxTest, LinksNeverLeadOutside) {
  EXPECT_EQ(GetSandboxRoot(), N("box"));
  // The cases differ in arguments and result types, so each is wrapped as a yes-or-no call. The
  // wrappers refer to t and fd, which must outlive the table.
  struct Case { const char* what; std::function<bool()> call; };
  FILETIME t = UInt64ToFileTime(130'000'000'000'000'000ULL);
  WIN32_FIND_DATAW fd;
  const Case cases[] = {
      {"open a file link", [&] { return CreateFileW(W("box/escf"), GENERIC_READ, kShareAll, OPEN_EXISTING, 0).IsValid(); }},
      {"open through a folder link", [&] { return CreateFileW(W("box/esc/secret.txt"), GENERIC_READ, kShareAll, OPEN_EXISTING, 0).IsValid(); }},
      {"open through a relative link", [&] { return CreateFileW(W("box/up/secret.txt"), GENERIC_READ, kShareAll, OPEN_EXISTING, 0).IsValid(); }},
      {"create through a link", [&] { return CreateFileW(W("box/esc/new.txt"), GENERIC_WRITE, 0, CREATE_NEW, 0).IsValid(); }},
      {"delete through a link", [&] { return DeleteFileW(W("box/esc/secret.txt")); }},
      {"move out through a link", [&] { return MoveFileExW(W("box/esc/secret.txt"), W("box/stolen"), 0); }},
      {"move in through a link", [&] { return MoveFileExW(W("box/inner/f.txt"), W("box/esc/planted"), 0); }},
      {"folder through a link", [&] { return CreateDirectoryW(W("box/esc/d")); }},
      {"attributes through a link", [&] { return SetFileAttributesW(W("box/esc/secret.txt"), FILE_ATTRIBUTE_HIDDEN); }},
      {"times through a link", [&] { return SetFileTimeByName(W("box/esc/secret.txt"), nullptr, nullptr, &t); }},
      {"times of a followed link", [&] { return SetFileTimeByName(W("box/escf"), nullptr, nullptr, &t, true); }},
      {"search through a link", [&] { return FindFirstFileW(W("box/esc/*"), &fd).IsValid(); }},
      {"copy out of a link", [&] { return CopyFileW(W("box/escf"), W("box/copy"), true); }},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << c.what;
  }
  EXPECT_EQ(ReadAll("outside/secret.txt"), "secret");
  EXPECT_FALSE(Exists("outside/new.txt"));
  EXPECT_FALSE(Exists("outside/planted"));
  EXPECT_FALSE(Exists("outside/d"));
  EXPECT_FALSE(Exists("box/copy"));
  // The name is given directly and not through a link, so it can be read; a hidden bit here would
  // show that the attributes case got through.
  EXPECT_EQ(GetFileAttributesW(W("outside/secret.txt")), FILE_ATTRIBUTE_ARCHIVE);
  // ".." of the sandbox root shows the root itself, not the folder above.
  const FILETIME old_time = UInt64ToFileTime(120000000000000000ULL);
  // Marks the folder above the sandbox with a recognisable old time. If the search described that
  // folder as "..", this time would appear in its entry.
  ASSERT_TRUE(SetFileTimeByName(W(""), nullptr, nullptr, &old_time));
  FindHandle search = FindFirstFileW(W("box/*"), &fd);
  ASSERT_TRUE(search);
  // Without this flag the test would also pass when the search never reported "..".
  bool saw_dotdot = false;
  // The opening call has already filled fd with the first entry, so the body must run before the
  // next one is fetched.
  do {
    if (fd.cFileName == "..") {
      saw_dotdot = true;
      EXPECT_NE(FileTimeToUInt64(fd.ftLastWriteTime), FileTimeToUInt64(old_time));
    }
  } while (FindNextFileW(search, &fd));
  EXPECT_TRUE(saw_dotdot);
  // The links themselves may be looked at and removed.
  EXPECT_EQ(GetFileAttributesW(W("box/esc")) & FILE_ATTRIBUTE_REPARSE_POINT, FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_TRUE(DeleteFileW(W("box/escf")));
  EXPECT_TRUE(Exists("outside/secret.txt"));
}

// A folder removal takes folders and links to folders only; a link whose
// target it cannot see from inside the sandbox is a file link, as its
// attributes show, and stays.
TEST_P(SandboxTest, FolderRemovalTakesOnlyFolderLinks) {
  // Adds links that stay inside, absolute and relative, to set beside the ones that leave.
  MakeFile("box/inner/g.txt", "inside");
  MakeLink("box/absfile", N("box/inner/g.txt"));
  MakeLink("box/relfile", "inner/g.txt");
  MakeLink("box/reldir", "inner");
  struct Case { const char* rel; DWORD error; const char* why; };
  const Case cases[] = {
      {"box/escf", ERROR_DIRECTORY, "a link to a file outside"},
      {"box/esc", ERROR_DIRECTORY, "a link to a folder outside: its kind cannot be seen from inside"},
      {"box/absfile", ERROR_DIRECTORY, "an absolute link to a file inside"},
      {"box/relfile", ERROR_DIRECTORY, "a relative link to a file inside"},
      // The component walk follows no link, so it cannot tell this one either.
      {"box/reldir", GetParam() ? DWORD{ERROR_DIRECTORY} : 0, "a link to a folder inside goes, as a junction does"},
  };
  for (const auto& c : cases) {
    // The outcome for "reldir" depends on the parameter: it is removed under openat2 and refused
    // with ERROR_DIRECTORY under the component walk.
    EXPECT_EQ(RemoveDirectoryW(W(c.rel)), c.error == 0) << c.why;
    EXPECT_EQ(GetLastError(), c.error) << c.why;
    struct stat st {};
    // lstat looks at the link and does not follow it, so a refused link must still be present and
    // a removed one gone, whatever became of its target.
    EXPECT_EQ(::lstat(N(c.rel).c_str(), &st) == 0, c.error != 0) << c.why;
  }
  EXPECT_EQ(ReadAll("box/inner/g.txt"), "inside");
  EXPECT_EQ(ReadAll("outside/secret.txt"), "secret");
}

// The counterpart of the refusals: ordinary work beneath the root, the root itself, and names that
// never enter the sandbox must go on working.
TEST_P(SandboxTest, InsideAndOutsideStillWork) {
  EXPECT_TRUE(CreateFileW(W("box/inner/f.txt"), GENERIC_READ, kShareAll, OPEN_EXISTING, 0).IsValid());
  EXPECT_TRUE(CreateFileW(W("box/n.txt"), GENERIC_WRITE, 0, CREATE_NEW, 0).IsValid());
  EXPECT_TRUE(MoveFileExW(W("box/n.txt"), W("box/inner/m.txt"), 0));
  EXPECT_TRUE(CreateFileW(W("box"), GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS).IsValid())
      << "the root itself";
  EXPECT_TRUE(CreateFileW(W("outside/secret.txt"), GENERIC_READ, kShareAll, OPEN_EXISTING, 0).IsValid())
      << "names outside the sandbox are not resolved beneath it";
  // The component walk follows no link at all, so this case holds only for the other way. The
  // target ../inner/f.txt climbs from box/inner to box, the root, and no higher.
  if (!GetParam()) {
    MakeLink("box/inner/back", "../inner/f.txt");
    EXPECT_TRUE(CreateFileW(W("box/inner/back"), GENERIC_READ, kShareAll, OPEN_EXISTING, 0).IsValid())
        << "a relative link that stays inside";
  }
}

// Every TEST_P above runs twice, and the generator turns the parameter into the end of the test's
// name, so a failure tells which resolution it belongs to. The names must be unique and free of
// punctuation for the framework to accept them.
INSTANTIATE_TEST_SUITE_P(Resolution, SandboxTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

}  // namespace
}  // namespace twp::platform::win
