/*
 * Reads and writes POSIX descriptors behind the engine's stream interfaces, and adds read-ahead,
 * text printing and the standard streams on top. A handle stream loops over partial system calls
 * and turns errno into the platform's exceptions; a negative descriptor marks it closed. The
 * buffered reader keeps bytes the wrapped stream has already given up, so both should not be read
 * in turn. Printed values become text, then UTF-16 bytes, and for standard output and error pass a
 * stage that flushes the C library's buffer before the descriptor is written.
 */
#include "delta/DSStreamsHandle.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/DateTimeUtils.h"
#include "platform/win/FileStream.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinError.h"

namespace twp {

namespace rtl = platform::rtl;
namespace win = platform::win;

namespace {

constexpr char kClosedStream[] = "DSStreams: operation not allowed on a closed stream";
constexpr std::int32_t kSkipChunk = 16384;

// Produces the wire form of printed text, two bytes a code unit with the low byte first: "Hi"
// becomes 48 00 69 00.
std::string Utf16Bytes(std::string_view text) {
  const std::vector<std::uint8_t> bytes = win::Utf16ToLEBytes(win::Utf8ToUtf16(text));
  return std::string(bytes.begin(), bytes.end());
}

// The platform error of `err`, as the runtime raises a failed system call.
[[noreturn]] void RaiseErrno(int err) {
  // CheckOSResult raises from the last-error value, so errno has to be translated into it first.
  // The code comes in as a parameter because calls made in between may overwrite errno.
  win::SetLastErrorFromErrno(err);
  CheckOSResult(false);
  std::abort();  // not reached: CheckOSResult raised
}

std::string VFormat(const char* format, va_list args) {
  va_list copy;
  // Formatting runs twice, once to measure and once to write. The first pass uses up its argument
  // list, so it gets a copy and the second pass still has the original.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  // The extra byte holds the terminator that vsnprintf writes; the final resize drops it again.
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

const rtl::TFormatSettings& Settings() { return TDateTimeUtils::DTFormatSettings(); }

}  // namespace

// ---- open arguments -----------------------------------------------------------

win::DWORD FileAccessValue(const TFileAccess& access) {
  win::DWORD value = 0;
  // The set's levels are merged bit by bit, so {faRead, faWrite} gives 0xC0000000, the same as
  // faReadWrite alone. An empty set or faQuery gives 0.
  for (const TFileAccessLevel level : access) {
    switch (level) {
      case faQuery: break;
      case faRead: value |= 0x80000000u; break;
      case faWrite: value |= 0x40000000u; break;
      case faReadWrite: value |= 0xC0000000u; break;
      case faExecute: value |= 0x20000000u; break;
      case faAll: value |= 0x10000000u; break;
      default: throw rtl::Exception("Invalid file access level");
    }
  }
  return value;
}

win::DWORD FileShareValue(const TFileShare& share) {
  win::DWORD value = 0;
  // Works like the access levels: {fsRead, fsDelete} gives 1 | 4 = 5, and fsNone adds nothing, so
  // it does not cancel other flags in the set.
  for (const TFileShareFlag flag : share) {
    switch (flag) {
      case fsNone: break;
      case fsRead: value |= 1; break;
      case fsWrite: value |= 2; break;
      case fsReadWrite: value |= 3; break;
      case fsDelete: value |= 4; break;
      default: throw rtl::Exception("Invalid file share mode");
    }
  }
  return value;
}

win::DWORD FileDistribValue(TFileDistrib distrib) {
  switch (distrib) {
    case fdCreateNew: return 1;
    case fdCreateAlways: return 2;
    case fdOpenExisting: return 3;
    case fdOpenAlways: return 4;
    case fdTruncateExisting: return 5;
  }
  throw rtl::Exception("Invalid file creation distribution");
}

win::DWORD FileFlagsValue(const TFileFlags& flags) {
  // Indexed by the flag's numeric value, so the entries must stay in the order of the TFileFlag
  // enumeration.
  static constexpr win::DWORD kBits[] = {
      0x80,       0x20,       0x800,      0x2,        0x1000,     0x1,       0x4,       0x100,
      0x80000000, 0x40000000, 0x20000000, 0x10000000, 0x8000000,  0x4000000, 0x2000000, 0x1000000,
  };
  win::DWORD value = 0;
  for (const TFileFlag flag : flags) {
    // The range test has to precede the lookup, which would otherwise read past the table.
    if (flag > ffPosixSemantics) throw rtl::Exception("Invalid file flag/attribute");
    value |= kBits[flag];
  }
  return value;
}

// ---- handle streams ------------------------------------------------------------

TSafeHandleStream::TSafeHandleStream(int handle, bool owns)
    : FHandle(handle), FOwns(owns), FIsConsole(IsConsoleHandle(handle)) {}

TSafeHandleStream::TSafeHandleStream(std::string_view file_name, std::uint16_t mode, std::uint32_t rights) {
  // Opened exactly as the file stream opens it; the stream's handle is taken over.
  win::TFileStream stream(file_name, mode, rights);
  // The handle is taken out before the local stream goes out of scope, so that its destruction
  // does not close the descriptor in use here.
  FFile = stream.ReleaseHandle();
  // FFile remains the owner of the open file, and FHandle is the plain descriptor that the system
  // calls take. Both refer to the same open file, so closing goes through FFile alone.
  FHandle = FFile.NativeDescriptor();
  FOwns = true;
  FIsFile = true;
}

TSafeHandleStream::TSafeHandleStream(std::string_view file_name, const TFileAccess& access,
                                     const TFileShare& share, TFileDistrib distrib, const TFileFlags& flags,
                                     std::uint32_t new_file_rights) {
  FFile = win::CreateFileW(file_name, FileAccessValue(access), FileShareValue(share), FileDistribValue(distrib),
                           FileFlagsValue(flags), new_file_rights);
  // The check comes before the descriptor is taken, so a failed open raises with the file's name
  // in the message and no stream object comes into being.
  CheckOSResultFmt(FFile.IsValid(),
                   "DSStreams.TSafeHandleStream.Create: Unable to create file \"" + std::string(file_name) + "\"");
  FHandle = FFile.NativeDescriptor();
  FOwns = true;
  FIsFile = true;
  FIsConsole = IsConsoleHandle(FHandle);
}

TSafeHandleStream::~TSafeHandleStream() {
  // A file opened by name is held by the file layer's handle, which closes it
  // with the stream; a descriptor given to the stream only when owned.
  if (FOwns && FHandle >= 0 && !FFile.IsValid()) ::close(FHandle);
}

// Used by the operations that cannot report "nothing done" through their result. Reading and
// skipping answer 0 on a closed stream instead.
void TSafeHandleStream::RequireOpen() const {
  if (FHandle < 0) throw EDSValidation(kClosedStream);
}

// In rmAvailable mode one successful read is enough; in rmAll mode reading goes on until count
// bytes have arrived or the input ends. FEof is sticky: once set, later calls answer 0 without
// touching the descriptor. An ordinary end of file does not set it, so a file that grows can be
// read further.
std::int32_t TSafeHandleStream::DoReadBytes(void* buffer, std::int32_t count, TReadBuffMode mode) {
  if (count < 0) throw EDSValidation("DSStreams.TSafeHandleStream.ReadBytes: parameter \"Count\" cannot be negative");
  if (FEof || count == 0 || FHandle < 0) return 0;
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  std::int32_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(FHandle, bytes + done, static_cast<std::size_t>(count - done));
    if (n < 0) {
      // A signal interrupted the call before any byte was moved, so the same read is simply
      // repeated.
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET) {  // the writer went away: end of input
        win::SetLastError(0);
        FEof = true;
        return done;
      }
      // Bytes already read are delivered before an error is reported. Raising now would lose them,
      // and an error that persists shows up on the next call.
      if (done == 0) RaiseErrno(errno);
      break;
    }
    if (n == 0) break;
    done += static_cast<std::int32_t>(n);
    if (mode == TReadBuffMode::rmAvailable) break;
  }
  if (FIsConsole) {
    if (done == 0) {
      FEof = true;
    } else {
      // Ctrl-Z ends console input; with several, the last one counts.
      for (std::int32_t i = done; i-- > 0;) {
        // The scan runs backwards from the last byte. For 'a', 'b', 26, 'c' it stops at index 2
        // and answers 2, so the marker and the 'c' after it are not delivered, and FEof ends later
        // reads.
        if (bytes[i] == 26) {
          FEof = true;
          return i;
        }
      }
    }
  }
  return done;
}

