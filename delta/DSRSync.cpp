#include "delta/DSRSync.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "delta/AlignedBuffer.h"
#include "delta/DSCRC.h"
#include "delta/DSGenUtil.h"
#include "delta/LittleEndian.h"
#include "platform/rtl/RefusableThread.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace twp {

namespace {

// ---- weak checksum -----------------------------------------------------------

// s1 and s2 are kept modulo 2^32 and cut to 16 bits at the end: wrapping at 2^32
// keeps every value right modulo 2^16, so no reduction is needed on the way.
void WeakSumScalar(const std::uint8_t* p, std::size_t n, std::uint32_t& s1, std::uint32_t& s2) {
  for (std::size_t i = 0; i < n; ++i) {
    s1 += p[i];
    s2 += s1;
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline std::uint32_t HorizontalSum(__m256i x) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
}

__attribute__((target("avx2"))) std::size_t WeakSumAvx2(const std::uint8_t* p, std::size_t n,
                                                          std::uint32_t& s1, std::uint32_t& s2) {
  const std::size_t chunks = n / 32;
  if (chunks == 0) return 0;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones16 = _mm256_set1_epi16(1);
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                           16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  __m256i sums = zero;      // byte sums of the chunks so far
  __m256i prefixes = zero;  // sum over chunks of the byte sums before each chunk
  __m256i weighted = zero;  // sum over chunks of (32 - j) * b_j
  for (std::size_t c = 0; c < chunks; ++c) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * c));
    prefixes = _mm256_add_epi32(prefixes, sums);
    sums = _mm256_add_epi32(sums, _mm256_sad_epu8(v, zero));
    weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones16));
  }
  const std::uint32_t bytes = static_cast<std::uint32_t>(chunks * 32);
  s2 += bytes * s1 + 32 * HorizontalSum(prefixes) + HorizontalSum(weighted);
  s1 += HorizontalSum(sums);
  return chunks * 32;
}
#endif

using WeakKernel = std::size_t (*)(const std::uint8_t*, std::size_t, std::uint32_t&, std::uint32_t&);

std::size_t WeakSumNone(const std::uint8_t*, std::size_t, std::uint32_t&, std::uint32_t&) { return 0; }

WeakKernel ChooseWeakKernel() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return WeakSumAvx2;
#endif
  return WeakSumNone;
}

// ---- shared pieces -----------------------------------------------------------

constexpr std::int32_t kChunkSize = 131072;       // source bytes per signature record
constexpr std::int32_t kSumBufferSize = 5148;      // 2 + 1 + 256 * 20 + 1 + 8 + 16
constexpr std::int32_t kWindowSize = 65536;        // new-file bytes scanned per fill
constexpr std::int32_t kDiffBufferSize = 65576;    // records one fill may write
constexpr std::int64_t kMaxCopyLength = 65536;     // longest copy record written
constexpr std::int32_t kMaxRecordLength = 65537;   // longest record the rebuild accepts
constexpr std::int32_t kRebuildBufferSize = 65544;
constexpr std::int32_t kEntrySize = 20;

[[noreturn]] void Internal(const char* where) {
  throw EDSValidation(std::string("DSRSync.") + where + ": internal error");
}

// ---- whole-file checksum beside the stream -----------------------------------

// An incremental calculator fed on a helper thread, so that the serial
// whole-file checksum runs beside the stream's own work (block sums, scanning,
// copying) instead of after it. Bytes are copied into one of a few fixed slots
// and handed over when a slot is full; reading a value first waits until every
// slot handed over has been fed. Memory stays at kSlots * kSlotSize. The
// first slot's worth of input, and all of it without a second processor, is
// fed on the caller's thread, so small inputs start no thread. One owner thread calls it; the helper is private.
class TBackgroundChunkSum final : public IChunkCheckSum128 {
 public:
  explicit TBackgroundChunkSum(IChunkCheckSum128Ptr calc) : calc_(std::move(calc)) {}
  ~TBackgroundChunkSum() override {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    handed_.notify_one();
    worker_.join();
  }

  std::int32_t CheckSumBits() override { return calc_->CheckSumBits(); }
  void Update(const void* buffer, std::int32_t count) override {
    if (count <= 0) return;
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    if (!worker_.joinable() && (total_size_ < static_cast<std::int64_t>(kSlotSize) || !StartWorker())) {
      total_size_ += count;
      calc_->Update(p, count);
      return;
    }
    total_size_ += count;
    auto left = static_cast<std::size_t>(count);
    while (left > 0) {
      if (filling_ == nullptr) filling_ = TakeFreeSlot();
      const std::size_t n = std::min(left, kSlotSize - filling_->used);
      std::memcpy(filling_->data.data() + filling_->used, p, n);
      filling_->used += n;
      p += n;
      left -= n;
      if (filling_->used == kSlotSize) HandOver();
    }
  }
  std::string CheckSumStr() override { return Drained().CheckSumStr(); }
  std::int64_t TotalSize() override { return total_size_; }
  TCardinal128 CheckSum() override { return Drained().CheckSum(); }

 private:
  static constexpr int kSlots = 4;
  static constexpr std::size_t kSlotSize = 256 * 1024;
  struct Slot {
    TAlignedBuffer data;
    std::size_t used = 0;
  };

