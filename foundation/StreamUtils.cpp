/*
 * Opens file streams, trying again after a pause when an open fails. Both open functions run the
 * same kind of loop: OpenOnce makes one try, and Pause waits before the next. The writer first
 * prepares the folder and removes a file it is to replace; the reader can try a more permissive
 * sharing mode within the same attempt. The state that changes across calls is the random
 * generator, which is behind a lock.
 */
#include "foundation/StreamUtils.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <random>
#include <thread>

#include "foundation/BufferedFileStream.h"
#include "foundation/FilenameUtils.h"
#include "foundation/WindowsFSNames.h"
#include "foundation/WindowsFS.h"
#include "platform/win/FileStream.h"

namespace twp {

namespace {

using platform::rtl::TStream;

// Creating needs all eight high bits: 0xFF20 masks to 0xFF00 and matches, while 0x0022 masks to 0
// and keeps the existing file.
constexpr std::uint16_t kCreateBits = 0xFF00;
constexpr std::uint16_t kReadShareRead = 0x0020;
constexpr std::uint16_t kReadShareAll = 0x0040;

std::uint32_t ProcessRandom() {
  static std::mutex lock;
  static std::minstd_rand generator{std::random_device{}()};
  // Drawing a number changes the generator, so concurrent callers take turns.
  std::lock_guard<std::mutex> guard(lock);
  return static_cast<std::uint32_t>(generator());
}

void RealSleep(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::unique_ptr<TStream> OpenOnce(const std::string& long_name, std::uint16_t mode, bool buffered) {
  auto file = std::make_unique<platform::win::TFileStream>(long_name, mode);
  if (!buffered) return file;
  return std::make_unique<TBufferedFileStream>(std::move(file));
}

void Pause(const TStreamRetryPause& pause, int attempt) {
  // An empty function in the pause falls back to the process-wide source, as an empty Sleep does
  // to the real sleeper.
  const std::uint32_t r = pause.Random ? pause.Random() % 250 : ProcessRandom() % 250;
  const std::uint32_t ms = TStreamUtils::PauseMs(attempt, r);
  if (pause.Sleep) {
    pause.Sleep(ms);
  } else {
    RealSleep(ms);
  }
}

}  // namespace

const TStreamRetryPause& TStreamRetryPause::Default() {
  static const TStreamRetryPause kDefault{RealSleep, ProcessRandom};
  return kDefault;
}

std::uint32_t TStreamUtils::PauseMs(int attempt, std::uint32_t r) {
  // Three attempts pause twice, at most 499 + 998 = 1497 ms in total.
  return (250 + r) * static_cast<std::uint32_t>(attempt);
}

std::unique_ptr<TStream> TStreamUtils::CreateFileStreamForWriting(const std::string& file_name,
                                                                  std::uint16_t mode, int retries,
                                                                  bool buffered,
                                                                  const TStreamRetryPause& pause) {
  const std::string folder = fsnames::FolderPart(file_name);
  if (!TWindowsFS::DirectoryExists(folder, nullptr)) {
    // A folder made just now holds no old file, so the delete is needed only in the other branch.
    TWindowsFS::ForceDirectories(folder, false, nullptr);
  } else if ((mode & kCreateBits) == kCreateBits) {
    TWindowsFS::DeleteFileEx(file_name, nullptr, false);
  }
  const std::string long_name = TFilenameUtils::WideFilename(file_name);
  const int attempts = retries > 0 ? retries : 1;
  // The loop has no end condition: it is left by a successful open or by the exception of the last
  // attempt.
  for (int attempt = 1;; ++attempt) {
    try {
      return OpenOnce(long_name, mode, buffered);
    } catch (...) {
      if (attempt >= attempts) throw;
    }
    Pause(pause, attempt);
  }
}

std::unique_ptr<TStream> TStreamUtils::CreateFileStreamForReading(const std::string& file_name,
                                                                  std::uint16_t mode,
                                                                  bool deny_write, int retries,
                                                                  bool buffered,
                                                                  const TStreamRetryPause& pause) {
  const std::string long_name = TFilenameUtils::WideFilename(file_name);
  const int attempts = retries > 0 ? retries : 1;
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr first_failure;
    try {
      return OpenOnce(long_name, mode, buffered);
    } catch (...) {
      // Kept beyond the handler, because the second open below may fail with an exception of its
      // own.
      first_failure = std::current_exception();
    }
    if (!deny_write && mode == kReadShareRead) {
      try {
        // This follows without a pause and does not use up an attempt.
        return OpenOnce(long_name, kReadShareAll, buffered);
      } catch (...) {
        // The first open's failure is the one the caller hears about.
      }
    }
    if (attempt >= attempts) std::rethrow_exception(first_failure);
    Pause(pause, attempt);
  }
}

}  // namespace twp
