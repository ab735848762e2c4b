#include "platform/rtc/RtcServerModule.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/rtc/RtcCodec.h"
#include "platform/rtc/RtcCompression.h"
#include "platform/rtc/RtcControlKey.h"
#include "platform/rtc/RtcCrypt.h"
#include "platform/rtc/RtcFunctionGroup.h"
#include "platform/rtc/RtcValue.h"

namespace twp::platform::rtc {

// The encryption state a session keeps between requests (see the handshake):
// the four random keys, the control-key counter of the last key checked, and the
// two running ciphers.
class TRtcServerCryptState {
 public:
  std::string client_hello;
  std::string server_hello;
  std::string client_key;
  std::string server_key;
  int counter = 0;
  bool started = false;  // both handshake steps done
  TRtcCrypt read;        // after HELLO keyed ServerHello (for START); then ServerKey || ClientHello
  TRtcCrypt write;       // after START: ClientKey || ServerHello

  // A RESET restarts both ciphers from the same keys, so its body would be
  // taken again byte for byte if someone replayed it. A genuine re-send
  // carries fresh random digits in its control key; the digests of the
  // RESET bodies this session took tell a replay from it.
  using TDigest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;
  static constexpr std::size_t kResetsKept = 64;
  std::deque<TDigest> taken_resets;  // newest last, at most kResetsKept

  static TDigest DigestOf(std::string_view body) {
    TDigest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest.data());
    return digest;
  }
  bool WasTaken(const TDigest& digest) const {
    return std::find(taken_resets.begin(), taken_resets.end(), digest) != taken_resets.end();
  }
  void Take(const TDigest& digest) {
    if (taken_resets.size() == kResetsKept) taken_resets.pop_front();
    taken_resets.push_back(digest);
  }

  // Both ciphers fresh from their keys and the counter back to 0 (a client
  // re-sending after a lost answer).
  void Reset() {
    write.SetKeyEx(RtcAnswerCipherKey(client_key, server_hello));
    read.SetKeyEx(RtcCallCipherKey(server_key, client_hello));
    counter = 0;
  }
};

namespace {

enum class SessionParam { None, New, Id };

bool IsHelloAction(std::string_view action) {
  return action == "HELLO" || action == "HELO" || action == "HELOB" || action == "HELOI";
}

bool ContentTypeOk(const std::string& content_type) {
  if (content_type.empty()) return true;
  for (std::size_t i = 0; i + 3 <= content_type.size(); ++i) {
    if ((content_type[i] | 0x20) == 'r' && (content_type[i + 1] | 0x20) == 't' && (content_type[i + 2] | 0x20) == 'c') {
      return true;
    }
  }
  return false;
}

// An error the module itself answers with an exception value, ending the request.
struct ModuleError {
  TRtcValue value;
};

ModuleError MessageError(std::string_view message, std::int32_t code = 0) {
  ModuleError error;
  error.value.setException(message, code);
  return error;
}

// The answer to a call whose result there was no memory to send: a client
// may call again once others are done.
TRtcValue NoRoomValue() {
  TRtcValue value;
  value.setException("Not enough memory is free for this answer now; try again shortly");
  return value;
}

}  // namespace

// One request to the module, from the session look-up to the written answer.
// On an I/O thread it runs up to the first call that may block, and leaves
// that call and the rest to Resume() on a worker thread; each call that is to
// run in another lane (or in none, after one) leaves the rest again. The
// session stays locked meanwhile, so the ciphers go on in order.
class TRtcServerModule::Call {
 public:
  Call(const TRtcServerModule& module, TRtcRequestContext& ctx)
      : module_(module), settings_(module.settings_), ctx_(ctx), request_(ctx.Request()), response_(ctx.Response()) {}

  void Run();
  // True when the rest of the call waits for Resume().
  bool Deferred() const { return deferred_; }
  // The lane the rest runs in (empty: none). Meaningful when Deferred().
  const std::string& Lane() const { return lane_; }
  TRtcRequestContext& Context() const { return ctx_; }
  void Resume() {
    deferred_ = false;
    if (RunCode()) Answer();
  }

