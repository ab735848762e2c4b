// File names and long paths: the Windows long-path form ("\\?\C:\dir",
// "\\?\UNC\srv\share") and back, tests and parts of Windows names, name
// comparison the way the file system compares, and switching a file's
// read-only attribute.
//
// Names are UTF-8 text of Windows names. Rules that count characters count
// UTF-16 code units, positions start at 1, and the prefixes are ASCII, compared
// without regard to ASCII case unless a rule says otherwise. Conversions keep
// every byte they do not rewrite, so UnWideFilename(WideFilename(x), false) == x
// for drive names and two-backslash share names, whatever characters follow.
//
// Thread-safety: every function may run on any thread at once. The only state
// is the process-wide blocked-extension list and the visual sort switch; their
// writers (LoadBannedExtensions, SetFilenameVisualSortMethod) take a lock or
// write atomically. None of the functions raises.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace twp {

enum TFTPType { EFTPT_Unknown = 0, EFTPT_FTP = 1, EFTPT_FTPS = 2, EFTPT_SFTP = 3 };

class TFilenameUtils {
 public:
  TFilenameUtils() = delete;

  // --- Long-path form ---

  // '' gives ''; "\\?\..." and pipe names unchanged; shares "\\?\UNC\" + the
  // name without its leading backslashes; anything else "\\?\" + name. Idempotent.
  static std::string WideFilename(std::string_view aFilename);
  // The reverse: names not beginning with "\\?\" unchanged; with aSafe device
  // paths and volume-GUID names unchanged; "\\?\UNC\x" gives "\\x"; any other
  // long name loses its first four characters.
  static std::string UnWideFilename(std::string_view aFilename, bool aSafe);
  // The same with a trailing backslash added when missing ('' gives "\").
  static std::string WideDirectory(std::string_view aDirectory);
  static std::string UnWideDirectory(std::string_view aDirectory, bool aSafe);

  // --- Kinds of names ---

  // "\\.\pipe\..." or exactly "\\.\pipe".
  static bool IsPipe(std::string_view aFilename);
  // Two leading backslashes, more than 4 characters, no pipe, device path or
  // volume-GUID name, and "\\?\UNC\" when it begins with "\\?\".
  static bool IsNetworkShare(std::string_view aFilename);
  // "\\?\GLOBALROOT\..." (IsVSSPath is its twin).
  static bool IsDevicePath(std::string_view aFilename);
  static bool IsVSSPath(std::string_view aFilename);
  // "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy...".
  static bool IsReallyVSSPath(std::string_view aFilename);
  // "\\?\Volume{..." after trimming blanks.
  static bool IsVolumeGUID(std::string_view aFilename);
  // Last character is a backslash.
  static bool IsFolder(std::string_view aFilename);
  static bool IsDriveLetter(char32_t aChar);
  // After trimming and removing one trailing delimiter exactly "X:".
  static bool IsDrive(std::string_view aFilename);
  // A drive-letter name (not a share, device path, volume-GUID or pipe name).
  static bool IsUsingDriveLetter(std::string_view aFilename);
  // "\\wsl$\" or "\\wsl.localhost\" after trimming.
  static bool IsWSL(std::string_view aFilename);

  // --- Delimiters ---

  // Removes one trailing '\' or '/'.
  static std::string ExcludeTrailingPathDelimiter(std::string_view aFilename);
  // '\' in front unless '' or it begins with '\' or '/'.
  static std::string IncludeLeadingPathDelimiter(std::string_view aFilename);
  // Removes a leading '\' or '/' unless the name is that one character.
  static std::string ExcludeLeadingPathDelimiter(std::string_view aFilename);
  // Appends '/' unless the name ends with '\' or '/' (also to '').
  static std::string IncludeTrailingForwardSlash(std::string_view aFilename);
  static bool HasTrailingSlash(std::string_view aFilename);
  static std::string UnixPathToDosPath(std::string_view aFilename);
  static std::string DosPathToUnixPath(std::string_view aFilename);
  // '/' to '\', trimmed, runs of backslashes to one; a leading "\\" survives
  // unless aNotUNC.
  static std::string RemoveDoubleBackslashes(std::string_view aFilename, bool aNotUNC);
  static std::string RemoveDoubleForwardSlashes(std::string_view aFilename);
  // '' gives "\"; names with a leading '\' or a drive part get a trailing '\';
  // any other name '\' at both ends.
  static std::string WrapDirectory(std::string_view aDirectory);
  static std::string UnWrapDirectory(std::string_view aDirectory);

  // --- Parts of names ---

  // The drive part: "C:", "\\?\C:", "\\?\UNC\srv\share", "\\srv\share", ...; ''
  // for names without one.
  static std::string DrivePart(std::string_view aFilename);
  // Up to and including the last backslash before the last component ('' when none).
  static std::string ExtractParentDirectory(std::string_view aDirectory);
  // WrapDirectory, then up to and including its Level-th backslash ('' when fewer).
  static std::string ExtractParentDirectory(std::string_view aDirectory, int Level);
  // "\b\" of "C:\a\b\": the last component with backslashes ('' without one).
  static std::string ExtractChildDirectory(std::string_view aDirectory);
  // The last component, also when the name ends with a delimiter.
  static std::string ExtractFilenameEx(std::string_view aFilename);
  // The server of a share name; ''.
  static std::string ExtractUNCServer(std::string_view aFolder);
  static int DirectoryCount(std::string_view aDirectory);
  static std::string ChangeFilename(std::string_view aFilename, std::string_view aNewFilename);
  // aNewDrive in place of the drive part (for device paths in place of the
  // device and its volume).
  static std::string ChangeFilenameDrive(std::string_view aNewDrive, std::string_view aFilename);
  // The name without its volume GUID ("\\?\Volume{...}"), which goes to aVolumeGUID.
  static std::string RemoveVolumeGUID(std::string_view aFilename, std::string& aVolumeGUID);
  static std::string RemoveDrive(std::string_view aFilename);
  static std::string ExtractDrive(std::string_view aFilename);
  // "XXXX-XXXX" in upper-case hex.
  static std::string DiskSerialNumber(std::uint32_t SerialNumber);
  // True when some folder name of the path is non-empty but only blanks.
  static bool FolderNamesAreSpaces(std::string_view aFolder);
  static std::string CasePriority(std::string_view aKeepCaseFilename, std::string_view aFilename);
  static std::string IMAPFolderToDos(std::string_view aFolder);

