// A handler for requests to paths other than the remote-function module's (the
// platform's data provider): the owner says which requests it claims and answers
// each complete request, with the session looked up by id the same way the
// module does (one request at a time per session, bound to the client address).
//
// Thread-safety: set both callbacks before the server listens. OnCheckRequest
// runs on I/O threads, OnDataReceived on worker threads, each possibly several at
// once for different requests.
#pragma once

#include <functional>

#include "platform/rtc/RtcHttpServer.h"

namespace twp::platform::rtc {

class TRtcDataProvider : public TRtcRequestHandler {
 public:
  // Answers whether the provider takes the request (its header is known, the
  // body not yet). Must be quick. Unset: claims nothing.
  std::function<bool(const TRtcRequest& request)> OnCheckRequest;
  // Answers the complete request: read ctx.Request() (method, path, query,
  // headers, body), look the session up with ctx.FindSession(id), and fill
  // ctx.Response() (status, headers, body). Unset: an empty 200 answer.
  std::function<void(TRtcRequestContext& ctx)> OnDataReceived;

  bool CheckRequest(const TRtcRequest& request) override { return OnCheckRequest && OnCheckRequest(request); }
  void ProcessRequest(TRtcRequestContext& ctx) override {
    if (OnDataReceived) OnDataReceived(ctx);
  }
};

}  // namespace twp::platform::rtc
