/*
 * Keeps a Windows-style last error for each thread, translates errno values into Windows codes,
 * and turns codes into English texts. A failed system call's errno goes through
 * SetLastErrorFromErrno, which maps it and stores the result for GetLastError. For messages,
 * SystemMessageText looks up the raw text, SysErrorMessage trims it, and ErrorCodeText and
 * RaiseOSError build on the trimmed form. The stored code stays until the next SetLastError on
 * that thread, so it has a meaning only right after a call that reports failure.
 */
#include "platform/win/WinError.h"

#include <cerrno>
#include <unordered_map>

#include "platform/rtl/SysUtils.h"

namespace twp::platform::win {

namespace {
// One value per thread, so a failure on one thread cannot overwrite the code another is about to
// read. A new thread starts with ERROR_SUCCESS.
thread_local DWORD t_last_error = ERROR_SUCCESS;
}  // namespace

// Reading does not clear the code; a second call gives the same answer until something sets it
// again.
DWORD GetLastError() noexcept { return t_last_error; }
void SetLastError(DWORD code) noexcept { t_last_error = code; }

// A pure mapping that touches neither errno nor the last error. Two errno values are too coarse
// for Windows callers, so the caller supplies what is missing: `parent_missing` splits ENOENT, and
// `exists_code` is the answer for EEXIST.
DWORD WinErrorFromErrno(int err, bool parent_missing, DWORD exists_code) noexcept {
  switch (err) {
    // Lets SetLastErrorFromErrno(0) clear the last error.
    case 0: return ERROR_SUCCESS;
    // POSIX reports a missing file and a missing folder on the way to it with the same errno,
    // while Windows has a code for each. The caller has to find out which it was before it calls.
    case ENOENT: return parent_missing ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    // Some part of the path exists but is not a folder, so the path as a whole leads nowhere,
    // whatever `parent_missing` says.
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    // A read-only file system counts as denied access as well, so ERROR_WRITE_PROTECT does not
    // come from this mapping.
    case EROFS: return ERROR_ACCESS_DENIED;
    // Windows calls differ here: creating a file answers ERROR_FILE_EXISTS, while creating a
    // folder answers ERROR_ALREADY_EXISTS.
    case EEXIST: return exists_code;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENOSPC: return ERROR_DISK_FULL;
    case EDQUOT: return ERROR_DISK_QUOTA_EXCEEDED;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EBUSY:
    // ETXTBSY means that a running program's file was to be written, or that a file open for
    // writing was to be run. Either way the file is in use.
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    // Comes from too many links in a path, and also from opening a link with O_NOFOLLOW.
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    // On Linux EWOULDBLOCK is the same number, so it is covered here, and a case of its own would
    // not compile.
    case EAGAIN: return ERROR_RETRY;
    // Windows denies access when a folder is opened as if it were a file, so callers see the code
    // they would see there.
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EMFILE:
    // EMFILE is the limit of the process and ENFILE that of the whole system; the result does not
    // tell them apart.
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EIO: return ERROR_IO_DEVICE;
    // A file that grew past its size limit is reported like a full disk, so a caller that sees
    // ERROR_DISK_FULL cannot conclude that space has run out.
    case EFBIG: return ERROR_DISK_FULL;
    // On Linux EOPNOTSUPP has the same value and is covered too.
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    // Linux gives this for an extended attribute that is not there, so a missing attribute reads
    // as "not found" and not as a missing file.
    case ENODATA: return ERROR_NOT_FOUND;
    case ESPIPE: return ERROR_SEEK;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
    case ENXIO:
    case ENODEV: return ERROR_DEVICE_NOT_CONNECTED;
    case EILSEQ: return ERROR_NO_UNICODE_TRANSLATION;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case EFAULT: return ERROR_NOACCESS;
    case EOVERFLOW: return ERROR_ARITHMETIC_OVERFLOW;
    // An errno without a case, such as EINTR, still counts as a failure. The text for this code
    // speaks of an attached device, which then says nothing about the real cause.
    default: return ERROR_GEN_FAILURE;
  }
}

// Takes the errno as an argument, so the caller can save it before any cleanup call overwrites it.
// The code is also returned, which spares a GetLastError. For example, ENOENT with
// `parent_missing` true stores and returns 3, ERROR_PATH_NOT_FOUND.
DWORD SetLastErrorFromErrno(int err, bool parent_missing, DWORD exists_code) noexcept {
  const DWORD code = WinErrorFromErrno(err, parent_missing, exists_code);
  SetLastError(code);
  return code;
}

// The table is built on the first call, which the language makes safe between threads, and is only
// read afterwards. Each code may stand in it once: with a repeated key it is not defined which
// text would win.
std::string SystemMessageText(DWORD code) {
  // The texts as an English Windows prints them, line break included.
  static const std::unordered_map<DWORD, const char*> kTexts = {
      {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
      {ERROR_INVALID_FUNCTION, "Incorrect function.\r\n"},
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
      {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.\r\n"},
      {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file.\r\n"},
      {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
      {ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
      {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command.\r\n"},
      {ERROR_INVALID_DATA, "The data is invalid.\r\n"},
      {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation.\r\n"},
      {ERROR_INVALID_DRIVE, "The system cannot find the drive specified.\r\n"},
      {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive.\r\n"},
      {ERROR_NO_MORE_FILES, "There are no more files.\r\n"},
      {ERROR_WRITE_PROTECT, "The media is write protected.\r\n"},
      {ERROR_NOT_READY, "The device is not ready.\r\n"},
      {ERROR_SEEK, "The drive cannot locate a specific area or track on the disk.\r\n"},
      {ERROR_GEN_FAILURE, "A device attached to the system is not functioning.\r\n"},
      {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process.\r\n"},
      {ERROR_LOCK_VIOLATION, "The process cannot access the file because another process has locked a portion of the file.\r\n"},
      {ERROR_HANDLE_EOF, "Reached the end of the file.\r\n"},
      {ERROR_NOT_SUPPORTED, "The request is not supported.\r\n"},
      {ERROR_BAD_NETPATH, "The network path was not found.\r\n"},
      {ERROR_BAD_NET_NAME, "The network name cannot be found.\r\n"},
      {ERROR_FILE_EXISTS, "The file exists.\r\n"},
      {ERROR_INVALID_PASSWORD, "The specified network password is not correct.\r\n"},
      {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
      {ERROR_BROKEN_PIPE, "The pipe has been ended.\r\n"},
      {ERROR_OPEN_FAILED, "The system cannot open the device or file specified.\r\n"},
      {ERROR_DISK_FULL, "There is not enough space on the disk.\r\n"},
      {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system.\r\n"},
      {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\r\n"},
      {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
      {ERROR_NEGATIVE_SEEK, "An attempt was made to move the file pointer before the beginning of the file.\r\n"},
      {ERROR_DIR_NOT_EMPTY, "The directory is not empty.\r\n"},
      {ERROR_BAD_ARGUMENTS, "One or more arguments are not correct.\r\n"},
      {ERROR_BAD_PATHNAME, "The specified path is invalid.\r\n"},
      {ERROR_BUSY, "The requested resource is in use.\r\n"},
      {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.\r\n"},
      {ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered.\r\n"},
      {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long.\r\n"},
      {ERROR_BAD_PIPE, "The pipe state is invalid.\r\n"},
      {ERROR_NO_DATA, "The pipe is being closed.\r\n"},
      {ERROR_MORE_DATA, "More data is available.\r\n"},
      {ERROR_NO_MORE_ITEMS, "No more data is available.\r\n"},
      {ERROR_DIRECTORY, "The directory name is invalid.\r\n"},
      {ERROR_EAS_DIDNT_FIT, "The extended attributes did not fit in the buffer.\r\n"},
      {ERROR_ARITHMETIC_OVERFLOW, "Arithmetic result exceeded 32 bits.\r\n"},
      {ERROR_OPERATION_ABORTED, "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
      {ERROR_NOACCESS, "Invalid access to memory location.\r\n"},
      {ERROR_CANTOPEN, "The configuration registry key could not be opened.\r\n"},
      {ERROR_CANTREAD, "The configuration registry key could not be read.\r\n"},
      {ERROR_CANTWRITE, "The configuration registry key could not be written.\r\n"},
      {ERROR_REGISTRY_CORRUPT, "The registry is corrupted. The structure of one of the files containing registry data is corrupted, or the system's memory image of the file is corrupted, or the file could not be recovered because the alternate copy or log was absent or corrupted.\r\n"},
      {ERROR_REGISTRY_IO_FAILED, "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or write out, or flush, one of the files that contain the system's image of the registry.\r\n"},
      {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
      {ERROR_INVALID_FLAGS, "Invalid flags.\r\n"},
      {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running.\r\n"},
      {ERROR_INVALID_SERVICE_ACCOUNT, "The account name is invalid or does not exist, or the password is invalid for the account name specified.\r\n"},
      {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service.\r\n"},
      {ERROR_SERVICE_EXISTS, "The specified service already exists.\r\n"},
      {ERROR_NO_UNICODE_TRANSLATION, "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
      {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error.\r\n"},
      {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected.\r\n"},
      {ERROR_NOT_FOUND, "Element not found.\r\n"},
      {ERROR_CANCELLED, "The operation was canceled by the user.\r\n"},
      {ERROR_CONNECTION_REFUSED, "The remote computer refused the network connection.\r\n"},
      {ERROR_RETRY, "The operation could not be completed. A retry should be performed.\r\n"},
      {ERROR_DISK_QUOTA_EXCEEDED, "The requested file operation failed because the storage quota was exceeded.\r\n"},
      {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client.\r\n"},
      {ERROR_NO_SUCH_USER, "The specified account does not exist.\r\n"},
      {ERROR_LOGON_FAILURE, "The user name or password is incorrect.\r\n"},
      {ERROR_ACCOUNT_RESTRICTION, "Account restrictions are preventing this user from signing in. For example: blank passwords aren't allowed, sign-in times are limited, or a policy restriction has been enforced.\r\n"},
      {ERROR_PASSWORD_EXPIRED, "The password for this account has expired.\r\n"},
      {ERROR_ACCOUNT_DISABLED, "This user can't sign in because this account is currently disabled.\r\n"},
      {ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done.\r\n"},
      {ERROR_INVALID_SID, "The security ID structure is invalid.\r\n"},
      {ERROR_INVALID_SECURITY_DESCR, "The security descriptor structure is invalid.\r\n"},
      {ERROR_NOT_ALL_ASSIGNED, "Not all privileges or groups referenced are assigned to the caller.\r\n"},
      {ERROR_INVALID_OWNER, "This security ID may not be assigned as the owner of this object.\r\n"},
      {ERROR_INVALID_PRIMARY_GROUP, "This security ID may not be assigned as the primary group of an object.\r\n"},
      {ERROR_NO_SUCH_PRIVILEGE, "A specified privilege does not exist.\r\n"},
      {ERROR_INVALID_ACL, "The access control list (ACL) structure is invalid.\r\n"},
      {ERROR_DIR_NOT_ROOT, "The directory is not a subdirectory of the root directory.\r\n"},
      {ERROR_UNRECOGNIZED_VOLUME, "The volume does not contain a recognized file system.\r\nPlease make sure that all required file system drivers are loaded and that the volume is not corrupted.\r\n"},
      {ERROR_TIMEOUT, "This operation returned because the timeout period expired.\r\n"},
      {ERROR_ACCOUNT_EXPIRED, "The user's account has expired.\r\n"},
      {ERROR_INVALID_TIME, "The specified time is invalid.\r\n"},
      {ERROR_ACCOUNT_LOCKED_OUT, "The referenced account is currently locked out and may not be logged on to.\r\n"},
      {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system.\r\n"},
      {ERROR_STOPPED_ON_SYMLINK, "The create operation stopped after reaching a symbolic link.\r\n"},
      {ERROR_NOT_A_REPARSE_POINT, "The file or directory is not a reparse point.\r\n"},
      {ERROR_INVALID_REPARSE_DATA, "The data present in the reparse point buffer is invalid.\r\n"},
      {ERROR_REPARSE_TAG_MISMATCH, "There is a mismatch between the tag specified in the request and the tag present in the reparse point.\r\n"},
  };
  auto it = kTexts.find(code);
  // An unknown code gives an empty text and not a made-up one; ErrorCodeText relies on that to
  // choose its other form.
  return it == kTexts.end() ? std::string() : std::string(it->second);
}

// Cuts only the end of the text: "Access is denied.\r\n" becomes "Access is denied". Full stops
// and line breaks inside stay, so the text of ERROR_UNRECOGNIZED_VOLUME still runs over two lines.
std::string SysErrorMessage(DWORD code) {
  std::string text = SystemMessageText(code);
  // The cast matters where char is signed: a byte of 0x80 or more would be negative, count as a
  // blank and be cut off. The empty test has to come first, as back() needs a character.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

std::string ErrorCodeText(DWORD code) {
  const std::string text = SysErrorMessage(code);
  // Code 5 gives "Access is denied (5)"; a code without a text, say 123456, gives "error 123456".
  // The number is there in both forms, so a log line can be traced to its code.
  return text.empty() ? "error " + std::to_string(code) : text + " (" + std::to_string(code) + ")";
}

// Never returns normally. It takes the code as an argument and leaves the last error alone, so a
// caller passes GetLastError() itself when that is the one to report.
void RaiseOSError(DWORD code) {
  // The code goes into the exception twice, as text for people and as a number for handlers. For
  // an unknown code the message ends after the line break.
  throw rtl::EOSError("System Error.  Code: " + std::to_string(code) + ".\r\n" + SysErrorMessage(code), code);
}

}  // namespace twp::platform::win
