// Test helper: a client of the TCP file channel as the Tidewell client
// programs speak it, over the project's own connection class and cipher
// filter, plus byte streams that make and check large contents without
// holding them in memory. Used by the server's tests, the end-to-end tests
// and the benchmarks. Header-only.
//
// Thread-safety: one thread at a time per client.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/TWFSCommon.h"
#include "platform/net/TcpConnection.h"
#include "platform/rtl/NetEncoding.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace twp::testing {

// The byte at `pos` of the test pattern `seed`: varied enough that a
// misplaced, dropped or doubled piece shows.
inline std::uint8_t PatternByte(std::uint32_t seed, std::int64_t pos) {
  std::uint64_t x = static_cast<std::uint64_t>(pos / 8) * 0x9E3779B97F4A7C15ull + seed;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<std::uint8_t>(x >> (8 * (pos % 8)));
}

inline void FillPattern(std::uint32_t seed, std::int64_t pos, std::uint8_t* out, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) out[i] = PatternByte(seed, pos + i);
}

// A read-only stream of `size` pattern bytes.
class TPatternStream : public platform::rtl::TStream {
 public:
  TPatternStream(std::uint32_t seed, std::int64_t size) : seed_(seed), size_(size) {}
  std::int64_t Read(void* buffer, std::int64_t count) override {
    const std::int64_t n = std::max<std::int64_t>(0, std::min(count, size_ - pos_));
    FillPattern(seed_, pos_, static_cast<std::uint8_t*>(buffer), n);
    pos_ += n;
    return n;
  }
  std::int64_t Write(const void*, std::int64_t) override { return 0; }
  std::int64_t Seek(std::int64_t offset, platform::rtl::TSeekOrigin origin) override {
    pos_ = SeekTarget(offset, origin, pos_);
    return pos_;
  }
  std::int64_t Size() override { return size_; }

 private:
  std::uint32_t seed_;
  std::int64_t size_;
  std::int64_t pos_ = 0;
};

// A write-only stream that checks every byte against the pattern `seed`.
class TPatternCheck : public platform::rtl::TStream {
 public:
  explicit TPatternCheck(std::uint32_t seed) : seed_(seed) {}
  std::int64_t Read(void*, std::int64_t) override { return 0; }
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    for (std::int64_t i = 0; i < count; ++i) {
      if (bytes[i] != PatternByte(seed_, pos_ + i)) ++mismatches_;
    }
    pos_ += count;
    return count;
  }
  std::int64_t Seek(std::int64_t, platform::rtl::TSeekOrigin) override { return pos_; }
  std::int64_t Written() const { return pos_; }
  std::int64_t Mismatches() const { return mismatches_; }

 private:
  std::uint32_t seed_;
  std::int64_t pos_ = 0;
  std::int64_t mismatches_ = 0;
};

// A write-only stream that only counts (benchmarks).
class TCountingSink : public platform::rtl::TStream {
 public:
  std::int64_t Read(void*, std::int64_t) override { return 0; }
  std::int64_t Write(const void*, std::int64_t count) override {
    pos_ += count;
    return count;
  }
  std::int64_t Seek(std::int64_t, platform::rtl::TSeekOrigin) override { return pos_; }
  std::int64_t Written() const { return pos_; }

 private:
  std::int64_t pos_ = 0;
};

// One connection to the channel. Each transfer answers the lines the service
// sent: the secret line first (or the refusal in its place), then the last
// answer ("OK" or an error text); a transfer stops at the first line that is
// not what a successful transfer sends.
class TFileChannelClient {
 public:
  struct Answer {
    std::string secret;  // the secret line, or the refusal sent in its place
    std::string last;    // "OK", or the error line
    std::int64_t size = -1;  // downloads: the size the service announced
  };

  explicit TFileChannelClient(std::uint16_t port, const std::string& host = "127.0.0.1")
      : connection_(platform::net::TcpConnection::Connect(host, port)) {
    auto filter = std::make_unique<TTWFSIntercept>();
    filter_ = filter.get();
    connection_->SetIntercept(std::move(filter));
  }

  platform::net::TcpConnection& Connection() { return *connection_; }
  TTWFSIntercept& Filter() { return *filter_; }

  // "/START": everything after it is enciphered.
  void Start() {
    connection_->WriteLn("/START");
    filter_->StartCrypto();
  }

  // The session's cryptokey, used by the V2 commands of an enciphered
  // connection (as the service does).
  void SetCryptoKey(const std::string& key) { cryptokey_ = key; }

  Answer Upload(bool v2, const std::string& sid, const std::string& path, platform::rtl::TStream& source,
                std::int64_t size) {
    Answer answer;
    if (!Open(v2 ? "/UPLOADEXV2" : "/UPLOADEX", v2, sid, path, answer)) return answer;
    auto& c = *connection_;
    c.WriteInt64(size);
    if (v2) {
      answer.last = c.ReadLn();
      if (answer.last != "OK") return answer;
      filter_->InitStreamTransfer(size);
    }
    c.WriteStream(source, size);
    filter_->ResetStreamTransfer();
    answer.last = c.ReadLn();
    return answer;
  }

  Answer Download(bool v2, const std::string& sid, const std::string& path, platform::rtl::TStream& sink) {
    Answer answer;
    if (!Open(v2 ? "/DOWNLOADEXV2" : "/DOWNLOADEX", v2, sid, path, answer)) return answer;
    auto& c = *connection_;
    if (v2) {
      const std::string size_line = c.ReadLn();
      if (size_line.empty() || size_line.find_first_not_of("0123456789") != std::string::npos) {
        answer.last = size_line;
        return answer;
      }
      answer.size = std::stoll(size_line);
      c.WriteLn("OK");
      filter_->InitStreamTransfer(answer.size);
      c.ReadStream(sink, answer.size);
      filter_->ResetStreamTransfer();
      c.WriteLn("OK");
      answer.last = "OK";
    } else {
      const std::int64_t size = c.ReadInt64();
      // No file is 2^56 bytes long: a first byte "E" begins an error line.
      if ((static_cast<std::uint64_t>(size) >> 56) == 'E') {
        for (int shift = 56; shift >= 0; shift -= 8) answer.last += static_cast<char>(size >> shift);
        answer.last += c.ReadLn(true);
        return answer;
      }
      answer.size = size;
      c.ReadStream(sink, answer.size);
      answer.last = c.ReadLn();
    }
    return answer;
  }

 private:
  // The command up to the file name line; false when the service refused.
  bool Open(const char* command, bool v2, const std::string& sid, const std::string& path, Answer& answer) {
    auto& c = *connection_;
    c.WriteLn(command);
    if (v2 && (answer.last = c.ReadLn()) != "OK") return false;
    c.WriteLn(sid);
    answer.secret = c.ReadLn();
    if (answer.secret.rfind("Error: ", 0) == 0) return false;
    if (v2 && !filter_->NoEncryption() && !cryptokey_.empty()) filter_->SetKey(cryptokey_);
    c.WriteLn(platform::rtl::Base64Encode(path));
    if (v2 && (answer.last = c.ReadLn()) != "OK") return false;
    return true;
  }

  std::unique_ptr<platform::net::TcpConnection> connection_;
  TTWFSIntercept* filter_;  // owned by connection_
  std::string cryptokey_;
};

}  // namespace twp::testing
