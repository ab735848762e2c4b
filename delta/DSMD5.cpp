#include "delta/DSMD5.h"

// The low-level MD5 calls are marked deprecated in OpenSSL 3 in favour of EVP;
// EVP keeps its own opaque frame, and only the compress function is wanted here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include "delta/DSDigestCalc.h"
#include "delta/DSGenUtil.h"

namespace twp {

namespace {

// The compress function is OpenSSL's (hand-tuned assembly on common
// processors): its MD5_CTX carries the same four state words, and fed whole
// blocks with no buffered bytes it only runs the compress function over them,
// so the frame around it (buffering, padding, length) stays ours.
void Transform(std::array<std::uint32_t, 4>& state, const std::uint8_t* data, std::size_t blocks) {
  MD5_CTX context{};
  context.A = state[0];
  context.B = state[1];
  context.C = state[2];
  context.D = state[3];
  MD5_Update(&context, data, blocks * 64);
  state = {context.A, context.B, context.C, context.D};
}

struct Md5Algo {
  using Context = TMD5Context;
  static void Init(Context& c) { MD5Init(c); }
  static void Update(Context& c, const std::uint8_t* p, std::size_t n) { MD5Update(c, p, n); }
  static TCardinal128 Final(Context& c) { return MD5Final(c); }
  static TCardinal128 Hash(IInputStream* s) { return MD5Hash(s); }
};

}  // namespace

void MD5Init(TMD5Context& context) { MDFrameInit(context); }

void MD5Update(TMD5Context& context, const std::uint8_t* data, std::size_t count) {
  MDFrameUpdate(context, data, count, Transform);
}

TCardinal128 MD5Final(TMD5Context& context) { return MDFrameFinal(context, Transform); }

TCardinal128 MD5Hash(IInputStream* stream) {
  if (stream == nullptr) throw EDSValidation("DSMD5.MD5Hash: parameter \"Stream\" is nil");
  return digest_detail::HashInputStream<Md5Algo>(*stream);
}

ICheckSum128Ptr MD5Calc() {
  static const ICheckSum128Ptr shared = std::make_shared<digest_detail::TDigestCalc<Md5Algo>>();
  return shared;
}

}  // namespace twp
