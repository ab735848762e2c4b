#include "server/HttpFileChannel.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "foundation/TWFSCommon.h"
#include "platform/rtc/RtcTextFormat.h"
#include "platform/rtl/NetEncoding.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Unicode.h"
#include "server/AppServer_Module.h"

namespace twp {

namespace rtc = platform::rtc;
namespace rtl = platform::rtl;
namespace win = platform::win;

namespace {

enum class TChannelPath { None, Download, Upload, DownloadV2, UploadV2 };

TChannelPath PathOf(const std::string& aFileName) {
  std::string upper = aFileName;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "/DOWNLOADEX") return TChannelPath::Download;
  if (upper == "/UPLOADEX") return TChannelPath::Upload;
  if (upper == "/DOWNLOADEXV2") return TChannelPath::DownloadV2;
  if (upper == "/UPLOADEXV2") return TChannelPath::UploadV2;
  return TChannelPath::None;
}

// A decimal header as the runtime's conversion reads it; a missing or
// unreadable one raises its conversion error.
std::int64_t HeaderInt64(const rtc::TRtcRequest& aRequest, std::string_view aName) {
  const std::string text = aRequest.HeaderText(aName);
  std::int64_t value = 0;
  if (text.empty() || !rtc::RtcTextToInt64(text, value)) {
    throw rtl::EConvertError("'" + text + "' is not a valid integer value");
  }
  return value;
}

std::int32_t HeaderInt32(const rtc::TRtcRequest& aRequest, std::string_view aName) {
  const std::int64_t value = HeaderInt64(aRequest, aName);
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    throw rtl::EConvertError("'" + aRequest.HeaderText(aName) + "' is not a valid integer value");
  }
  return static_cast<std::int32_t>(value);
}

// The local name of the request's "filename": Base64 of UTF-8, mapped into
// the sandbox.
std::string LocalFilename(const rtc::TRtcRequest& aRequest) {
  std::string name;
  if (!rtl::Base64Decode(aRequest.HeaderText("filename"), name)) {
    throw rtl::Exception("The file name is not Base64 text");
  }
  if (!win::IsValidUtf8(name)) throw rtl::Exception("The file name is not UTF-8 text");
  return TAppSrv_Module::MakeFilename(name);
}

// A date-time as a day count in general form with up to 15 significant digits
// and "." as the decimal separator ("45291.5").
std::string DayCountText(double aValue) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, aValue, std::chars_format::general, 15);
  return std::string(buffer, result.ptr);
}

// Finds the request's session ("sid") without taking it: transfers of one
// session run at once, and beside a remote call that holds the session, so a
// transfer never waits on a worker for another request to end.
std::shared_ptr<rtc::TRtcSession> LookUpSession(rtc::TRtcRequestContext& aContext) {
  const std::string* sid = aContext.Request().Header("sid");
  if (sid == nullptr || sid->empty()) return nullptr;
  return aContext.ShareSession(*sid);
}

// A failed request: the headers set so far stay; the answer carries nothing else.
void AnswerFailure(rtc::TRtcResponse& aResponse, const std::exception& aError) {
  aResponse.Body.clear();
  aResponse.SetHeader("exception", rtl::Base64Encode(aError.what()));
}

// Runs `aSteps` for one reading of the session's user, which decides the
// whole request: the steps get its name (for their look-ups of delta jobs
// and shadow copies) and run as that user when impersonation applies, and
// as the service again afterwards, whatever happens.
template <typename TSteps>
void AsSessionUser(rtc::TRtcSession* aSession, TSteps&& aSteps) {
  const TAppSrv_Module::TSessionUser who = TAppSrv_Module::ReadSessionUser(aSession);
  TAppSrv_Module::EnterSessionUser(who);
  struct TLeave {
    rtc::TRtcSession* session;
    ~TLeave() { TAppSrv_Module::LeaveSessionUser(session); }
  } leave{aSession};
  aSteps(who.user);
}

}  // namespace

THttpFileChannel::THttpFileChannel(std::shared_ptr<ITWFSSrvFunctions> aFunctions, std::string aSecureKey)
    : FFunctions(std::move(aFunctions)), FSecureKey(std::move(aSecureKey)) {}

bool THttpFileChannel::FileDataProviderCheckRequest(const rtc::TRtcRequest& aRequest) const {
  return PathOf(aRequest.FileName) != TChannelPath::None;
}

rtc::TRtcBodyCheck THttpFileChannel::FileDataProviderCheckBody(const rtc::TRtcRequest& aRequest,
                                                                rtc::TRtcHttpServer& aServer) const {
  rtc::TRtcBodyCheck check;
  const TChannelPath path = PathOf(aRequest.FileName);
  if (path != TChannelPath::Download && path != TChannelPath::Upload) return check;
  // The session the handler will look up, if it is this client's; found
  // without being taken or renewed, since the request may still be refused.
  std::shared_ptr<rtc::TRtcSession> session;
  if (const std::string* sid = aRequest.Header("sid"); sid != nullptr && !sid->empty()) {
    session = aServer.Sessions().Find(*sid, aRequest.PeerAddr, aRequest.ForwardedFor());
    if (session != nullptr && session->isClosing()) session = nullptr;
  }
  try {
    TAppSrv_Module::CheckSessionUser(session.get());
    check.LoggedOn = true;
  } catch (const std::exception& e) {
    // The failure the handler would answer once it had read the body, with
    // the usual success status: given now, and no body taken.
    const rtc::TRtcResponse usual;
    check.MaxBodySize = 0;
    check.Status = usual.StatusCode;
    check.StatusText = usual.StatusText;
    check.Headers.emplace_back("exception", rtl::Base64Encode(e.what()));
  }
  return check;
}