  // Starts the helper once the input has outgrown one slot; false without a
  // second processor, or when the system refuses another thread (the sum is
  // then fed on the owner's thread, only slower).
  bool StartWorker() {
    if (std::thread::hardware_concurrency() < 2) return false;
    slots_.resize(kSlots);
    for (Slot& slot : slots_) slot.data.Resize(kSlotSize);
    std::string reason;  // unsaid: a refusal costs only speed
    worker_ = platform::rtl::TryStartThread([this] { Work(); }, reason);
    return worker_.joinable();
  }

  // The slot to fill next, waiting while the helper holds all of them.
  Slot* TakeFreeSlot() {
    std::unique_lock<std::mutex> lock(mutex_);
    fed_.wait(lock, [this] { return queued_ < kSlots; });
    return &slots_[static_cast<std::size_t>(next_fill_)];
  }

  void HandOver() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++queued_;
    }
    next_fill_ = (next_fill_ + 1) % kSlots;
    filling_ = nullptr;
    handed_.notify_one();
  }

  // Hands over the partly filled slot and waits until the helper is idle.
  IChunkCheckSum128& Drained() {
    if (filling_ != nullptr && filling_->used > 0) HandOver();
    std::unique_lock<std::mutex> lock(mutex_);
    fed_.wait(lock, [this] { return queued_ == 0; });
    return *calc_;
  }

  void Work() {
    int next = 0;
    for (;;) {
      Slot* slot;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        handed_.wait(lock, [this] { return queued_ > 0 || stopping_; });
        if (queued_ == 0) return;
        slot = &slots_[static_cast<std::size_t>(next)];
      }
      calc_->Update(slot->data.data(), static_cast<std::int32_t>(slot->used));
      slot->used = 0;
      next = (next + 1) % kSlots;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        --queued_;
      }
      fed_.notify_one();
    }
  }

  IChunkCheckSum128Ptr calc_;  // fed only by the helper while it runs
  std::int64_t total_size_ = 0;
  std::vector<Slot> slots_;
  Slot* filling_ = nullptr;  // owner side: the slot being filled
  int next_fill_ = 0;        // owner side: index of the slot to fill next
  std::mutex mutex_;
  std::condition_variable handed_;  // a slot was handed over, or stop
  std::condition_variable fed_;     // the helper finished a slot
  int queued_ = 0;                  // slots handed over and not yet fed
  bool stopping_ = false;
  std::thread worker_;
};

// ---- TRSyncStream --------------------------------------------------------------

class TRSyncStream : public TFilterInStream, public ICheckSumInStream128 {
 public:
  TRSyncStream(IInputStreamPtr wrapped, ICheckSum128Ptr calc) : TFilterInStream(std::move(wrapped)) {
    if (!calc) throw EDSValidation("DSRSync.TRSyncStream.Create: parameter \"CheckSumCalc\" is nil");
    check_sum_calc_ = std::move(calc);
    // The whole-file checksum runs on a helper beside the stream's own work,
    // unless it costs less than copying the bytes over to the helper.
    total_check_sum_calc_ = check_sum_calc_->CheaperThanCopy()
                                ? check_sum_calc_->NewChunkCalc128()
                                : std::make_shared<TBackgroundChunkSum>(check_sum_calc_->NewChunkCalc128());
  }

  // Delivers from the internal buffer, refilling it until the request is met
  // or a refill produces nothing (the end); a refill may also place its output
  // straight into the caller's buffer. The read mode is ignored. A refill that
  // fails after this call has delivered bytes keeps its error for the next
  // call, so the caller receives every byte produced before the failure (the
  // rebuild's end checks run in the refill after the last record).
  std::int32_t ReadBytes(void* buffer, std::int32_t count, TReadBuffMode) override {
    if (pending_error_) std::rethrow_exception(std::exchange(pending_error_, nullptr));
    if (count <= 0 || IsClosed()) return 0;
    auto* dest = static_cast<std::uint8_t*>(buffer);
    std::int32_t copied = 0;
    while (copied < count) {
      if (count_ > 0) {
        const std::int32_t n = static_cast<std::int32_t>(std::min<std::int64_t>(count_, count - copied));
        ReadInternal(dest + copied, n);
        index_ += n;
        count_ -= n;
        copied += n;
        continue;
      }
      std::int32_t direct = 0;
      if (copied == 0) {
        direct = FillDirect(dest, count);
      } else {
        try {
          direct = FillDirect(dest + copied, count - copied);
        } catch (...) {
          pending_error_ = std::current_exception();
          break;
        }
      }
      copied += direct;
      if (direct == 0 && count_ == 0) break;  // the stream has ended
    }
    return copied;
  }

  std::int32_t CheckSumBits() override { return total_check_sum_calc_->CheckSumBits(); }
  std::string CheckSumStr() override { return total_check_sum_calc_->CheckSumStr(); }
  std::int64_t TotalSize() override { return total_check_sum_calc_->TotalSize(); }
  TCardinal128 CheckSum() override { return total_check_sum_calc_->CheckSum(); }

 protected:
  // Produces the next piece of output into the buffer (index_ = 0, count_ = bytes).
  virtual void FillInternalBuffer() {}
  // The same, with the caller's buffer (room for `room` bytes) on offer: a
  // fill may place its output there and answer its size instead.
  virtual std::int32_t FillDirect(std::uint8_t*, std::int32_t) {
    FillInternalBuffer();
    return 0;
  }
  // Copies `count` bytes from the buffer at index_.
  virtual void ReadInternal(std::uint8_t*, std::int32_t) {}

