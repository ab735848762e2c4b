/*
 * Writes tagged diagnostic lines to a file, to standard error or to both, and measures processor
 * use from /proc for the figures among those lines. The LogDebug forms, the address forms and the
 * file-error callback all end in WriteLineLocked, which builds the text, counts errors and
 * warnings and hands the line to the writer while line_mutex_ is held. Names found from code
 * addresses are cached in FCache under a lock of their own, FCacheCS. The destructor takes
 * line_mutex_ first and FCacheCS second, writes the summary, releases the writer and only then
 * copies the file.
 */
#include "foundation/DebugLog.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "foundation/DateTimeUtils.h"
#include "foundation/FilenameUtils.h"
#include "foundation/LogWriter.h"
#include "foundation/WindowsFS.h"
#include "foundation/WindowsInfo.h"
#include "platform/mad/MapFile.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFileAttr.h"
#include "platform/win/WinFiles.h"

namespace twp {

namespace {

namespace win = platform::win;
using platform::rtl::TDateTime;

// The whole formatted text, however long: a line that names a long file must
// still end with the message and the code, the part a reader needs.
template <typename... Args>
std::string Format(const char* pattern, Args... args) {
  // A text of up to 255 characters fits here with its terminator. From 256 on, snprintf still
  // returns the full length, which sizes the second pass.
  char small[256];
  const int n = std::snprintf(small, sizeof(small), pattern, args...);
  if (n < 0) return std::string();
  if (static_cast<std::size_t>(n) < sizeof(small)) return std::string(small, static_cast<std::size_t>(n));
  // The extra byte takes the terminator that snprintf writes; the resize below drops it again.
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(text.data(), text.size(), pattern, args...);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// The processors the system reported when the program started.
unsigned ProcessorCount() {
  static const unsigned count = [] {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1u;
  }();
  return count;
}

std::uint32_t TickMs() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // The cast keeps the low 32 bits, so the value starts again from 0 after about 49.7 days. Only
  // differences between two ticks have a meaning.
  return static_cast<std::uint32_t>(ms.count());
}

// The name with its extension replaced by `new_ext` (which brings its own dot).
std::string ChangeFileExt(const std::string& name, const std::string& new_ext) {
  const std::size_t dot = name.find_last_of('.');
  const std::size_t sep = name.find_last_of("\\/:");
  // A dot left of the last separator belongs to a folder: for "C:\a.b\log" the new extension is
  // appended, while "x.log" with "_T12.log" gives "x_T12.log".
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return name + new_ext;
  return name.substr(0, dot) + new_ext;
}

std::string ExtractFileExt(const std::string& name) {
  const std::size_t dot = name.find_last_of('.');
  const std::size_t sep = name.find_last_of("\\/:");
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return std::string();
  return name.substr(dot);
}

// Returns false when the time cannot be split into parts; callers then leave out the time prefix
// or the dated copy.
bool DecodeNow(TDateTime aDT, platform::rtl::TDateTimeParts& parts) {
  return platform::rtl::TryDecodeDateTime(aDT <= 1.0 ? platform::rtl::Now() : aDT, parts);
}

}  // namespace

// ---- TCPUUsage ----

TCPUUsage::TCPUUsage(std::uint32_t aID, bool aThread) : is_thread_(aThread), id_(aID) {
  const std::string folder = "/proc/" + std::to_string(aID);
  // The open folder stays tied to this one process or thread. If it ends and its id is given out
  // again, later reads through the handle fail instead of measuring a stranger.
  handle_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle_ < 0) {
    // Windows answers an unknown process or thread id with "invalid parameter".
    const win::DWORD code =
        errno == ENOENT ? win::ERROR_INVALID_PARAMETER : win::WinErrorFromErrno(errno);
    throw platform::rtl::Exception(Format(aThread ? "Cannot monitor thread ID %u: %s" : "Cannot monitor process ID %u: %s",
                                          aID, win::SysErrorMessage(code).c_str()));
  }
  if (!ReadTimes(old_user_, old_kernel_)) {
    // The code is taken before close, which may change errno. The handle must be closed here
    // because the destructor does not run for an object whose constructor throws.
    const win::DWORD code = win::WinErrorFromErrno(errno);
    ::close(handle_);
    throw platform::rtl::Exception(Format(aThread ? "GetThreadTimes failed for thread ID %u: %s"
                                                  : "GetProcessTimes failed for process ID %u: %s",
                                          aID, win::SysErrorMessage(code).c_str()));
  }
  last_update_time_ = TickMs();
}