void TSafeHandleStream::DoReadBuffer(void* buffer, std::int32_t count) {
  if (count <= 0) return;
  // A short read raises after its bytes have been consumed, so the position is not restored for
  // another try.
  if (DoReadBytes(buffer, count, TReadBuffMode::rmAll) != count) throw rtl::EReadError("Stream read error");
}

std::int64_t TSafeHandleStream::DoSkip(std::int64_t count) {
  if (count < 0) throw EDSValidation("DSStreams.TSafeHandleStream.Skip: parameter \"Count\" is negative");
  if (count == 0 || FHandle < 0) return 0;
  if (FIsFile) {
    const std::int64_t position = Seek(0, SEEK_CUR);
    // The step is held within the file: at position 90 of 100 bytes, a skip of 25 moves 10 and
    // answers 10. From a position beyond the end the outer max gives 0, so a skip never moves
    // backwards.
    const std::int64_t step = std::min(count, std::max<std::int64_t>(0, Size() - position));
    Seek(position + step, SEEK_SET);
    return step;
  }
  std::vector<std::uint8_t> sink(static_cast<std::size_t>(std::min<std::int64_t>(count, kSkipChunk)));
  std::int64_t skipped = 0;
  while (skipped < count) {
    const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(count - skipped, kSkipChunk));
    // Without a file to seek in, bytes are read and dropped. Going through DoReadBytes keeps the
    // end-of-input rules, so a Ctrl-Z on the console also ends the skip.
    const std::int32_t n = DoReadBytes(sink.data(), want, TReadBuffMode::rmAvailable);
    if (n == 0) break;
    skipped += n;
  }
  return skipped;
}