  std::exception_ptr pending_error_;  // a refill failure not yet reported
  std::int64_t index_ = 0;  // read position in the internal buffer
  std::int64_t count_ = 0;  // bytes of the internal buffer not yet read
  ICheckSum128Ptr check_sum_calc_;
  IChunkCheckSum128Ptr total_check_sum_calc_;
};

// ---- TSumCalcStream ------------------------------------------------------------

class TSumCalcStream final : public TRSyncStream {
 public:
  TSumCalcStream(IInputStreamPtr wrapped, ICheckSum128Ptr calc)
      : TRSyncStream(std::move(wrapped), std::move(calc)), chunk_(kChunkSize) {}

 protected:
  void FillInternalBuffer() override {
    if (count_ > 0) Internal("TSumCalcStream.FillInternalBuffer");
    if (stream_empty_) return;
    index_ = 0;
    const std::int32_t n = Wrapped().ReadBytes(chunk_.data(), kChunkSize, TReadBuffMode::rmAll);
    if (!block_size_set_) {
      block_size_ = BlockSizeFor(n);
      block_size_set_ = true;
      std::uint8_t bs[2] = {static_cast<std::uint8_t>(block_size_ & 0xFF),
                            static_cast<std::uint8_t>((block_size_ >> 8) & 0xFF)};
      WriteInternal(bs, 2);
    }
    if (n > 0) {
      total_size_ += n;
      total_check_sum_calc_->Update(chunk_.data(), n);
    }
    const std::int32_t k = block_size_ > 0 ? n / block_size_ : 0;
    if (k >= 1) {
      std::uint8_t record[1 + 256 * kEntrySize];
      record[0] = static_cast<std::uint8_t>(k);
      const std::uint8_t* blocks[kChunkSize / 512];
      TCardinal128 strong[kChunkSize / 512];
      for (std::int32_t j = 0; j < k; ++j) blocks[j] = chunk_.data() + static_cast<std::size_t>(j) * block_size_;
      check_sum_calc_->CheckSumMany(blocks, k, block_size_, strong);
      for (std::int32_t j = 0; j < k; ++j) {
        std::uint8_t* entry = record + 1 + j * kEntrySize;
        PutLE32(entry, RSyncWeakSum(blocks[j], block_size_, 0));
        strong[j].ToBytes(entry + 4);
      }
      WriteInternal(record, 1 + k * kEntrySize);
    }
    if (n < kChunkSize) {
      std::uint8_t end[1 + 8 + 16];
      end[0] = 0;
      PutLE64(end + 1, static_cast<std::uint64_t>(total_size_));
      total_check_sum_calc_->CheckSum().ToBytes(end + 9);
      WriteInternal(end, sizeof end);
      stream_empty_ = true;
    }
  }

  void ReadInternal(std::uint8_t* dest, std::int32_t count) override {
    std::memcpy(dest, buffer_ + index_, static_cast<std::size_t>(count));
  }

 private:
  // One block covering a first chunk under 1024 bytes (0 for an empty source),
  // else the first of 512..8192 that cuts the chunk into fewer than 16 blocks.
  static std::int16_t BlockSizeFor(std::int32_t n) {
    if (n < 1024) return static_cast<std::int16_t>(n);
    for (std::int16_t v : {512, 1024, 2048, 4096, 8192}) {
      if (n < 16 * v) return v;
    }
    return 8192;
  }

  void WriteInternal(const void* data, std::int32_t n) {
    if (index_ != 0 || count_ + n > kSumBufferSize) Internal("TSumCalcStream.WriteInternal");
    std::memcpy(buffer_ + count_, data, static_cast<std::size_t>(n));
    count_ += n;
  }

  std::uint8_t buffer_[kSumBufferSize];
  TAlignedBuffer chunk_;
  std::int16_t block_size_ = 0;
  bool block_size_set_ = false;
  std::int64_t total_size_ = 0;
  bool stream_empty_ = false;  // the source is exhausted and the end record written
};

// ---- TSumMap -------------------------------------------------------------------

// The tables are one array of entries sorted by (bucket of the weak checksum,
// weak, strong) with a bucket index over it, plus a bit filter that answers
// most weak look-ups of a rolling scan with one probe. Bucket and filter hashes
// take a random multiplier per map, so a signature's sender cannot aim its
// entries at one bucket.
class TSumMap final : public ISumMap {
 public:
  TSumMap(IInputStream& in, std::int64_t max_blocks) {
    std::uint8_t head[2];
    in.ReadBuffer(head, 2);
    block_size_ = static_cast<std::int16_t>(head[0] | (head[1] << 8));
    std::uint8_t record[255 * kEntrySize];
    for (;;) {
      std::uint8_t k;
      in.ReadBuffer(&k, 1);
      if (k == 0) break;
      if (static_cast<std::int64_t>(entries_.size()) + k > max_blocks) {
        throw EDSValidation("DSRSync.TSumMap.Create: the signature describes more than " +
                            std::to_string(max_blocks) + " blocks");
      }
      in.ReadBuffer(record, k * kEntrySize);
      for (int j = 0; j < k; ++j) {
        const std::uint8_t* e = record + j * kEntrySize;
        entries_.push_back(Entry{GetLE32(e), TCardinal128::FromBytes(e + 4),
                                 static_cast<std::uint32_t>(entries_.size())});
      }
    }
    std::uint8_t tail[8 + 16];
    in.ReadBuffer(tail, sizeof tail);
    total_size_ = static_cast<std::int64_t>(GetLE64(tail));
    total_strong_sum_ = TCardinal128::FromBytes(tail + 8);
    BuildTables();
  }