TCPUUsage::~TCPUUsage() {
  if (handle_ >= 0) ::close(handle_);
}

bool TCPUUsage::ReadTimes(std::int64_t& user, std::int64_t& kernel) const {
  // The file is opened anew for each sample, so that the kernel produces fresh figures.
  const int fd = ::openat(handle_, "stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name may hold blanks and parentheses: fields follow the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return false;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // Fields 3 to 13 are skipped; 14 and 15 are user and kernel time in clock ticks.
  if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) {
    return false;
  }
  const long hz = sysconf(_SC_CLK_TCK);
  // One second is 10,000,000 units of 100 ns, so at 100 clock ticks per second each tick counts
  // 100,000 units. The fallback assumes that same rate.
  const std::int64_t per_tick = hz > 0 ? 10'000'000 / hz : 100'000;
  user = static_cast<std::int64_t>(utime) * per_tick;
  kernel = static_cast<std::int64_t>(stime) * per_tick;
  return true;
}

float TCPUUsage::CurrentUsage() {
  const std::uint32_t tick = TickMs();
  const std::uint32_t elapsed = tick - last_update_time_;  // wraps correctly
  // A clock tick is coarse (10 ms at 100 per second), so a very short interval would give a jumpy
  // figure. The test also keeps an elapsed time of 0 out of the division below.
  if (elapsed < 250) return last_usage_;
  std::int64_t user = 0;
  std::int64_t kernel = 0;
  // A failed read leaves the stored tick and times alone, so the next good sample covers the whole
  // span since the last good one.
  if (!ReadTimes(user, kernel)) return last_usage_;
  last_update_time_ = tick;
  const std::int64_t delta = (user + kernel) - (old_user_ + old_kernel_);
  old_user_ = user;
  old_kernel_ = kernel;
  // One millisecond is 10,000 units of 100 ns, so dividing by elapsed and by 100 already yields a
  // percentage of one processor. For 5,000,000 units (500 ms) in 1000 ms on 4 processors:
  // 5,000,000 / 1000 / 100 / 4 = 12.5.
  last_usage_ = static_cast<float>(static_cast<double>(delta) / elapsed / 100.0 / ProcessorCount());
  return last_usage_;
}

// ---- TDebugLog ----

TDebugLog::TDebugLog(bool aToFile, bool aToConsole, bool aDateTime, bool aAppend, bool aFlush, bool aResCheck,
                     std::int32_t aLogLevel, const std::string& aFilename, const std::string& aVersionFolder,
                     std::uint32_t rights)
    : FLogLevel(aLogLevel),
      FToFile(aToFile && !aFilename.empty()),
      FToConsole(aToConsole),
      FIsDebugOut(false),
      FDateTime(aDateTime),
      FLogFilename(TFilenameUtils::WideFilename(aFilename)),
      FResourcesCheck(aResCheck),
      FVersionFolder(aVersionFolder.empty() ? std::string() : TFilenameUtils::WrapDirectory(aVersionFolder)),
      rights_(rights),
      FCacheCS(std::make_unique<TFixedCriticalSection>()) {
  if (aResCheck) {
    try {
      FProcessUsage = std::make_unique<TCPUUsage>(static_cast<std::uint32_t>(getpid()), false);
    } catch (const std::exception&) {
      // The resource line shows "?" for the process.
    }
  }
  try {
    if (!FLogFilename.empty() && FToFile) {
      FLog = TLogWriter::Create(FLogFilename, aAppend, aFlush, true, rights_);
      FLog->SetRewindIfFull(true);
      FLog->SetSkipDupes(true);
    } else if (!FLogFilename.empty()) {
      // Windows refuses to delete a read-only file, so the attributes are reset first. The name is
      // cleared afterwards, which also keeps the destructor from trying to copy the file.
      win::SetFileAttributesW(FLogFilename, win::FILE_ATTRIBUTE_NORMAL);
      win::DeleteFileW(FLogFilename);
      FLogFilename.clear();
    }
  } catch (const std::exception&) {
    FToFile = false;
    FLogFilename.clear();
    FLog.reset();
  }
  // Set last, because a failed open has just cleared FToFile. Without console output the log is
  // then inactive and its logging methods return at once.
  FIsDebugOut = FToFile || FToConsole;
}

