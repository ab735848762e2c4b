/*
 * Answers questions about files and folders and creates or deletes them through Windows-style
 * calls, turning each outcome into a code, a Boolean or a sentinel. A name is put into wide form,
 * the call is made, and a failure is handed to the caller's callback. Existence and size ask for
 * the attributes first and fall back to a directory search when that fails without a clear answer.
 * The thread's last error links these steps, so it has to be read before any other call can change
 * it. Folder creation and the extended delete are recursive and build on the simpler operations
 * here.
 */
#include "foundation/WindowsFS.h"

#include <cstdio>
#include <exception>

#include "foundation/FindingFiles.h"
#include "foundation/FilenameUtils.h"
#include "foundation/WindowsFSNames.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFileAttr.h"
#include "platform/win/WinFiles.h"

namespace twp {

namespace win = platform::win;
using namespace fsnames;

namespace {

// These errors settle that the name is not there, so no search and no report follow. A bad network
// path counts only when the caller did not ask about the network; otherwise it must go on to
// NetworkIsDown.
bool IsPlainNo(DWORD err, bool network_counts) {
  return err == win::ERROR_FILE_NOT_FOUND || err == win::ERROR_PATH_NOT_FOUND ||
         err == win::ERROR_INVALID_NAME || (network_counts && err == win::ERROR_BAD_NETPATH);
}

// Serves both FileExists forms. A null network_down means the caller does not care about network
// trouble, and this also changes which errors end the look-up early.
bool FileExistsImpl(const std::string& file_name, bool* network_down,
                    const TWinFileErrCallback& cb, bool ignore_dirs) {
  if (network_down) *network_down = false;
  const DWORD attrs = win::GetFileAttributesW(TFilenameUtils::WideFilename(file_name));
  if (attrs != win::INVALID_FILE_ATTRIBUTES) {
    if (ignore_dirs && (attrs & win::FILE_ATTRIBUTE_DIRECTORY)) {
      // Code 0 marks a finding rather than a system error: the name exists but is of the wrong
      // kind.
      ReportWinFileErr(cb, CodeAddressHere(), 0, file_name, "Is folder, not file");
      return false;
    }
    return true;
  }
  if (IsPlainNo(win::GetLastError(), network_down == nullptr)) return false;
  // Errors such as access denied do not prove that the name is absent, so a search of its folder
  // gets the second say.
  TFindingFilesRec rec;
  if (TFindingFiles::FindFirstLegacy(file_name, rec, false, true, true)) {
    // Copied out before FindClose gives up the record.
    const DWORD found = rec.Details.Attr;
    TFindingFiles::FindClose(rec);
    if (ignore_dirs && (found & win::FILE_ATTRIBUTE_DIRECTORY)) {
      ReportWinFileErr(cb, CodeAddressHere(), 0, file_name, "Is folder, not file");
      return false;
    }
    return true;
  }
  // The error comes from the search record, not from the attribute call that failed before it.
  const DWORD err = rec.Details.LastError;
  // NetworkIsDown makes its own report, so for a network error the callback hears twice: "NetDown"
  // and then the file name.
  if (network_down) *network_down = TWindowsFS::NetworkIsDown(err, cb);
  ReportWinFileErr(cb, CodeAddressHere(), err, file_name);
  return false;
}

}  // namespace

std::string TWindowsFS::FileAttrToStr(std::int64_t attrs, const std::string& invalid,
                                      const std::string& none, bool brackets, bool pad,
                                      bool show_unknown) {
  std::string text;
  // The 64-bit parameter lets both failure marks arrive unchanged: -1 from the signed readers and
  // 0xFFFFFFFF from the unsigned ones.
  if (attrs < 0 || attrs == 0xFFFFFFFF) {
    text = invalid;
  } else if (attrs == 0) {
    text = none;
  } else {
    struct Letter { std::int64_t bit; char letter; };
    // The order of this table is the order of the letters in the text, and it is not the order of
    // the bits: 0x200 comes after 0x1000.
    static constexpr Letter kLetters[] = {
        {0x1, 'R'},     {0x2, 'H'},      {0x4, 'S'},      {0x10, 'D'},     {0x20, 'A'},
        {0x80, 'N'},    {0x100, 'T'},    {0x800, 'C'},    {0x1000, 'O'},   {0x200, 'P'},
        {0x400, 'J'},   {0x2000, 'I'},   {0x4000, 'E'},   {0x8000, 'V'},   {0x20000, 'X'},
        {0x400000, 'a'}, {0x80000, 'p'}, {0x100000, 'u'},
    };
    // Bits with a letter are removed as they are written, leaving those the table does not know.
    // 0x40001 gives "R (Unknown: 40000)".
    std::int64_t rest = attrs;
    // 0x21 gives "RA". With pad each of the 18 places is filled, so it becomes "R---A" followed by
    // 13 dashes and columns line up.
    for (const Letter& l : kLetters) {
      if (attrs & l.bit) {
        text.push_back(l.letter);
        rest &= ~l.bit;
      } else if (pad) {
        text.push_back('-');
      }
    }
    if (show_unknown && rest != 0) {
      // The longest text is 11 characters, 16 hex digits, the bracket and the closing zero, 29 in
      // all, so 48 is enough.
      char buf[48];
      std::snprintf(buf, sizeof buf, " (Unknown: %llX)", static_cast<unsigned long long>(rest));
      text += buf;
    }
  }
  // Applies to the invalid and none texts as well.
  if (brackets) text = "(" + text + ")";
  return text;
}


// ---- Attributes ----

DWORD TWindowsFS::GetFileAttr(const std::string& file_name, const TWinFileErrCallback& cb) {
  const DWORD attrs = win::GetFileAttributesW(TFilenameUtils::WideFilename(file_name));
  if (attrs == win::INVALID_FILE_ATTRIBUTES && cb) {
    // The callback may make calls that change the last error, so it is saved and put back for
    // callers that read it after the return.
    const DWORD err = win::GetLastError();
    ReportWinFileErr(cb, CodeAddressHere(), err, file_name);
    win::SetLastError(err);
  }
  return attrs;
}

DWORD TWindowsFS::SetFileAttr(const std::string& file_name, DWORD attrs,
                              const TWinFileErrCallback& cb) {
  // This is the mark of a failed read, so a caller can pass on what GetFileAttr returned without
  // checking it.
  if (attrs == win::INVALID_FILE_ATTRIBUTES) return 0;
  if (win::SetFileAttributesW(TFilenameUtils::WideFilename(file_name), attrs)) return 0;
  const DWORD err = win::GetLastError();
  if (cb) {
    ReportWinFileErr(cb, CodeAddressHere(), err, file_name);
    win::SetLastError(err);
  }
  return err;
}

TOldWinAttribs TWindowsFS::TWWideFileGetAttr(const std::string& file_name,
                                             const TWinFileErrCallback& cb) {
  const DWORD attrs = win::GetFileAttributesW(TFilenameUtils::WideFilename(file_name));
  if (attrs == win::INVALID_FILE_ATTRIBUTES) {
    ReportWinFileErr(cb, CodeAddressHere(), win::GetLastError(), file_name);
    return -1;
  }
  return static_cast<TOldWinAttribs>(attrs);
}

DWORD TWindowsFS::TWWideFileSetAttr(const std::string& file_name, TOldWinAttribs attrs,
                                    const TWinFileErrCallback& cb) {
  // Covers the -1 that TWWideFileGetAttr returns on failure.
  if (attrs < 0) return 0;
  if (win::SetFileAttributesW(TFilenameUtils::WideFilename(file_name), static_cast<DWORD>(attrs))) return 0;
  const DWORD err = win::GetLastError();
  ReportWinFileErr(cb, CodeAddressHere(), err, file_name);
  return err;
}

// ---- Sizes ----

std::int64_t TWindowsFS::GetFileSize(const std::string& file_name, const TWinFileErrCallback& cb) {
  // The two details are dropped here; the caller sees only -1.
  bool access_denied = false;
  bool network_down = false;
  return GetFileSize(file_name, access_denied, network_down, cb);
}

std::int64_t TWindowsFS::GetFileSize(const std::string& file_name, bool& access_denied,
                                     bool& network_down, const TWinFileErrCallback& cb) {
  access_denied = false;
  network_down = false;
  win::WIN32_FILE_ATTRIBUTE_DATA data;
  // The trailing separator is removed so that a folder name with one is looked up like the name
  // without it.
  if (win::GetFileAttributesExW(TFilenameUtils::ExcludeTrailingPathDelimiter(TFilenameUtils::WideFilename(file_name)), &data)) {
    return win::FileSizeOf(data.nFileSizeHigh, data.nFileSizeLow);
  }
  // Unlike FileExists, this searches after any error, a missing file included, so the error
  // reported is the search's.
  TFindingFilesRec rec;
  if (TFindingFiles::FindFirstLegacy(TFilenameUtils::ExcludeTrailingPathDelimiter(file_name), rec, false, true, true)) {
    const std::int64_t size = rec.Details.Size;
    TFindingFiles::FindClose(rec);
    return size;
  }
  const DWORD err = rec.Details.LastError;
  access_denied = err == win::ERROR_ACCESS_DENIED;
  // The network test is skipped when access was denied, so the two flags are never both true.
  network_down = access_denied ? false : NetworkIsDown(err, cb);
  ReportWinFileErr(cb, CodeAddressHere(), err, file_name);
  return -1;
}

// ---- Files and folders ----

bool TWindowsFS::FileExists(const std::string& file_name, const TWinFileErrCallback& cb,
                            bool ignore_dirs) {
  return FileExistsImpl(file_name, nullptr, cb, ignore_dirs);
}

bool TWindowsFS::FileExists(const std::string& file_name, bool& network_down,
                            const TWinFileErrCallback& cb, bool ignore_dirs) {
  return FileExistsImpl(file_name, &network_down, cb, ignore_dirs);
}

bool TWindowsFS::DirectoryExists(const std::string& dir, const TWinFileErrCallback& cb) {
  const DWORD attrs = win::GetFileAttributesW(TFilenameUtils::WideDirectory(dir));
  // A failed look-up is not reported; the callback hears only of a file standing where a folder
  // was expected.
  if (attrs == win::INVALID_FILE_ATTRIBUTES) return false;
  if (attrs & win::FILE_ATTRIBUTE_DIRECTORY) return true;
  ReportWinFileErr(cb, CodeAddressHere(), 0, dir, "File, not folder - " + std::to_string(attrs));
  return false;
}

DWORD TWindowsFS::ForceDirectories(const std::string& dir, bool ntfs_compress,
                                   const TWinFileErrCallback& cb) {
  try {
    if (dir.empty()) return 0;
    const std::string name = TFilenameUtils::ExcludeTrailingPathDelimiter(dir);
    // Names this short, such as a bare "C:", hold no folder to create, and they also end the
    // recursion.
    if (win::Utf16Length(name) < 3) return 0;
    if (DirectoryExists(name, cb)) return 0;
    const std::string parent = FolderPart(name);
    // A name that is its own parent would recurse without end.
    if (parent == name) return 0;
    // Parents come first: for C:\a\b with both levels missing, C:\a is made and then C:\a\b. An
    // error higher up skips the levels below it and is returned as it is.
    DWORD result = ForceDirectories(parent, ntfs_compress, cb);
    if (result == 0) result = CreateDirectory(name, ntfs_compress, cb);
    return result;
  } catch (const std::exception& e) {
    const DWORD err = win::GetLastError();
    ReportWinFileErr(cb, CodeAddressHere(), err, dir, e.what());
    return err;
  }
}

DWORD TWindowsFS::CreateDirectory(const std::string& dir, bool ntfs_compress,
                                  const TWinFileErrCallback& cb) {
  DWORD result = win::CreateDirectoryW(TFilenameUtils::WideDirectory(dir)) ? 0 : win::GetLastError();
  // The system gives this code for a folder and for a file of that name alike. FileExists with
  // ignore_dirs tells them apart: a file becomes ERROR_FILE_EXISTS, a folder becomes success,
  // though the callback still hears "Is folder, not file".
  if (result == win::ERROR_ALREADY_EXISTS) {
    result = FileExists(TFilenameUtils::ExcludeTrailingPathDelimiter(dir), cb, true) ? DWORD{win::ERROR_FILE_EXISTS} : DWORD{0};
  }
  if (result != 0) ReportWinFileErr(cb, CodeAddressHere(), result, dir);
  // Compression is a wish: where the file system has none, the folder stays as made.
  if (result == 0 && ntfs_compress) (void)CompressNTFSFile(TFilenameUtils::WrapDirectory(dir), nullptr);
  return result;
}

DWORD TWindowsFS::DeleteFile(const std::string& file_name, const TWinFileErrCallback& cb) {
  if (win::DeleteFileW(TFilenameUtils::WideFilename(file_name))) return 0;
  const DWORD err = win::GetLastError();
  ReportWinFileErr(cb, CodeAddressHere(), err, file_name);
  return err;
}

DWORD TWindowsFS::DeleteFileEx(const std::string& file_name, const TWinFileErrCallback& cb,
                               bool know_exists) {
  // A caller that knows the file exists saves the look-up.
  if (!know_exists) {
    bool network_down = false;
    if (file_name.empty() || !FileExists(file_name, network_down, cb, false)) {
      ReportWinFileErr(cb, CodeAddressHere(), 0, file_name, "Does not exist");
      return 0;
    }
  }
  try {
    const DWORD result = DeleteFile(file_name, cb);
    if (result == 0) return 0;
    // The file vanished between the check and the delete. It is gone, which is what was asked for,
    // so this is reported but counts as success.
    if (result == win::ERROR_FILE_NOT_FOUND || result == win::ERROR_PATH_NOT_FOUND) {
      ReportWinFileErr(cb, CodeAddressHere(), result, file_name);
      return 0;
    }
    const DWORD attrs = GetFileAttr(file_name, cb);
    // Only the read-only bit justifies a second attempt; otherwise the first error stands.
    if (attrs == win::INVALID_FILE_ATTRIBUTES || !(attrs & win::FILE_ATTRIBUTE_READONLY)) {
      return result;
    }
    // Clears that one bit and keeps the others: 0x21 becomes 0x20.
    const DWORD cleared = SetFileAttr(file_name, attrs & ~win::FILE_ATTRIBUTE_READONLY, cb);
    if (cleared != 0) {
      ReportWinFileErr(cb, CodeAddressHere(), cleared, file_name, "Cannot remove read-only attr");
      return result;
    }
    // The recursion ends because the bit is now clear: if the delete fails again, the inner call
    // returns its error at the read-only test.
    const DWORD second = DeleteFileEx(file_name, cb, false);
    if (second != 0) {
      ReportWinFileErr(cb, CodeAddressHere(), second, file_name);
      // Puts the original word back, so a failed delete does not leave the file writable.
      SetFileAttr(file_name, attrs, cb);
    }
    return second;
  } catch (const std::exception& e) {
    const DWORD err = win::GetLastError();
    ReportWinFileErr(cb, CodeAddressHere(), err, file_name, e.what());
    return err;
  }
}

// Reports the fixed text "NetDown" in the place of a file name, since only the code is known here.
// Access denied (5) is not in the list.
bool TWindowsFS::NetworkIsDown(DWORD last_err, const TWinFileErrCallback& cb) {
  switch (last_err) {
    case 53: case 54: case 55: case 57: case 59: case 64: case 88: case 117: case 121: case 123:
    case 1222: case 1225: case 1226: case 1231: case 1232: case 1236: case 1326: case 2250:
      ReportWinFileErr(cb, CodeAddressHere(), last_err, "NetDown");
      return true;
    default:
      return false;
  }
}

}  // namespace twp
