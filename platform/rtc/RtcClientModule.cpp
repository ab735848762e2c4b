/*
 * Sends a call as an HTTP POST and decodes the value that comes back, setting up a session and
 * ciphers first when encryption is wanted. Execute encodes the call and repeats Attempt; Attempt
 * runs Hello and Start if keys are missing, then compresses, enciphers and posts the code and
 * undoes those steps on the answer. Recoverable failures return as an Outcome, which tells Execute
 * how much state to drop before trying again; others are thrown. The ciphers and the counter
 * advance with each message and nothing here locks, so calls on one module must follow one
 * another.
 */
#include "platform/rtc/RtcClientModule.h"

#include <string_view>

#include "platform/rtc/RtcCodec.h"
#include "platform/rtc/RtcCompression.h"
#include "platform/rtc/RtcControlKey.h"
#include "platform/rtc/RtcCrypt.h"

namespace twp::platform::rtc {

namespace {

// What one attempt of a call ended in.
enum class Outcome {
  Done,
  SessionLost,   // 410: drop the session and the keys, start anew
  KeysRefused,   // 417 / 412: drop the keys, keep the session, handshake again
  ResetCiphers,  // 409, an unreadable answer, or the answer lost with the connection
};

TRtcCrypt SecureKeyCipher(const std::string& secure_key) {
  TRtcCrypt crypt;
  crypt.SetKey(secure_key);
  return crypt;
}

[[noreturn]] void ErrorResponse(const TRtcResponse& response) {
  throw rtl::Exception("Error response #" + std::to_string(response.StatusCode) + ": " + response.StatusText);
}

}  // namespace

// Two flags hold the handshake state: encrypted_ means keys are in use, server_plain_ means the
// server declined them. With both false, the next attempt shakes hands first if EncryptionKey is
// above 0.
class TRtcClientModule::Impl {
 public:
  Impl(TRtcHttpClient& client, TRtcClientModuleSettings settings)
      : client_(client), settings_(std::move(settings)) {
    // EncryptionKey is the length in bytes of the random values, and 0 turns encryption off. A
    // setting of -1 becomes 16 when encryption is forced and 0 otherwise.
    if (settings_.ForceEncryption && settings_.EncryptionKey <= 0) settings_.EncryptionKey = 16;
    if (settings_.EncryptionKey < 0) settings_.EncryptionKey = 0;
  }

  // Sends `code` (one value) and answers the value answered.
  TRtcValue Execute(const std::string& code);

  // Clearing the flags is enough: the old key strings and ciphers stay behind, but Hello and Start
  // replace them before encrypted_ is set again.
  void ForgetKeys() {
    encrypted_ = false;
    server_plain_ = false;
    counter_ = 0;
  }
  void ForgetSession() {
    session_id_.clear();
    ForgetKeys();
  }

  // Held by reference, so the HTTP client must outlive the module.
  TRtcHttpClient& client_;
  TRtcClientModuleSettings settings_;
  std::string session_id_;
  bool encrypted_ = false;     // handshake done; calls go through the ciphers
  bool server_plain_ = false;  // the server answered HELLO without keys: calls go in the clear
  int counter_ = 0;            // counter of the last control key sent
  std::string client_hello_, server_hello_, client_key_, server_key_;
  TRtcCrypt write_;  // calls: ServerKey || ClientHello
  TRtcCrypt read_;   // answers: ClientKey || ServerHello
  std::string last_error_;     // why the last attempt failed
  bool last_was_lost_ = false;  // ... and whether the connection failed

