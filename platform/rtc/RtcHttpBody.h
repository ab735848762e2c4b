// The body type the HTTP server and client parse into: a std::string that grows
// with the bytes that really arrive. An announced length is checked against the
// parser's body limit first and then reserves at most 1 MiB, so a header that
// claims a huge body costs nothing until the bytes come; nothing at all when
// the owner has made room in the body before (the server makes room for
// each read itself, taking it from its memory budget first).
//
// Internal to platform/rtc (it pulls in Beast): include it only from .cpp files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

namespace twp::platform::rtc {

struct RtcHttpBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      if (length && body_.capacity() == std::string().capacity()) {
        body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kMaxReserve)));
      }
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t total = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        total += b.size();
      }
      ec = {};
      return total;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    static constexpr std::uint64_t kMaxReserve = 1u << 20;
    value_type& body_;
  };
};

}  // namespace twp::platform::rtc