 private:
  void Refuse(int code, const char* reason) {
    response_.SetStatus(code, reason);
    response_.Body.clear();
  }
  // Opens a session for this request and names it in the answer; false (and
  // the request refused) when the session bounds leave no room.
  bool OpenSession() {
    TRtcSession* session = ctx_.OpenSession(settings_.AutoSessionsLive);
    if (session == nullptr) {
      Refuse(503, "Service Unavailable");
      return false;
    }
    response_.SetHeader("Set-Cookie", "ID=" + session->ID());
    opened_ = true;
    return true;
  }
  TRtcServerCryptState* Crypt() const {
    return ctx_.Session() != nullptr ? ctx_.Session()->crypt_.get() : nullptr;
  }
  void DropCrypt() {
    if (ctx_.Session() == nullptr) return;
    ctx_.Session()->crypt_.reset();
    ctx_.Session()->secured_.store(false, std::memory_order_relaxed);
  }
  bool LoggedOn() const { return ctx_.Session() != nullptr && ctx_.Session()->LoggedOn(); }
  // Limits of this call: inflated code and decoded values.
  std::size_t MaxCode() const;
  // Reports a bound that bit for this call.
  void ReportLimit(TRtcLimitKind kind, const std::string& what) {
    ctx_.Server().ReportLimit(kind, "A call from " + request_.PeerAddr + (LoggedOn() ? "" : " (not logged on)") +
                                        " was refused: " + what);
  }

  void Hello();
  void Start();
  void Execute();
  // Deciphers (and inflates) the call; Invalid when its key or code is wrong.
  TRtcInflateResult Decrypt(TRtcServerCryptState& crypt, std::string& inflated, std::string_view& code,
                            std::string& control_key);
  TRtcInflateResult Inflate(std::string_view zlib, std::string& out);
  // Makes the call's charge (its code and values) `total` bytes, waiting up
  // to `wait` for room; false when there is none.
  bool ChargeCall(std::uint64_t total, std::chrono::milliseconds wait);
  // Refuses a call whose code could not be had (`invalid`: the answer to bad
  // code); false when it was had.
  bool RefuseCode(TRtcInflateResult result, const char* invalid) {
    switch (result) {
      case TRtcInflateResult::Ok:
        return false;
      case TRtcInflateResult::Invalid:
        Refuse(409, invalid);
        break;
      case TRtcInflateResult::TooLarge:
        Refuse(413, "Payload Too Large");
        break;
      case TRtcInflateResult::NoRoom:
        Refuse(503, "Service Unavailable");
        break;
    }
    return true;
  }
  // Reads and runs the code's values into answer_; false when it stopped at
  // a call that is to run elsewhere (on a worker, or in a lane: lane_ names
  // where), the value it is in kept half run.
  bool RunCode();
  // Runs the calls of current_ in order, each where it belongs (RunCall);
  // false when one is to run elsewhere, true once the value is done or its
  // client has gone.
  bool RunCalls();
  // Runs the call in `node` (its parameters run already) in its place and
  // puts its result there; false when it is to run elsewhere first (then
  // lane_ names the lane, empty for none). Raises ModuleError for a call
  // that cannot run.
  bool RunCall(TRtcValue& node);
  // Leaves the rest of the call to run in `lane` (empty: in none).
  bool RunElsewhere(std::string lane) {
    lane_ = std::move(lane);
    return false;
  }
  // The lane the call must hold the place of while it runs: one of its
  // function's own (TRtcFunction::Lane), else for a long function the
  // group's LongCallLane, else none (empty). For a function that may grow it
  // is the lane the call moves to once it grows.
  std::string LaneOf(TRtcFunction& function, TRtcFunctionInfo& call) const;
  // Runs `function`'s handler for `call` into a result; its failures raise
  // ModuleError.
  TRtcValue Execute(TRtcFunction& function, TRtcFunctionInfo& call);
  // Appends the code of one result to answer_, its memory taken from the
  // answer's charge first; a result there is no room for is answered as an
  // error instead.
  void AppendResult(TRtcValue&& result);
  // Compresses and enciphers answer_ into the response.
  void Answer();
  bool Blocks(const TRtcFunction& function) const;
  // True when `value` is a call of a function marked GrowsLong whose
  // parameters are a few plain values (no calls, records or arrays) of a few
  // bytes: such a call is kept as it came, to be run again in its lane.
  bool CanRunAgain(const TRtcValue& value) const;
  // The group's LongCallLane for this request; empty when none or it raised.
  std::string LongLane() const;
  // How many calls of a lane run in it at once.
  int LanePlaces() const { return ctx_.Server().Settings().LanePlaces(); }
  // A place outside its lane held by a call that may grow (see
  // TRtcServerModule::EnterOutside); given back when it goes.
  class OutsidePlace {
   public:
    OutsidePlace(const TRtcServerModule& module, std::string lane) : module_(module), lane_(std::move(lane)) {}
    ~OutsidePlace() { module_.LeaveOutside(lane_); }
    OutsidePlace(const OutsidePlace&) = delete;
    OutsidePlace& operator=(const OutsidePlace&) = delete;