std::string TSafeHandleStream::DoReadString(std::int32_t count) {
  if (count < 0) throw EDSValidation("DSStreams.TSafeHandleStream.ReadString: parameter \"Count\" is negative");
  std::string text(static_cast<std::size_t>(count), '\0');
  DoReadBuffer(text.data(), count);
  return text;
}

void TSafeHandleStream::WriteChecked(const void* buffer, std::int32_t count) {
  if (count < 0) throw EDSValidation("DSStreams.TSafeHandleStream.WriteChecked: parameter \"Count\" is negative");
  // An empty write returns before the open check, so it raises nothing even on a closed stream.
  if (count == 0) return;
  RequireOpen();
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  std::int32_t done = 0;
  while (done < count) {
    // The system may take fewer bytes than offered, as pipes and sockets often do, so the rest is
    // offered again from where it stopped. If an error ends the loop, the first done bytes have
    // already been written.
    const ssize_t n = ::write(FHandle, bytes + done, static_cast<std::size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseErrno(errno);
    }
    // Zero progress without an error is raised as a failure, since going round again could loop
    // forever.
    if (n == 0) throw rtl::EWriteError("Stream write error");
    done += static_cast<std::int32_t>(n);
  }
}

void TSafeHandleStream::DoWriteString(std::string_view text) {
  if (text.empty()) return;
  const std::string bytes = Utf16Bytes(text);
  WriteChecked(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

// Nothing lies beneath a handle stream, so flushing the chain and flushing this stream are the
// same.
void TSafeHandleStream::Flush() { FlushThis(); }

void TSafeHandleStream::FlushThis() {
  // Closed streams and consoles are passed over without error. Below, EINVAL is what fsync answers
  // for a descriptor that does not support syncing; it is ignored along with EROFS, and other
  // failures raise.
  if (FHandle < 0 || FIsConsole) return;
  // Pipes and sockets hold nothing to write to a disk.
  if (::fsync(FHandle) != 0 && errno != EINVAL && errno != EROFS) RaiseErrno(errno);
}

// Takes lseek's whence constants and answers the absolute position. Moving past the end is allowed
// by lseek and does not lengthen the file by itself. A descriptor that cannot seek, such as a
// pipe, raises the system's error.
std::int64_t TSafeHandleStream::Seek(std::int64_t offset, int whence) {
  RequireOpen();
  if (FIsConsole) throw EDSValidation("DSStreams.TSafeHandleStream.Seek: cannot seek on the console");
  const off_t position = ::lseek(FHandle, static_cast<off_t>(offset), whence);
  if (position < 0) RaiseErrno(errno);
  return position;
}

std::int64_t TSafeHandleStream::Size() {
  // The size is found by going to the end and back, so the descriptor must be seekable, and its
  // position moves for a moment. Anyone sharing the open file could notice that.
  const std::int64_t position = Seek(0, SEEK_CUR);
  const std::int64_t size = Seek(0, SEEK_END);
  Seek(position, SEEK_SET);
  return size;
}

void TSafeHandleStream::SetSize(std::int64_t new_size) {
  RequireOpen();
  if (FIsConsole) throw EDSValidation("DSStreams.TSafeHandleStream.SetSize: cannot set the size of the console");
  const std::int64_t old_position = Seek(0, SEEK_CUR);
  // After success the position is the new end, whether the file shrank or grew. Only a failed
  // ftruncate puts the old position back.
  Seek(new_size, SEEK_SET);
  if (::ftruncate(FHandle, static_cast<off_t>(new_size)) != 0) {
    // Saved at once because the Seek that follows makes another system call, which may change
    // errno before it is reported.
    const int err = errno;
    Seek(old_position, SEEK_SET);
    RaiseErrno(err);
  }
}

void TSafeHandleStream::DoCloseThis() {
  // Ownership is tested before the closed state, so a stream that does not own its descriptor
  // raises on each call, while an owning one ignores a second close.
  if (!FOwns) throw EDSValidation("DSStreams: unable to close stream");
  if (FHandle < 0) return;
  if (FFile.IsValid()) {
    FFile.Close();
  } else {
    ::close(FHandle);
  }
  // Marks the stream closed for the other methods, and keeps the destructor from closing a
  // descriptor number that the system may have given to another file by then.
  FHandle = -1;
}

TSafeHandleStream_O::TSafeHandleStream_O(std::string_view file_name, std::uint16_t mode, bool start_at_end)
    : TSafeHandleStream(file_name, mode) {
  // This sets only the starting position. It is not an append mode: a later Seek moves the place
  // of writing like on any other stream.
  if (start_at_end) Seek(0, SEEK_END);
}

TSafeHandleStream_O::TSafeHandleStream_O(std::string_view file_name, const TFileAccess& access,
                                         const TFileShare& share, TFileDistrib distrib, const TFileFlags& flags,
                                         std::uint32_t new_file_rights, bool start_at_end)
    : TSafeHandleStream(file_name, access, share, distrib, flags, new_file_rights) {
  if (start_at_end) Seek(0, SEEK_END);
}

std::int64_t TSafeHandleStream_O::CopyFrom(const IInputStreamPtr& source, std::int64_t count) {
  // With rmAvailable and no positive count, each piece is written as soon as the source yields it,
  // so data from a pipe is not held back until a whole buffer has gathered.
  return CopyStream(source.get(), this, count, TReadBuffMode::rmAvailable);
}

// ---- buffered input ---------------------------------------------------------------

TInStreamBuf::TInStreamBuf(std::int32_t buf_size) {
  if (buf_size < 1) throw EDSValidation("DSStreams.TInStreamBuf.Create: parameter \"BufSize\" is not positive");
  buffer_.resize(static_cast<std::size_t>(buf_size));
}

// The unread bytes are the size_ bytes starting at pos_. Taking some moves pos_ up and size_ down
// together, and a request for more than is held is cut to what there is.
std::int32_t TInStreamBuf::Take(void* out, std::int32_t count) {
  const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, size_));
  if (n <= 0) return 0;
  std::memcpy(out, buffer_.data() + pos_, static_cast<std::size_t>(n));
  pos_ += n;
  size_ -= n;
  if (size_ == 0) pos_ = 0;
  return n;
}