  // --- Valid names ---

  // Invalid characters (and with aStrict trailing blanks and dots) become
  // aValidChar, or are dropped when it is 0; a reserved device name gets
  // aValidChar (or '_') appended.
  static std::string MakeValidFilename(std::string_view aFilename, char aValidChar, bool aStrict);
  static bool IsValidFilename(std::string_view aFilename, bool aBlankValid);
  // A name with a drive part whose components are all valid; the first invalid
  // part goes to aInvalidPart.
  static bool IsValidCompleteFilename(std::string_view aFilename, std::string& aInvalidPart);
  static std::string UNIXToDOS(std::string_view aFilename, bool aSlashes);
  static std::string DOSToUNIX(std::string_view aFilename, bool aSlashes);

  // --- Relative and absolute ---

  // BasePath + '\' + RelPath with "." and ".." resolved; '' when the result
  // does not fit in 260 characters (terminator included).
  static std::string RelativeToAbsolute(std::string_view RelPath, std::string_view BasePath);
  // AbsPath relative to the folder BasePath ("..\x\f", ".\f"); '' when they
  // share no root or the result does not fit in 260 characters.
  static std::string AbsoluteToRelative(std::string_view AbsPath, std::string_view BasePath);
  // The rest of WideFilename(aFilename) after WideDirectory(aBaseDir); '' when
  // it does not begin with it or aBaseDir is '', a device path or a share.
  static std::string RemoveBaseFolder(std::string_view aBaseDir, std::string_view aFilename);

  // --- Comparison ---

  // Equality as the file system compares (per UTF-16 unit, upper-cased unless
  // CaseSensitive); with MaxLen > 0 both cut to MaxLen characters first.
  static bool SameFilename(std::string_view Filename1, std::string_view Filename2, bool CaseSensitive);
  static bool SameFilename(std::string_view Filename1, std::string_view Filename2, int MaxLen, bool CaseSensitive);
  // SameFilename on the UnWideFilename(..., true) forms.
  static bool SameFilenameEx(std::string_view Filename1, std::string_view Filename2, bool CaseSensitive);
  static bool SameFilenameEx(std::string_view Filename1, std::string_view Filename2, int MaxLen,
                             bool CaseSensitive);
  // Negative, 0 or positive.
  static int CompareFilename(std::string_view Filename1, std::string_view Filename2, bool CaseSensitive,
                             int MaxLen);
  // The same on two counted UTF-16 buffers (lengths in bytes).
  static int CompareFilename(const char16_t* Filename1, const char16_t* Filename2, std::uint32_t Len1Bytes,
                             std::uint32_t Len2Bytes, bool CaseSensitive);
  static bool StartsFilename(std::string_view S, std::string_view StartText, bool aCaseSensitive);
  // A plain case-insensitive prefix test, no delimiter check.
  static bool IsSubFolder(std::string_view aParent, std::string_view aChild);
  // The file system's default name hash (x65599), upper-cased unless aCaseSensitive.
  static std::uint64_t HashFilename(std::string_view aStr, bool aCaseSensitive);
  // Numbers compared by value while the visual sort switch is off; plain
  // case-insensitive order while it is on.
  static int CompareFilenameVisual(std::string_view aFilename1, std::string_view aFilename2);
  static void SetFilenameVisualSortMethod(bool aAltSort);

  // --- URLs ---

  static bool ParseFTPUrl(std::string_view aURL, TFTPType& aType, std::string& aUsername, std::string& aPassword,
                          std::string& aHostname, std::string& aPath, int& aPort);
  static bool ParseHTTPUrl(std::string_view aURL, bool& aHTTPS, std::string& aStrippedURL);
  static std::string StripHTTPFromUrl(std::string_view aURL);

  // --- Blocked extensions ---

  // Three characters A-Z/0-9 that are not in the blocked list.
  static std::string RandomExtension();
  // Adds the lines of a file (upper-cased, trimmed) to the blocked list;
  // '' or the failure's message.
  static std::string LoadBannedExtensions(std::string_view aFilename);
  // The blocked list as comma text, or "None".
  static std::string BannedExtensions();

  // --- On disk (through the Windows file calls) ---

  // The name with the stored spelling of every component (drive names only;
  // '' for shares, long names and names that make no progress).
  static std::string GetLongPathName(std::string_view aPathName);
  // Clears (sets) the read-only attribute of an existing file; true only when
  // the attribute was changed. Folders, missing files and failures give false.
  static bool RemoveReadOnly(std::string_view aFilename);
  static bool AddReadOnly(std::string_view aFilename);
};

}  // namespace twp
