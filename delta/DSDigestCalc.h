// The calculator classes shared by the MD5 and MD4 units (private to them).
//
// `Algo` supplies the RFC context type and its three steps:
//   struct Algo { using Context = ...; static void Init(Context&);
//                 static void Update(Context&, const std::uint8_t*, std::size_t);
//                 static TCardinal128 Final(Context&);  // clears the context
//                 static TCardinal128 Hash(IInputStream*);
//                 static constexpr TMDLaneTransform kLaneTransform = ...;  // 8 lanes
//                 static constexpr TMDWideLaneTransform kWideLaneTransform = ...; };  // 16
// The one-shot calculator keeps no state (one shared instance serves every
// thread); a chunk calculator belongs to one user at a time.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "delta/DSCheckSum.h"
#include "delta/DSMDFrame.h"

namespace twp::digest_detail {

template <typename Algo>
class TDigestChunkCalc final : public IChunkCheckSum128 {
 public:
  TDigestChunkCalc() { Algo::Init(context_); }
  std::int32_t CheckSumBits() override { return 128; }
  void Update(const void* buffer, std::int32_t count) override {
    if (count <= 0) return;
    Algo::Update(context_, static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(count));
    total_size_ += count;
  }
  std::string CheckSumStr() override { return Cardinal128ToStr(CheckSum()); }
  std::int64_t TotalSize() override { return total_size_; }
  // Finalises a copy, so more bytes may follow.
  TCardinal128 CheckSum() override {
    typename Algo::Context copy = context_;
    return Algo::Final(copy);
  }

 private:
  typename Algo::Context context_;
  std::int64_t total_size_ = 0;
};

template <typename Algo>
class TDigestCalc final : public ICheckSum128 {
 public:
  std::int32_t CheckSumBits() override { return 128; }
  std::string CheckSumStr(const void* b, std::int32_t n) override { return Cardinal128ToStr(CheckSum(b, n)); }
  std::string CheckSumStr(const IInputStreamPtr& s) override { return Cardinal128ToStr(CheckSum(s)); }
  std::string CheckSumStr(platform::rtl::TStream* s) override { return Cardinal128ToStr(CheckSum(s)); }
  std::string CheckSumStr(std::string_view t) override { return Cardinal128ToStr(CheckSum(t)); }
  std::string CheckSumStr(std::u16string_view t) override { return Cardinal128ToStr(CheckSum(t)); }
  std::string CheckSumStr_W(std::u16string_view t) override { return Cardinal128ToStr(CheckSum_W(t)); }
  std::shared_ptr<IChunkCheckSum> NewChunkCalc() override { return NewChunkCalc128(); }

  TCardinal128 CheckSum(const void* b, std::int32_t n) override {
    typename Algo::Context context;
    Algo::Init(context);
    if (n > 0) Algo::Update(context, static_cast<const std::uint8_t*>(b), static_cast<std::size_t>(n));
    return Algo::Final(context);
  }
  TCardinal128 CheckSum(const IInputStreamPtr& s) override { return Algo::Hash(s.get()); }
  // A memory stream is digested in place without moving its position; any
  // other stream is read to its end in pieces of 4096 bytes.
  TCardinal128 CheckSum(platform::rtl::TStream* s) override {
    typename Algo::Context context;
    Algo::Init(context);
    if (auto* memory = dynamic_cast<platform::rtl::TMemoryStream*>(s)) {
      const std::int64_t pos = memory->Position();
      const auto& bytes = memory->Bytes();
      if (pos < static_cast<std::int64_t>(bytes.size())) {
        Algo::Update(context, bytes.data() + pos, bytes.size() - static_cast<std::size_t>(pos));
      }
    } else {
      std::array<std::uint8_t, 4096> buffer;
      for (;;) {
        const std::int64_t n = s->Read(buffer.data(), static_cast<std::int64_t>(buffer.size()));
        if (n <= 0) break;
        Algo::Update(context, buffer.data(), static_cast<std::size_t>(n));
      }
    }
    return Algo::Final(context);
  }
  TCardinal128 CheckSum(std::string_view t) override {
    return CheckSum(t.data(), static_cast<std::int32_t>(t.size()));
  }
  TCardinal128 CheckSum(std::u16string_view t) override {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(t.size() * 2);
    for (char16_t c : t) {
      bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return CheckSum(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  }
  TCardinal128 CheckSum_W(std::u16string_view t) override { return CheckSum(t); }
  std::shared_ptr<IChunkCheckSum128> NewChunkCalc128() override {
    return std::make_shared<TDigestChunkCalc<Algo>>();
  }
  // Sixteen or eight buffers at a time in the lanes of the vector registers,
  // when the processor has them (the widest kernel it runs).
  void CheckSumMany(const std::uint8_t* const* buffers, std::int32_t count, std::int32_t length,
                    TCardinal128* out) override {
    if (length >= 0 && (CheckSumManyWith(TMDKernel::kLanes512, buffers, count, length, out) ||
                        CheckSumManyWith(TMDKernel::kLanes256, buffers, count, length, out))) {
      return;
    }
    ICheckSum128::CheckSumMany(buffers, count, length, out);
  }
  // CheckSumMany through `kernel`; false, with nothing done, when the
  // processor lacks it. REQUIRES: length >= 0.
  static bool CheckSumManyWith(TMDKernel kernel, const std::uint8_t* const* buffers, std::int32_t count,
                               std::int32_t length, TCardinal128* out) {
    if (!MDKernelSupported(kernel)) return false;
    if (kernel == TMDKernel::kLanes512) {
      for (std::int32_t i = 0; i < count; i += 2 * kMDLanes) {
        MDFrameWideLanes(buffers + i, std::min<std::int32_t>(2 * kMDLanes, count - i),
                         static_cast<std::size_t>(length), out + i, Algo::kWideLaneTransform);
      }
      return true;
    }
    for (std::int32_t i = 0; i < count; i += kMDLanes) {
      MDFrameLanes(buffers + i, std::min<std::int32_t>(kMDLanes, count - i), static_cast<std::size_t>(length),
                   out + i, Algo::kLaneTransform);
    }
    return true;
  }
};

// Reads an input stream to its end through a 4096-byte buffer into a digest.
template <typename Algo>
TCardinal128 HashInputStream(IInputStream& stream) {
  typename Algo::Context context;
  Algo::Init(context);
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    const std::int32_t n =
        stream.ReadBytes(buffer.data(), static_cast<std::int32_t>(buffer.size()), TReadBuffMode::rmAvailable);
    if (n <= 0) break;
    Algo::Update(context, buffer.data(), static_cast<std::size_t>(n));
  }
  return Algo::Final(context);
}

}  // namespace twp::digest_detail