   private:
    const TRtcServerModule& module_;
    const std::string lane_;
  };
  // The group's QuickReady for this request; false when it raised.
  bool QuickReady() const;
  // How long a charge may wait for memory: never on an I/O thread.
  std::chrono::milliseconds ChargeWait() const {
    return ctx_.OnIoThread() ? std::chrono::milliseconds(0) : ctx_.Server().Settings().InFlightWait;
  }

  const TRtcServerModule& module_;
  const TRtcServerModuleSettings& settings_;
  TRtcRequestContext& ctx_;
  const TRtcRequest& request_;
  TRtcResponse& response_;
  SessionParam sid_kind_ = SessionParam::None;
  std::string sid_;
  std::string action_;
  bool ct_ok_ = true;
  bool opened_ = false;  // this request opened the session
  TRtcMemoryCharge charge_{&ctx_.Server().Budget()};  // the call's memory beyond its raw body
  // Tells the budget once a large call's code and values are freed (before
  // the charge goes), so that what the allocator keeps of them goes back
  // (TRtcMemoryBudget::FreedLargeValues).
  struct LargeCodeFreed {
    TRtcMemoryBudget& budget;
    bool large = false;
    ~LargeCodeFreed() {
      if (large) budget.FreedLargeValues();
    }
  } freed_{ctx_.Server().Budget()};
  // The code being run and what has been answered so far.
  TRtcServerCryptState* crypt_ = nullptr;  // the session's ciphers; null when not enciphered
  std::string inflated_;
  std::string control_key_;
  std::optional<TRtcCodeReader> reader_;
  std::size_t max_values_ = 0;
  // The value being run, its calls replaced by their results as they run,
  // and the way down to the next of them: each frame a value that holds
  // calls and the index of its next item to look at (for a call, the index
  // past its parameters means the call itself). Empty between values.
  struct Frame {
    TRtcValue* value;
    int next;
  };
  TRtcValue current_;
  std::vector<Frame> frames_;
  bool grew_large_ = false;  // a call of current_ that may grow built a large answer
  bool deferred_ = false;    // the rest waits for Resume()
  std::string lane_;         // the lane the rest runs in; empty: none
  std::string answer_;
  bool module_error_ = false;
};

void TRtcServerModule::Call::Run() {
  action_ = request_.QueryParam("ACTION").value_or(std::string());
  if (auto id = request_.QueryParam("ID")) {
    if (*id == "NEW") {
      sid_kind_ = SessionParam::New;
    } else if (id->size() == 32) {
      sid_kind_ = SessionParam::Id;
      sid_ = std::move(*id);
    }
  }
  ct_ok_ = ContentTypeOk(request_.ContentType());

  if (sid_kind_ == SessionParam::Id) {
    switch (ctx_.FindSession(sid_)) {
      case TRtcSessionLookup::Found:
        break;
      case TRtcSessionLookup::Locked:
        return Refuse(410, "Session locked");
      case TRtcSessionLookup::NotFound:
        return Refuse(410, "Session not found");
    }
  }
  if (IsHelloAction(action_) && ct_ok_) return Hello();
  if (action_ == "START" && ct_ok_) return Start();
  Execute();
}

void TRtcServerModule::Call::Hello() {
  const bool encrypting = settings_.EncryptionKey > 0 && action_ == "HELLO";
  if (encrypting && request_.Body.empty()) return;  // 200, empty: nothing to agree on
  if (sid_kind_ == SessionParam::Id) {
    DropCrypt();  // a new handshake replaces the old keys; the values stay
  } else if (!OpenSession()) {
    return;
  }
  if (!encrypting) return;  // a server without encryption (or another mode): 200, empty

  std::string plain = request_.Body;
  if (!settings_.SecureKey.empty()) {
    TRtcCrypt secure;
    secure.SetKey(settings_.SecureKey);  // the text's characters, one byte each
    secure.DeCryptEx(plain);
  }
  TRtcTrailer trailer;
  if (!RtcSplitTrailer(plain, trailer) || trailer.separator != kRtcPlainSeparator || trailer.content.empty() ||
      !RtcCheckControlKey(trailer.key, 1)) {
    // A session opened for a handshake that failed is of no use to anyone.
    if (opened_) ctx_.Session()->Close();
    return Refuse(417, "Encryption Key error.");
  }
  auto crypt = std::make_shared<TRtcServerCryptState>();
  crypt->client_hello = std::string(trailer.content);
  crypt->server_hello = RtcRandomBytes(static_cast<std::size_t>(settings_.EncryptionKey));
  crypt->counter = 1;
  crypt->read.SetKeyEx(crypt->server_hello);
  std::string answer = crypt->server_hello;
  answer.append(trailer.key);
  TRtcCrypt(crypt->client_hello).CryptEx(answer);
  response_.Body = std::move(answer);
  ctx_.Session()->crypt_ = std::move(crypt);
}