  std::int16_t BlockSize() override { return block_size_; }
  std::int64_t TotalSize() override { return total_size_; }
  TCardinal128 TotalStrongSum() override { return total_strong_sum_; }
  bool LookupCheapSum(std::uint32_t cheap_sum) override {
    std::size_t lo, hi;
    return MaybeCheap(cheap_sum) && FindCheap(cheap_sum, lo, hi);
  }
  bool LookupStrongSum(const TCardinal128& strong_sum, std::uint32_t cheap_sum,
                       std::int64_t& byte_offset) override {
    std::size_t lo, hi;
    if (!FindCheap(cheap_sum, lo, hi)) return false;
    return FindStrong(strong_sum, lo, hi, byte_offset);
  }
  void FreeSums() override {
    std::vector<Entry>().swap(entries_);
    std::vector<std::uint32_t>().swap(equal_indexes_);
    std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>().swap(equal_blocks_);
    std::vector<std::uint32_t>().swap(bucket_start_);
    filter_.assign(2, 0);  // empty words: every weak look-up now misses
    filter_shift_ = 63;
  }

  // One-probe test used by the rolling scan: false means no block has it.
  bool MaybeCheap(std::uint32_t cheap_sum) const {
    const std::uint64_t h = cheap_sum * filter_mult_;
    const std::uint64_t mask = FilterMask(h);
    return (filter_[h >> filter_shift_] & mask) == mask;
  }
  // The entries with this weak checksum: [lo, hi).
  bool FindCheap(std::uint32_t cheap_sum, std::size_t& lo, std::size_t& hi) const {
    if (entries_.empty()) return false;
    const std::uint32_t b = Bucket(cheap_sum);
    const auto first = entries_.begin() + bucket_start_[b], last = entries_.begin() + bucket_start_[b + 1];
    const auto from = std::lower_bound(first, last, cheap_sum,
                                       [](const Entry& e, std::uint32_t w) { return e.weak < w; });
    if (from == last || from->weak != cheap_sum) return false;
    const auto to = std::upper_bound(from, last, cheap_sum,
                                     [](std::uint32_t w, const Entry& e) { return w < e.weak; });
    lo = static_cast<std::size_t>(from - entries_.begin());
    hi = static_cast<std::size_t>(to - entries_.begin());
    return true;
  }
  // Which of several equal blocks a strong look-up answers.
  enum class Pick { kLast, kFirst };
  // The offset of a block with this strong checksum among [lo, hi): the one
  // at `preferred` when it is one of the equal blocks, else the first or the
  // last of them in the file.
  bool FindStrong(const TCardinal128& strong, std::size_t lo, std::size_t hi, std::int64_t& offset,
                  Pick pick = Pick::kLast, std::int64_t preferred = -1) const {
    const auto end = entries_.begin() + static_cast<std::ptrdiff_t>(hi);
    const auto it = std::lower_bound(entries_.begin() + static_cast<std::ptrdiff_t>(lo), end, strong,
                                     [](const Entry& e, const TCardinal128& s) { return e.strong.v < s.v; });
    if (it == end || !(it->strong == strong)) return false;
    std::uint32_t index = it->index;
    const auto group = equal_blocks_.empty() ? equal_blocks_.end() : equal_blocks_.find(it->index);
    if (group != equal_blocks_.end()) {
      const auto first = equal_indexes_.begin() + group->second.first;
      const auto last = first + group->second.second;
      index = pick == Pick::kFirst ? *first : *(last - 1);
      if (preferred >= 0 && preferred % block_size_ == 0) {
        const auto wanted = static_cast<std::uint64_t>(preferred / block_size_);
        const auto at = std::lower_bound(first, last, wanted);
        if (at != last && *at == wanted) index = *at;
      }
    }
    offset = static_cast<std::int64_t>(index) * block_size_;
    return true;
  }

 private:
  struct Entry {
    std::uint32_t weak;
    TCardinal128 strong;
    std::uint32_t index;  // block number in the file
  };