 private:
  TRtcResponse Post(std::string_view query, std::string_view body) {
    THttpHeaders headers;
    if (!settings_.ModuleHost.empty()) headers.emplace_back("Host", settings_.ModuleHost);
    std::string uri = settings_.ModuleFileName;
    uri.append("?").append(query);
    return client_.Request("POST", uri, headers, body);
  }
  // Takes the session id the server names; answers true when it closes the session.
  bool TakeCookie(const TRtcResponse& response) {
    const std::string* cookie = response.Header("Set-Cookie");
    // A missing cookie, or one that does not begin with "ID=", leaves the session as it is.
    // "ID=-5" reports a closing session and stores nothing; the caller has to forget it.
    if (cookie == nullptr || cookie->rfind("ID=", 0) != 0) return false;
    const std::string id = cookie->substr(3);
    if (!id.empty() && id[0] == '-') return true;
    if (id != session_id_) {
      session_id_ = id;
      encrypted_ = false;  // keys belong to the old session
    }
    return false;
  }
  Outcome Attempt(const std::string& code, bool reset, TRtcValue& result);
  Outcome Hello();
  Outcome Start();
  Outcome Refused(const TRtcResponse& response);
};

// AutoRepost counts repeats, not attempts: a value of 2 allows three attempts, and 0 throws on the
// first failure. A second 410 in a row gives up even when repeats remain. A call whose answer was
// lost is sent again too, so the server may receive it twice.
TRtcValue TRtcClientModule::Impl::Execute(const std::string& code) {
  int reposts = 0;
  bool reset = false;
  bool after_410 = false;
  for (;;) {
    TRtcValue result;
    Outcome outcome;
    last_was_lost_ = false;
    try {
      outcome = Attempt(code, reset, result);
    } catch (const ERtcConnectionError& e) {
      // Without a connection there is nothing to resynchronize, so the error goes straight to the
      // caller and no repeat is used.
      if (!e.Connected()) throw;
      // The answer was lost with the connection: the server may have read the call
      // and moved its ciphers on, so both sides restart them (RESET).
      last_error_ = e.Message();
      last_was_lost_ = true;
      outcome = Outcome::ResetCiphers;
    }
    if (outcome == Outcome::Done) return result;
    if (reposts >= settings_.AutoRepost || (outcome == Outcome::SessionLost && after_410)) {
      // Keeps the exception type, so the caller can tell a lost connection from a refusal by the
      // server.
      if (last_was_lost_) throw ERtcConnectionError(last_error_, true);
      throw rtl::Exception(last_error_);
    }
    ++reposts;
    after_410 = outcome == Outcome::SessionLost;
    reset = false;
    switch (outcome) {
      case Outcome::SessionLost:
        ForgetSession();
        break;
      case Outcome::KeysRefused:
        ForgetKeys();
        break;
      case Outcome::ResetCiphers:
        if (encrypted_) {
          // RESET works only with keys that both sides already hold. On a plain session nothing
          // needs dropping and the call is simply posted again.
          reset = true;
        } else if (!server_plain_) {
          ForgetKeys();  // the handshake itself was cut short: do it again
        }
        break;
      case Outcome::Done:
        break;
    }
  }
}

Outcome TRtcClientModule::Impl::Attempt(const std::string& code, bool reset, TRtcValue& result) {
  if (settings_.EncryptionKey > 0 && !encrypted_ && !server_plain_) {
    const Outcome hello = Hello();
    if (hello != Outcome::Done) return hello;
    // Hello may have found a server without encryption; then there are no keys to exchange.
    if (!server_plain_) {
      const Outcome start = Start();
      if (start != Outcome::Done) return start;
    }
  }

  const int level = RtcZlibLevel(settings_.Compression);
  std::string body;
  std::string control_key;
  std::string query;
  if (encrypted_) {
    if (reset) {
      // Both ciphers go back to the beginning of their keys and the counter to 0, matching what
      // the server does on RESET. Doing only part of this would leave the two sides out of step.
      write_.SetKeyEx(RtcCallCipherKey(server_key_, client_hello_));
      read_.SetKeyEx(RtcAnswerCipherKey(client_key_, server_hello_));
      counter_ = 0;
    }
    counter_ = RtcNextControlCounter(counter_);
    control_key = RtcMakeControlKey(counter_);
    // Compression is skipped at level 0 or when RtcCompressCode answers false. No separator is
    // added to compressed code, because it already ends in the 00 that marks it.
    if (level == 0 || !RtcCompressCode(code, body, level)) {
      body.reserve(code.size() + 1 + control_key.size());
      body = code;
      body.push_back(static_cast<char>(kRtcPlainSeparator));
    }
    body.append(control_key);
    // The control key is enciphered along with the code. From here write_ has moved on, whether or
    // not the server ever reads the body.
    write_.CryptEx(body);
    query = "ID=" + session_id_ + (reset ? "&ACTION=RESET" : "");
  } else {
    if (level == 0 || !RtcCompressCode(code, body, level)) body = code;
    query = session_id_.empty() ? std::string("ID=NEW") : "ID=" + session_id_;
  }

  TRtcResponse response = Post(query, body);
  const bool closing = TakeCookie(response);
  // An error body is not deciphered, so read_ does not move for it.
  if (response.StatusCode != 200) return Refused(response);

  const std::uint64_t max_size = client_.Settings().MaxBodySize;
  std::string answer;
  if (encrypted_) {
    std::string& plain = response.Body;  // deciphered where it lies
    read_.DeCryptEx(plain);
    std::string_view content;
    bool compressed = false;
    // An answer that does not echo this call's key means the ciphers no longer agree, and a RESET
    // can cure that. A failed inflate below is thrown instead and not repeated.
    if (!RtcStripEchoedKey(plain, control_key, content, compressed)) {
      last_error_ = "Encryption Key error.";
      return Outcome::ResetCiphers;
    }
    if (compressed) {
      if (!RtcZlibInflate(content, max_size, answer)) {  // content stops before the 00
        throw rtl::Exception("Decompression error.");
      }
    } else if (content.data() == plain.data()) {
      // Saves a copy of a large answer. The size is read from content before the move, since
      // content is a view into plain.
      plain.resize(content.size());  // the answer is the front of the deciphered body
      answer = std::move(plain);
    } else {
      answer = std::string(content);
    }
  } else if (RtcIsCompressedBody(response.Body)) {
    if (!RtcZlibInflate(std::string_view(response.Body).substr(0, response.Body.size() - 1), max_size, answer)) {
      throw rtl::Exception("Decompression error.");
    }
  } else {
    answer = std::move(response.Body);
  }
  // Left until the answer is decoded: forgetting the session clears encrypted_, and an enciphered
  // answer would then be read as plain.
  if (closing) ForgetSession();
  if (answer.empty()) throw rtl::Exception("Response missing Result(s).");
  TRtcCodeReader reader(answer);
  if (!reader.ReadNext(result)) throw rtl::Exception(reader.ErrorMessage());
  return Outcome::Done;
}

Outcome TRtcClientModule::Impl::Hello() {
  encrypted_ = false;
  counter_ = 0;
  // A fresh random value for every handshake; the call key is later derived from it together with
  // ServerKey.
  client_hello_ = RtcRandomBytes(static_cast<std::size_t>(settings_.EncryptionKey));
  counter_ = RtcNextControlCounter(counter_);
  const std::string control_key = RtcMakeControlKey(counter_);
  std::string body = client_hello_;
  body.push_back(static_cast<char>(kRtcPlainSeparator));
  body.append(control_key);
  // A new cipher each time, so that every HELLO starts at the beginning of the secure key.
  if (!settings_.SecureKey.empty()) SecureKeyCipher(settings_.SecureKey).CryptEx(body);

  const TRtcResponse response =
      Post("ACTION=HELLO&ID=" + (session_id_.empty() ? std::string("NEW") : session_id_), body);
  if (TakeCookie(response)) session_id_.clear();
  if (response.StatusCode == 410) return Refused(response);
  if (response.StatusCode != 200) ErrorResponse(response);  // a refused secure key does not get better
  if (response.Body.empty()) {
    // A server without encryption: go on in the clear unless encryption is a must.
    if (settings_.ForceEncryption) throw ERtcEncryptionRefused("Encryption is not supported by the server.");
    server_plain_ = true;
    return Outcome::Done;
  }
  std::string plain = response.Body;
  TRtcCrypt(client_hello_).DeCryptEx(plain);
  // The length test makes sure a ServerHello is left and keeps the subtraction from wrapping: with
  // an 8-byte key, 24 bytes give a 16-byte ServerHello, while 8 bytes are refused. A mismatch is
  // thrown here, whereas in Start it leads to a new handshake.
  if (plain.size() <= control_key.size() || plain.compare(plain.size() - control_key.size(), control_key.size(),
                                                          control_key) != 0) {
    throw rtl::Exception("Encryption Key error.");
  }
  server_hello_ = plain.substr(0, plain.size() - control_key.size());
  return Outcome::Done;
}

// Runs right after Hello, whose server_hello_ and counter_ it continues from.
Outcome TRtcClientModule::Impl::Start() {
  client_key_ = RtcRandomBytes(static_cast<std::size_t>(settings_.EncryptionKey));
  counter_ = RtcNextControlCounter(counter_);
  const std::string control_key = RtcMakeControlKey(counter_);
  std::string body = client_key_;
  body.push_back(static_cast<char>(kRtcPlainSeparator));
  body.append(control_key);
  TRtcCrypt(server_hello_).CryptEx(body);

  const TRtcResponse response = Post("ACTION=START&ID=" + session_id_, body);
  if (TakeCookie(response)) session_id_.clear();
  if (response.StatusCode != 200) return Refused(response);
  // The START answer is the first body read_ deciphers, and the same cipher then goes on with the
  // answers to calls. Setting its key again afterwards would lose step with the server.
  read_.SetKeyEx(RtcAnswerCipherKey(client_key_, server_hello_));
  std::string plain = response.Body;
  read_.DeCryptEx(plain);
  if (plain.size() <= control_key.size() || plain.compare(plain.size() - control_key.size(), control_key.size(),
                                                          control_key) != 0) {
    last_error_ = "Encryption Key error.";
    return Outcome::KeysRefused;
  }
  server_key_ = plain.substr(0, plain.size() - control_key.size());
  write_.SetKeyEx(RtcCallCipherKey(server_key_, client_hello_));
  // Set last, so that a handshake that fails on the way never counts as encrypted.
  encrypted_ = true;
  return Outcome::Done;
}

// A refusal the module may recover from by sending again; others raise.
Outcome TRtcClientModule::Impl::Refused(const TRtcResponse& response) {
  // Kept for Execute, which throws this text once no repeats are left.
  last_error_ = "Error response #" + std::to_string(response.StatusCode) + ": " + response.StatusText;
  switch (response.StatusCode) {
    case 410:
      return Outcome::SessionLost;
    case 417:
      return Outcome::KeysRefused;
    case 412:
      // 412 is worth a new handshake only if one had been completed. During START both flags are
      // still false, so there it is thrown.
      if (settings_.EncryptionKey > 0 && (encrypted_ || server_plain_)) return Outcome::KeysRefused;
      ForgetKeys();
      // ErrorResponse never returns, so control does not fall into the next case.
      ErrorResponse(response);
    case 409:
      // Without ciphers there is nothing to reset, and the conflict goes to the caller.
      if (encrypted_) return Outcome::ResetCiphers;
      ErrorResponse(response);
    default:
      ErrorResponse(response);
  }
}

TRtcClientModule::TRtcClientModule(TRtcHttpClient& client, TRtcClientModuleSettings settings)
    : impl_(std::make_unique<Impl>(client, std::move(settings))) {}

// Defined here because Impl must be a complete type where it is destroyed.
TRtcClientModule::~TRtcClientModule() = default;

// The call is encoded once, before anything is sent; repeats reuse the same code.
TRtcValue TRtcClientModule::Execute(const TRtcFunctionInfo& call) {
  std::string code;
  RtcAppendCode(code, call);
  return impl_->Execute(code);
}

TRtcValue TRtcClientModule::Execute(const TRtcValue& value) {
  std::string code;
  RtcAppendCode(code, value);
  return impl_->Execute(code);
}

// Refers to the live field, so the text changes when a later call takes or drops a session.
const std::string& TRtcClientModule::SessionID() const { return impl_->session_id_; }

bool TRtcClientModule::Encrypted() const { return impl_->encrypted_; }

// Forgets the session on this side only and sends nothing. The next call asks for a new one, with
// a new handshake if encryption is on.
void TRtcClientModule::ResetSession() { impl_->ForgetSession(); }

const TRtcClientModuleSettings& TRtcClientModule::Settings() const { return impl_->settings_; }

}  // namespace twp::platform::rtc