void TRtcServerModule::Call::Start() {
  if (ctx_.Session() == nullptr || sid_kind_ != SessionParam::Id) return Refuse(410, "Session not initialized.");
  if (settings_.EncryptionKey <= 0) return;  // without encryption: 200, empty
  TRtcServerCryptState* crypt = Crypt();
  if (crypt == nullptr) return Refuse(410, "Session not initialized.");
  if (crypt->started) return Refuse(410, "Session handshake error.");

  std::string plain = request_.Body;
  crypt->read.DeCryptEx(plain);
  TRtcTrailer trailer;
  if (!RtcSplitTrailer(plain, trailer) || trailer.separator != kRtcPlainSeparator || trailer.content.empty() ||
      !RtcCheckControlKey(trailer.key, RtcNextControlCounter(crypt->counter))) {
    DropCrypt();
    return Refuse(417, "Encryption Key error.");
  }
  crypt->client_key = std::string(trailer.content);
  crypt->server_key = RtcRandomBytes(static_cast<std::size_t>(settings_.EncryptionKey));
  crypt->counter = RtcNextControlCounter(crypt->counter);
  crypt->write.SetKeyEx(RtcAnswerCipherKey(crypt->client_key, crypt->server_hello));
  crypt->read.SetKeyEx(RtcCallCipherKey(crypt->server_key, crypt->client_hello));
  crypt->started = true;
  ctx_.Session()->secured_.store(true, std::memory_order_relaxed);
  std::string answer = crypt->server_key;
  answer.append(trailer.key);
  crypt->write.CryptEx(answer);
  response_.Body = std::move(answer);
}

void TRtcServerModule::Call::Execute() {
  const bool forced = settings_.ForceEncryption && settings_.EncryptionKey > 0;
  const bool reset = action_ == "RESET";
  if (sid_kind_ == SessionParam::New) {
    if (forced && ct_ok_) return Refuse(412, "Encryption required.");
    if (reset) return Refuse(417, "Encryption error.");
    if (!OpenSession()) return;
  } else if (sid_kind_ == SessionParam::Id) {
    TRtcServerCryptState* crypt = Crypt();
    if (reset && ct_ok_ && crypt != nullptr) {
      if (!crypt->started) return Refuse(417, "Encryption error.");
      const auto digest = TRtcServerCryptState::DigestOf(request_.Body);
      if (crypt->WasTaken(digest)) return Refuse(417, "Encryption error.");
      crypt->Reset();
      crypt->Take(digest);
    }
  } else if (reset) {
    return Refuse(417, "Encryption error.");
  }
  if (request_.Body.empty()) return Refuse(404, "Bad Request.");
  if (!ct_ok_) return Refuse(404, "Data Format not supported.");

  TRtcServerCryptState* crypt = Crypt();
  std::string_view code;
  if (crypt != nullptr) {
    if (RefuseCode(Decrypt(*crypt, inflated_, code, control_key_), "Encryption Key Error.")) return;
  } else if (forced) {
    return Refuse(412, "Encryption required.");
  } else if (RtcIsCompressedBody(request_.Body)) {
    const std::string_view zlib(request_.Body.data(), request_.Body.size() - 1);
    if (RefuseCode(Inflate(zlib, inflated_), "Decompression error.")) return;
    code = inflated_;
  } else {
    code = request_.Body;
  }
  crypt_ = crypt;

  TRtcDecodeLimits limits;
  max_values_ = LoggedOn() ? settings_.MaxCallValues : settings_.PreLogonMaxValues;
  if (max_values_ != 0) limits.MaxValues = max_values_;
  const std::uint64_t base = charge_.Held();
  limits.Charge = [this, base](std::size_t bytes) { return ChargeCall(base + bytes, ChargeWait()); };
  reader_.emplace(code, std::move(limits));
  if (RunCode()) Answer();
}

