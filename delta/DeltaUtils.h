// Small file routines of the delta engine's workers and jobs, on Windows names
// through the file-system layer.
//
// The read-only pair serves one pattern of every writer: remember whether
// RemoveReadOnly cleared the attribute on an output file, write the file, and
// call AddReadOnly at the end only when it had been cleared.
//
// Thread-safety: stateless; every routine may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/Classes.h"

namespace twp {

class TDeltaUtils {
 public:
  TDeltaUtils() = delete;

  // Deletes the file; the outcome is ignored.
  static void DeleteFileEx(const std::string& file_name);
  // The long-path form of a name.
  static std::string WideFilename(std::string_view file_name);
  // The long-path form of a folder with a trailing path delimiter.
  static std::string WideDirectory(std::string_view directory);
  // Sets read-only on an existing file that lacks it: true only then; false on
  // any failure, raising nothing.
  static bool AddReadOnly(const std::string& file_name);
  // Clears read-only when set: true only then; false on any failure.
  static bool RemoveReadOnly(const std::string& file_name);

  // The folder part of a name, with its trailing delimiter ('' when none).
  static std::string ExtractFilePath(std::string_view file_name);
  // Opens a file for reading under its long-path name, others may only read.
  // Raises EFOpenError.
  static std::unique_ptr<platform::rtl::TStream> OpenForReading(const std::string& file_name);
  // Creates (or empties) a file for writing under its long-path name, others
  // may only read. Raises EFCreateError.
  static std::unique_ptr<platform::rtl::TStream> CreateForWriting(const std::string& file_name);
};

}  // namespace twp
