// TDebugLog: the system's levelled diagnostic log. One line per event: the
// time, a tag for errors ("[E]:") and warnings ("[W]:"), the name of the code
// that reports (unit, routine and source line, looked up once from the
// program's debug information by code address and cached), and up to two
// messages. Lines go to a log file through TLogWriter and, when asked, to the
// debugger output (standard error here). Every 101st line is preceded by a
// line of resource figures, and closing the log appends a summary. A failing
// log never disturbs its caller: every failure inside it is swallowed.
//
// TCPUUsage is the processor-usage meter behind the resource line.
//
// Thread-safety: every TDebugLog method may be called from any thread at once;
// lines are formed and written one at a time. A TCPUUsage is used by one
// thread at a time (the log samples its meters only while it holds its line
// lock).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/FixedCriticalSection.h"
#include "foundation/WinFileErrCallback.h"
#include "platform/rtl/DateUtils.h"

namespace twp {

class TLogWriter;

// The processor usage of one process or thread, as a percentage of the whole
// machine (all processors).
class TCPUUsage {
 public:
  // Opens process or thread `aID` (a Linux thread id when `aThread`) and takes
  // the first sample. Raises Exception "Cannot monitor process ID %d: %s" /
  // "Cannot monitor thread ID %d: %s" when it cannot be opened, and
  // "GetProcessTimes failed for process ID %d: %s" / "GetThreadTimes failed
  // for thread ID %d: %s" when the first sample fails.
  TCPUUsage(std::uint32_t aID, bool aThread);
  ~TCPUUsage();
  TCPUUsage(const TCPUUsage&) = delete;
  TCPUUsage& operator=(const TCPUUsage&) = delete;

  // A new sample when at least 250 ms passed since the last one, else (and
  // when the sample fails) the last value.
  float CurrentUsage();
  float LastUsage() const { return last_usage_; }
  std::uint32_t ProcessID() const { return is_thread_ ? 0 : id_; }
  std::uint32_t ThreadID() const { return is_thread_ ? id_ : 0; }
  std::uint32_t Tag() const { return tag_; }
  void SetTag(std::uint32_t v) { tag_ = v; }

 private:
  // User plus kernel time in 100 ns units; false when it cannot be read.
  bool ReadTimes(std::int64_t& user, std::int64_t& kernel) const;

  bool is_thread_;
  std::uint32_t id_;
  int handle_ = -1;  // open /proc folder of the process or thread
  std::int64_t old_user_ = 0;
  std::int64_t old_kernel_ = 0;
  std::uint32_t last_update_time_ = 0;  // low 32 bits of a millisecond tick
  float last_usage_ = 0;
  std::uint32_t tag_ = 0;
};

class TDebugLog {
 public:
  // Opens the log. With `aToFile` and a file name, `aFilename` (a Windows
  // name) is opened through TLogWriter::Create (UTF-8 with header on a new
  // file, appended when `aAppend`, flushed after every line when `aFlush`),
  // skipping repeated lines and starting again when the disk is full; a file
  // that cannot be opened leaves a log without a file. A name without
  // `aToFile` deletes the old file of that name. `rights` are the permission
  // bits of a new file (0: the default).
  TDebugLog(bool aToFile, bool aToConsole, bool aDateTime, bool aAppend, bool aFlush, bool aResCheck,
            std::int32_t aLogLevel, const std::string& aFilename, const std::string& aVersionFolder,
            std::uint32_t rights = 0);
  // Writes the summary, closes the file and copies it into the version folder.
  ~TDebugLog();
  TDebugLog(const TDebugLog&) = delete;
  TDebugLog& operator=(const TDebugLog&) = delete;