void TRtcServerModule::Call::Answer() {
  TRtcAnswerMemory& memory = ctx_.AnswerMemory();
  std::string answer = std::move(answer_);
  const int level = RtcZlibLevel(settings_.Compression);
  if (level > 0 && !module_error_) {
    // The compressed copy lives beside the code until it replaces it; when
    // there is no room for it the code goes as it is.
    std::string compressed;
    std::size_t taken = 0;  // what the compressed form holds
    const auto reserve = [&](std::size_t bytes) {
      if (bytes > taken && !memory.TryTake(bytes - taken)) return false;
      if (bytes < taken) memory.ShrinkTo(memory.Held() - (taken - bytes));
      taken = bytes;
      return true;
    };
    if (RtcCompressCode(answer, compressed, level, reserve, control_key_.size())) answer = std::move(compressed);
    memory.ShrinkTo(answer.capacity());
  }
  if (crypt_ != nullptr) {
    answer.append(control_key_);
    crypt_->write.CryptEx(answer);
  }
  response_.Body = std::move(answer);

  TRtcSession* session = ctx_.Session();
  if (session != nullptr && session->isClosing()) {
    response_.SetHeader("Set-Cookie", "ID=-" + (opened_ ? session->ID() : sid_));
  }
}

std::size_t TRtcServerModule::Call::MaxCode() const {
  const std::uint64_t server_bound = ctx_.Server().Settings().MaxBodySize;
  if (LoggedOn() || settings_.PreLogonMaxSize == 0) return static_cast<std::size_t>(server_bound);
  return std::min<std::size_t>(settings_.PreLogonMaxSize, static_cast<std::size_t>(server_bound));
}

namespace {

// A call whose code and values hold more than this leaves a sixteenth of the
// budget free, as a large answer does (TRtcAnswerMemory): calls that inflate
// or decode to large values never leave a logon or a small call without room.
constexpr std::uint64_t kSmallCall = 1 << 20;

std::uint64_t CallKeepFree(const TRtcMemoryBudget& budget, std::uint64_t total) {
  return total > kSmallCall ? budget.Limit() / 16 : 0;
}

}  // namespace

bool TRtcServerModule::Call::ChargeCall(std::uint64_t total, std::chrono::milliseconds wait) {
  TRtcMemoryBudget& budget = ctx_.Server().Budget();
  if (!charge_.GrowTo(total, wait, CallKeepFree(budget, total))) return false;
  if (total > kSmallCall) freed_.large = true;
  return true;
}

// Inflates the call's code, charging the memory before it is taken. Code
// that could never be read beside its values is refused before it takes
// any: the values hold the bytes of the code's long values once more (they
// are copied out of it), and the rest of them more than their code, so code
// of more than half of what one call may hold is refused at once rather
// than after it has kept others waiting for the memory.
TRtcInflateResult TRtcServerModule::Call::Inflate(std::string_view zlib, std::string& out) {
  const std::uint64_t base = charge_.Held();
  const auto wait = ChargeWait();
  const std::size_t max_code = MaxCode();
  const TRtcMemoryBudget& budget = ctx_.Server().Budget();
  const std::uint64_t most = budget.Limit() - CallKeepFree(budget, budget.Limit());
  bool guess = true;  // the first buffer is a guess; a later one the code's size
  bool hopeless = false;
  const TRtcInflateResult result =
      RtcZlibInflateBounded(zlib, max_code, out, [&](std::size_t bytes) {
        if (base + bytes <= charge_.Held()) {
          charge_.ShrinkTo(base + bytes);
          return true;
        }
        if (!std::exchange(guess, false) && budget.Limit() != 0 && bytes > most / 2) {
          hopeless = true;
          return false;
        }
        return ChargeCall(base + bytes, wait);
      });
  if (result == TRtcInflateResult::TooLarge) {
    ReportLimit(TRtcLimitKind::CallSize, "its code inflates to more than " + std::to_string(max_code) + " bytes");
  } else if (hopeless) {
    ReportLimit(TRtcLimitKind::CallSize, "its code inflates to more than half of the memory for requests in "
                                         "progress (" + std::to_string(budget.Limit()) + " bytes)");
    return TRtcInflateResult::TooLarge;  // never to be had: not worth trying again
  } else if (result == TRtcInflateResult::NoRoom) {
    ReportLimit(TRtcLimitKind::InFlight, "no memory is left for requests in progress (" +
                                             std::to_string(ctx_.Server().Settings().MaxInFlight) + " bytes)");
  }
  return result;
}

// Deciphers the body where it lies (nothing needs the enciphered form after
// this), so a large call is not held twice.
TRtcInflateResult TRtcServerModule::Call::Decrypt(TRtcServerCryptState& crypt, std::string& inflated,
                                                  std::string_view& code, std::string& control_key) {
  std::string& plain = ctx_.Request().Body;
  crypt.read.DeCryptEx(plain);
  TRtcTrailer trailer;
  const int expected = RtcNextControlCounter(crypt.counter);
  if (!RtcSplitTrailer(plain, trailer) || !RtcCheckControlKey(trailer.key, expected)) {
    return TRtcInflateResult::Invalid;
  }
  if (trailer.separator == kRtcCompressedSeparator) {
    const TRtcInflateResult inflate = Inflate(trailer.content, inflated);
    if (inflate != TRtcInflateResult::Ok) return inflate;
    code = inflated;
  } else if (trailer.separator == kRtcPlainSeparator) {
    code = trailer.content;
  } else {
    return TRtcInflateResult::Invalid;
  }
  crypt.counter = expected;
  control_key = std::string(trailer.key);
  return TRtcInflateResult::Ok;
}

