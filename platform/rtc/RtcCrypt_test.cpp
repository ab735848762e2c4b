/*
 * Checks the byte cipher against recorded results, hand-traced state and round trips. Both
 * directions feed the plain byte into the state, so two ciphers with the same key stay in step as
 * long as they process the same stream in the same order. Since the state runs on between calls, a
 * test that needs the start of the stream makes a new cipher or calls Init.
 */
#include "platform/rtc/RtcCrypt.h"

#include <gtest/gtest.h>

#include "platform/rtc/RtcTestVectors.h"

namespace twp::platform::rtc {
namespace {

using testing::FromHex;
using testing::Split;
using testing::ToHex;

std::string Enc(std::string_view key, std::string data) {
  TRtcCrypt c(key);
  c.CryptEx(data);
  return data;
}

// Every case computed by the platform's own cipher object: one cipher per
// line, chunks processed in order, state carrying from chunk to chunk.
TEST(RtcCrypt, PlatformCasesBothDirections) {
  const auto rows = testing::ReadTsv("cipher_cases.tsv");
  ASSERT_EQ(rows.size(), 20u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 4u);
    SCOPED_TRACE(row[0]);
    const std::string key = FromHex(row[1]);
    const auto plain_chunks = Split(row[2], ' ');
    const auto cipher_chunks = Split(row[3], ' ');
    ASSERT_EQ(plain_chunks.size(), cipher_chunks.size());
    TRtcCrypt enc(key);
    TRtcCrypt dec(key);
    // A "-" marks an empty chunk. The recorded cipher bytes, not the output just made, go into the
    // decipherer, so an error in one direction can't hide one in the other.
    for (std::size_t i = 0; i < plain_chunks.size(); ++i) {
      std::string p = plain_chunks[i] == "-" ? "" : FromHex(plain_chunks[i]);
      std::string c = cipher_chunks[i] == "-" ? "" : FromHex(cipher_chunks[i]);
      std::string work = p;
      enc.CryptEx(work);
      EXPECT_EQ(ToHex(work), ToHex(c)) << "chunk " << i;
      dec.DeCryptEx(c);
      EXPECT_EQ(ToHex(c), ToHex(p)) << "chunk " << i;
    }
  }
}

// With the key byte 75, X (0x58) comes out as 0x58 ^ 0x4B = 0x13, and the value becomes 75 * (8 +
// 1) + 0x50 + 75 = 830, that is 0x33E, with code 0x03 ^ 0x3E = 0x3D. The '=' equals that code and
// so gives 00; the state still moves on by the plain byte, to 830 * 14 + 0x30 + 75 = 11743.
TEST(RtcCrypt, OneByteKeyWorkedExample) {
  TRtcCrypt c("K");
  EXPECT_EQ(c.Value(), 75u);
  EXPECT_EQ(c.Err(), 76);
  EXPECT_EQ(c.Code(), 0x4B);
  std::string d = "X";
  c.CryptEx(d);
  EXPECT_EQ(ToHex(d), "13");
  EXPECT_EQ(c.Value(), 830u);
  EXPECT_EQ(c.Code(), 0x3D);
  d = "=";
  c.CryptEx(d);
  EXPECT_EQ(ToHex(d), "00");
  EXPECT_EQ(c.Value(), 11743u);
  EXPECT_EQ(c.Code(), 0xF2);
  d = ";";
  c.CryptEx(d);
  EXPECT_EQ(ToHex(d), "c9");
}

TEST(RtcCrypt, ZeroFirstCodeTakesTheCorrection) {
  // The key bytes sum to 0x101, whose two halves cancel to code 0, so the correction 257 + 2 is
  // added: 516 is 0x204 and gives 2 ^ 4 = 6.
  TRtcCrypt c(FromHex("ff02"));
  EXPECT_EQ(c.Value(), 516u);
  EXPECT_EQ(c.Code(), 0x06);
}

TEST(RtcCrypt, ThreeByteKeyWorkedExampleWithState) {
  TRtcCrypt c;
  c.SetKey("abc");
  EXPECT_EQ(c.Value(), 0x126u);
  EXPECT_EQ(c.Err(), 0x129);
  EXPECT_EQ(c.Code(), 0x27);
  EXPECT_EQ(c.Pos(), 0);
  std::string d = "a";
  c.CryptEx(d);
  EXPECT_EQ(ToHex(d), "46");
  EXPECT_EQ(c.Value(), 0x30Du);
  EXPECT_EQ(c.Pos(), 1);
  EXPECT_EQ(c.Code(), 0x0E);
  d = "b";
  c.CryptEx(d);
  EXPECT_EQ(ToHex(d), "6c");
  EXPECT_EQ(c.Value(), 0x9E9u);
  EXPECT_EQ(c.Pos(), 2);
  EXPECT_EQ(c.Code(), 0xE0);
  d = "c";
  c.CryptEx(d);
  EXPECT_EQ(ToHex(d), "83");
  std::string back = FromHex("466c83");
  TRtcCrypt dec;
  dec.SetKey("abc");
  dec.DeCryptEx(back);
  EXPECT_EQ(back, "abc");
}

TEST(RtcCrypt, EdgeCases) {
  // An empty key leaves data unchanged in both directions.
  std::string d = "hello";
  TRtcCrypt none;
  none.CryptEx(d);
  EXPECT_EQ(d, "hello");
  none.DeCryptEx(d);
  EXPECT_EQ(d, "hello");

  // 300 bytes of 0xFF sum to 76500, folded to 10965 before the correction.
  TRtcCrypt big(std::string(300, '\xFF'));
  // 76500 is 65536 + 10964, and the fold adds the carried 1 to the low part.
  EXPECT_EQ(big.Value(), 10965u);
  EXPECT_EQ(big.Err(), 10965 + 300);

  // A single zero byte: value 0, code 0, so the value becomes the correction 1.
  TRtcCrypt zero(std::string(1, '\0'));
  EXPECT_EQ(zero.Value(), 1u);
  EXPECT_EQ(zero.Code(), 1);

  // Enciphering nothing changes nothing, not even the state.
  TRtcCrypt c("abc");
  std::string empty;
  c.CryptEx(empty);
  EXPECT_EQ(c.Value(), 0x126u);
  EXPECT_EQ(c.Pos(), 0);
  std::string a = "a";
  c.CryptEx(a);
  EXPECT_EQ(ToHex(a), "46");
}

TEST(RtcCrypt, StateCarriesAcrossCallsAndInitRestarts) {
  const std::string key = "9E4D27C0B83F5A61D2E9047BC815F6A2";
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>(i * 7 + 3);
  const std::string whole = Enc(key, data);
  TRtcCrypt c(key);
  // 333 is ten times the 32-byte key plus 13, so the second call must resume in the middle of the
  // key.
  std::string p1 = data.substr(0, 333), p2 = data.substr(333);
  c.CryptEx(p1);
  c.CryptEx(p2);
  EXPECT_EQ(ToHex(p1 + p2), ToHex(whole));
  // Init after data restarts from the key; right after keying it changes nothing.
  TRtcCrypt r(key);
  r.Init();
  std::string q = data.substr(0, 10);
  r.CryptEx(q);
  EXPECT_EQ(ToHex(q), ToHex(whole.substr(0, 10)));
  r.Init();
  std::string again = data.substr(0, 10);
  r.CryptEx(again);
  EXPECT_EQ(ToHex(again), ToHex(whole.substr(0, 10)));
}

TEST(RtcCrypt, RoundTripOfAllByteValuesWithManyKeyLengths) {
  std::string data;
  for (int i = 0; i < 4096; ++i) data += static_cast<char>((i * 131) ^ (i >> 3));
  for (std::size_t klen : {1u, 2u, 15u, 16u, 32u, 64u, 300u}) {
    std::string key;
    for (std::size_t i = 0; i < klen; ++i) key += static_cast<char>(i * 37 + klen);
    std::string x = data;
    TRtcCrypt(key).CryptEx(x);
    EXPECT_NE(x, data);
    TRtcCrypt dec(key);
    dec.DeCryptEx(x);
    EXPECT_EQ(x, data) << "key length " << klen;
  }
}

TEST(RtcCrypt, TextKeysAndTextForms) {
  // Characters below 256 become their byte; others their single-byte form.
  TRtcCrypt c;
  c.SetKey("\xC3\xA9\xE2\x82\xAC\xE4\xB8\x80");  // é € 一
  EXPECT_EQ(ToHex(c.KeyBytes()), "e9803f");
  // The euro sign was stored as byte 0x80 and comes back as U+0080, so GetKey doesn't restore the
  // text that was given to SetKey here.
  EXPECT_EQ(c.GetKey(), "\xC3\xA9\xC2\x80?");
  std::u16string t = u"abc";
  TRtcCrypt k("abc");
  k.Crypt(t);
  EXPECT_EQ(t, (std::u16string{0x46, 0x6C, 0x83}));
  TRtcCrypt k2("abc");
  k2.DeCrypt(t);
  EXPECT_EQ(t, u"abc");
}

}  // namespace
}  // namespace twp::platform::rtc