void THttpFileChannel::FileDataProviderDataReceived(rtc::TRtcRequestContext& aContext) const {
  const TChannelPath path = PathOf(aContext.Request().FileName);
  if (path != TChannelPath::Download && path != TChannelPath::Upload) return;
  rtc::TRtcResponse& response = aContext.Response();
  try {
    const std::shared_ptr<rtc::TRtcSession> session = LookUpSession(aContext);
    TAppSrv_Module::CheckSessionUser(session.get());
    response.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
    response.SetHeader("Pragma", "no-cache");
    response.SetHeader("Expires", "0");
    response.SetHeader("Vary", "*");
    if (path == TChannelPath::Upload) {
      UploadSteps(aContext, session.get());
    } else {
      // A part is one of the session user's long calls: it waits for a place
      // in the user's lane (the one the user's remote calls take) without
      // holding a worker.
      aContext.ContinueOnPool(
          [this, &aContext, session] {
            try {
              DownloadSteps(aContext, session.get());
            } catch (const std::exception& e) {
              AnswerFailure(aContext.Response(), e);
            }
          },
          TAppSrv_Module::LongCallLane(session.get()));
    }
  } catch (const std::exception& e) {
    AnswerFailure(response, e);
  }
}

void THttpFileChannel::DownloadSteps(rtc::TRtcRequestContext& aContext, rtc::TRtcSession* aSession) const {
  rtc::TRtcResponse& response = aContext.Response();
  AsSessionUser(aSession, [&](const std::string& user) {
    const EShadowCopyMode mode = TAppSrv_Module::GetShadowCopyMode(aSession);
    const rtc::TRtcRequest& request = aContext.Request();
    const std::string filename = LocalFilename(request);
    const std::int64_t part = HeaderInt64(request, "part");
    const std::int64_t size = HeaderInt64(request, "size");
    const auto hash = ToEnum<EHashMethod>(HeaderInt32(request, "hash"));
    const std::int32_t ntfssectype = HeaderInt32(request, "ntfssectype");
    if (!FFunctions) return;
    rtc::TRtcValue result;
    // A part whose client has gone ends at its next slice.
    FFunctions->Download(filename, part, size, hash, mode, user, ntfssectype, true,
                         [&aContext] { return aContext.Abandoned(); }, aContext.AnswerMemory(), result);
    if (result.isType() == rtc::TRtcValueTypes::rtc_Exception) throw rtl::Exception(result.asException());
    rtc::TRtcRecord* rec = result.asRecord();
    if (rec == nullptr) return;

    if (rec->asBoolean("waitforVSS")) {
      response.SetHeader("waitforVSS", "True");
      return;
    }
    response.SetHeader("shadowcopymode", std::to_string(rec->asInteger("shadowcopymode")));
    response.SetHeader("hash", rec->asText("hash"));
    for (const char* name : {"filesize", "partsize", "remaining"}) {
      if (!rec->isNull(name)) response.SetHeader(name, std::to_string(rec->asLargeInt(name)));
    }
    if (!rec->isNull("remaining") && rec->asLargeInt("remaining") <= 0) {
      response.SetHeader("attrs", std::to_string(rec->asLargeInt("attrs")));
      response.SetHeader("ntfssecurity", rec->asText("ntfssecurity"));
      response.SetHeader("mod", DayCountText(rec->asDateTime("mod")));
      response.SetHeader("create", DayCountText(rec->asDateTime("create")));
      response.SetHeader("access", DayCountText(rec->asDateTime("access")));
      response.SetHeader("fileMD5hash", rec->asText("fileMD5hash"));
      response.SetHeader("hasherrmsg", rtl::Base64Encode(rec->asWideString("hasherrmsg")));
    }
    rtc::TRtcValue* data = rec->Find("data");
    if (data == nullptr || data->asByteView().empty()) return;
    // The part goes out in the buffer it was read into, enciphered where it
    // lies: its memory, taken before it was read, is the answer's until the
    // client has taken it, and is never held twice.
    std::string& bytes = data->rawBytesRef();
    if (!FSecureKey.empty()) EncryptChannelData(bytes, FSecureKey);
    response.Body = std::move(bytes);
  });
}

void THttpFileChannel::UploadSteps(rtc::TRtcRequestContext& aContext, rtc::TRtcSession* aSession) const {
  AsSessionUser(aSession, [&](const std::string& user) {
    // The body is deciphered where it lies and written from there: nothing
    // needs the enciphered form, and a large part is never held twice.
    rtc::TRtcRequest& request = aContext.Request();
    if (!FSecureKey.empty()) DecryptChannelData(request.Body, FSecureKey);
    const std::string filename = LocalFilename(request);
    const std::int64_t pos = HeaderInt64(request, "pos");
    const std::string hash = request.HeaderText("hash");
    const auto hashmethod = ToEnum<EHashMethod>(HeaderInt32(request, "hashmethod"));
    if (!FFunctions) return;
    rtc::TRtcValue result;
    FFunctions->UploadPart(filename, request.Body, pos, hash, hashmethod, user, result);
    if (result.isType() == rtc::TRtcValueTypes::rtc_Exception) throw rtl::Exception(result.asException());
  });
}

}  // namespace twp
