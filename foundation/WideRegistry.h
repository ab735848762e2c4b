// TTWWideRegistry: the registry class of the foundation library. Key and value
// names are full Unicode, the registry view is chosen at construction, reads and
// writes are typed, and whole keys can be deleted, moved and (where a registry
// has hive files) loaded and saved. TTWWideRegistryEx adds copying between
// registry objects, multi-string values, typed binary writes, a walk over a key
// tree, a search, export to registry-script and INI files and import of
// registry scripts.
//
// On this machine the registry is the registry store (platform/win/WinReg.h):
// the 32- and 64-bit views are one, and hive files and remote registries answer
// the Windows code 50 (not supported). Names are UTF-8 inside.
//
// Boolean operations answer False and leave the Windows error code as the
// calling thread's last error; typed reads and writes, copies and multi-string
// operations raise EExRegistryException, ReadString and CreateKey the platform's
// ERegistryException.
//
// Thread-safety: none; an object is used by one thread (CancelSearch excepted).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/WinReg.h"

namespace twp {

using platform::win::DWORD;
using platform::win::HKEY;
using TDateTime = double;  // days since 1899-12-30, the fraction being the time of day

enum class TRegDataType { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };

struct TRegKeyInfo {
  int NumSubKeys = 0;
  int MaxSubKeyLen = 0;
  int NumValues = 0;
  int MaxValueLen = 0;
  int MaxDataLen = 0;
  platform::win::FILETIME FileTime;
};

struct TRegDataInfo {
  TRegDataType RegData = TRegDataType::rdUnknown;
  int DataSize = 0;
};

// The registry class's exception; Code() is the thread's last error when it was made.
class EExRegistryException : public platform::rtl::Exception {
 public:
  explicit EExRegistryException(std::string message);
  // "Error %d : %s" (code and system message, or "Error %d" without one), ":" and `st`.
  static EExRegistryException CreateLastError(const std::string& st);
  std::int32_t Code() const noexcept { return fCode; }
  const char* ClassName() const noexcept override { return "EExRegistryException"; }

 private:
  std::int32_t fCode;
};

class TTWWideRegistry {
 public:
  // KEY_ALL_ACCESS, with KEY_WOW64_64KEY when Open64Bit; root HKEY_CURRENT_USER, LazyWrite on.
  explicit TTWWideRegistry(bool Open64Bit = false);
  // AAccess, with KEY_WOW64_64KEY when Open64Bit.
  TTWWideRegistry(DWORD AAccess, bool Open64Bit);
  // The 32-bit view: KEY_ALL_ACCESS (or AAccess) with KEY_WOW64_32KEY.
  static std::unique_ptr<TTWWideRegistry> Create32();
  static std::unique_ptr<TTWWideRegistry> Create32(DWORD AAccess);
  // Closes the open key, and the root when it came from a remote connection.
  virtual ~TTWWideRegistry();
  TTWWideRegistry(const TTWWideRegistry&) = delete;
  TTWWideRegistry& operator=(const TTWWideRegistry&) = delete;

  HKEY CurrentKey() const { return FCurrentKey; }
  HKEY RootKey() const { return FRootKey; }
  // Changes the root (closing the open key, and a remote root).
  void SetRootKey(HKEY Value);
  bool LazyWrite() const { return FLazyWrite; }
  void SetLazyWrite(bool Value) { FLazyWrite = Value; }
  // The open key's path below the root, without a leading backslash.
  const std::string& CurrentPath() const { return FCurrentPath; }
  DWORD Access() const { return FAccess; }
  void SetAccess(DWORD Value) { FAccess = Value; }

  // Opens (or with CanCreate creates) a key with Access and makes it the open
  // key. "\x" starts at the root; "x" below the open key, else the root.
  bool OpenKey(const std::string& Key, bool CanCreate);
  // Opens for reading with the widest read mask that works, kept as Access.
  bool OpenKeyReadOnly(const std::string& Key);
  // Closes the open key (flushing it first when LazyWrite is off).
  void CloseKey();
  // Creates a key and closes it; raises "Failed to create key %s" on failure.
  bool CreateKey(const std::string& Key);
  // Whether the key exists (opened with read rights only).
  bool KeyExists(const std::string& Key);
  // Deletes a key with all its subkeys, depth first.
  bool DeleteKey(const std::string& Key);
  bool DeleteValue(const std::string& Name);

  bool GetKeyInfo(TRegKeyInfo& Value);
  void GetKeyNames(std::vector<std::string>& Strings);
  void GetValueNames(std::vector<std::string>& Strings);
  bool HasSubKeys();
  bool ValueExists(const std::string& Name);
  bool GetDataInfo(const std::string& ValueName, TRegDataInfo& Value);
  // The value's size in bytes, -1 when it is missing.
  int GetDataSize(const std::string& ValueName);
  TRegDataType GetDataType(const std::string& ValueName);