  // Message form: `aDebugMsg` as the name, no messages.
  void LogDebug(const std::string& aDebugMsg, std::int32_t LogLevel, platform::rtl::TDateTime aDT = 1.0);
  // Main form: one line when the log is active and LogLevel <= the log's level.
  // `aDT` <= 1.0 stands for now.
  void LogDebug(const std::string& FuncName, const std::string& Msg1, const std::string& Msg2,
                std::int32_t LogLevel, platform::rtl::TDateTime aDT = 1.0);
  // Named error form: level 1; `aFilename` is the first message, `aMsg1` and
  // `aMsg2` joined by ", " the second.
  void LogDebug(const std::string& FuncName, const std::string& aFilename, const std::string& aMsg1,
                const std::string& aMsg2, platform::rtl::TDateTime aDT = 1.0);
  // Address forms: as the main and named error forms with MyName(FuncAddr).
  // (Named apart from LogDebug: a string literal would otherwise pick the
  // address form, a pointer conversion beating the conversion to a string.)
  void LogDebugAddr(const void* FuncAddr, const std::string& Msg1, const std::string& Msg2,
                    std::int32_t LogLevel, platform::rtl::TDateTime aDT = 1.0);
  void LogDebugAddr(const void* FuncAddr, const std::string& aFilename, const std::string& aMsg1,
                    const std::string& aMsg2, platform::rtl::TDateTime aDT = 1.0);

  // The file-system layer's error report as an error line: the first message
  // is "%s: %s (%d)" (file name, system message, code), or the file name for
  // code 0.
  void WinErrCallback(const void* aCaller, DWORD aWinErr, const std::string& aFilename,
                      const std::string& aMsg1, const std::string& aMsg2);
  // WinErrCallback bound to this log, for the file-system layer.
  TWinFileErrCallback ErrCallback();

  // "unit.routine.line" of the code at `Addr`; '' for an inactive log, no
  // address, or code without debug information (nothing is cached then).
  std::string MyName(const void* Addr);
  // The caller's code address (inside its call instruction); null when the
  // log is inactive.
  [[gnu::noinline]] const void* MyAddr() const;
  // The caller's code address, always.
  [[gnu::noinline]] static const void* MyAddrEx();

  // Flushes the file when one is open.
  void FlushNow();
  // Starts a meter for the calling thread unless one runs or it is the main thread.
  void RecordThreadUsage();
  // A new log with the same settings writing "x_<prefix><id>.log" for "x.log";
  // never appends.
  std::unique_ptr<TDebugLog> Clone(std::int32_t aAppendThreadID, const std::string& aDebugLogPrefix);

  bool DoDebugOut() const { return FIsDebugOut; }
  const std::string& LogFilename() const { return FLogFilename; }
  bool AutoFlush() const;
  bool RecordingUsage() const;
  float CPUUsage();
  float ThreadUsage();

  // Lines written with the error and the warning tag so far.
  std::uint64_t Errors() const;
  std::uint64_t Warnings() const;

 private:
  // Steps 2 to 6 of writing a line. REQUIRES: line_mutex_ held.
  void WriteLineLocked(const std::string& FuncName, const std::string& Msg1, const std::string& Msg2,
                       std::int32_t LogLevel, platform::rtl::TDateTime aDT);
  std::string ResourceLine(const std::string& prefix);

  std::unique_ptr<TLogWriter> FLog;  // guarded by line_mutex_
  const std::int32_t FLogLevel;
  bool FToFile;
  const bool FToConsole;
  bool FIsDebugOut;
  const bool FDateTime;
  std::string FLogFilename;
  const bool FResourcesCheck;
  std::int32_t FResourcesCnt = 0;           // guarded by line_mutex_
  std::unique_ptr<TCPUUsage> FProcessUsage;  // guarded by line_mutex_
  std::unique_ptr<TCPUUsage> FThreadUsage;   // guarded by line_mutex_
  std::string FVersionFolder;
  std::uint64_t FErrors = 0;    // guarded by line_mutex_
  std::uint64_t FWarnings = 0;  // guarded by line_mutex_
  const std::uint32_t rights_;

  std::unique_ptr<TFixedCriticalSection> FCacheCS;
  std::map<const void*, std::string> FCache;  // guarded by FCacheCS
  std::uint64_t FCacheHits = 0;               // guarded by FCacheCS
  std::uint64_t FCacheRCHits = 0;             // guarded by FCacheCS

  // Serialises the forming and writing of lines, so the counters, the
  // writer's repeat test and the file stay consistent.
  mutable std::mutex line_mutex_;
};

}  // namespace twp