void TInStreamBuf::Fill(IInputStream& source, std::int32_t wanted, TReadBuffMode mode) {
  // Whatever was held is discarded, so callers must drain the buffer before filling it.
  pos_ = 0;
  size_ = 0;
  if (mode == TReadBuffMode::rmAvailable) {
    size_ = source.ReadBytes(buffer_.data(), MaxSize(), TReadBuffMode::rmAvailable);
    return;
  }
  while (size_ < wanted) {
    // Each read asks for all the free space and not just what is wanted, which is where the
    // read-ahead comes from. With room for 8192, 100 wanted and pieces of 60 and 500 bytes
    // arriving, it stops at 560; the caller takes 100 and 460 remain. Wanted must not exceed the
    // capacity, or the free space would run out first.
    const std::int32_t n = source.ReadBytes(buffer_.data() + size_, MaxSize() - static_cast<std::int32_t>(size_),
                                            TReadBuffMode::rmAvailable);
    if (n == 0) break;
    size_ += n;
  }
}

TBufInStream::TBufInStream(IInputStreamPtr wrapped, std::int32_t buf_size)
    : TFilterInStream(std::move(wrapped)), FBuffer(buf_size) {}

std::int32_t TBufInStream::ReadBytes(void* buffer, std::int32_t count, TReadBuffMode mode) {
  if (count <= 0) return 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  if (FBuffer.Held() >= count) return FBuffer.Take(out, count);
  std::int32_t copied = 0;
  if (FBuffer.Held() > 0) {
    copied = FBuffer.Take(out, count);
    // In rmAvailable mode the held bytes are enough of an answer; asking the source for more might
    // wait.
    if (mode == TReadBuffMode::rmAvailable) return copied;
  }
  const std::int32_t wanted = count - copied;
  // A request at least as large as the buffer goes straight into the caller's memory. With 100
  // bytes held, room for 8192 and 10000 asked in rmAll mode, 100 come from the buffer and 9900 are
  // read directly, saving a second copy.
  if (wanted >= FBuffer.MaxSize()) return copied + Wrapped().ReadBytes(out + copied, wanted, mode);
  FBuffer.Fill(Wrapped(), wanted, mode);
  return copied + FBuffer.Take(out + copied, wanted);
}