  // REG_SZ or REG_EXPAND_SZ (not expanded) up to the first NUL; empty when missing.
  std::string ReadString(const std::string& Name);
  void WriteString(const std::string& Name, const std::string& Value);
  void WriteExpandString(const std::string& Name, const std::string& Value);
  // "ROOT\path\value": a text value, an integer value as decimal text, or
  // empty on any failure.
  std::string ReadStringEx(const std::string& FullName);

  int ReadInteger(const std::string& Name);
  void WriteInteger(const std::string& Name, int Value);
  bool ReadBool(const std::string& Name);
  void WriteBool(const std::string& Name, bool Value);
  // The 8-byte values: REG_BINARY of exactly 8 bytes.
  double ReadFloat(const std::string& Name);
  void WriteFloat(const std::string& Name, double Value);
  double ReadCurrency(const std::string& Name);  // stored as a 64-bit count of 1/10000
  void WriteCurrency(const std::string& Name, double Value);
  TDateTime ReadDateTime(const std::string& Name);
  void WriteDateTime(const std::string& Name, TDateTime Value);
  TDateTime ReadDate(const std::string& Name);
  void WriteDate(const std::string& Name, TDateTime Value);
  TDateTime ReadTime(const std::string& Name);
  void WriteTime(const std::string& Name, TDateTime Value);
  // Binary or unknown types into a buffer at least as large as the data; the
  // bytes read (0 when the value is missing).
  int ReadBinaryData(const std::string& Name, void* Buffer, int BufSize);
  void WriteBinaryData(const std::string& Name, const void* Buffer, int BufSize);

  // Hive files: not supported here (False, last error 50).
  bool LoadKey(const std::string& Key, const std::string& FileName);
  bool UnLoadKey(const std::string& Key);
  bool SaveKey(const std::string& Key, const std::string& FileName);
  bool RestoreKey(const std::string& Key, const std::string& FileName);
  bool ReplaceKey(const std::string& Key, const std::string& FileName, const std::string& BackUpFileName);
  // Copies a key's values and subkeys to a new key and deletes the old one
  // when asked; nothing happens when the old key is missing, the new one
  // exists, or (with Delete) the new key would lie inside the old one.
  void MoveKey(const std::string& OldName, const std::string& NewName, bool Delete);
  // Nothing happens when the old value is missing or the new one exists.
  void RenameValue(const std::string& OldName, const std::string& NewName);
  // Remote registries: not supported here (False, last error 50).
  bool RegistryConnect(const std::string& UNCName);

  static std::string RootKeyName(HKEY Key);
  // 0xFFFFFFFF for an unknown name; names compare without case.
  static HKEY RootKeyVal(const std::string& Name);

 protected:
  bool CheckResult(std::int32_t RetVal);
  HKEY GetBaseKey(bool Relative) const;
  // Opens a key named as for OpenKey with Access; 0 when it cannot.
  HKEY GetKey(const std::string& Key);
  // The path below the root that a key name stands for.
  std::string AbsolutePath(const std::string& Key) const;
  void ChangeKey(HKEY Value, const std::string& Path);
  // Raw bytes and type of a value of the open key; false with last error set.
  bool QueryValue(const std::string& Name, DWORD& Type, std::vector<std::uint8_t>& Data);
  void PutData(const std::string& Name, const void* Buffer, int BufSize, DWORD Type);
  void ReadFixed(const std::string& Name, DWORD Type, void* Out, std::size_t Size);

 private:
  HKEY FCurrentKey = 0;
  HKEY FRootKey;
  bool FLazyWrite = true;
  std::string FCurrentPath;
  bool FCloseRootKey = false;
  DWORD FAccess;
};

enum TSearchParam : unsigned { rsKeys = 1u << 0, rsValues = 1u << 1, rsData = 1u << 2 };
using TSearchParams = unsigned;  // a set of TSearchParam

// One level of a running search.
struct TSearchNode {
  std::vector<std::string> fValueNames, fValueNamesUpper;  // loaded on first need
  std::vector<std::string> fKeyNames, fKeyNamesUpper;
  bool fValuesLoaded = false;
  bool fKeysLoaded = false;
  std::string fPath;
  int fValueIDX = -1;
  int fKeyIDX = -1;
  HKEY fRegRoot = 0;
};

using TWalkProc = std::function<void(const std::string& keyName, const std::string& valueName, DWORD dataType,
                                     const void* data, int DataLen)>;
// Answers whether to take the item; setting Abort ends the whole operation.
using TFilterCallback = std::function<bool(HKEY Hive, const std::string& Name, bool& Abort)>;
using TReadErrorCallback = std::function<void(HKEY Hive, const std::string& Name, const std::string& ErrMsg)>;
using TParseErrorCallback = std::function<void(const std::string& ErrMsg, int LineNum)>;

class TTWWideRegistryEx : public TTWWideRegistry {
 public:
  explicit TTWWideRegistryEx(bool Open64Bit = false);
  TTWWideRegistryEx(DWORD AAccess, bool Open64Bit);
  static std::unique_ptr<TTWWideRegistryEx> Create32();
  static std::unique_ptr<TTWWideRegistryEx> Create32(DWORD AAccess);
  ~TTWWideRegistryEx() override;

