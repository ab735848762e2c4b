// TLogWriter: writes lines of text to a log file in UTF-8 or UTF-16LE, with an
// optional byte-order-mark header, optional suppression of a line that repeats
// the previous one, optional flushing after every line, and an optional
// recovery for a full disk that starts the file again from its beginning
// (without cutting it, so older bytes beyond the new end stay).
//
// Thread-safety: none of its own. A writer is used by one thread at a time, or
// its owner serialises the calls (the debug log does).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/LogCommon.h"
#include "platform/rtl/Classes.h"

namespace twp {

class TLogWriter {
 public:
  // Each factory raises the stream's EFOpenError / EFCreateError when the file
  // cannot be opened after three attempts; then no writer exists. `rights` are
  // the permission bits of a file the writer creates (0: the default), so a
  // private log is private from its first byte.

  // UTF-8. Appends when `Append` and the file exists (no header, unbuffered);
  // else creates it anew, with the mark and a line break when `AddBOM`,
  // buffered unless `AutoFlush`.
  static std::unique_ptr<TLogWriter> Create(const std::string& aFilename, bool Append, bool AutoFlush,
                                            bool AddBOM, std::uint32_t rights = 0);
  // UTF-16LE; as Create, but a new file is always buffered.
  static std::unique_ptr<TLogWriter> CreateUnicode(const std::string& aFilename, bool aAppend,
                                                   bool aAutoFlush, bool aAddBOM,
                                                   std::uint32_t rights = 0);
  // UTF-8, always a new file, no header, no auto-flush, buffered.
  static std::unique_ptr<TLogWriter> CreateNoBOM(const std::string& Filename, std::uint32_t rights = 0);
  // UTF-8, always a new file with the header, flushed after every line, unbuffered.
  static std::unique_ptr<TLogWriter> CreateFlushed(const std::string& aFilename, std::uint32_t rights = 0);

  TLogWriter(const TLogWriter&) = delete;
  TLogWriter& operator=(const TLogWriter&) = delete;
  // Frees the stream (a buffered one writes what it holds), closing the file.
  ~TLogWriter();

  // Writes exactly the characters of `Line` in the file's encoding. False for
  // an empty line or, with SkipDupes, a repeat of the previous line; True
  // otherwise, also when the bytes did not reach the file (a failed write is
  // not reported; with RewindIfFull a write of nothing starts the file again).
  bool Write(const std::string& Line);
  // Write(Line + CR LF); LinesWritten grows by one when that answers True.
  bool WriteLn(const std::string& Line);
  // Asks the system to write the file's buffers to disk. Bytes still held in
  // a buffered stream's memory are not written by this.
  void Flush();

  bool AutoFlushing() const { return FAutoFlush; }
  bool RewindIfFull() const { return FRewindIfFull; }
  void SetRewindIfFull(bool v) { FRewindIfFull = v; }
  bool SkipDupes() const { return FSkipDupes; }
  void SetSkipDupes(bool v) { FSkipDupes = v; }
  std::int32_t LinesWritten() const { return FLinesWritten; }
  // The header this writer put at the top of the file (ELUT_None: none).
  TLogUnicodeType AddedBOM() const { return FAddBOM; }
  TLogUnicodeType Encoding() const { return FType; }

 private:
  TLogWriter(TLogUnicodeType type, bool auto_flush);
  void Open(const std::string& file_name, bool append, bool buffered_if_new, bool add_bom,
            std::uint32_t rights);
  // The header: the mark, then a line break through Write.
  void WriteHeader();
  std::string Encode(const std::string& text) const;
  // Writes the bytes; answers what the stream reported.
  std::int64_t WriteBytes(const std::string& bytes);

  std::unique_ptr<platform::rtl::TStream> FFileHandle;  // owned; never null after Open
  TLogUnicodeType FAddBOM = ELUT_None;
  TLogUnicodeType FType;
  bool FAutoFlush;
  bool FRewindIfFull = false;
  bool FSkipDupes = false;
  std::string FLastLine;
  std::int32_t FLinesWritten = 0;
  bool FRewinding = false;  // a write inside a restart never starts another one
};

}  // namespace twp