std::int64_t TBufInStream::Skip(std::int64_t count) {
  if (count <= 0) return 0;
  // Held bytes have to go first, because the wrapped stream already stands beyond them. Skipping
  // 100 with 30 held drops those 30 and passes on a skip of 70.
  const std::int64_t held = std::min(count, FBuffer.Held());
  std::vector<std::uint8_t> drop(static_cast<std::size_t>(held));
  FBuffer.Take(drop.data(), static_cast<std::int32_t>(held));
  if (held == count) return held;
  return held + Wrapped().Skip(count - held);
}

void TBufInStream::CloseThis() {
  // Read-ahead bytes are dropped here. They are not given back, so the wrapped stream continues
  // after them if it is read on its own.
  FBuffer.Clear();
  TFilterInStream::CloseThis();
}

void TBufInStream::Close() {
  CloseThis();
  Wrapped().Close();
}

bool TBufInStream::ReadWillNotBlock() {
  return IsClosed() || FBuffer.Held() > 0 || Wrapped().ReadWillNotBlock();
}

std::int64_t TBufInStream::Available() {
  // Fills only when empty, since filling discards what is held. This may wait for the source, and
  // 0 afterwards means that it had nothing to give.
  if (FBuffer.Held() == 0) FBuffer.Fill(Wrapped(), FBuffer.MaxSize(), TReadBuffMode::rmAvailable);
  return FBuffer.Held();
}

// The byte stays in the buffer, so the next read returns it again. When nothing is available
// next_char is left unchanged.
bool TBufInStream::Peek(char& next_char) {
  if (Available() <= 0) return false;
  next_char = static_cast<char>(FBuffer.Front());
  return true;
}

std::string TBufInStream::ReadUntil(std::string_view stop_chars) {
  std::string text;
  text.reserve(512);
  char c = 0;
  while (ReadBytes(&c, 1, TReadBuffMode::rmAvailable) == 1) {
    text.push_back(c);
    // The stop character is kept at the end of the text, which lets a caller tell a finished piece
    // from one cut off by the end of input. Matching is by single bytes, so a multi-byte UTF-8
    // character cannot serve as a stop.
    if (stop_chars.find(c) != std::string_view::npos) break;
  }
  return text;
}