  const std::string& Server() const { return fSaveServer; }
  HKEY LocalRoot() const { return fLocalRoot; }
  const std::string& SearchString() const { return fSearchString; }

  // Sets the root and LocalRoot; with a server name connects to its registry
  // (raises "Unable to connect to the registry on %s (%d)").
  void SetRoot(HKEY root, const std::string& aServer);
  // Copies one value (up to 65536 bytes) from otherReg's open key to ours.
  void CopyValueFromReg(const std::string& valueName, TTWWideRegistryEx& otherReg, bool deleteSource);
  // Copies a key below otherReg's open key, with its tree, below ours.
  void CopyKeyFromReg(const std::string& keyName, TTWWideRegistryEx& otherReg, bool deleteSource);
  // The raw Windows type number of a value.
  DWORD GetValueType(const std::string& valueName);
  // A REG_MULTI_SZ value, one entry per string.
  void ReadStrings(const std::string& valueName, std::vector<std::string>& strings);
  void WriteStrings(const std::string& valueName, const std::vector<std::string>& strings);
  // Stores raw bytes under any type number.
  void WriteTypedBinaryData(const std::string& valueName, DWORD tp, const void* data, int size);

  // Visits the open key (and with Recursive its subkeys, depth first); a key
  // without values gives one call with no value name, type 0 and no data.
  // True unless a filter aborted.
  bool Walk(const TWalkProc& walkProc, bool valuesRequired, bool Recursive = true,
            const TReadErrorCallback& ReadErrCallback = {}, const TFilterCallback& KeyFilter = {},
            const TFilterCallback& ValueFilter = {});
  // Total data bytes of all values below the open key, -1 when that is 0.
  bool GetValuesSize(std::int64_t& size);

  // Searches from the open key on (depth first, then the keys after it) for
  // a key or value name equal to (MatchWholeString) or containing `data`,
  // without regard to case. True with the key path and value name (empty for
  // a key) of the match.
  bool FindFirst(const std::string& data, TSearchParams params, bool MatchWholeString, std::string& retPath,
                 std::string& retValue);
  bool FindNext(std::string& retPath, std::string& retValue);
  // Ends a running search (its next step answers False); may be called from another thread.
  void CancelSearch() { fCancelSearch = true; }

  // Writes the open key (and with Recursive its tree) as a registry script:
  // UTF-16LE with a byte-order mark, CR LF line ends.
  bool ExportKey(const std::string& FileName, bool Recursive = true, const TReadErrorCallback& ReadErrCallback = {},
                 const TFilterCallback& KeyFilter = {}, const TFilterCallback& ValueFilter = {});
  // Writes texts and integers of the open key's tree as an INI file.
  bool ExportKeyToINI(const std::string& INIFilename, const std::string& aINISection, bool Recursive = true,
                      const TReadErrorCallback& ReadErrCallback = {}, const TFilterCallback& KeyFilter = {},
                      const TFilterCallback& ValueFilter = {});
  // Reads a registry script ("Windows Registry Editor Version 5.00" or
  // "REGEDIT4"); raises on a missing version line; reports other faults per
  // line and goes on. True when every line succeeded and nothing aborted.
  bool ImportRegFile(const std::string& fileName, const std::vector<std::string>& OldKeyNames = {},
                     const std::string& NewKeyName = {}, const TParseErrorCallback& ParseErrCallback = {},
                     const TFilterCallback& KeyParsed = {}, const TFilterCallback& ValueParsed = {});
  bool ImportFromStream(platform::rtl::TStream& stream, const std::vector<std::string>& OldKeyNames = {},
                        const std::string& NewKeyName = {}, const TParseErrorCallback& ParseErrCallback = {},
                        const TFilterCallback& KeyParsed = {}, const TFilterCallback& ValueParsed = {});

 private:
  using TValueVisit = std::function<void(const std::string& keyPath, const platform::win::RegValue* value)>;
  bool WalkKey(const std::string& path, const TValueVisit& visit, bool valuesRequired, bool Recursive,
               const TReadErrorCallback& ReadErrCallback, const TFilterCallback& KeyFilter,
               const TFilterCallback& ValueFilter);
  bool WalkAll(const TValueVisit& visit, bool valuesRequired, bool Recursive,
               const TReadErrorCallback& ReadErrCallback, const TFilterCallback& KeyFilter,
               const TFilterCallback& ValueFilter);
  bool SearchStep(std::string& retPath, std::string& retValue);
  HKEY ExportRoot() const { return fLocalRoot != 0 ? fLocalRoot : RootKey(); }

  std::string fSaveServer;
  std::vector<std::string> fExportStringsW;
  std::string fLastExportKey;
  bool fHaveExportKey = false;
  std::string fExportSection;
  TSearchParams fSearchParams = 0;
  std::string fSearchString;  // upper-cased
  std::vector<TSearchNode> fSearchStack;
  bool fMatchWholeString = false;
  std::atomic<bool> fCancelSearch{false};
  HKEY fLocalRoot = 0;
  std::int64_t fValuesSize = 0;
};

}  // namespace twp
