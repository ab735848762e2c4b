/*
 * Small helpers that put file names into long-path form and pass the work to the file-system
 * layer. The two attribute routines mirror each other: read the attributes, stop if the bit is
 * already as wanted, and answer whether this call changed it.
 */
#include "delta/DeltaUtils.h"

#include "foundation/FilenameUtils.h"
#include "foundation/WindowsFS.h"
#include "platform/win/FileStream.h"
#include "platform/win/WinFileTypes.h"

namespace twp {

namespace win = platform::win;

namespace {
constexpr DWORD kInvalidAttributes = 0xFFFFFFFF;
}  // namespace

void TDeltaUtils::DeleteFileEx(const std::string& file_name) {
  TWindowsFS::DeleteFileEx(file_name, nullptr, false);
}

std::string TDeltaUtils::WideFilename(std::string_view file_name) { return TFilenameUtils::WideFilename(file_name); }

std::string TDeltaUtils::WideDirectory(std::string_view directory) {
  std::string wide = WideFilename(directory);
  // An empty name also gets the delimiter and becomes a lone backslash.
  if (wide.empty() || wide.back() != '\\') wide.push_back('\\');
  return wide;
}

bool TDeltaUtils::AddReadOnly(const std::string& file_name) {
  const DWORD attrs = TWindowsFS::GetFileAttr(file_name, nullptr);
  if (attrs == kInvalidAttributes || (attrs & win::FILE_ATTRIBUTE_READONLY) != 0) return false;
  return TWindowsFS::SetFileAttr(WideFilename(file_name), attrs | win::FILE_ATTRIBUTE_READONLY, nullptr) == 0;
}

bool TDeltaUtils::RemoveReadOnly(const std::string& file_name) {
  const DWORD attrs = TWindowsFS::GetFileAttr(file_name, nullptr);
  // The failure value has every bit set and would look like a read-only file, so it is ruled out
  // first.
  if (attrs == kInvalidAttributes || (attrs & win::FILE_ATTRIBUTE_READONLY) == 0) return false;
  // Only the read-only bit is masked out; the other attributes are written back as read.
  return TWindowsFS::SetFileAttr(WideFilename(file_name), attrs & ~win::FILE_ATTRIBUTE_READONLY, nullptr) == 0;
}

std::string TDeltaUtils::ExtractFilePath(std::string_view file_name) {
  // "C:\a\b.txt" gives "C:\a\" and "C:b.txt" gives "C:". A forward slash does not count as a
  // delimiter.
  const auto at = file_name.find_last_of("\\:");
  return at == std::string_view::npos ? std::string() : std::string(file_name.substr(0, at + 1));
}

std::unique_ptr<platform::rtl::TStream> TDeltaUtils::OpenForReading(const std::string& file_name) {
  return std::make_unique<win::TFileStream>(WideFilename(file_name), win::fmOpenRead | win::fmShareDenyWrite);
}

std::unique_ptr<platform::rtl::TStream> TDeltaUtils::CreateForWriting(const std::string& file_name) {
  return std::make_unique<win::TFileStream>(WideFilename(file_name), win::fmCreate | win::fmShareDenyWrite);
}

}  // namespace twp