std::string TBufInStream::Readln() {
  std::string line = ReadUntil(std::string_view("\n\r", 2));
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
  } else if (!line.empty() && line.back() == '\r') {
    line.pop_back();
    char next = 0;
    // Treats CR LF as one line end: "a\r\nb" gives "a" and then "b", with no empty line between.
    // After a lone CR the peek may have to wait for the next byte. An empty line and the end of
    // input both give an empty string.
    if (Peek(next) && next == '\n') ReadBytes(&next, 1, TReadBuffMode::rmAvailable);
  }
  return line;
}

// ---- print and standard-flushing streams ----------------------------------------

std::string DSFloatToStr(double value) {
  // Handled before formatting, as the C library's own spellings of these values differ from the
  // ones used here.
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15G", value);
  std::string text = buf;
  // The runtime writes exponents without '+' and leading zeros ("1E20").
  const std::size_t e = text.find('E');
  if (e != std::string::npos) {
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      negative = exponent[0] == '-';
      exponent.erase(0, 1);
    }
    // Strips leading zeros but keeps at least one digit, as the search finds nothing when all are
    // zeros. "1E-05" is split into "1" and "-05" and comes out as "1E-5".
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    text = mantissa + "E" + (negative ? "-" : "") + exponent;
  }
  const std::size_t dot = text.find('.');
  if (dot != std::string::npos) text.replace(dot, 1, Settings().DecimalSeparator);
  return text;
}

std::string DSCurrToStr(TDSCurrency value) {
  const bool negative = value.ten_thousandths < 0;
  // The negation is done on the unsigned value, because the most negative 64-bit number has no
  // positive signed counterpart.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value.ten_thousandths)
                                           : static_cast<std::uint64_t>(value.ten_thousandths);
  std::string text = (negative ? "-" : "") + std::to_string(magnitude / 10000);
  // Adding 10000 keeps the leading zeros of the fraction, and the added digit is then cut off. For
  // 20500 the whole part is 2 and the remainder 500, so 10500 gives "0500", trimmed to "05" and
  // joined as "2.05" when the separator is a point.
  std::string fraction = std::to_string(10000 + magnitude % 10000).substr(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) text += Settings().DecimalSeparator + fraction;
  return text;
}

std::string DSVariantToStr(const TDSVariant& value) {
  struct Visitor {
    // A null prints as nothing at all, so it cannot be told from an empty string in the output.
    std::string operator()(const TDSNull&) const { return {}; }
    std::string operator()(bool v) const { return v ? "True" : "False"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return DSFloatToStr(v); }
    std::string operator()(TDSCurrency v) const { return DSCurrToStr(v); }
    std::string operator()(TDSDate v) const { return rtl::FormatDateTime("c", v.days, Settings()); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const std::u16string& v) const { return win::Utf16ToUtf8(v); }
  };
  return std::visit(Visitor{}, value);
}

TPrintStream::TPrintStream(IOutputStreamPtr wrapped) : TFilterOutStream(std::move(wrapped)) {
  // The platform's own line break.
  SetLineBreakStyle(tlbsLF);
}

void TPrintStream::SetLineBreakStyle(TTextLineBreakStyle style) {
  FLineBreakStyle = style;
  switch (style) {
    case tlbsLF: FNewLine = "\n"; return;
    case tlbsCRLF: FNewLine = "\r\n"; return;
  }
  throw EDSValidation("DSStreams.TPrintStream.SetLineBreakStyle: unknown line-break style");
}

