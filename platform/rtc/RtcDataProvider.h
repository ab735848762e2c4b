// A handler for requests to paths other than the remote-function module's (the
// platform's data provider): the owner says which requests it claims and answers
// each complete request, with the session looked up by id the same way the
// module does (one request at a time per session, bound to the client address).
//
// Thread-safety: set the callbacks before the server listens. OnCheckRequest
// and OnCheckBody run on I/O threads, OnDataReceived on worker threads, each
// possibly several at once for different requests.
#pragma once

#include <functional>

#include "platform/rtc/RtcHttpServer.h"

namespace twp::platform::rtc {

class TRtcDataProvider : public TRtcRequestHandler {
 public:
  // Answers whether the provider takes the request (its header is known, the
  // body not yet). Must be quick. Unset: claims nothing.
  std::function<bool(const TRtcRequest& request)> OnCheckRequest;
  // For a request it claims, judged from the header before a byte of the
  // body is read: how long a body it takes (a refused one is answered as
  // the check says, unread) and whether a logged-on user sends it (see
  // TRtcBodyCheck). Must be quick. Unset: the server's bound, for a body no
  // logged-on user sends.
  std::function<TRtcBodyCheck(const TRtcRequest& request, TRtcHttpServer& server)> OnCheckBody;
  // Answers the complete request: read ctx.Request() (method, path, query,
  // headers, body), look the session up with ctx.FindSession(id), and fill
  // ctx.Response() (status, headers, body). Unset: an empty 200 answer.
  std::function<void(TRtcRequestContext& ctx)> OnDataReceived;

  bool CheckRequest(const TRtcRequest& request) override { return OnCheckRequest && OnCheckRequest(request); }
  TRtcBodyCheck CheckBody(const TRtcRequest& request, TRtcHttpServer& server) override {
    return OnCheckBody ? OnCheckBody(request, server) : TRtcBodyCheck();
  }
  void ProcessRequest(TRtcRequestContext& ctx) override {
    if (OnDataReceived) OnDataReceived(ctx);
  }
};

}  // namespace twp::platform::rtc
