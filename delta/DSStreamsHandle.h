// The rest of the delta engine's stream library: streams over operating-system
// file descriptors, a buffered input stream that reads lines, a print stream
// that writes values as text, and a filter that keeps the C library's own
// buffered standard output in step with a stream. Nothing on the way of a
// delta job uses them; the process-wide StdIn, StdOut and StdErr are made on
// first use and live until the process ends.
//
// Handles are file descriptors: negative means none. A stream made from a
// descriptor closes it only when it owns it; a stream that opens a file by
// name holds it through the file layer (so that share modes hold), which
// closes it with the stream.
//
// Thread-safety: none. Each stream belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "delta/DSGenUtil.h"
#include "delta/DSStreams.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/WinFiles.h"

namespace twp {

enum TFileAccessLevel : std::uint8_t { faQuery, faRead, faWrite, faReadWrite, faExecute, faAll };
enum TFileShareFlag : std::uint8_t { fsNone, fsRead, fsWrite, fsReadWrite, fsDelete };
enum TFileDistrib : std::uint8_t { fdCreateNew, fdCreateAlways, fdOpenExisting, fdOpenAlways, fdTruncateExisting };
enum TFileFlag : std::uint8_t {
  ffNormal, ffArchive, ffCompressed, ffHidden, ffOffLine, ffReadOnly, ffSystem, ffTemporary,
  ffWriteThrough, ffOverlapped, ffNoBuffering, ffRandomAccess, ffSequentialScan, ffDeleteOnClose,
  ffBackupSemantics, ffPosixSemantics,
};
// Sets of the members above (each member adds its bits).
using TFileAccess = std::vector<TFileAccessLevel>;
using TFileShare = std::vector<TFileShareFlag>;
using TFileFlags = std::vector<TFileFlag>;

enum TWhichStdFile : std::uint8_t { wsfStdOut, wsfStdErr };
enum TTextLineBreakStyle : std::uint8_t { tlbsLF = 0, tlbsCRLF = 1 };

// The CreateFileW values the open arguments stand for. Raise
// platform::rtl::Exception "Invalid file access level", "Invalid file share
// mode", "Invalid file creation distribution" or "Invalid file flag/attribute"
// for a value outside its enumeration.
platform::win::DWORD FileAccessValue(const TFileAccess& access);
platform::win::DWORD FileShareValue(const TFileShare& share);
platform::win::DWORD FileDistribValue(TFileDistrib distrib);
platform::win::DWORD FileFlagsValue(const TFileFlags& flags);

class IHandleInputStream : public virtual IInputStream {
 public:
  virtual int Handle() = 0;
  virtual bool Owns() = 0;
  virtual void SetOwns(bool owns) = 0;
};
using IHandleInputStreamPtr = std::shared_ptr<IHandleInputStream>;

class IHandleOutputStream : public virtual IOutputStream {
 public:
  virtual int Handle() = 0;
  virtual bool Owns() = 0;
  virtual void SetOwns(bool owns) = 0;
};
using IHandleOutputStreamPtr = std::shared_ptr<IHandleOutputStream>;

class IBufInStream : public virtual IInputStream {
 public:
  // Bytes held; when none, first one read of up to the buffer size.
  virtual std::int64_t Available() = 0;
  virtual bool Eof() = 0;
  // The next byte without consuming it; false at the end of input.
  virtual bool Peek(char& next_char) = 0;
  // Bytes up to and including the first one in `stop_chars`, or to the end.
  virtual std::string ReadUntil(std::string_view stop_chars) = 0;
  // One line without its ending (LF, CR or CR LF).
  virtual std::string Readln() = 0;
};
using IBufInStreamPtr = std::shared_ptr<IBufInStream>;

class IPrintStream : public virtual IOutputStream {
 public:
  // Texts are written as UTF-16 code units, two bytes (little-endian) each;
  // numbers and dates in the process's format settings.
  virtual void Print(std::string_view text) = 0;
  virtual void Print(char16_t character) = 0;
  virtual void Print(std::int64_t value) = 0;
  virtual void Print(double value) = 0;
  virtual void Print(TDSCurrency value) = 0;
  virtual void Print(bool value) = 0;
  virtual void PrintDateTime(platform::rtl::TDateTime value) = 0;
  virtual void PrintDateTime(platform::rtl::TDateTime value, std::string_view format) = 0;
  virtual void Print(const TDSVariant& value) = 0;
  virtual void PrintF(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void PrintLn() = 0;
  virtual void PrintLn(std::string_view text) = 0;
  virtual void PrintLn(char16_t character) = 0;
  virtual void PrintLn(std::int64_t value) = 0;
  virtual void PrintLn(double value) = 0;
  virtual void PrintLn(TDSCurrency value) = 0;
  virtual void PrintLn(bool value) = 0;
  virtual void PrintLnDateTime(platform::rtl::TDateTime value) = 0;
  virtual void PrintLnDateTime(platform::rtl::TDateTime value, std::string_view format) = 0;
  virtual void PrintLn(const TDSVariant& value) = 0;
  virtual void PrintLnF(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual TTextLineBreakStyle GetLineBreakStyle() = 0;
  // Raises EDSValidation for a style other than the two (after storing it).
  virtual void SetLineBreakStyle(TTextLineBreakStyle style) = 0;

  // A C string is text, never a Boolean.
  void Print(const char* text) { Print(std::string_view(text)); }
  void PrintLn(const char* text) { PrintLn(std::string_view(text)); }
};
using IPrintStreamPtr = std::shared_ptr<IPrintStream>;

// What both handle streams share: the descriptor, its end of input, and the
// seeking, sizing, flushing and closing rules.
class TSafeHandleStream {
 public:
  // Keeps `handle`; closes it on close or destruction only when `owns`.
  TSafeHandleStream(int handle, bool owns);
  // Opens `file_name` as the class library's file stream does with `mode`
  // (and `rights` for a file it creates; 0: the default) and owns it.
  TSafeHandleStream(std::string_view file_name, std::uint16_t mode, std::uint32_t rights = 0);
  // Opens `file_name` with CreateFileW and owns it; `new_file_rights` stands
  // for the security attributes. Raises the platform error prefixed with
  // "DSStreams.TSafeHandleStream.Create: Unable to create file "<name>": ".
  TSafeHandleStream(std::string_view file_name, const TFileAccess& access, const TFileShare& share,
                    TFileDistrib distrib, const TFileFlags& flags,
                    std::uint32_t new_file_rights = platform::win::kDefaultNewFileRights);
  virtual ~TSafeHandleStream();
  TSafeHandleStream(const TSafeHandleStream&) = delete;
  TSafeHandleStream& operator=(const TSafeHandleStream&) = delete;

  virtual void WriteChecked(const void* buffer, std::int32_t count);
  virtual void Flush();
  virtual void FlushThis();
  virtual void SetSize(std::int64_t new_size);

 protected:
  std::int32_t DoReadBytes(void* buffer, std::int32_t count, TReadBuffMode mode);
  void DoReadBuffer(void* buffer, std::int32_t count);
  std::int64_t DoSkip(std::int64_t count);
  std::string DoReadString(std::int32_t count);
  void DoWriteString(std::string_view text);
  void DoCloseThis();
  std::int64_t Seek(std::int64_t offset, int whence);
  std::int64_t Size();

  int FHandle = -1;  // negative when there is none
  bool FOwns = false;
  bool FIsFile = false;  // opened by name
  bool FIsConsole = false;
  bool FEof = false;  // the end of input was reached (a closed pipe, a console end)

 private:
  void RequireOpen() const;
  platform::win::FileHandle FFile;  // the file opened by name; invalid otherwise
};

class TSafeHandleStream_I : public TSafeHandleStream, public IHandleInputStream {
 public:
  using TSafeHandleStream::TSafeHandleStream;

  std::int32_t ReadBytes(void* buffer, std::int32_t count, TReadBuffMode mode) override {
    return DoReadBytes(buffer, count, mode);
  }
  void ReadBuffer(void* buffer, std::int32_t count) override { DoReadBuffer(buffer, count); }
  std::int64_t Skip(std::int64_t count) override { return DoSkip(count); }
  std::string ReadString(std::int32_t count) override { return DoReadString(count); }
  bool IsClosed() override { return FHandle < 0; }
  void Close() override { DoCloseThis(); }
  void CloseThis() override { DoCloseThis(); }
  bool ReadWillNotBlock() override { return FHandle < 0; }
  std::vector<IInputStreamPtr> FilteredStreams() override { return {}; }
  int Handle() override { return FHandle; }
  bool Owns() override { return FOwns; }
  void SetOwns(bool owns) override { FOwns = owns; }
};

class TSafeHandleStream_O : public TSafeHandleStream, public IHandleOutputStream {
 public:
  using TSafeHandleStream::TSafeHandleStream;
  // As the base's, then at the end of the file when `start_at_end`.
  TSafeHandleStream_O(std::string_view file_name, std::uint16_t mode, bool start_at_end);
  TSafeHandleStream_O(std::string_view file_name, const TFileAccess& access, const TFileShare& share,
                      TFileDistrib distrib, const TFileFlags& flags, std::uint32_t new_file_rights,
                      bool start_at_end);

  void WriteChecked(const void* buffer, std::int32_t count) override {
    TSafeHandleStream::WriteChecked(buffer, count);
  }
  void Flush() override { TSafeHandleStream::Flush(); }
  void FlushThis() override { TSafeHandleStream::FlushThis(); }
  std::int64_t CopyFrom(const IInputStreamPtr& source, std::int64_t count) override;
  void WriteString(std::string_view text) override { DoWriteString(text); }
  bool IsClosed() override { return FHandle < 0; }
  void Close() override { DoCloseThis(); }
  void CloseThis() override { DoCloseThis(); }
  std::vector<IOutputStreamPtr> FilteredStreams() override { return {}; }
  int Handle() override { return FHandle; }
  bool Owns() override { return FOwns; }
  void SetOwns(bool owns) override { FOwns = owns; }
};

// The buffer of a TBufInStream: `size_` bytes held from `pos_` on.
class TInStreamBuf {
 public:
  // Raises EDSValidation when `buf_size` is below 1.
  explicit TInStreamBuf(std::int32_t buf_size);
  std::int32_t MaxSize() const { return static_cast<std::int32_t>(buffer_.size()); }
  std::int64_t Held() const { return size_; }
  void Clear() { size_ = pos_ = 0; }
  // The next held byte. REQUIRES: Held() > 0.
  std::uint8_t Front() const { return buffer_[static_cast<std::size_t>(pos_)]; }
  // Moves up to `count` held bytes to `out`; answers how many.
  std::int32_t Take(void* out, std::int32_t count);
  // Refills an empty buffer from `source`: once (rmAvailable), or until
  // `wanted` bytes are held or the source is exhausted (rmAll).
  void Fill(IInputStream& source, std::int32_t wanted, TReadBuffMode mode);

 private:
  std::vector<std::uint8_t> buffer_;
  std::int64_t size_ = 0;
  std::int64_t pos_ = 0;
};

class TBufInStream : public TFilterInStream, public IBufInStream {
 public:
  TBufInStream(IInputStreamPtr wrapped, std::int32_t buf_size);

  std::int32_t ReadBytes(void* buffer, std::int32_t count, TReadBuffMode mode) override;
  std::int64_t Skip(std::int64_t count) override;
  void Close() override;
  void CloseThis() override;
  bool ReadWillNotBlock() override;
  std::int64_t Available() override;
  bool Eof() override { return Available() == 0; }
  bool Peek(char& next_char) override;
  std::string ReadUntil(std::string_view stop_chars) override;
  std::string Readln() override;

 private:
  TInStreamBuf FBuffer;
};

class TPrintStream : public TFilterOutStream, public IPrintStream {
 public:
  explicit TPrintStream(IOutputStreamPtr wrapped);

  using IPrintStream::Print;
  using IPrintStream::PrintLn;

  void Print(std::string_view text) override { Emit(text); }
  void Print(char16_t character) override;
  void Print(std::int64_t value) override { Emit(std::to_string(value)); }
  void Print(double value) override;
  void Print(TDSCurrency value) override;
  void Print(bool value) override { Emit(value ? "True" : "False"); }
  void PrintDateTime(platform::rtl::TDateTime value) override;
  void PrintDateTime(platform::rtl::TDateTime value, std::string_view format) override;
  void Print(const TDSVariant& value) override;
  void PrintF(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void PrintLn() override { Emit(FNewLine); }
  void PrintLn(std::string_view text) override { EmitLine(text); }
  void PrintLn(char16_t character) override;
  void PrintLn(std::int64_t value) override { EmitLine(std::to_string(value)); }
  void PrintLn(double value) override;
  void PrintLn(TDSCurrency value) override;
  void PrintLn(bool value) override { EmitLine(value ? "True" : "False"); }
  void PrintLnDateTime(platform::rtl::TDateTime value) override;
  void PrintLnDateTime(platform::rtl::TDateTime value, std::string_view format) override;
  void PrintLn(const TDSVariant& value) override;
  void PrintLnF(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  TTextLineBreakStyle GetLineBreakStyle() override { return FLineBreakStyle; }
  void SetLineBreakStyle(TTextLineBreakStyle style) override;

 private:
  // One write of the text's UTF-16 bytes to the wrapped stream itself, so a
  // print stream closed with CloseThis still prints.
  void Emit(std::string_view text);
  void EmitLine(std::string_view text) { Emit(std::string(text) + FNewLine); }

  TTextLineBreakStyle FLineBreakStyle;
  std::string FNewLine;
};

class TStdFlushingStream : public TFilterOutStream {
 public:
  TStdFlushingStream(IOutputStreamPtr wrapped, TWhichStdFile which);
  void WriteChecked(const void* buffer, std::int32_t count) override;
  // Flushes the C library's buffered standard output or error, unless closed.
  void FlushThis() override;

 private:
  TWhichStdFile FWhichStdFile;
};

IHandleInputStreamPtr CreateHandleInputStream(int handle, bool owns);
IHandleOutputStreamPtr CreateHandleOutputStream(int handle, bool owns);
IBufInStreamPtr CreateBufInStream(IInputStreamPtr stream, std::int32_t buf_size);
IPrintStreamPtr CreatePrintStream(IOutputStreamPtr stream);
IOutputStreamPtr CreateStdFlushingStream(IOutputStreamPtr wrapped, TWhichStdFile which);

// The texts the print stream writes (the process's format settings).
std::string DSFloatToStr(double value);
std::string DSCurrToStr(TDSCurrency value);
std::string DSVariantToStr(const TDSVariant& value);

// The process-wide standard streams (made on first use, never freed before
// the process ends): standard input buffered by 8192 bytes; standard output
// and error as print streams over standard-flushing streams. None owns its
// descriptor.
const IBufInStreamPtr& StdIn();
const IPrintStreamPtr& StdOut();
const IPrintStreamPtr& StdErr();

}  // namespace twp
