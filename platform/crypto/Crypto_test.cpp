// Known answers from outside this code: NIST SP 800-38A F.5.5, RFC 6070, and
// vectors computed with the openssl command line (noted at each).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/Aes256Ctr.h"
#include "platform/crypto/Pbkdf2.h"

namespace twp::platform::crypto {
namespace {

std::vector<std::uint8_t> Hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

const std::vector<std::uint8_t> kKey = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");

TEST(Aes256Ctr, MatchesTheNistVectorWhateverThePieces) {
  const auto plain = Hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const auto expected = Hex(
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
      "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
  const auto iv = Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  TAes256Ctr whole(kKey, iv);
  auto data = plain;
  whole.Apply(data.data(), data.size());
  EXPECT_EQ(data, expected);

  // Odd pieces continue the key stream inside a block; Restart goes back to
  // the counter block.
  TAes256Ctr pieces(kKey, iv);
  data = plain;
  pieces.Apply(data.data(), 5);
  pieces.Apply(data.data() + 5, 30);
  pieces.Apply(data.data() + 35, data.size() - 35);
  EXPECT_EQ(data, expected);
  pieces.Restart();
  data = plain;
  pieces.Apply(data.data(), 7);
  EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.begin() + 7),
            std::vector<std::uint8_t>(expected.begin(), expected.begin() + 7));
}

TEST(Aes256Ctr, TheWholeCounterBlockCarries) {
  // openssl enc -aes-256-ctr -K <key> -iv ffffffffffffffffffffffffffffffff
  // over 40 bytes of "x".
  std::vector<std::uint8_t> data(40, 'x');
  TAes256Ctr cipher(kKey, Hex("ffffffffffffffffffffffffffffffff"));
  cipher.Apply(data.data(), data.size());
  EXPECT_EQ(data, Hex("43445159b0225ca6e2be7eb6156518b49d108ef9ecb70eae6f3534b83b68d02ce96d662573026763"));
}

TEST(Aes256Ctr, ASeekOrACloneGoesOnFromAnyByte) {
  // The vector above: Seek carries through the whole counter block too.
  const auto expected = Hex("43445159b0225ca6e2be7eb6156518b49d108ef9ecb70eae6f3534b83b68d02ce96d662573026763");
  TAes256Ctr cipher(kKey, Hex("ffffffffffffffffffffffffffffffff"));
  for (std::size_t at = 0; at <= expected.size(); ++at) {
    // Left in the middle of a block first: Seek must drop that rest.
    std::uint8_t scratch[3] = {};
    cipher.Apply(scratch, sizeof scratch);
    cipher.Seek(at);
    const auto copy = cipher.Clone();
    std::vector<std::uint8_t> data(expected.size() - at, 'x');
    cipher.Apply(data.data(), data.size());
    EXPECT_EQ(data, std::vector<std::uint8_t>(expected.begin() + static_cast<long>(at), expected.end())) << at;
    data.assign(expected.size() - at, 'x');
    copy->Apply(data.data(), data.size());
    EXPECT_EQ(data, std::vector<std::uint8_t>(expected.begin() + static_cast<long>(at), expected.end())) << at;
  }
}

TEST(Aes256Ctr, RefusesWrongSizes) {
  EXPECT_ANY_THROW(TAes256Ctr(Hex("00"), Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")));
  EXPECT_ANY_THROW(TAes256Ctr(kKey, Hex("f0f1")));
}

TEST(Pbkdf2HmacSha1, MatchesRfc6070) {
  EXPECT_EQ(Pbkdf2HmacSha1("password", "salt", 1, 20), Hex("0c60c80f961f0e71f3a9b524af6012062fe037a6"));
  EXPECT_EQ(Pbkdf2HmacSha1("password", "salt", 4096, 20), Hex("4b007901b765489abead49d926f721d065a429c1"));
  EXPECT_EQ(Pbkdf2HmacSha1("passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25),
            Hex("3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"));
}

}  // namespace
}  // namespace twp::platform::crypto