bool TRtcServerModule::Call::RunCode() {
  TRtcCodeReader& reader = *reader_;
  for (;;) {
    // A client that has gone gets no answer: no further call is run for it.
    if (ctx_.Abandoned()) {
      frames_.clear();
      current_.Clear();
      break;
    }
    if (frames_.empty()) {
      if (reader.AtEnd()) break;
      if (!reader.ReadNext(current_)) {
        if (reader.StoppedBy() == TRtcDecodeStop::Values) {
          ReportLimit(TRtcLimitKind::CallValues, "it holds more than " + std::to_string(max_values_) + " values");
        } else if (reader.StoppedBy() == TRtcDecodeStop::Memory) {
          ReportLimit(TRtcLimitKind::InFlight, "no memory is left for requests in progress (" +
                                                   std::to_string(ctx_.Server().Settings().MaxInFlight) + " bytes)");
        }
        if (reader.Failed()) {
          RtcAppendCode(answer_, RtcParseErrorValue(reader.ErrorMessage()));
          module_error_ = true;
        }
        break;
      }
      frames_.push_back(Frame{&current_, 0});
    }
    try {
      if (!RunCalls()) {
        deferred_ = true;
        return false;
      }
    } catch (ModuleError& error) {
      frames_.clear();
      current_.Clear();
      RtcAppendCode(answer_, error.value);
      module_error_ = true;
      break;
    }
    // The value is done, unless its client has gone (then the loop ends).
    if (!ctx_.Abandoned()) {
      AppendResult(std::move(current_));
      // The many small blocks of a large listing are freed now.
      if (std::exchange(grew_large_, false)) ctx_.Server().Budget().FreedLargeValues();
    }
  }
  return true;
}

namespace {

// The item of `value` at `index` that may hold calls, and the index past it
// in `index`; null past the last item (for a call: once its parameters are
// done). Plain items are passed over.
TRtcValue* NextItemWithCalls(TRtcValue& value, int& index) {
  const auto holds_calls = [](TRtcValue& item) {
    switch (item.isType()) {
      case TRtcValueTypes::rtc_Function:
      case TRtcValueTypes::rtc_Record:
      case TRtcValueTypes::rtc_Array:
      case TRtcValueTypes::rtc_DataSet:
        return true;
      default:
        return false;
    }
  };
  for (;;) {
    TRtcValue* item = nullptr;
    switch (value.isType()) {
      case TRtcValueTypes::rtc_Function:
      case TRtcValueTypes::rtc_Record: {
        // A call's parameters are a record.
        TRtcRecord& record = value.isType() == TRtcValueTypes::rtc_Function
                                 ? static_cast<TRtcRecord&>(*value.asFunction())
                                 : *value.asRecord();
        if (index < record.Count()) item = &record.FieldValue(index);
        break;
      }
      case TRtcValueTypes::rtc_Array: {
        TRtcArray& array = *value.asArray();
        if (index < array.Count()) item = &array.Item(index);
        break;
      }
      case TRtcValueTypes::rtc_DataSet: {
        std::vector<TRtcValue>& rows = value.asDataSet()->Rows;
        if (static_cast<std::size_t>(index) < rows.size()) item = &rows[static_cast<std::size_t>(index)];
        break;
      }
      default:
        break;
    }
    if (item == nullptr) return nullptr;
    ++index;
    if (holds_calls(*item)) return item;
  }
}

}  // namespace

// Calls inside a value run in order, the parameters of each before it, and
// are replaced by their results; other values are answered as they came.
// Items of a value are replaced where they lie, so the frames' pointers into
// it stay valid while a call runs elsewhere.
bool TRtcServerModule::Call::RunCalls() {
  while (!frames_.empty()) {
    Frame& frame = frames_.back();
    TRtcValue& value = *frame.value;
    if (TRtcValue* item = NextItemWithCalls(value, frame.next)) {
      // The reader bounds nesting, so the frames are bounded too.
      frames_.push_back(Frame{item, 0});
      continue;
    }
    if (value.isType() == TRtcValueTypes::rtc_Function) {
      if (ctx_.Abandoned()) {
        frames_.clear();
        return true;
      }
      if (!RunCall(value)) return false;
    }
    frames_.pop_back();
  }
  return true;
}