  std::uint32_t Bucket(std::uint32_t weak) const {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(weak * bucket_mult_)) >> bucket_shift_);
  }

  void BuildTables() {
    std::random_device seed;
    bucket_mult_ = seed() | 1;
    filter_mult_ = ((static_cast<std::uint64_t>(seed()) << 32) | seed()) | 1;
    int bits = 4;
    while ((std::size_t{1} << bits) < entries_.size()) ++bits;
    bucket_shift_ = 32 - bits;
    std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
      const std::uint32_t ba = Bucket(a.weak), bb = Bucket(b.weak);
      if (ba != bb) return ba < bb;
      if (a.weak != b.weak) return a.weak < b.weak;
      if (a.strong.v != b.strong.v) return a.strong.v < b.strong.v;
      return a.index < b.index;
    });
    // Equal blocks keep one entry (their first) in the table and their block
    // numbers, in file order, in a list of their own: look-ups stay short in a
    // file of many equal blocks (zeros), and the delta stream can still pick
    // the one that continues its copy run.
    std::size_t out = 0;
    for (std::size_t i = 0; i < entries_.size();) {
      std::size_t j = i + 1;
      while (j < entries_.size() && entries_[j].weak == entries_[i].weak && entries_[j].strong == entries_[i].strong) {
        ++j;
      }
      if (j - i > 1) {
        equal_blocks_.emplace(entries_[i].index, std::make_pair(static_cast<std::uint32_t>(equal_indexes_.size()),
                                                                static_cast<std::uint32_t>(j - i)));
        for (std::size_t k = i; k < j; ++k) equal_indexes_.push_back(entries_[k].index);
      }
      entries_[out++] = entries_[i];
      i = j;
    }
    entries_.resize(out);
    entries_.shrink_to_fit();
    equal_indexes_.shrink_to_fit();
    const std::size_t buckets = std::size_t{1} << bits;
    bucket_start_.assign(buckets + 1, 0);
    for (const Entry& e : entries_) ++bucket_start_[Bucket(e.weak) + 1];
    for (std::size_t b = 0; b < buckets; ++b) bucket_start_[b + 1] += bucket_start_[b];
    // A filter of 16 bits per entry, at least 64 words: each weak checksum
    // sets two bits of one word, so a miss costs one memory access and about
    // one in fifty absent checksums gets past it to the table.
    int word_bits = 6;
    while ((std::size_t{1} << word_bits) * 4 < entries_.size() && word_bits < 40) ++word_bits;
    filter_shift_ = 64 - word_bits;
    filter_.assign(std::size_t{1} << word_bits, 0);
    for (const Entry& e : entries_) {
      const std::uint64_t h = e.weak * filter_mult_;
      filter_[h >> filter_shift_] |= FilterMask(h);
    }
  }

  // The two bits a hashed weak checksum sets in its filter word (taken from
  // the product's middle bits; its top bits choose the word).
  static std::uint64_t FilterMask(std::uint64_t h) {
    return (std::uint64_t{1} << ((h >> 20) & 63)) | (std::uint64_t{1} << ((h >> 26) & 63));
  }

  std::int16_t block_size_ = 0;
  std::int64_t total_size_ = 0;
  TCardinal128 total_strong_sum_;
  std::vector<Entry> entries_;  // one per distinct (weak, strong) pair, with its first block
  // Pairs that several blocks share: first block number -> [start, count) of
  // their block numbers in equal_indexes_, ascending.
  std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> equal_blocks_;
  std::vector<std::uint32_t> equal_indexes_;
  std::vector<std::uint32_t> bucket_start_;
  std::vector<std::uint64_t> filter_;
  std::uint32_t bucket_mult_ = 1;
  int bucket_shift_ = 32;
  std::uint64_t filter_mult_ = 1;
  int filter_shift_ = 63;
};

// ---- TDiffCalcStream -------------------------------------------------------------

class TDiffCalcStream final : public TRSyncStream, public IEffectiveness {
 public:
  TDiffCalcStream(const IInputStreamPtr& sum_stream, IInputStreamPtr raw_stream_b, ICheckSum128Ptr calc,
                  std::int64_t max_blocks)
      : TRSyncStream(std::move(raw_stream_b), std::move(calc)), raw_bytes_(kWindowSize), buffer_(kDiffBufferSize) {
    if (!sum_stream) throw EDSValidation("DSRSync.TDiffCalcStream.Create: parameter \"SumStream\" is nil");
    sum_map_ = std::make_shared<TSumMap>(*sum_stream, max_blocks);
    ops_.reserve(300);
  }

  std::int64_t BytesSaved() override { return bytes_saved_; }
  std::int64_t ABlocks() override { return a_blocks_; }
  std::int64_t BBlocks() override { return b_blocks_; }

 protected:
  // A copy run that ends a fill is kept back, so that the next fill can go on
  // with it; a fill whose operations all joined that run writes nothing, so
  // filling goes on until there is output or the stream has ended.
  void FillInternalBuffer() override {
    if (count_ > 0) Internal("TDiffCalcStream.FillInternalBuffer");
    index_ = 0;
    while (count_ == 0 && !no_more_bytes_) FillOnce();
  }

  void FillOnce() {
    const std::int32_t block_size = sum_map_->BlockSize();
    TopUpWindow();
    if (raw_byte_count_ == 0) {
      WriteOps(false);  // the copy run kept back, if any
      std::uint8_t end[8 + 8 + 16];
      PutLE64(end, 0);
      PutLE64(end + 8, static_cast<std::uint64_t>(total_size_));
      total_check_sum_calc_->CheckSum().ToBytes(end + 16);
      WriteInternal(end, sizeof end);
      sum_map_->FreeSums();
      no_more_bytes_ = true;
      return;
    }
    ahead_count_ = 0;
    const std::int64_t scanned = Scan(block_size);
    if (ops_.empty()) Internal("TDiffCalcStream.FillInternalBuffer");
    WriteOps(true);
    const std::int64_t rest = raw_byte_count_ - scanned;
    if (rest > 0) std::memmove(raw_bytes_.data(), raw_bytes_.data() + scanned, static_cast<std::size_t>(rest));
    raw_byte_count_ = rest;
  }

  void ReadInternal(std::uint8_t* dest, std::int32_t count) override {
    std::memcpy(dest, buffer_.data() + index_, static_cast<std::size_t>(count));
  }

