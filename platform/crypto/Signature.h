// Detached signatures on OpenSSL: whether a file's content was signed by the
// holder of a private key, checked with its public key.
//
// Keys are given as text: PEM ("-----BEGIN PUBLIC KEY-----" ...) or the Base64
// of the DER form on one line (the PEM body without its frame, which fits in a
// one-line setting). RSA and EC keys sign the SHA-256 digest of the content
// (PKCS #1 v1.5 or ECDSA); Ed25519 and Ed448 keys sign the content itself.
//
// Pure functions, thread-safe.
#pragma once

#include <string>

namespace twp::platform::crypto {

// True when `signature` is a valid signature of the whole content of the file
// at `path` (a native path; a symbolic link is not followed) under `public_key`.
// False with `problem` telling why otherwise (key unreadable, file unreadable,
// signature wrong).
bool VerifyFileSignature(const std::string& public_key, const std::string& path, const std::string& signature,
                         std::string& problem);

}  // namespace twp::platform::crypto