// Each call decides where it runs, when its turn comes: a call whose lane is
// not the one whose place the request holds gives that place back and waits
// for its own (ContinueCall), holding no worker, and the rest of the value,
// and the values after it, go on from there. So a logon deep inside another
// call waits among the logons, a long call after a logon waits in its user's
// lane, and a call in no lane never holds a lane's place.
bool TRtcServerModule::Call::RunCall(TRtcValue& node) {
  TRtcFunctionInfo& call = *node.asFunction();
  TRtcFunction* function = module_.group_ != nullptr ? module_.group_->FindFunction(call.FunctionName) : nullptr;
  if (function == nullptr) {
    throw MessageError("Function '" + call.FunctionName + "' not found.", kRtcErrFunctionNotFound);
  }
  const std::string lane = LaneOf(*function, call);
  // A call that may grow starts outside its lane when it can be run again
  // there (as many of one lane at once as the lane lets run); else it waits
  // there from the start.
  const bool may_start_outside = function->GrowsLong && !lane.empty() && lane != ctx_.HeldLane() && CanRunAgain(node);
  const std::string place = may_start_outside ? std::string() : lane;
  if (ctx_.OnIoThread()) {
    // Only quick calls in no lane run where the call was read.
    if (!place.empty() || Blocks(*function)) return RunElsewhere(place);
  } else if (place != ctx_.HeldLane()) {
    return RunElsewhere(place);
  }
  std::optional<OutsidePlace> outside;
  std::optional<TRtcValue> again;  // the call as it came, should it have to run again in its lane
  if (may_start_outside) {
    if (!module_.EnterOutside(lane, LanePlaces())) return RunElsewhere(lane);
    outside.emplace(module_, lane);
    again = node.Copy();
  }
  TRtcAnswerMemory& memory = ctx_.AnswerMemory();
  const std::uint64_t held = memory.Held();
  if (again) memory.SetGrowthMark(held + settings_.GrowsLongAt);
  try {
    node = Execute(*function, call);  // the call's parameters go with it
  } catch (const TRtcAnswerOutgrown&) {
    // What the call built is gone, and so goes its charge: it starts again
    // in its lane, holding no worker while it waits there.
    memory.SetGrowthMark(0);
    memory.ShrinkTo(held);
    node = std::move(*again);
    return RunElsewhere(lane);
  } catch (...) {
    memory.SetGrowthMark(0);
    throw;
  }
  memory.SetGrowthMark(0);
  if (function->GrowsLong && memory.Held() >= held + settings_.GrowsLongAt) grew_large_ = true;
  return true;
}

void TRtcServerModule::Call::AppendResult(TRtcValue&& result) {
  TRtcAnswerMemory& memory = ctx_.AnswerMemory();
  // Room for the control key and the closing bytes that follow the code.
  constexpr std::size_t kTail = 64;
  // The memory the result holds (a function took it) stays charged while
  // its code is written beside it or around it; then the charge is what the
  // code holds.
  const bool written =
      RtcMoveCode(answer_, result, kTail, [&](std::size_t capacity) { return memory.TakeCode(capacity); });
  result.Clear();
  if (!written) RtcAppendCode(answer_, NoRoomValue());  // the server reports the refusal
  memory.ShrinkTo(answer_.capacity());
}

bool TRtcServerModule::Call::QuickReady() const {
  const auto& ready = module_.group_->QuickReady;
  if (!ready) return true;
  try {
    return ready(ctx_);
  } catch (...) {
    return false;  // the worker thread meets the failure again and answers it
  }
}

bool TRtcServerModule::Call::Blocks(const TRtcFunction& function) const { return !function.Quick || !QuickReady(); }

bool TRtcServerModule::Call::CanRunAgain(const TRtcValue& value) const {
  // A listing's call holds a path and a number or two.
  constexpr int kMaxParams = 16;
  constexpr std::size_t kMaxBytes = 128 * 1024;
  const TRtcFunctionInfo* call = value.asFunction();
  if (call == nullptr || call->Count() > kMaxParams) return false;
  const TRtcFunction* function = module_.group_ != nullptr ? module_.group_->FindFunction(call->FunctionName) : nullptr;
  if (function == nullptr || !function->GrowsLong) return false;
  std::size_t bytes = 0;
  for (int i = 0; i < call->Count(); ++i) {
    switch (call->FieldValue(i).isType()) {
      case TRtcValueTypes::rtc_Function:
      case TRtcValueTypes::rtc_Record:
      case TRtcValueTypes::rtc_Array:
      case TRtcValueTypes::rtc_DataSet:
        return false;
      default:
        bytes += call->FieldName(i).size() + call->FieldValue(i).rawBytes().size();
    }
  }
  return bytes <= kMaxBytes;
}

