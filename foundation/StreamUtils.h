// TStreamUtils: opens a file stream and, when the open fails, tries again a
// few times with a growing random pause, so that a short-lived lock held by
// another process does not fail the open at once. The log writer and the
// registry files open their streams through it.
//
// The pause after failed attempt i is (250 + r) * i ms with r from 0 to 249,
// drawn from one process-wide generator. Both the sleeper and the random
// source can be replaced per call (tests do, so that no test sleeps).
// Thread-safety: the functions keep no state of their own; the process-wide
// generator is locked; a pause blocks only the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/rtl/Classes.h"

namespace twp {

// How TStreamUtils pauses between attempts.
struct TStreamRetryPause {
  std::function<void(std::uint32_t ms)> Sleep;  // sleeps the calling thread
  std::function<std::uint32_t()> Random;        // any value; used modulo 250
  // The real sleeper and the process-wide generator.
  static const TStreamRetryPause& Default();
};

class TStreamUtils {
 public:
  TStreamUtils() = delete;

  // The pause after failed attempt `attempt` (from 1) with random part `r`
  // (0 to 249): (250 + r) * attempt milliseconds.
  static std::uint32_t PauseMs(int attempt, std::uint32_t r);

  // Opens `file_name` for writing with the file-stream mode word `mode`
  // (0xFF00 bits: create). Makes a missing folder first; with the create bits
  // deletes an existing file first (clearing its read-only bit). `retries`
  // attempts (at least one), pausing between them; with `buffered` the stream
  // keeps up to 65536 bytes before writing. Raises the last attempt's
  // exception (EFCreateError, EFOpenError) when every attempt fails.
  static std::unique_ptr<platform::rtl::TStream> CreateFileStreamForWriting(
      const std::string& file_name, std::uint16_t mode, int retries, bool buffered,
      const TStreamRetryPause& pause = TStreamRetryPause::Default());

  // Opens `file_name` for reading with `mode`. When mode is exactly 0x0020
  // (read, others may read) and `deny_write` is off, a failed open is tried at
  // once again with 0x0040 (others may also write), so a file that another
  // program is writing can still be read. Raises the exception of the first
  // open of the last attempt when every attempt fails.
  static std::unique_ptr<platform::rtl::TStream> CreateFileStreamForReading(
      const std::string& file_name, std::uint16_t mode, bool deny_write, int retries,
      bool buffered, const TStreamRetryPause& pause = TStreamRetryPause::Default());
};

}  // namespace twp