void TPrintStream::Emit(std::string_view text) {
  if (text.empty()) return;
  const std::string bytes = Utf16Bytes(text);
  // Text and numbers end up here as one write of converted bytes, so the streams below receive
  // UTF-16 and never the UTF-8 input. Empty text causes no write.
  FilteredStream()->WriteChecked(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

// Writes a single code unit, low byte first, so a character outside the basic plane needs two
// calls, one for each surrogate.
void TPrintStream::Print(char16_t character) {
  const char bytes[2] = {static_cast<char>(character & 0xFF), static_cast<char>(character >> 8)};
  FilteredStream()->WriteChecked(bytes, 2);
}
void TPrintStream::PrintLn(char16_t character) {
  Print(character);
  PrintLn();
}
void TPrintStream::Print(double value) { Emit(DSFloatToStr(value)); }
void TPrintStream::PrintLn(double value) { EmitLine(DSFloatToStr(value)); }
void TPrintStream::Print(TDSCurrency value) { Emit(DSCurrToStr(value)); }
void TPrintStream::PrintLn(TDSCurrency value) { EmitLine(DSCurrToStr(value)); }
void TPrintStream::PrintDateTime(rtl::TDateTime value) { Emit(rtl::FormatDateTime("c", value, Settings())); }
void TPrintStream::PrintLnDateTime(rtl::TDateTime value) {
  EmitLine(rtl::FormatDateTime("c", value, Settings()));
}
void TPrintStream::PrintDateTime(rtl::TDateTime value, std::string_view format) {
  Emit(rtl::FormatDateTime(std::string(format), value, Settings()));
}
void TPrintStream::PrintLnDateTime(rtl::TDateTime value, std::string_view format) {
  EmitLine(rtl::FormatDateTime(std::string(format), value, Settings()));
}
void TPrintStream::Print(const TDSVariant& value) { Emit(DSVariantToStr(value)); }
void TPrintStream::PrintLn(const TDSVariant& value) { EmitLine(DSVariantToStr(value)); }

// Arguments follow the rules of printf: they must match the format and be plain C types, so a
// std::string has to be passed as c_str(). The result is taken as UTF-8 and converted as a whole.
void TPrintStream::PrintF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = VFormat(format, args);
  va_end(args);
  Emit(text);
}

void TPrintStream::PrintLnF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = VFormat(format, args);
  va_end(args);
  EmitLine(text);
}

TStdFlushingStream::TStdFlushingStream(IOutputStreamPtr wrapped, TWhichStdFile which)
    : TFilterOutStream(std::move(wrapped)), FWhichStdFile(which) {}

void TStdFlushingStream::WriteChecked(const void* buffer, std::int32_t count) {
  // Text that C stdio still holds must reach the descriptor first, because the write below goes
  // around that buffer. Without this, earlier printf output could appear after text printed later
  // through this stream.
  FlushThis();
  TFilterOutStream::WriteChecked(buffer, count);
}

void TStdFlushingStream::FlushThis() {
  if (IsClosed()) return;
  std::fflush(FWhichStdFile == wsfStdOut ? stdout : stderr);
}

// ---- factories and the standard streams --------------------------------------------

IHandleInputStreamPtr CreateHandleInputStream(int handle, bool owns) {
  return std::make_shared<TSafeHandleStream_I>(handle, owns);
}
IHandleOutputStreamPtr CreateHandleOutputStream(int handle, bool owns) {
  return std::make_shared<TSafeHandleStream_O>(handle, owns);
}
IBufInStreamPtr CreateBufInStream(IInputStreamPtr stream, std::int32_t buf_size) {
  return std::make_shared<TBufInStream>(std::move(stream), buf_size);
}
IPrintStreamPtr CreatePrintStream(IOutputStreamPtr stream) { return std::make_shared<TPrintStream>(std::move(stream)); }
IOutputStreamPtr CreateStdFlushingStream(IOutputStreamPtr wrapped, TWhichStdFile which) {
  return std::make_shared<TStdFlushingStream>(std::move(wrapped), which);
}

const IBufInStreamPtr& StdIn() {
  // Built on first use and then shared by all callers. Sharing matters because the buffer reads
  // ahead: a second reader on the same descriptor would miss up to 8192 bytes held here. The
  // descriptor is not owned, so it stays open when the stream is destroyed at exit.
  static const IBufInStreamPtr stream = CreateBufInStream(CreateHandleInputStream(STDIN_FILENO, false), 8192);
  return stream;
}
const IPrintStreamPtr& StdOut() {
  // Data passes from the print stream, which makes the bytes, through the flushing stage to the
  // descriptor. Nothing in this chain buffers, so text is handed to the system before Print
  // returns.
  static const IPrintStreamPtr stream =
      CreatePrintStream(CreateStdFlushingStream(CreateHandleOutputStream(STDOUT_FILENO, false), wsfStdOut));
  return stream;
}
const IPrintStreamPtr& StdErr() {
  static const IPrintStreamPtr stream =
      CreatePrintStream(CreateStdFlushingStream(CreateHandleOutputStream(STDERR_FILENO, false), wsfStdErr));
  return stream;
}

}  // namespace twp
