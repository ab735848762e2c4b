// Windows error codes on POSIX: the thread-local last error, the translation of
// errno values into Windows codes, and the English system message of each code
// that the system produces (clients read them inside texts such as
// "Delete failed with error code %d: %s").
//
// All functions are thread-safe; the last error is per thread.
#pragma once

#include <string>

#include "platform/win/WinTypes.h"

namespace twp::platform::win {

// The Windows codes the system produces. Only names that are used appear here.
enum : DWORD {
  ERROR_SUCCESS = 0,
  ERROR_INVALID_FUNCTION = 1,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_TOO_MANY_OPEN_FILES = 4,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_INVALID_DATA = 13,
  ERROR_OUTOFMEMORY = 14,
  ERROR_INVALID_DRIVE = 15,
  ERROR_CURRENT_DIRECTORY = 16,
  ERROR_NOT_SAME_DEVICE = 17,
  ERROR_NO_MORE_FILES = 18,
  ERROR_WRITE_PROTECT = 19,
  ERROR_NOT_READY = 21,
  ERROR_CRC = 23,
  ERROR_SEEK = 25,
  ERROR_WRITE_FAULT = 29,
  ERROR_READ_FAULT = 30,
  ERROR_GEN_FAILURE = 31,
  ERROR_SHARING_VIOLATION = 32,
  ERROR_LOCK_VIOLATION = 33,
  ERROR_HANDLE_EOF = 38,
  ERROR_HANDLE_DISK_FULL = 39,
  ERROR_NOT_SUPPORTED = 50,
  ERROR_BAD_NETPATH = 53,
  ERROR_NETWORK_ACCESS_DENIED = 65,
  ERROR_BAD_NET_NAME = 67,
  ERROR_FILE_EXISTS = 80,
  ERROR_CANNOT_MAKE = 82,
  ERROR_INVALID_PASSWORD = 86,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_BROKEN_PIPE = 109,
  ERROR_OPEN_FAILED = 110,
  ERROR_BUFFER_OVERFLOW = 111,
  ERROR_DISK_FULL = 112,
  ERROR_CALL_NOT_IMPLEMENTED = 120,
  ERROR_INSUFFICIENT_BUFFER = 122,
  ERROR_INVALID_NAME = 123,
  ERROR_INVALID_LEVEL = 124,
  ERROR_NEGATIVE_SEEK = 131,
  ERROR_DIR_NOT_EMPTY = 145,
  ERROR_BUSY = 170,
  ERROR_BAD_ARGUMENTS = 160,
  ERROR_BAD_PATHNAME = 161,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_ENVVAR_NOT_FOUND = 203,
  ERROR_FILENAME_EXCED_RANGE = 206,
  ERROR_BAD_PIPE = 230,
  ERROR_NO_DATA = 232,
  ERROR_MORE_DATA = 234,
  ERROR_NO_MORE_ITEMS = 259,
  ERROR_DIRECTORY = 267,
  ERROR_EAS_DIDNT_FIT = 275,
  ERROR_NOT_OWNER = 288,
  ERROR_INVALID_ADDRESS = 487,
  ERROR_ARITHMETIC_OVERFLOW = 534,
  ERROR_OPERATION_ABORTED = 995,
  ERROR_IO_PENDING = 997,
  ERROR_NOACCESS = 998,
  ERROR_CANTOPEN = 1011,
  ERROR_CANTREAD = 1012,
  ERROR_CANTWRITE = 1013,
  ERROR_REGISTRY_CORRUPT = 1015,
  ERROR_REGISTRY_IO_FAILED = 1016,
  ERROR_KEY_DELETED = 1018,
  ERROR_INVALID_FLAGS = 1004,
  ERROR_SERVICE_DOES_NOT_EXIST = 1060,
  ERROR_INVALID_SERVICE_ACCOUNT = 1057,
  ERROR_SERVICE_ALREADY_RUNNING = 1056,
  ERROR_SERVICE_EXISTS = 1073,
  ERROR_CANT_RESOLVE_FILENAME = 1921,
  ERROR_IO_DEVICE = 1117,
  ERROR_NO_UNICODE_TRANSLATION = 1113,
  ERROR_DEVICE_NOT_CONNECTED = 1167,
  ERROR_NOT_FOUND = 1168,
  ERROR_NOT_A_REPARSE_POINT = 4390,
  ERROR_CANCELLED = 1223,
  ERROR_RETRY = 1237,
  ERROR_CONNECTION_REFUSED = 1225,
  ERROR_PRIVILEGE_NOT_HELD = 1314,
  ERROR_NONE_MAPPED = 1332,
  ERROR_INVALID_SID = 1337,
  ERROR_INVALID_SECURITY_DESCR = 1338,
  ERROR_NOT_ALL_ASSIGNED = 1300,
  ERROR_INVALID_OWNER = 1307,
  ERROR_INVALID_PRIMARY_GROUP = 1308,
  ERROR_NO_SUCH_PRIVILEGE = 1313,
  ERROR_INVALID_ACL = 1336,
  ERROR_DIR_NOT_ROOT = 144,
  ERROR_UNRECOGNIZED_VOLUME = 1005,
  ERROR_LOGON_FAILURE = 1326,
  ERROR_ACCOUNT_RESTRICTION = 1327,
  ERROR_ACCOUNT_DISABLED = 1331,
  ERROR_NO_SUCH_USER = 1317,
  ERROR_INVALID_TIME = 1901,
  ERROR_ACCOUNT_EXPIRED = 1793,
  ERROR_PASSWORD_EXPIRED = 1330,
  ERROR_ACCOUNT_LOCKED_OUT = 1909,
  ERROR_TIMEOUT = 1460,
  ERROR_INVALID_REPARSE_DATA = 4392,
  ERROR_REPARSE_TAG_MISMATCH = 4394,
  ERROR_DISK_QUOTA_EXCEEDED = 1295,
  ERROR_STOPPED_ON_SYMLINK = 681,
};

// The calling thread's last error (Windows GetLastError / SetLastError).
DWORD GetLastError() noexcept;
void SetLastError(DWORD code) noexcept;
// Sets the last error and answers false: the tail of a failing Windows call.
inline bool FailWithError(DWORD code) noexcept {
  SetLastError(code);
  return false;
}

// The Windows code for an errno value. `parent_missing` chooses 3 over 2 for
// ENOENT; `exists_code` is the code a Windows call would give for EEXIST
// (80 for CreateFile, 183 for CreateDirectory and MoveFile).
DWORD WinErrorFromErrno(int err, bool parent_missing = false,
                        DWORD exists_code = ERROR_ALREADY_EXISTS) noexcept;

// Sets the last error from errno (with the same choices) and answers it.
DWORD SetLastErrorFromErrno(int err, bool parent_missing = false,
                            DWORD exists_code = ERROR_ALREADY_EXISTS) noexcept;

// The English system message for a code, as Windows prints it (usually ending
// in a full stop and a line break). Unknown codes give an empty text.
std::string SystemMessageText(DWORD code);

// The system message as the system's texts show it: SystemMessageText with
// trailing blanks, line breaks and full stops removed.
std::string SysErrorMessage(DWORD code);

// A code for a log line: its system message followed by the code in
// parentheses ("There is not enough space on the disk (112)"); the bare code
// when the system has no text for it.
std::string ErrorCodeText(DWORD code);

// Raises EOSError "System Error.  Code: %d.\r\n%s" for `code` (RaiseLastOSError).
[[noreturn]] void RaiseOSError(DWORD code);

}  // namespace twp::platform::win
