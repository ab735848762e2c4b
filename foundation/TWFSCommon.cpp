/*
 * Moves operation results and peer versions between plain structs and keyed records, and enciphers
 * the file channels. HTTP bodies go through a cipher object that lives for one call, while the TCP
 * filter keeps a cipher and a position for each direction. That filter changes nothing until a key
 * is set. From then on, the stream size set on it decides whether buffers share one key stream,
 * and a whole stream can be handed out as a filter that gives the same bytes in parallel.
 */
#include "foundation/TWFSCommon.h"

#include <algorithm>
#include <cstring>

#include "platform/crypto/Aes256Ctr.h"
#include "platform/crypto/Pbkdf2.h"
#include "platform/rtc/RtcCrypt.h"
#include "platform/rtc/RtcValue.h"
#include "platform/rtl/SysUtils.h"

namespace twp {

using platform::rtc::TRtcCrypt;
using platform::rtc::TRtcRecord;
using platform::rtc::TRtcValue;
using platform::rtc::TRtcValueTypes;

// SetError and AddErrorFlag add bits and never remove one, so an object reused for another
// operation needs this call first, or the earlier flags stay set.
void TIOResultDetails::Clear() {
  ErrorsMask = 0;
  RenameError.clear();
  SetAttribError.clear();
  SetNTFSError.clear();
  CreateHashError.clear();
  DateCreatedError.clear();
  DateModifiedError.clear();
  DateAccessedError.clear();
  CreateDirError.clear();
}

// The mask accumulates while a text is replaced: two calls with kRename leave one bit and the
// later text. The switch compares the whole value, so 3 matches no case.
void TIOResultDetails::SetError(std::int32_t flag, std::string_view text) {
  ErrorsMask |= flag;
  switch (flag) {
    case kRename: RenameError = text; break;
    case kSetAttrib: SetAttribError = text; break;
    case kSetNTFS: SetNTFSError = text; break;
    case kCreateHash: CreateHashError = text; break;
    case kDateCreated: DateCreatedError = text; break;
    case kDateModified: DateModifiedError = text; break;
    case kDateAccessed: DateAccessedError = text; break;
    case kCreateDir: CreateDirError = text; break;
    default: break;  // none or several flags: the mask only
  }
}

void TIOResultDetails::ToRecord(TRtcRecord& rec) const {
  rec.setInteger("errors", ErrorsMask);
  rec.setWideString("rename", RenameError);
  rec.setWideString("setcreated", DateCreatedError);
  rec.setWideString("setmodified", DateModifiedError);
  rec.setWideString("setaccessed", DateAccessedError);
  rec.setWideString("setattrib", SetAttribError);
  rec.setWideString("setntfs", SetNTFSError);
  rec.setWideString("createhash", CreateHashError);
  rec.setWideString("createdir", CreateDirError);
}

// Assigns all nine fields, so a used object needs no Clear first. The mask is taken as sent, not
// recomputed from the texts.
void TIOResultDetails::FromRecord(const TRtcRecord& rec) {
  ErrorsMask = rec.asInteger("errors");
  RenameError = rec.asWideString("rename");
  DateCreatedError = rec.asWideString("setcreated");
  DateModifiedError = rec.asWideString("setmodified");
  DateAccessedError = rec.asWideString("setaccessed");
  SetAttribError = rec.asWideString("setattrib");
  SetNTFSError = rec.asWideString("setntfs");
  CreateHashError = rec.asWideString("createhash");
  CreateDirError = rec.asWideString("createdir");
}

void TTWFSVersionInfo::FromValue(const TRtcValue& value) {
  // Serves a null value, so the reads below need no second path. `rec` may point to it until the
  // last read.
  const TRtcRecord empty;
  const TRtcRecord* rec = value.asRecord();
  if (rec == nullptr) {
    if (!value.isNull()) {
      throw platform::rtl::EConvertError(std::string("Cannot convert ") +
                                         platform::rtc::RtcValueTypeName(value.isType()) + " to record");
    }
    rec = &empty;
  }
  Platform = static_cast<TOSPlatform>(static_cast<std::uint8_t>(rec->asInteger("platform")));
  PlatformName = rec->asText("platformname");
  VersionAsString = rec->asText("versionasstring");
  Major = rec->asInteger("major");
  Minor = rec->asInteger("minor");
  Release = rec->asInteger("release");
  Build = rec->asInteger("build");
  GCMID = rec->asText("gcmid");
  UniqueID = rec->asText("uniqueid");
  TCPTransfersPort = rec->asInteger("tcptransfersport");
  LoginMethod = static_cast<ELoginMethod>(static_cast<std::uint8_t>(rec->asInteger("loginmethod")));
}

// Thresholds all have major 1: above major 1 everything passes.
bool TTWFSVersionInfo::IsAtLeast(std::int32_t minor, std::int32_t release) const {
  // 1.4.0 passes a threshold of (3, 21) because minor 4 is above 3 and the release no longer
  // counts; 1.3.20 fails on the release, and 0.9.99 on the major.
  return Major > 1 || (Major == 1 && (Minor > minor || (Minor == minor && Release >= release)));
}

bool TTWFSVersionInfo::IsAtLeast1_0_12() const { return IsAtLeast(0, 12); }
bool TTWFSVersionInfo::IsWindowsAtLeast1_0_25() const { return Platform == pfWindows && IsAtLeast(0, 25); }
bool TTWFSVersionInfo::IsAtLeast1_1_1() const { return IsAtLeast(1, 1); }
bool TTWFSVersionInfo::IsAtLeast1_2_4() const { return IsAtLeast(2, 4); }
bool TTWFSVersionInfo::IsAtLeast1_3_10() const { return IsAtLeast(3, 10); }
bool TTWFSVersionInfo::IsAtLeast1_0_25() const { return IsAtLeast(0, 25); }
bool TTWFSVersionInfo::IsAtLeast1_0_30() const { return IsAtLeast(0, 30); }
bool TTWFSVersionInfo::IsAndroidAtLeast1_3_11() const { return Platform == pfAndroid && IsAtLeast(3, 11); }
bool TTWFSVersionInfo::IsWindowsAtLeast1_3_11() const { return Platform == pfWindows && IsAtLeast(3, 11); }
bool TTWFSVersionInfo::IsAtLeast1_3_21() const { return IsAtLeast(3, 21); }
bool TTWFSVersionInfo::IsAtLeast1_5_0() const { return IsAtLeast(5, 0); }
bool TTWFSVersionInfo::IsAtLeast1_7_0() const { return IsAtLeast(7, 0); }

// A fresh cipher per body: the channel never carries state between requests.
void EncryptChannelData(std::vector<std::uint8_t>& data, std::string_view key_text) {
  TRtcCrypt crypt;
  crypt.SetKey(key_text);
  crypt.CryptEx(data);
}

void DecryptChannelData(std::vector<std::uint8_t>& data, std::string_view key_text) {
  TRtcCrypt crypt;
  crypt.SetKey(key_text);
  crypt.DeCryptEx(data);
}

void EncryptChannelData(std::string& data, std::string_view key_text) {
  TRtcCrypt crypt;
  crypt.SetKey(key_text);
  crypt.CryptEx(data);
}

void DecryptChannelData(std::string& data, std::string_view key_text) {
  TRtcCrypt crypt;
  crypt.SetKey(key_text);
  crypt.DeCryptEx(data);
}

// ---- TTWFSIntercept

namespace {

// Both ends derive the key from the text themselves, so another count here would give a key the
// clients do not have.
constexpr int kKeyIterations = 2048;

// One direction's key stream over one stream: the stream's byte at `offset`
// takes the key stream byte (base + offset) mod period counted from the IV,
// as the pieces would have had it.
class TCtrStreamFilter : public platform::net::StreamFilter {
 public:
  TCtrStreamFilter(std::unique_ptr<platform::crypto::TAes256Ctr> cipher, std::int64_t base, std::int64_t period)
      : cipher_(std::move(cipher)), base_(base), period_(period) {}