TDebugLog::~TDebugLog() {
  try {
    std::lock_guard<std::mutex> line_guard(line_mutex_);
    // The folder is created only now, at closing. If that fails, the log says so and the cleared
    // name skips the copy further down.
    if (FLog && !FVersionFolder.empty() && !TWindowsFS::DirectoryExists(FVersionFolder, nullptr) &&
        TWindowsFS::ForceDirectories(FVersionFolder, false, nullptr) != 0) {
      WriteLineLocked("---", "VERSION FOLDER DOES NOT EXIST", FVersionFolder, -1, 1.0);
      FVersionFolder.clear();
    }
    std::lock_guard<TFixedCriticalSection> cache_guard(*FCacheCS);
    if (FLog) {
      // The summary lines use level -1, which adds no tag and no count, so writing them does not
      // change the totals they report.
      if (FErrors + FWarnings != 0) {
        WriteLineLocked("---", Format("Errors=%llu, Warnings=%llu", static_cast<unsigned long long>(FErrors),
                                     static_cast<unsigned long long>(FWarnings)),
                        "", -1, 1.0);
      }
      WriteLineLocked("---", Format("Cache: size=%zu, hits=%llu, RCHits=%llu", FCache.size(),
                                    static_cast<unsigned long long>(FCacheHits),
                                    static_cast<unsigned long long>(FCacheRCHits)),
                      "", -1, 1.0);
      WriteLineLocked("---", "LOG FILE CLOSED",
                      TDateTimeUtils::TWDateTimeToStr(platform::rtl::Now(), "", true, false), -1, 1.0);
      // The writer is released before the copy is made, so that the copy includes the closing
      // lines.
      FLog.reset();
    }
    FCache.clear();
  } catch (...) {
    // Closing a log never fails its owner.
  }
  // The meters go only after the summary, since a summary line can be the one that brings up a
  // resource line, which samples them.
  FProcessUsage.reset();
  FThreadUsage.reset();
  try {
    if (!FVersionFolder.empty() && !FLogFilename.empty()) {
      platform::rtl::TDateTimeParts t;
      if (DecodeNow(1.0, t)) {
        const std::string stamp =
            Format(".%d%.2d%.2d-%.2d%.2d%.2d", t.year, t.month, t.day, t.hour, t.minute, t.second);
        const std::string file = TFilenameUtils::ExtractFilenameEx(FLogFilename);
        // The stamp goes in front of the extension: "x.log" closed on 31 January 2024 at 09:05:07
        // becomes "x.20240131-090507.log". The final false lets a copy of the same name be
        // overwritten.
        win::CopyFileW(FLogFilename, FVersionFolder + ChangeFileExt(file, stamp + ExtractFileExt(file)), false);
      }
    }
  } catch (...) {
  }
}

void TDebugLog::LogDebug(const std::string& aDebugMsg, std::int32_t LogLevel, TDateTime aDT) {
  if (FIsDebugOut) LogDebug(aDebugMsg, std::string(), std::string(), LogLevel, aDT);
}

void TDebugLog::LogDebug(const std::string& FuncName, const std::string& Msg1, const std::string& Msg2,
                         std::int32_t LogLevel, TDateTime aDT) {
  // Both values are fixed once the constructor ends, so they can be read without the lock. A line
  // refused here is not counted either.
  if (!FIsDebugOut || LogLevel > FLogLevel) return;
  try {
    std::lock_guard<std::mutex> guard(line_mutex_);
    WriteLineLocked(FuncName, Msg1, Msg2, LogLevel, aDT);
  } catch (...) {
    // A failing log never disturbs its caller.
  }
}

void TDebugLog::LogDebug(const std::string& FuncName, const std::string& aFilename, const std::string& aMsg1,
                         const std::string& aMsg2, TDateTime aDT) {
  if (!FIsDebugOut) return;
  // The comma appears only between two non-empty parts: "m1" and "m2" give "m1, m2", while "" and
  // "m2" give "m2".
  const std::string joined = aMsg1 + (!aMsg1.empty() && !aMsg2.empty() ? ", " : "") + aMsg2;
  LogDebug(FuncName, aFilename, joined, 1, aDT);
}