 private:
  enum class OpKind { kMatch, kLiteral };
  struct Op {
    OpKind kind;
    std::int64_t position;  // literal: index in the window; match: old-file offset
    std::int64_t length;
  };

  void TopUpWindow() {
    if (stream_empty_) return;
    const std::int32_t want = kWindowSize - static_cast<std::int32_t>(raw_byte_count_);
    std::uint8_t* at = raw_bytes_.data() + raw_byte_count_;
    const std::int32_t got = Wrapped().ReadBytes(at, want, TReadBuffMode::rmAll);
    if (got > 0) {
      total_size_ += got;
      total_check_sum_calc_->Update(at, got);
      raw_byte_count_ += got;
    }
    if (got < want) stream_empty_ = true;
  }

  // Counts the operation, then joins it to the last one when they continue each other.
  void AddOp(OpKind kind, std::int64_t position, std::int64_t length, std::int64_t count) {
    (kind == OpKind::kMatch ? a_blocks_ : b_blocks_) += count;
    if (!ops_.empty()) {
      Op& last = ops_.back();
      if (last.kind == kind && last.position + last.length == position) {
        last.length += length;
        return;
      }
    }
    ops_.push_back(Op{kind, position, length});
  }

  // Scans the window into operations; answers the bytes scanned. Positions are
  // tried in order and the first whose block is in the signature is taken; a
  // window is tested only while, before the new file ends, one more byte follows it.
  std::int64_t Scan(std::int32_t block_size) {
    const std::int64_t count = raw_byte_count_;
    if (block_size < 512) {
      AddOp(OpKind::kLiteral, 0, count, 1);
      return count;
    }
    const std::uint8_t* raw = raw_bytes_.data();
    const std::int64_t b = block_size;
    // The last position that may be tested.
    const std::int64_t last_test = stream_empty_ ? count - b : count - b - 1;
    std::int64_t i = 0;
    for (;;) {
      if (i > last_test) {
        if (stream_empty_) {
          if (count - i > 0) AddOp(OpKind::kLiteral, i, count - i, 1);
          raw_sum_is_valid_ = false;
          return count;
        }
        return i;  // the rest waits for the next fill, with its weak checksum
      }
      if (!raw_sum_is_valid_) {
        raw_sum_ = WeakAt(i, block_size);
        raw_sum_is_valid_ = true;
      }
      // Roll over positions whose weak checksum no block has, in one tight loop.
      std::int64_t j = i;
      std::uint32_t sum = raw_sum_;
      std::int64_t offset = 0;
      bool matched = false;
      for (;;) {
        if (sum_map_->MaybeCheap(sum) && Matches(j, block_size, sum, j == i ? RunEnd() : -1, offset)) {
          matched = true;
          break;
        }
        if (j + b >= count) {  // no byte after the window: the file has ended
          ++j;
          raw_sum_is_valid_ = false;
          break;
        }
        sum = RSyncRollSum(sum, block_size, raw[j], raw[j + b]);
        ++j;
        if (j > last_test) break;
      }
      if (j > i) AddOp(OpKind::kLiteral, i, j - i, j - i);
      if (matched) {
        AddOp(OpKind::kMatch, offset, b, 1);
        bytes_saved_ += b;
        i = j + b;
        raw_sum_is_valid_ = false;
      } else {
        i = j;
        if (raw_sum_is_valid_) raw_sum_ = sum;
      }
    }
  }

  // The old-file offset right after the copy run that the next block would
  // continue, or -1 when the last operation is not a copy.
  std::int64_t RunEnd() const {
    if (ops_.empty() || ops_.back().kind != OpKind::kMatch) return -1;
    return ops_.back().position + ops_.back().length;
  }

  // Whether the block is in the signature; gives its old offset. Among equal
  // blocks the one at `run_end` is taken, so the copy run goes on; else the
  // first in the old file, from which the longest run of them can follow.
  bool Matches(std::int64_t at, std::int32_t block_size, std::uint32_t weak, std::int64_t run_end,
               std::int64_t& offset) {
    std::size_t lo, hi;
    if (!sum_map_->FindCheap(weak, lo, hi)) return false;
    const TCardinal128 strong = StrongAt(at, block_size);
    return sum_map_->FindStrong(strong, lo, hi, offset, TSumMap::Pick::kFirst, run_end);
  }

  // The weak checksum of the block at window position `at`, taken from the
  // blocks looked ahead at when it is one of them.
  std::uint32_t WeakAt(std::int64_t at, std::int32_t block_size) const {
    for (int k = 1; k < ahead_count_; ++k) {
      if (ahead_at_[k] == at) return ahead_weak_[k];
    }
    return RSyncWeakSum(raw_bytes_.data() + at, block_size, 0);
  }

  // The strong checksum of the block at window position `at`. A block that is
  // found is most often followed by the next block of the old file, so with
  // it come the sums of the blocks that follow it in the window while their
  // weak checksums may be in the signature, in one call that hashes them side
  // by side; the scan then finds them here. Valid for the current fill.
  TCardinal128 StrongAt(std::int64_t at, std::int32_t block_size) {
    for (int k = 0; k < ahead_count_; ++k) {
      if (ahead_at_[k] == at) return ahead_sum_[k];
    }
    const std::uint8_t* raw = raw_bytes_.data();
    const std::uint8_t* blocks[kAhead];
    ahead_count_ = 0;
    for (std::int64_t p = at; ahead_count_ < kAhead && p + block_size <= raw_byte_count_; p += block_size) {
      const std::uint32_t weak = p == at ? 0 : RSyncWeakSum(raw + p, block_size, 0);
      if (p != at && !sum_map_->MaybeCheap(weak)) break;
      blocks[ahead_count_] = raw + p;
      ahead_weak_[ahead_count_] = weak;
      ahead_at_[ahead_count_++] = p;
    }
    check_sum_calc_->CheckSumMany(blocks, ahead_count_, block_size, ahead_sum_);
    return ahead_sum_[0];
  }

