// TWebDataModule: a plain-HTTP module with two pages, "/STATUS" (the server's
// counters) and "/FILES" (a simple file browser). It is dormant: nothing in
// the service creates it, and its provider is linked to no server, so no
// request of a client ever reaches it. Anyone attaching it would publish the
// machine's files without logon; keep it unattached.
//
// Thread-safety: the provider's callbacks run on the server's threads, each
// for its own request; the module keeps no state of its own.
#pragma once

#include <string>
#include <string_view>

#include "platform/rtc/RtcDataProvider.h"
#include "platform/rtc/RtcHttpMessage.h"

namespace twp {

// The raw (still URL-encoded) value of the first query item whose decoded
// name equals `aName` without regard to the case of the letters a to z;
// `aDefault` when there is none.
std::string GetQueryParam(const platform::rtc::TRtcRequest& aRequest, std::string_view aName,
                          const std::string& aDefault);

class TWebDataModule {
 public:
  TWebDataModule();
  TWebDataModule(const TWebDataModule&) = delete;
  TWebDataModule& operator=(const TWebDataModule&) = delete;

  // The provider (the module's link): claims "/STATUS" and "/FILES".
  platform::rtc::TRtcDataProvider& DataProvider() { return FDataProvider; }

 private:
  bool DataProviderCheckRequest(const platform::rtc::TRtcRequest& aRequest) const;
  void DataProviderDataReceived(platform::rtc::TRtcRequestContext& aSender) const;
  void AnswerStatus(platform::rtc::TRtcRequestContext& aSender) const;
  void AnswerFiles(platform::rtc::TRtcRequestContext& aSender) const;

  platform::rtc::TRtcDataProvider FDataProvider;
};

}  // namespace twp
