/*
 * Turns UTF-8 lines into the bytes of a log file and can start over at the top when the file takes
 * no more. The factories choose encoding and buffering and leave the rest to Open, which must run
 * before any write because it sets the stream. WriteLn goes through Write, which drops repeats,
 * encodes the line and passes it to WriteBytes.
 */
#include "foundation/LogWriter.h"

#include "foundation/BufferedFileStream.h"
#include "foundation/FilenameUtils.h"
#include "foundation/StreamUtils.h"
#include "foundation/WindowsFS.h"
#include "platform/win/FileStream.h"
#include "platform/win/Unicode.h"

namespace twp {

namespace {

using platform::rtl::TSeekOrigin;
using platform::rtl::TStream;

constexpr std::uint16_t kAppendMode = 0x0022;  // read and write; others may read
constexpr std::uint16_t kCreateMode = 0xFF20;  // create; others may read
constexpr int kOpenAttempts = 3;

}  // namespace

TLogWriter::TLogWriter(TLogUnicodeType type, bool auto_flush) : FType(type), FAutoFlush(auto_flush) {}

TLogWriter::~TLogWriter() = default;

std::unique_ptr<TLogWriter> TLogWriter::Create(const std::string& aFilename, bool Append, bool AutoFlush,
                                               bool AddBOM, std::uint32_t rights) {
  std::unique_ptr<TLogWriter> w(new TLogWriter(ELUT_UTF8, AutoFlush));
  // Flush does not reach bytes held in a buffered stream, so a new file with auto-flush is opened
  // without a buffer.
  w->Open(aFilename, Append, !AutoFlush, AddBOM, rights);
  return w;
}

std::unique_ptr<TLogWriter> TLogWriter::CreateUnicode(const std::string& aFilename, bool aAppend,
                                                      bool aAutoFlush, bool aAddBOM, std::uint32_t rights) {
  std::unique_ptr<TLogWriter> w(new TLogWriter(ELUT_Unicode, aAutoFlush));
  w->Open(aFilename, aAppend, true, aAddBOM, rights);
  return w;
}

std::unique_ptr<TLogWriter> TLogWriter::CreateNoBOM(const std::string& Filename, std::uint32_t rights) {
  std::unique_ptr<TLogWriter> w(new TLogWriter(ELUT_UTF8, false));
  w->Open(Filename, false, true, false, rights);
  return w;
}

std::unique_ptr<TLogWriter> TLogWriter::CreateFlushed(const std::string& aFilename, std::uint32_t rights) {
  std::unique_ptr<TLogWriter> w(new TLogWriter(ELUT_UTF8, true));
  w->Open(aFilename, false, false, true, rights);
  return w;
}

void TLogWriter::Open(const std::string& file_name, bool append, bool buffered_if_new, bool add_bom,
                      std::uint32_t rights) {
  const std::string name =
      TFilenameUtils::RemoveDoubleBackslashes(TFilenameUtils::WideFilename(file_name), false);
  if (append && TWindowsFS::FileExists(name, nullptr, false)) {
    FFileHandle = TStreamUtils::CreateFileStreamForWriting(name, kAppendMode, kOpenAttempts, false);
    // Moves past the old contents, which the first write would otherwise overwrite.
    FFileHandle->Seek(0, TSeekOrigin::soEnd);
    // A later restart of an appended file therefore writes no header either.
    FAddBOM = ELUT_None;
  } else {
    FFileHandle = TStreamUtils::CreateFileStreamForWriting(name, kCreateMode, kOpenAttempts, buffered_if_new,
                                                           TStreamRetryPause::Default(), rights);
    if (add_bom) {
      FAddBOM = FType;
      WriteHeader();
    } else {
      FAddBOM = ELUT_None;
    }
  }
  FLinesWritten = 0;
}

void TLogWriter::WriteHeader() {
  if (FType == ELUT_Unicode) {
    WriteBytes(std::string("\xFF\xFE", 2));
  } else {
    WriteBytes("\xEF\xBB\xBF");
  }
  // The mark above is already in file bytes and skips Encode; the line break needs Write to become
  // 0D 00 0A 00 in UTF-16LE.
  Write("\r\n");
}

std::string TLogWriter::Encode(const std::string& text) const {
  if (FType != ELUT_Unicode) return text;
  const std::vector<std::uint8_t> le = platform::win::Utf16ToLEBytes(platform::win::Utf8ToUtf16(text));
  return std::string(le.begin(), le.end());
}

std::int64_t TLogWriter::WriteBytes(const std::string& bytes) {
  try {
    return FFileHandle->Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  } catch (const std::exception&) {
    // A buffered stream raises when its buffer cannot reach the file: for the
    // writer that is the same as a write of nothing.
    return 0;
  }
}

bool TLogWriter::Write(const std::string& Line) {
  if (Line.empty()) return false;
  if (FSkipDupes) {
    // The comparison includes line ends, so Write("x") followed by WriteLn("x") writes both.
    if (Line == FLastLine) return false;
    FLastLine = Line;
  }
  const std::string bytes = Encode(Line);
  // A partial write does not count as a full disk. FRewinding is needed because WriteHeader calls
  // Write again, and a failure there would otherwise recurse.
  if (WriteBytes(bytes) <= 0 && FRewindIfFull && !FRewinding) {
    // The disk is full: start again at the top so the newest lines survive.
    FRewinding = true;
    try {
      FFileHandle->Seek(0, TSeekOrigin::soBeginning);
      if (FAddBOM != ELUT_None) WriteHeader();
      WriteBytes(Encode("DISK FULL\r\n"));
      WriteBytes(bytes);
    } catch (const std::exception&) {
      // The line is dropped; the next write tries again.
    }
    // Reached after a caught exception too, so a failed restart does not block the next one.
    FRewinding = false;
  }
  if (FAutoFlush) Flush();
  return true;
}

bool TLogWriter::WriteLn(const std::string& Line) {
  // The line break is added first, so an empty line still passes the test for emptiness in Write.
  const bool written = Write(Line + "\r\n");
  if (written) ++FLinesWritten;
  return written;
}

void TLogWriter::Flush() {
  TStream* stream = FFileHandle.get();
  // The system handle belongs to the file beneath the buffer, so that one is flushed; a stream
  // that is no THandleStream is left alone.
  if (auto* buffered = dynamic_cast<TBufferedFileStream*>(stream)) stream = &buffered->File();
  if (auto* handle_stream = dynamic_cast<platform::win::THandleStream*>(stream)) {
    platform::win::FlushFileBuffers(handle_stream->Handle());
  }
}

}  // namespace twp