  // Writes the operations as records, a copy run in records of at most
  // kMaxCopyLength bytes. With `keep_run`, what is left of a copy run that
  // ends the list stays in it for the next fill to continue.
  void WriteOps(bool keep_run) {
    std::uint8_t head[16];
    for (std::size_t k = 0; k < ops_.size(); ++k) {
      Op& op = ops_[k];
      if (op.kind == OpKind::kLiteral) {
        PutLE64(head, static_cast<std::uint64_t>(op.length));
        WriteInternal(head, 8);
        WriteInternal(raw_bytes_.data() + op.position, op.length);
        continue;
      }
      const bool kept = keep_run && k + 1 == ops_.size();
      while (op.length > 0 && (!kept || op.length >= kMaxCopyLength)) {
        const std::int64_t n = std::min<std::int64_t>(op.length, kMaxCopyLength);
        PutLE64(head, static_cast<std::uint64_t>(-n));
        PutLE64(head + 8, static_cast<std::uint64_t>(op.position));
        WriteInternal(head, 16);
        op.position += n;
        op.length -= n;
      }
    }
    const bool carry = keep_run && !ops_.empty() && ops_.back().kind == OpKind::kMatch && ops_.back().length > 0;
    if (carry) {
      ops_.front() = ops_.back();
      ops_.resize(1);
    } else {
      ops_.clear();
    }
  }

  void WriteInternal(const void* data, std::int64_t n) {
    if (count_ + n > kDiffBufferSize) Internal("TDiffCalcStream.WriteInternal");
    std::memcpy(buffer_.data() + count_, data, static_cast<std::size_t>(n));
    count_ += n;
  }

  std::shared_ptr<TSumMap> sum_map_;
  static constexpr int kAhead = 8;      // strong sums taken together (a window holds eight 8 KiB blocks)
  std::int64_t ahead_at_[kAhead] = {};  // their window positions
  TCardinal128 ahead_sum_[kAhead];
  std::uint32_t ahead_weak_[kAhead] = {};  // their weak checksums (but the first's)
  int ahead_count_ = 0;
  std::int64_t raw_byte_count_ = 0;  // bytes in the window
  TAlignedBuffer raw_bytes_;
  std::uint32_t raw_sum_ = 0;        // weak checksum of the block-sized window at the scan position
  bool raw_sum_is_valid_ = false;
  TAlignedBuffer buffer_;
  std::vector<Op> ops_;
  std::int64_t total_size_ = 0;
  bool no_more_bytes_ = false;  // the end record has been written
  bool stream_empty_ = false;   // the new file is exhausted
  std::int64_t bytes_saved_ = 0;
  std::int64_t a_blocks_ = 0;
  std::int64_t b_blocks_ = 0;
};

// ---- TReconstructStream -----------------------------------------------------------

class TReconstructStream final : public TRSyncStream {
 public:
  TReconstructStream(IInputStreamPtr diff_stream, IRandomInputStreamPtr raw_stream_a, ICheckSum128Ptr calc)
      : TRSyncStream(std::move(diff_stream), std::move(calc)), buffer_(kRebuildBufferSize) {
    if (!raw_stream_a) {
      throw EDSValidation("DSRSync.TReconstructStream.Create: parameter \"RawStreamA\" is nil");
    }
    raw_stream_a_ = std::move(raw_stream_a);
  }
  ~TReconstructStream() override { CloseIfOpen(); }

  std::string CheckSumStr() override { return Cardinal128ToStr(CheckSum()); }
  std::int64_t TotalSize() override {
    if (!success_) {
      throw EDSValidation("DSRSync.TReconstructStream.TotalSize: RSync reconstruction is not yet complete.");
    }
    return total_size_;
  }
  TCardinal128 CheckSum() override {
    if (!success_) {
      throw EDSValidation("DSRSync.TReconstructStream.CheckSum: RSync reconstruction is not yet complete.");
    }
    return total_strong_sum_;
  }
  void CloseThis() override {
    TRSyncStream::CloseThis();
    stream_empty_ = true;
    raw_stream_a_.reset();
  }

 protected:
  void FillInternalBuffer() override { FillDirect(nullptr, 0); }

