// The Windows registry functions, on the registry store of this machine.
//
// The functions keep the Windows calls' rules (handles, access masks, error
// codes, the data sizes of RegQueryValueExW) so the system's registry code runs
// unchanged; names are UTF-8 (the system's strings inside), compared without
// regard to case. Each root key is one store file (see RegistryStore.h); the 32-
// and 64-bit views are one view (KEY_WOW64_* bits are accepted and ignored).
// Operations that mean nothing without a Windows registry (hive files, remote
// registries, performance data) answer ERROR_NOT_SUPPORTED (50).
//
// Functions answer a Windows error code (0 on success) and leave the thread's
// last error alone, as their Windows namesakes do. A key handle may be used from
// any thread; the functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "platform/win/WinFileTypes.h"  // READ_CONTROL and the other standard rights
#include "platform/win/WinTypes.h"

namespace twp::platform::win {

using HKEY = std::uintptr_t;
using REGSAM = DWORD;
using LSTATUS = std::int32_t;

inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr HKEY HKEY_USERS = 0x80000003u;
inline constexpr HKEY HKEY_PERFORMANCE_DATA = 0x80000004u;
inline constexpr HKEY HKEY_CURRENT_CONFIG = 0x80000005u;
inline constexpr HKEY HKEY_DYN_DATA = 0x80000006u;

enum : DWORD {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_DWORD_BIG_ENDIAN = 5,
  REG_LINK = 6,
  REG_MULTI_SZ = 7,
  REG_RESOURCE_LIST = 8,
  REG_FULL_RESOURCE_DESCRIPTOR = 9,
  REG_RESOURCE_REQUIREMENTS_LIST = 10,
  REG_QWORD = 11,
};

enum : REGSAM {
  KEY_QUERY_VALUE = 0x0001,
  KEY_SET_VALUE = 0x0002,
  KEY_CREATE_SUB_KEY = 0x0004,
  KEY_ENUMERATE_SUB_KEYS = 0x0008,
  KEY_NOTIFY = 0x0010,
  KEY_CREATE_LINK = 0x0020,
  KEY_WOW64_64KEY = 0x0100,
  KEY_WOW64_32KEY = 0x0200,
  DELETE_ACCESS = 0x00010000,
  STANDARD_RIGHTS_READ = 0x00020000,
  KEY_READ = 0x00020019,
  KEY_WRITE = 0x00020006,
  KEY_ALL_ACCESS = 0x000F003F,
};

enum : DWORD {
  REG_OPTION_NON_VOLATILE = 0,
  REG_CREATED_NEW_KEY = 1,
  REG_OPENED_EXISTING_KEY = 2,
};

// What RegQueryInfoKeyW reports; lengths of names in UTF-16 code units without
// the terminating NUL, data lengths in bytes.
struct REG_KEY_INFO {
  DWORD cSubKeys = 0;
  DWORD cbMaxSubKeyLen = 0;
  DWORD cValues = 0;
  DWORD cbMaxValueNameLen = 0;
  DWORD cbMaxValueLen = 0;
  FILETIME ftLastWriteTime;
};

// One value: name (empty for the key's default value), type and exact bytes.
struct RegValue {
  std::string name;
  DWORD type = 0;
  std::vector<std::uint8_t> data;
};

// The platform's registry exception class (raised by the registry classes).
class ERegistryException : public rtl::Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "ERegistryException"; }
};

// Opens an existing key below `key` (a root or an open key). An empty `sub_key`
// opens `key` again. Answers 2 when the key does not exist.
LSTATUS RegOpenKeyExW(HKEY key, std::string_view sub_key, DWORD options, REGSAM access, HKEY* result);
// Opens or creates a key and every missing key above it; `disposition` (when
// given) tells which. Names holding CR, LF or NUL are refused (87).
LSTATUS RegCreateKeyExW(HKEY key, std::string_view sub_key, DWORD options, REGSAM access, HKEY* result,
                        DWORD* disposition);
LSTATUS RegCloseKey(HKEY key);
// Deletes a key without subkeys (5 when it has some, 2 when missing).
LSTATUS RegDeleteKeyExW(HKEY key, std::string_view sub_key, REGSAM view);
LSTATUS RegDeleteValueW(HKEY key, std::string_view value_name);
// The value's type and data. With `data` null only the size is reported; with a
// buffer of *data_size bytes too small the answer is 234 (ERROR_MORE_DATA) and
// *data_size the size needed.
LSTATUS RegQueryValueExW(HKEY key, std::string_view value_name, DWORD* type, std::uint8_t* data, DWORD* data_size);
// The whole value at once.
LSTATUS RegQueryValueBytes(HKEY key, std::string_view value_name, DWORD* type, std::vector<std::uint8_t>* data);
LSTATUS RegSetValueExW(HKEY key, std::string_view value_name, DWORD type, const std::uint8_t* data, DWORD data_size);
// Sets several values of one key in one durable change: a reader sees all of
// them or none. Names holding CR, LF or NUL refuse the whole change (87).
LSTATUS RegSetValuesW(HKEY key, const std::vector<RegValue>& values);
// The index-th subkey's name, or 259 (ERROR_NO_MORE_ITEMS) past the last.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, std::string* name);
// The index-th value (name, type, data: each optional), or 259 past the last.
LSTATUS RegEnumValueW(HKEY key, DWORD index, std::string* name, DWORD* type, std::vector<std::uint8_t>* data);
LSTATUS RegQueryInfoKeyW(HKEY key, REG_KEY_INFO* info);
// Changes are durable when made; this only checks the handle.
LSTATUS RegFlushKey(HKEY key);

// The root and the path (below the root, "\"-separated) of an open key.
LSTATUS RegGetKeyPath(HKEY key, HKEY* root, std::string* path);
// The state of the store behind a root key: 0 when it can be read, else the
// error with its reason in `message`.
LSTATUS RegStoreStatus(HKEY root, std::string* message);

// Hive files and remote registries do not exist here: each answers 50.
LSTATUS RegLoadKeyW(HKEY key, std::string_view sub_key, std::string_view file);
LSTATUS RegUnLoadKeyW(HKEY key, std::string_view sub_key);
LSTATUS RegSaveKeyW(HKEY key, std::string_view file);
LSTATUS RegRestoreKeyW(HKEY key, std::string_view file, DWORD flags);
LSTATUS RegReplaceKeyW(HKEY key, std::string_view sub_key, std::string_view new_file, std::string_view old_file);
LSTATUS RegConnectRegistryW(std::string_view machine, HKEY key, HKEY* result);

// The name of a predefined root key ("HKEY_LOCAL_MACHINE"), empty for others.
std::string PredefinedKeyName(HKEY key);

}  // namespace twp::platform::win
