// THttpFileChannel: file parts over plain HTTP requests on the server's port,
// beside the remote functions. "/DOWNLOADEX" answers one part of a file in the
// body and the file's details in response headers; "/UPLOADEX" stores the body
// as one part. Every request value is a request header; the file name travels
// as Base64 of its UTF-8 bytes; bodies are enciphered with the byte cipher
// keyed with the server's secure key (unchanged when the key is empty). A
// failure is the response header "exception" (Base64 of the UTF-8 text) on an
// empty answer with the usual success status.
//
// Each request names a session of the remote-function module ("sid") and
// passes the same checks as a remote call: a logged-on user, impersonation of
// that user when it applies, client paths mapped into the sandbox. The work is
// done by ITWFSSrvFunctions::Download and UploadPart. The session's user is
// checked as soon as the header is there: a request without one gets its
// failure before a byte of its body is read, and its connection closes with
// the body unread, so that nobody who has not logged on can make the service
// hold an upload part.
//
// "/DOWNLOADEXV2" and "/UPLOADEXV2" are claimed and get an empty answer.
//
// Thread-safety: both handlers run on the server's threads, several at once;
// each request uses only its own objects.
#pragma once

#include <memory>
#include <string>

#include "platform/rtc/RtcHttpMessage.h"
#include "platform/rtc/RtcHttpServer.h"
#include "server/TWFSFunctions.h"

namespace twp {

class THttpFileChannel {
 public:
  // `aFunctions` may be null (requests then answer nothing but their
  // checks); `aSecureKey` empty: bodies travel unenciphered.
  THttpFileChannel(std::shared_ptr<ITWFSSrvFunctions> aFunctions, std::string aSecureKey);

  // True for the four paths of the channel (letter case ignored).
  bool FileDataProviderCheckRequest(const platform::rtc::TRtcRequest& aRequest) const;
  // Judges a request of the channel from its header: one that names no
  // session of this client with a logged-on user is answered at once with
  // the failure it would get (its body unread); any other one's body is
  // the logged-on user's (see TRtcBodyCheck).
  platform::rtc::TRtcBodyCheck FileDataProviderCheckBody(const platform::rtc::TRtcRequest& aRequest,
                                                         platform::rtc::TRtcHttpServer& aServer) const;
  // Answers one complete request of the channel.
  void FileDataProviderDataReceived(platform::rtc::TRtcRequestContext& aContext) const;

 private:
  void DownloadSteps(platform::rtc::TRtcRequestContext& aContext, platform::rtc::TRtcSession* aSession) const;
  void UploadSteps(platform::rtc::TRtcRequestContext& aContext, platform::rtc::TRtcSession* aSession) const;

  std::shared_ptr<ITWFSSrvFunctions> FFunctions;
  std::string FSecureKey;
};

}  // namespace twp
