// Replays every decoded capture of the reference peers: with the handshake
// values recorded there, our ciphers turn each body into the recorded plain
// bytes and back, the control keys check with the right counters, compressed
// parts inflate, and every value code parses and writes back to its bytes.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <memory>

#include "platform/rtc/RtcCodec.h"
#include "platform/rtc/RtcCompression.h"
#include "platform/rtc/RtcControlKey.h"
#include "platform/rtc/RtcCrypt.h"
#include "platform/rtc/RtcTestVectors.h"

namespace twp::platform::rtc {
namespace {

using testing::FromHex;
using testing::Json;
using testing::Str;
using testing::ToHex;

// Gives an empty list when the directory cannot be opened; the file count asserted in the test
// turns that into a failure.
std::vector<std::string> DecodedFiles() {
  std::vector<std::string> files;
  const std::string dir = testing::VectorsDir() + "/decoded";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // The length test keeps substr in range and skips a file named just ".json": "a.json" has 6
      // characters, and its last 5 match.
      if (name.size() > 5 && name.substr(name.size() - 5) == ".json") files.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  // readdir promises no order; sorting makes runs repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

// Both ends of one session as the captures show them.
struct Session {
  // Raw bytes, not the hex text of the captures.
  std::string client_hello, server_hello, client_key, server_key;
  // Counter of the last control key checked. It moves on before each START or encrypted call is
  // checked.
  int server_counter = 0;
  bool encrypted = false;
  // Calls: client writes, server reads. Answers: server writes, client reads.
  std::unique_ptr<TRtcCrypt> client_write, server_read, server_write, client_read;

  // Needs all four handshake values. Each direction has one key but two cipher objects, because a
  // cipher's state moves on with each body and the two ends must advance separately, in step.
  void Restart() {
    const std::string call_key = RtcCallCipherKey(server_key, client_hello);
    const std::string answer_key = RtcAnswerCipherKey(client_key, server_hello);
    client_write = std::make_unique<TRtcCrypt>(call_key);
    server_read = std::make_unique<TRtcCrypt>(call_key);
    server_write = std::make_unique<TRtcCrypt>(answer_key);
    client_read = std::make_unique<TRtcCrypt>(answer_key);
  }
};

// The recorded code is compared only if the capture has it, but parsing and writing back is
// checked for every code. A failed ASSERT leaves just this function; the test's loop notices it
// later.
void CheckCode(const std::string& code, const Json& ex, const char* field) {
  if (ex.Has(field)) {
    EXPECT_EQ(code, Str(ex[field])) << field;
  }
  std::string rewritten;
  TRtcParsedCode parsed = RtcParseCode(code);
  ASSERT_TRUE(parsed.ok()) << parsed.error << " in " << code;
  for (const TRtcValue& v : parsed.values) RtcAppendCode(rewritten, v);
  EXPECT_EQ(ToHex(rewritten), ToHex(code)) << field;
}

// Code from a body part: zlib || 00 when compressed, else as it is.
std::string CodeOf(std::string_view part, bool compressed) {
  if (!compressed) return std::string(part);
  EXPECT_FALSE(part.empty());
  EXPECT_EQ(part.back(), '\0');
  std::string code;
  // The closing 00 is not part of the zlib data and is cut off first. Output is limited to 1 <<
  // 20, that is 1048576 bytes.
  EXPECT_TRUE(RtcZlibInflate(part.substr(0, part.size() - 1), 1 << 20, code));
  return code;
}

// Checks a HELLO in both directions and starts a new session from it. After a refused HELLO, or
// one answered with an empty body, encrypted stays false, so later calls are replayed as plain
// ones.
void ReplayHello(Session& s, const Json& ex, const std::string& secure_key) {
  std::string plain = FromHex(Str(ex["request_body_hex"]));
  if (!secure_key.empty()) TRtcCrypt(secure_key).DeCryptEx(plain);
  TRtcTrailer t;
  // The split must come first, since the other tests read the trailer it fills. A HELLO always
  // carries the key for counter 1.
  const bool valid = RtcSplitTrailer(plain, t) && t.separator == kRtcPlainSeparator && !t.content.empty() &&
                     RtcCheckControlKey(t.key, 1);
  const std::string status = Str(ex["status"]);
  if (status.find(" 417 ") != std::string::npos) {
    EXPECT_FALSE(valid) << "a hello the server refused must fail our check too";
    s.encrypted = false;
    return;
  }
  ASSERT_TRUE(valid);
  if (ex.Has("client_hello")) {
    EXPECT_EQ(ToHex(t.content), Str(ex["client_hello"]));
  }
  if (ex.Has("control_key")) {
    EXPECT_EQ(std::string(t.key), Str(ex["control_key"]));
  }
  // Back again: the client's body is E_SecureKey(ClientHello || 0D || CK1).
  std::string again = std::string(t.content) + "\r" + std::string(t.key);
  if (!secure_key.empty()) TRtcCrypt(secure_key).CryptEx(again);
  EXPECT_EQ(ToHex(again), Str(ex["request_body_hex"]));
  // Drops the keys, ciphers and counter of an earlier handshake in the same file, so nothing old
  // reaches the new session.
  s = Session();
  s.client_hello = std::string(t.content);
  s.server_counter = 1;
  const std::string answer = FromHex(Str(ex["response_body_hex"]));
  if (answer.empty()) return;  // a server without encryption: calls go plain
  // Where the decoding did not record it, the client's own way finds it:
  // D_ClientHello(answer) = ServerHello || CK1.
  std::string opened = answer;
  TRtcCrypt(s.client_hello).DeCryptEx(opened);
  // Keeps the subtraction below from wrapping and ServerHello from being empty. If the key were 8
  // bytes and the opened answer 24, ServerHello would be the first 16.
  ASSERT_GT(opened.size(), t.key.size());
  EXPECT_EQ(opened.substr(opened.size() - t.key.size()), t.key);
  s.server_hello = opened.substr(0, opened.size() - t.key.size());
  if (ex.Has("server_hello")) {
    EXPECT_EQ(ToHex(s.server_hello), Str(ex["server_hello"]));
  }
  std::string reply = s.server_hello + std::string(t.key);
  TRtcCrypt(s.client_hello).CryptEx(reply);
  EXPECT_EQ(ToHex(reply), ToHex(answer));
}

// Finds the two remaining keys in the only order possible: ServerHello opens the request and gives
// ClientKey, then both together open the answer and give ServerKey. Only then can Restart build
// the call ciphers.
void ReplayStart(Session& s, const Json& ex) {
  std::string plain = FromHex(Str(ex["request_body_hex"]));
  TRtcCrypt(s.server_hello).DeCryptEx(plain);
  TRtcTrailer t;
  ASSERT_TRUE(RtcSplitTrailer(plain, t));
  EXPECT_EQ(t.separator, kRtcPlainSeparator);
  s.server_counter = RtcNextControlCounter(s.server_counter);
  EXPECT_TRUE(RtcCheckControlKey(t.key, s.server_counter)) << t.key;
  if (ex.Has("client_key")) {
    EXPECT_EQ(ToHex(t.content), Str(ex["client_key"]));
  }
  s.client_key = std::string(t.content);
  std::string opened = FromHex(Str(ex["response_body_hex"]));
  // A throwaway cipher: the lasting ones cannot be built until ServerKey has been read from this
  // answer.
  TRtcCrypt(RtcAnswerCipherKey(s.client_key, s.server_hello)).DeCryptEx(opened);
  ASSERT_GT(opened.size(), t.key.size());
  EXPECT_EQ(opened.substr(opened.size() - t.key.size()), t.key);
  s.server_key = opened.substr(0, opened.size() - t.key.size());
  if (ex.Has("server_key")) {
    EXPECT_EQ(ToHex(s.server_key), Str(ex["server_key"]));
  }
  s.Restart();
  // The answer is the first output of the server's long-lived write cipher.
  std::string reply = s.server_key + std::string(t.key);
  s.server_write->CryptEx(reply);
  EXPECT_EQ(ToHex(reply), Str(ex["response_body_hex"]));
  std::string back = FromHex(Str(ex["response_body_hex"]));
  // Moves the client's read cipher past the START answer, as line by line the server's write
  // cipher was moved above. Without both steps the next answer would not decipher. The call
  // ciphers stay at their beginning, because the request was enciphered under ServerHello.
  s.client_read->DeCryptEx(back);
  EXPECT_EQ(ToHex(back), ToHex(s.server_key + std::string(t.key)));
  s.encrypted = true;
}

void ReplayEncryptedCall(Session& s, const Json& ex) {
  // RESET keeps the keys but starts all four ciphers and the counter again. Unlike after START,
  // the next answer is then the first output of the answer ciphers.
  if (Str(ex["action"]) == "RESET") {
    s.Restart();
    s.server_counter = 0;
  }
  const std::string body = FromHex(Str(ex["request_body_hex"]));
  std::string plain = body;
  s.server_read->DeCryptEx(plain);
  if (ex.Has("request_plain_hex")) {
    EXPECT_EQ(ToHex(plain), Str(ex["request_plain_hex"]));
  }
  std::string again = plain;
  // Enciphering the same bytes again checks the client's side and also moves its cipher as far as
  // the server's. Leaving it out would break the comparison for the next call.
  s.client_write->CryptEx(again);
  EXPECT_EQ(ToHex(again), ToHex(body));

  TRtcTrailer t;
  ASSERT_TRUE(RtcSplitTrailer(plain, t));
  s.server_counter = RtcNextControlCounter(s.server_counter);
  EXPECT_TRUE(RtcCheckControlKey(t.key, s.server_counter)) << t.key << " counter " << s.server_counter;
  if (ex.Has("control_key")) {
    EXPECT_EQ(std::string(t.key), Str(ex["control_key"]));
  }
  ASSERT_TRUE(t.separator == kRtcCompressedSeparator || t.separator == kRtcPlainSeparator);
  const bool req_compressed = t.separator == kRtcCompressedSeparator;
  if (ex.Has("request_compressed")) {
    EXPECT_EQ(req_compressed, Str(ex["request_compressed"]) == "True");
  }
  std::string part(t.content);
  // The split took the 00 off as the separator, while CodeOf expects it at the end, so it is put
  // back.
  if (req_compressed) part += '\0';
  CheckCode(CodeOf(part, req_compressed), ex, "request_code");

  const std::string answer = FromHex(Str(ex["response_body_hex"]));
  // No answer bytes means neither answer cipher moves.
  if (answer.empty()) return;
  std::string aplain = answer;
  s.client_read->DeCryptEx(aplain);
  if (ex.Has("response_plain_hex")) {
    EXPECT_EQ(ToHex(aplain), Str(ex["response_plain_hex"]));
  }
  std::string aagain = aplain;
  s.server_write->CryptEx(aagain);
  EXPECT_EQ(ToHex(aagain), ToHex(answer));
  std::string_view content;
  bool compressed = false;
  // The answer must carry the control key of the call it answers, which ties the two together.
  ASSERT_TRUE(RtcStripEchoedKey(aplain, t.key, content, compressed));
  if (ex.Has("response_compressed")) {
    EXPECT_EQ(compressed, Str(ex["response_compressed"]) == "True");
  }
  std::string apart(content);
  if (compressed) apart += '\0';
  CheckCode(CodeOf(apart, compressed), ex, "response_code");
}

// Without encryption there is no trailer, key or counter to check. A body is examined only when
// the capture records whether it was compressed.
void ReplayPlainCall(const Json& ex) {
  const std::string body = FromHex(Str(ex["request_body_hex"]));
  if (ex.Has("request_compressed")) {
    const bool compressed = Str(ex["request_compressed"]) == "True";
    EXPECT_EQ(RtcIsCompressedBody(body), compressed);
    CheckCode(CodeOf(body, compressed), ex, "request_code");
  }
  const std::string answer = FromHex(Str(ex["response_body_hex"]));
  if (!answer.empty() && ex.Has("response_compressed")) {
    const bool compressed = Str(ex["response_compressed"]) == "True";
    EXPECT_EQ(RtcIsCompressedBody(answer), compressed);
    CheckCode(CodeOf(answer, compressed), ex, "response_code");
  }
}

TEST(RtcCaptures, EveryDecodedExchangeReplays) {
  const auto files = DecodedFiles();
  ASSERT_GE(files.size(), 13u);
  int exchanges = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const Json doc = testing::ReadJsonFile(file);
    const std::string secure_key = Str(doc["secure_key"]);
    // One session per file: its ciphers and counter carry over from exchange to exchange, so the
    // recorded order matters.
    Session s;
    for (const Json& ex : doc["exchanges"].items) {
      SCOPED_TRACE("exchange " + Str(ex["exchange"]));
      const std::string action = Str(ex["action"]);
      const std::string status = Str(ex["status"]);
      if (action == "HELLO") {
        ReplayHello(s, ex, secure_key);
      } else if (action == "START") {
        ReplayStart(s, ex);
      } else if (s.encrypted) {
        if (status.find(" 410 ") != std::string::npos) {
          // The refused body is not run through any cipher, yet the exchange still counts towards
          // the total.
          s = Session();  // the server never read it; the client starts anew
        } else {
          ReplayEncryptedCall(s, ex);
        }
      } else {
        ReplayPlainCall(ex);
      }
      // A fatal failure in a helper returns only from that helper. Going on would compare bodies
      // with ciphers that are out of step and bury the first error.
      if (::testing::Test::HasFatalFailure()) return;
      ++exchanges;
    }
  }
  // An exact total, so that exchanges cannot drop out unnoticed. Adding or removing captures
  // changes this number.
  EXPECT_EQ(exchanges, 194);
}

}  // namespace
}  // namespace twp::platform::rtc
