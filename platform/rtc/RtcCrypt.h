// TRtcCrypt: the running-key byte cipher of encrypted remote calls and of the
// HTTP file channel bodies.
//
// Each output byte is the input byte XOR a one-byte code; the next code
// depends on the key and on every plain byte so far. The state runs on from
// call to call: enciphering A then B equals enciphering A||B. An empty key
// leaves data unchanged. A TRtcCrypt is used by one thread at a time; a
// session keeps one per direction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace twp::platform::rtc {

class TRtcCrypt {
 public:
  // Empty key, state initialised.
  TRtcCrypt();
  // Keyed with raw bytes (SetKeyEx).
  explicit TRtcCrypt(std::string_view key_bytes);

  // Key from a text, one byte per character: characters below 256 give their
  // code, others the single-byte text conversion ('?' when none). Restarts.
  void SetKey(std::string_view utf8_text);
  // Key from raw bytes (copied). Restarts the cipher.
  void SetKeyEx(std::string_view key_bytes);
  void SetKeyEx(std::span<const std::uint8_t> key_bytes);
  // The key as a text of one character per byte (UTF-8 of the Latin-1 reading).
  std::string GetKey() const;
  // The key bytes.
  const std::string& KeyBytes() const noexcept { return FCryptKey; }

  // Resets the running state from the key; does nothing while the state is
  // fresh (right after keying or a previous Init, before any byte).
  void Init();

  // Enciphers / deciphers in place, continuing the running state.
  void CryptEx(std::uint8_t* data, std::size_t len) noexcept;
  void DeCryptEx(std::uint8_t* data, std::size_t len) noexcept;
  void CryptEx(std::string& data) noexcept;
  void DeCryptEx(std::string& data) noexcept;
  void CryptEx(std::vector<std::uint8_t>& data) noexcept;
  void DeCryptEx(std::vector<std::uint8_t>& data) noexcept;
  // The same on a text of 16-bit characters, each taken as one byte the way
  // SetKey converts characters, written back as one character below 256.
  void Crypt(std::u16string& text);
  void DeCrypt(std::u16string& text);

  // Running state, for tests and diagnostics.
  std::uint32_t Value() const noexcept { return CValue; }
  std::uint8_t Code() const noexcept { return CCode; }
  std::int32_t Pos() const noexcept { return CPos; }
  std::int32_t Err() const noexcept { return CErr; }

 private:
  std::string FCryptKey;   // the key as set
  std::string FCryptCode;  // working copy taken by Init
  std::int32_t CErr = 0;   // added when a code would be 0
  std::int32_t CPos = 0;   // 1-based position of the key byte last used; 0 after Init
  std::int32_t CLen = 0;   // length of FCryptCode
  std::uint8_t CCode = 0;  // code for the next byte
  std::uint32_t CValue = 0;
  bool CInit = false;      // true from Init until the next byte is processed
};

// The single-byte form of a text, as the platform's text-to-bytes conversion
// gives it: U+0000..U+00FF as that byte, Windows-1252 characters as their
// byte, anything else '?'. Input is UTF-8 (CESU-8 surrogates accepted).
std::string RtcTextToSingleBytes(std::string_view utf8);
// Each byte read as the character with the same number, as UTF-8.
std::string RtcLatin1ToUtf8(std::string_view bytes);

}  // namespace twp::platform::rtc