  void Apply(std::int64_t offset, std::uint8_t* data, std::size_t size) const override {
    // A copy per call: calls may run on several threads at once.
    const auto cipher = cipher_->Clone();
    // With base 0 and period 32768, offset 35000 gives position 2232. The first pass then takes at
    // most 30536 bytes before the key stream starts again at the IV.
    std::int64_t pos = (base_ + offset) % period_;
    cipher->Seek(static_cast<std::uint64_t>(pos));
    while (size > 0) {
      const std::size_t take = std::min(size, static_cast<std::size_t>(period_ - pos));
      cipher->Apply(data, take);
      data += take;
      size -= take;
      pos += static_cast<std::int64_t>(take);
      // Restarting as soon as a run is full keeps `pos` below the period, so `take` is at least 1
      // and the loop ends.
      if (pos == period_) {
        pos = 0;
        cipher->Restart();
      }
    }
  }

 private:
  std::unique_ptr<platform::crypto::TAes256Ctr> cipher_;
  std::int64_t base_;
  std::int64_t period_;
};

}  // namespace

TTWFSIntercept::TTWFSIntercept(std::string start_key, std::string iv_text) : FStartKey(std::move(start_key)) {
  // An IV text shorter than 32 bytes fills just the front: 20 bytes supply 4 and leave the other
  // 12 at zero.
  std::memset(FIV, 0, sizeof FIV);
  // Bytes 0 to 15 are a nonce that counter mode does not use.
  if (iv_text.size() > 16) std::memcpy(FIV, iv_text.data() + 16, std::min<std::size_t>(16, iv_text.size() - 16));
}

// Defined here because the header merely declares TAes256Ctr, and destroying the cipher pointers
// needs the full type.
TTWFSIntercept::~TTWFSIntercept() { FreeKey(); }

void TTWFSIntercept::StartCrypto() { SetKey(FStartKey); }

void TTWFSIntercept::SetKey(std::string_view key_text) {
  FreeKey();
  const std::vector<std::uint8_t> key =
      platform::crypto::Pbkdf2HmacSha1(key_text, "", kKeyIterations, platform::crypto::TAes256Ctr::kKeySize);
  FCryptoEncr.cipher = std::make_unique<platform::crypto::TAes256Ctr>(key, FIV);
  FCryptoDecr.cipher = std::make_unique<platform::crypto::TAes256Ctr>(key, FIV);
  FCryptoEncr.pos = 0;
  FCryptoDecr.pos = 0;
  // Switched last, when both ciphers exist, so a first key that cannot be set up leaves the filter
  // counting as clear.
  FNoEncryption = false;
}

// If encryption was on, it stays on without a key: the next non-empty buffer raises an exception
// and does not pass unchanged.
void TTWFSIntercept::FreeKey() noexcept {
  FCryptoEncr.cipher.reset();
  FCryptoDecr.cipher.reset();
}

// The ciphers themselves need no reset, since Apply restarts them on finding position 0 and Stream
// seeks a clone to its own start.
void TTWFSIntercept::InitStreamTransfer(std::int64_t size) {
  FStreamSize = size;
  FCryptoEncr.pos = 0;
  FCryptoDecr.pos = 0;
}

void TTWFSIntercept::ResetStreamTransfer() {
  FStreamSize = -1;
  FCryptoEncr.pos = 0;
  FCryptoDecr.pos = 0;
}

void TTWFSIntercept::Send(std::uint8_t* data, std::size_t size) { Apply(FCryptoEncr, data, size, false); }

void TTWFSIntercept::Receive(std::uint8_t* data, std::size_t size, bool continues) {
  Apply(FCryptoDecr, data, size, continues);
}

std::unique_ptr<platform::net::StreamFilter> TTWFSIntercept::SendStream(std::int64_t count, std::size_t piece) {
  return Stream(FCryptoEncr, count, piece);
}

std::unique_ptr<platform::net::StreamFilter> TTWFSIntercept::ReceiveStream(std::int64_t count, std::size_t piece) {
  return Stream(FCryptoDecr, count, piece);
}

std::unique_ptr<platform::net::StreamFilter> TTWFSIntercept::Stream(Direction& d, std::int64_t count,
                                                                    std::size_t piece) {
  if (FNoEncryption || count <= 0 || piece == 0) return nullptr;
  if (!d.cipher) throw platform::rtl::Exception("The channel cipher has no key");
  // Inside a stream transfer the key stream runs on from this direction's
  // position; outside one every piece starts again at the IV.
  const bool in_transfer = FStreamSize > 0;
  const std::int64_t base = in_transfer ? d.pos : 0;
  const std::int64_t period = in_transfer ? FStreamSize : static_cast<std::int64_t>(piece);
  // The filter gets a clone because the direction moves on below at once, for all `count` bytes,
  // before the filter has ciphered any of them.
  auto filter = std::make_unique<TCtrStreamFilter>(d.cipher->Clone(), base, period);
  // Leave the direction where the last piece would have: `end` bytes into
  // the last run of the key stream.
  const std::int64_t end = (base + count - 1) % period + 1;
  // Outside a transfer, 100000 bytes in pieces of 32768 end 1696 bytes into the fourth piece.
  // Going through count - 1 makes 65536 bytes end at 32768 and not at 0, so a buffer continuing
  // the last piece carries on at the right byte.
  if (in_transfer) d.pos = end == period ? 0 : end;
  d.cipher->Seek(static_cast<std::uint64_t>(end));
  return filter;
}

void TTWFSIntercept::Apply(Direction& d, std::uint8_t* data, std::size_t size, bool continues) {
  if (FNoEncryption || size == 0) return;
  if (!d.cipher) throw platform::rtl::Exception("The channel cipher has no key");
  // Covers -1 and 0 alike. Inside a transfer `continues` has no effect, because the stored
  // position already places the buffer.
  if (FStreamSize <= 0) {
    if (!continues) d.cipher->Restart();
    d.cipher->Apply(data, size);
    return;
  }
  while (size > 0) {
    if (d.pos == 0) d.cipher->Restart();
    // A transfer of 100 splits a buffer of 250 into 100, 100 and 50, leaving the position at 50.
    // The inner limit keeps a huge size from turning negative.
    const std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(std::min<std::size_t>(size, INT64_MAX)), FStreamSize - d.pos));
    d.cipher->Apply(data, take);
    d.pos += static_cast<std::int64_t>(take);
    if (d.pos == FStreamSize) d.pos = 0;
    data += take;
    size -= take;
  }
}

}  // namespace twp