std::string TRtcServerModule::Call::LaneOf(TRtcFunction& function, TRtcFunctionInfo& call) const {
  try {
    if (function.Lane) return function.Lane(ctx_, call);
  } catch (...) {
    return {};  // the call meets the failure again and answers it
  }
  return function.Long || function.GrowsLong ? LongLane() : std::string();
}

std::string TRtcServerModule::Call::LongLane() const {
  const TRtcFunctionGroup* group = module_.group_;
  if (group == nullptr || !group->LongCallLane) return {};
  try {
    return group->LongCallLane(ctx_);
  } catch (...) {
    return {};  // the call meets the failure again and answers it
  }
}

TRtcValue TRtcServerModule::Call::Execute(TRtcFunction& function, TRtcFunctionInfo& call) {
  TRtcValue result;
  try {
    module_.group_->Execute(function, ctx_, call, result);
  } catch (const TRtcAnswerOutgrown&) {
    throw;  // the call is run again where it may grow (RunCall)
  } catch (const std::exception& e) {
    throw MessageError(e.what());
  } catch (...) {
    throw MessageError("Unknown exception");
  }
  return result;
}

TRtcServerModule::TRtcServerModule(TRtcServerModuleSettings settings) : settings_(std::move(settings)) {
  if (settings_.ForceEncryption && settings_.EncryptionKey <= 0) settings_.EncryptionKey = 16;
  if (settings_.EncryptionKey < 0) settings_.EncryptionKey = 0;
}

TRtcServerModule::~TRtcServerModule() = default;

bool TRtcServerModule::CheckRequest(const TRtcRequest& request) { return request.FileName == settings_.ModuleFileName; }

TRtcBodyCheck TRtcServerModule::CheckBody(const TRtcRequest& request, TRtcHttpServer& server) {
  TRtcBodyCheck check;
  const std::optional<std::string> id = request.QueryParam("ID");
  std::shared_ptr<TRtcSession> session;
  if (id && id->size() == 32) session = server.Sessions().Find(*id, request.PeerAddr, request.ForwardedFor());
  // Only a call in a session of this client with a logged-on user may spend
  // the whole memory budget on its body.
  check.LoggedOn = session != nullptr && session->LoggedOn();
  if (settings_.PreLogonMaxSize == 0) return check;
  // Room for the framing around the code: the control key, the compression
  // byte; compressed code may come out a little longer than it went in.
  check.MaxBodySize = settings_.PreLogonMaxSize + settings_.PreLogonMaxSize / 64 + 1024;
  const bool forced = settings_.ForceEncryption && settings_.EncryptionKey > 0;
  const std::string action = request.QueryParam("ACTION").value_or(std::string());
  if (id && id->size() == 32) {
    if (session == nullptr) {
      check.Status = 410;
      check.StatusText = "Session not found";
    } else if (forced && !session->Secured() && !IsHelloAction(action) && action != "START") {
      check.Status = 412;
      check.StatusText = "Encryption required.";
    } else if (check.LoggedOn) {
      check.MaxBodySize = std::numeric_limits<std::uint64_t>::max();
    }
    return check;
  }
  if (forced && !IsHelloAction(action)) {
    check.Status = 412;
    check.StatusText = "Encryption required.";
  }
  return check;
}

bool TRtcServerModule::RunsOnIoThread(const TRtcRequest& /*request*/) { return true; }

bool TRtcServerModule::EnterOutside(const std::string& lane, int places) const {
  std::lock_guard lock(outside_mutex_);
  int& outside = outside_[lane];
  if (outside >= places) return false;
  ++outside;
  return true;
}

void TRtcServerModule::LeaveOutside(const std::string& lane) const {
  std::lock_guard lock(outside_mutex_);
  const auto it = outside_.find(lane);
  if (it != outside_.end() && --it->second <= 0) outside_.erase(it);
}

void TRtcServerModule::ContinueCall(const std::shared_ptr<Call>& call) {
  if (!call->Deferred()) return;
  call->Context().ContinueOnPool(
      [call] {
        call->Resume();
        ContinueCall(call);
      },
      call->Lane());
}

void TRtcServerModule::ProcessRequest(TRtcRequestContext& ctx) {
  auto call = std::make_shared<Call>(*this, ctx);
  call->Run();
  ContinueCall(call);
}

}  // namespace twp::platform::rtc