void TDebugLog::LogDebugAddr(const void* FuncAddr, const std::string& Msg1, const std::string& Msg2,
                             std::int32_t LogLevel, TDateTime aDT) {
  // The main form repeats this test, but making it here first saves the search for a name that a
  // dropped line would never use.
  if (!FIsDebugOut || LogLevel > FLogLevel) return;
  LogDebug(MyName(FuncAddr), Msg1, Msg2, LogLevel, aDT);
}

void TDebugLog::LogDebugAddr(const void* FuncAddr, const std::string& aFilename, const std::string& aMsg1,
                             const std::string& aMsg2, TDateTime aDT) {
  if (!FIsDebugOut) return;
  LogDebug(MyName(FuncAddr), aFilename, aMsg1, aMsg2, aDT);
}

// Order matters here: a due resource line goes out before the line that triggered it and shares
// its time prefix. A full line looks like "12:30:05=[E]:name:first [second]".
void TDebugLog::WriteLineLocked(const std::string& FuncName, const std::string& Msg1, const std::string& Msg2,
                                std::int32_t LogLevel, TDateTime aDT) {
  std::string prefix;
  if (FDateTime) {
    platform::rtl::TDateTimeParts t;
    if (DecodeNow(aDT, t)) prefix = Format("%.2d:%.2d:%.2d=", t.hour, t.minute, t.second);
  }
  if (FResourcesCheck && ++FResourcesCnt > 100) {
    FResourcesCnt = 0;
    if (FLog) FLog->WriteLn(ResourceLine(prefix));
  }
  std::string tag;
  // Level -1 is the neutral level and must be tested before the error range, which takes in every
  // other level up to 1, such as -2 and 0. Levels 2 to 5 are warnings; higher ones get no tag.
  if (LogLevel == -1) {
  } else if (LogLevel <= 1) {
    tag = "[E]:";
    ++FErrors;
  } else if (LogLevel <= 5) {
    tag = "[W]:";
    ++FWarnings;
  }
  std::string text = prefix + tag + FuncName;
  if (!Msg1.empty()) text += ":" + Msg1;
  if (!Msg2.empty()) text += " [" + Msg2 + "]";
  if (FToFile && FLog) {
    FLog->WriteLn(text);
    // Errors, warnings and level -1 lines are flushed at once when the writer does not do so
    // itself; lines above level 5 may wait in its buffer.
    if (LogLevel <= 5 && !FLog->AutoFlushing()) FLog->Flush();
  }
  if (FToConsole) std::cerr << text << std::endl;
}

std::string TDebugLog::ResourceLine(const std::string& prefix) {
  const auto usage = [](TCPUUsage* meter) {
    // Width 5 with zero padding turns 3.5 into "03.50", while 100 becomes "100.00".
    return meter ? Format("%05.2f", static_cast<double>(meter->CurrentUsage())) : std::string("?");
  };
  // Linux processes own no GDI or USER objects: both figures are 0.
  return Format("%s{%lld/%lld %s%% %s%% %d/%d}", prefix.c_str(), static_cast<long long>(GetFreeMemoryKB()),
                static_cast<long long>(GetWorkingSetKB()), usage(FProcessUsage.get()).c_str(),
                usage(FThreadUsage.get()).c_str(), 0, 0);
}

void TDebugLog::WinErrCallback(const void* aCaller, DWORD aWinErr, const std::string& aFilename,
                               const std::string& aMsg1, const std::string& aMsg2) {
  if (!FIsDebugOut) return;
  try {
    const std::string first =
        aWinErr != 0 ? Format("%s: %s (%u)", aFilename.c_str(), win::SysErrorMessage(aWinErr).c_str(), aWinErr)
                     : aFilename;
    // Passing a string as the fourth argument selects the named error form, so the report gets
    // level 1 and a log whose level is below 1 drops it.
    LogDebug(MyName(aCaller), first, aMsg1, aMsg2, 1.0);
  } catch (...) {
  }
}

TWinFileErrCallback TDebugLog::ErrCallback() {
  // The callback holds a plain pointer to this log, so it must not be called after the log is
  // destroyed.
  return [this](const void* caller, DWORD code, const std::string& file, const std::string& msg1,
                const std::string& msg2) { WinErrCallback(caller, code, file, msg1, msg2); };
}