  // One record: its bytes go straight to `direct` as far as they fit there,
  // the rest into the buffer.
  std::int32_t FillDirect(std::uint8_t* direct, std::int32_t room) override {
    if (count_ > 0) {
      throw EDSValidation("DSRSync.TReconstructStream.FillInternalBuffer: internal error (non-zero count)");
    }
    if (stream_empty_) return 0;
    index_ = 0;
    IInputStream& diff = Wrapped();
    std::uint8_t word[16];
    diff.ReadBuffer(word, 8);
    const std::int64_t n = static_cast<std::int64_t>(GetLE64(word));
    if (n != 0) {
      // Tested before negating: the most negative value has no positive twin.
      if (n > kMaxRecordLength || n < -kMaxRecordLength) {
        throw EDSValidation("DSRSync.TReconstructStream.FillInternalBuffer: internal error (buffer overflow)");
      }
      const std::int32_t length = static_cast<std::int32_t>(n < 0 ? -n : n);
      // What fits in the caller's buffer goes there; only the rest of the
      // record is held back in ours.
      const std::int32_t head = direct != nullptr ? std::min(length, room) : 0;
      const std::int32_t rest = length - head;
      IInputStream* source = &diff;
      if (n < 0) {
        diff.ReadBuffer(word, 8);
        const std::int64_t position = static_cast<std::int64_t>(GetLE64(word));
        if (position < 0) {
          throw EDSValidation(
              "DSRSync.TReconstructStream.FillInternalBuffer: internal error (negative position)");
        }
        raw_stream_a_->SetPosition(position);
        source = raw_stream_a_.get();
      }
      if (head > 0) source->ReadBuffer(direct, head);
      if (rest > 0) source->ReadBuffer(buffer_.data(), rest);
      total_check_sum_calc_->Update(direct, head);
      total_check_sum_calc_->Update(buffer_.data(), rest);
      total_size_ += length;
      count_ = rest;
      return head;
    }
    stream_empty_ = true;
    diff.ReadBuffer(word, 8);
    const std::int64_t recorded = static_cast<std::int64_t>(GetLE64(word));
    if (recorded != total_size_) {
      throw EDSValidationPatchMismatch("DSRSync.TReconstructStream.FillInternalBuffer: RSync total size from diff (" +
                                       std::to_string(recorded) + ") does not match result (" +
                                       std::to_string(total_size_) + ")");
    }
    diff.ReadBuffer(word, 16);
    const TCardinal128 recorded_sum = TCardinal128::FromBytes(word);
    const TCardinal128 produced = total_check_sum_calc_->CheckSum();
    if (!(recorded_sum == produced)) {
      throw EDSValidationPatchMismatch(
          "DSRSync.TReconstructStream.FillInternalBuffer: RSync total checksum from diff (" +
          Cardinal128ToStr(recorded_sum) + ") does not match result (" + Cardinal128ToStr(produced) + ")");
    }
    total_strong_sum_ = produced;
    success_ = true;
    return 0;
  }

  void ReadInternal(std::uint8_t* dest, std::int32_t count) override {
    std::memcpy(dest, buffer_.data() + index_, static_cast<std::size_t>(count));
  }

 private:
  TAlignedBuffer buffer_;  // the bytes of the current record
  IRandomInputStreamPtr raw_stream_a_;
  bool stream_empty_ = false;  // the end record has been read
  bool success_ = false;       // the end checks passed
  std::int64_t total_size_ = 0;
  TCardinal128 total_strong_sum_;
};

}  // namespace

std::uint32_t RSyncWeakSum(const void* data, std::int32_t length, std::uint32_t initial) {
  static const WeakKernel kernel = ChooseWeakKernel();
  std::uint32_t s1 = initial & 0xFFFF;
  std::uint32_t s2 = initial >> 16;
  if (length > 0) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    const std::size_t n = static_cast<std::size_t>(length);
    const std::size_t done = kernel(p, n, s1, s2);
    WeakSumScalar(p + done, n - done, s1, s2);
  }
  return ((s2 & 0xFFFF) << 16) | (s1 & 0xFFFF);
}

ICheckSumInStream128Ptr CreateSumCalcStream(IInputStreamPtr wrapped) {
  return CreateSumCalcStream(std::move(wrapped), CRC128Calc());
}

ICheckSumInStream128Ptr CreateSumCalcStream(IInputStreamPtr wrapped, ICheckSum128Ptr calc) {
  return std::make_shared<TSumCalcStream>(std::move(wrapped), std::move(calc));
}

ISumMapPtr CreateSumMap(const IInputStreamPtr& sum_stream, std::int64_t max_blocks) {
  if (!sum_stream) throw EDSValidation("DSRSync.TSumMap.Create: parameter \"SumStream\" is nil");
  return std::make_shared<TSumMap>(*sum_stream, max_blocks);
}

ICheckSumInStream128Ptr CreateDiffCalcStream(const IInputStreamPtr& sum_stream, IInputStreamPtr raw_stream_b) {
  return CreateDiffCalcStream(sum_stream, std::move(raw_stream_b), CRC128Calc());
}

ICheckSumInStream128Ptr CreateDiffCalcStream(const IInputStreamPtr& sum_stream, IInputStreamPtr raw_stream_b,
                                             ICheckSum128Ptr calc, std::int64_t max_blocks) {
  return std::make_shared<TDiffCalcStream>(sum_stream, std::move(raw_stream_b), std::move(calc), max_blocks);
}

ICheckSumInStream128Ptr CreateReconstructStream(IInputStreamPtr diff_stream, IRandomInputStreamPtr raw_stream_a) {
  return CreateReconstructStream(std::move(diff_stream), std::move(raw_stream_a), CRC128Calc());
}

ICheckSumInStream128Ptr CreateReconstructStream(IInputStreamPtr diff_stream, IRandomInputStreamPtr raw_stream_a,
                                                ICheckSum128Ptr calc) {
  return std::make_shared<TReconstructStream>(std::move(diff_stream), std::move(raw_stream_a), std::move(calc));
}

}  // namespace twp