std::string TDebugLog::MyName(const void* Addr) {
  if (!FIsDebugOut || Addr == nullptr) return std::string();
  try {
    {
      std::lock_guard<TFixedCriticalSection> guard(*FCacheCS);
      auto it = FCache.find(Addr);
      if (it != FCache.end()) {
        ++FCacheHits;
        return it->second;
      }
    }
    // The look-up runs outside the lock so other threads are not held up by it.
    platform::mad::TMapLocation loc;
    if (!platform::mad::FindLocation(Addr, loc)) return std::string();
    std::string name = loc.unit + "." + loc.routine + "." + std::to_string(loc.line);
    std::lock_guard<TFixedCriticalSection> guard(*FCacheCS);
    // Two threads may miss the same address and both look it up. The first to arrive stores the
    // name; the other's emplace changes nothing and is counted in FCacheRCHits.
    if (!FCache.emplace(Addr, name).second) ++FCacheRCHits;
    return name;
  } catch (...) {
    return std::string();
  }
}

const void* TDebugLog::MyAddr() const {
  if (!FIsDebugOut) return nullptr;
  // The return address is the instruction after the call. One byte back lies inside the call
  // itself, so the look-up finds the calling line and not the one after it.
  return static_cast<const char*>(__builtin_return_address(0)) - 1;
}

const void* TDebugLog::MyAddrEx() { return static_cast<const char*>(__builtin_return_address(0)) - 1; }

void TDebugLog::FlushNow() {
  try {
    std::lock_guard<std::mutex> guard(line_mutex_);
    if (FLog) FLog->Flush();
  } catch (...) {
  }
}

void TDebugLog::RecordThreadUsage() {
  try {
    const auto tid = static_cast<std::uint32_t>(syscall(SYS_gettid));
    // On Linux the main thread's id equals the process id.
    if (tid == static_cast<std::uint32_t>(getpid())) return;  // the main thread
    std::lock_guard<std::mutex> guard(line_mutex_);
    // A log holds one thread meter: the first thread to get here keeps it, and later calls from
    // other threads change nothing.
    if (FThreadUsage) return;
    FThreadUsage = std::make_unique<TCPUUsage>(tid, true);
  } catch (...) {
  }
}

std::unique_ptr<TDebugLog> TDebugLog::Clone(std::int32_t aAppendThreadID, const std::string& aDebugLogPrefix) {
  const std::string ext = ExtractFileExt(FLogFilename);
  const std::string name = FLogFilename.empty() ? std::string()
                                                 : ChangeFileExt(FLogFilename, "_" + aDebugLogPrefix +
                                                                                   std::to_string(aAppendThreadID) + ext);
  // AutoFlush takes line_mutex_, which is not recursive, so Clone must not be called with that
  // lock held. An empty name gives a clone without a file, which still writes to the console if
  // this log does.
  return std::make_unique<TDebugLog>(FToFile, FToConsole, FDateTime, false, AutoFlush(), FResourcesCheck, FLogLevel,
                                     name, FVersionFolder, rights_);
}

bool TDebugLog::AutoFlush() const {
  std::lock_guard<std::mutex> guard(line_mutex_);
  return FLog && FLog->AutoFlushing();
}

bool TDebugLog::RecordingUsage() const {
  std::lock_guard<std::mutex> guard(line_mutex_);
  return FProcessUsage || FThreadUsage;
}

float TDebugLog::CPUUsage() {
  // The lock is needed even for this query, because CurrentUsage may store a new sample. Code that
  // already holds it, such as ResourceLine, must ask the meter directly.
  std::lock_guard<std::mutex> guard(line_mutex_);
  return FProcessUsage ? FProcessUsage->CurrentUsage() : 0.0f;
}

float TDebugLog::ThreadUsage() {
  std::lock_guard<std::mutex> guard(line_mutex_);
  return FThreadUsage ? FThreadUsage->CurrentUsage() : 0.0f;
}

std::uint64_t TDebugLog::Errors() const {
  std::lock_guard<std::mutex> guard(line_mutex_);
  return FErrors;
}

std::uint64_t TDebugLog::Warnings() const {
  std::lock_guard<std::mutex> guard(line_mutex_);
  return FWarnings;
}

}  // namespace twp
