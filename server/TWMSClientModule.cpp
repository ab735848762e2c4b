/*
 * Turns each request to the management service into one named remote call, and its answer into out
 * parameters and a result. The constructor maps the settings onto an HTTP client and a module that
 * sends through it; calls then leave by Execute, which raises on exception answers and on a peer
 * that will not encrypt. User and version answers are JSON text and are read through JsonItem,
 * while installer parts arrive as records with typed members. LoginOnTWMS runs the whole sequence
 * on a client of its own and identifies the machine from the system's adapter list.
 */
#include "server/TWMSClientModule.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>

#include "foundation/WindowsInfo.h"
#include "platform/rtc/RtcClientModule.h"
#include "platform/rtc/RtcHttpClient.h"
#include "platform/rtc/RtcJson.h"
#include "platform/rtl/SysUtils.h"
#include "server/ServiceSettings.h"

namespace twp {

namespace rtc = platform::rtc;
namespace rtl = platform::rtl;
using rtc::TRtcValueTypes;

namespace {

// Returned in place of an address, not raised, so on a machine without a usable adapter
// LoginOnTWMS sends this text as the unique id.
constexpr char kNoMAC[] = "NIC MAC not found";

// Since this never returns, callers may use the value after the check without another branch. A
// text where a record is due gives "Expecting Record. Unknown result type: WideString".
[[noreturn]] void RaiseWrongKind(TRtcValueTypes expected, TRtcValueTypes received) {
  throw rtl::Exception(std::string("Expecting ") + rtc::RtcValueKindName(expected) +
                       ". Unknown result type: " + rtc::RtcValueKindName(received));
}

// The member "Item" of the JSON object in a wide-text answer, or null when
// the text is not an object holding an object "Item"; `problem` then says
// which.
const rtc::TRtcRecord* JsonItem(const rtc::TRtcValue& answer, rtc::TRtcValue& parsed, std::string& problem) {
  if (answer.isType() != TRtcValueTypes::rtc_WideString) RaiseWrongKind(TRtcValueTypes::rtc_WideString, answer.isType());
  problem.clear();
  if (!rtc::RtcJsonToValue(answer.asWideString(), parsed)) {
    problem = "its text is not JSON";
    return nullptr;
  }
  // The result points into `parsed`, so the caller must keep `parsed` alive for as long as it
  // reads the item. A text such as {"Item":"yes"} ends here as null too.
  const rtc::TRtcRecord* item = parsed.asRecord() ? parsed.asRecord()->asRecord("Item") : nullptr;
  if (item == nullptr) problem = "its JSON is not an object holding the object \"Item\"";
  return item;
}

// A member that must be a JSON number (32-bit); raises otherwise.
std::int32_t VersionPart(const rtc::TRtcRecord& item, const char* name) {
  const rtc::TRtcValue* v = item.Find(name);
  // There is no conversion: "major":"3" raises just as a missing member does.
  if (v == nullptr || v->isType() != TRtcValueTypes::rtc_Integer)
    throw rtl::Exception(std::string("The management service answered no version (") + name + ")");
  return v->asInteger();
}

// The addresses of the machine's network adapters, the loopback left out, in
// the order the system lists them.
std::vector<std::string> AdapterAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // A failed listing looks like a machine without adapters, and GetMACAddress then answers kNoMAC.
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // The system lists an adapter once for each address it has, IP addresses included. Only the
    // AF_PACKET entry carries the hardware address, so each adapter counts once and the indexes
    // stay dense. An entry may have no address at all, hence the null test first.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK) != 0)
      continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen != 6) continue;
    // Six pairs of digits, five colons and the closing zero: 12 + 5 + 1 = 18.
    char text[18];
    std::snprintf(text, sizeof text, "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", ll->sll_addr[0], ll->sll_addr[1],
                  ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
    out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

TTWMSConfigRTCSettings TTWMSClientDM::PrepareRTCSettings(const std::string& aTWMSHostName, std::int32_t aTWMSPort) {
  TTWMSConfigRTCSettings s;
  s.Encrypt = true;
  s.Compress = true;
  s.RTCTimeouts = true;
  s.SocketTimeouts = true;
  s.ForceOldHTTP = false;
  s.IsName = false;
  s.Hostname = aTWMSHostName;
  s.Port = aTWMSPort;
  s.Blocking = true;
  s.Proxy = false;
  s.WinHTTP = false;
  s.MultiThreaded = true;
  s.ConnectTimeout = 10;
  // Read anew for each settings object, so a changed key takes effect with the next client built
  // from here.
  s.SecureKey = GetTWMSSecureKey();
  return s;
}

TTWMSClientDM::TTWMSClientDM(const TTWMSConfigRTCSettings& aSettings) : FConnectTimeout(aSettings.ConnectTimeout) {
  rtc::TRtcHttpClientSettings http;
  http.ServerAddr = aSettings.Hostname;
  http.ServerPort = aSettings.IsName ? std::string() : std::to_string(aSettings.Port);
  http.ForceOldHTTP = aSettings.ForceOldHTTP;
  // A negative time-out is taken as 0.
  http.ConnectTimeout = std::chrono::seconds(FConnectTimeout > 0 ? FConnectTimeout : 0);
  // The connection time-outs of 300 seconds guard idle connections on the
  // server's side; a client waits for its answers by the socket time-outs.
  const auto socket_timeout = std::chrono::seconds(aSettings.SocketTimeouts ? 120 : 0);
  http.ReceiveTimeout = socket_timeout;
  http.SendTimeout = socket_timeout;
  // The HTTP client must exist before the module, which is given a reference to it. The members
  // are declared in the same order, so the module is also destroyed first.
  RtcClient = std::make_unique<rtc::TRtcHttpClient>(http);

  rtc::TRtcClientModuleSettings module;
  module.ModuleFileName = "/rtc";
  module.ModuleHost = aSettings.Hostname;
  module.EncryptionKey = aSettings.Encrypt ? 32 : 0;
  module.SecureKey = aSettings.Encrypt ? aSettings.SecureKey : std::string();
  // A password never travels in the clear: with Encrypt on, a peer that does
  // not encrypt is refused before any call is sent.
  module.ForceEncryption = aSettings.Encrypt;
  module.Compression = aSettings.Compress ? rtc::TRtcCompressLevel::cFast : rtc::TRtcCompressLevel::cNone;
  module.AutoRepost = 2;
  ClientModule = std::make_unique<rtc::TRtcClientModule>(*RtcClient, module);
}

TTWMSClientDM::~TTWMSClientDM() {
  ClientModule->ResetSession();
  RtcClient->Disconnect();
}

bool TTWMSClientDM::Connect() { return RtcClient->isConnected() || RtcClient->Connect(); }

bool TTWMSClientDM::isConnected() const { return RtcClient->isConnected(); }

void TTWMSClientDM::Disconnect() { RtcClient->Disconnect(); }

rtc::TRtcValue TTWMSClientDM::Execute(const rtc::TRtcFunctionInfo& call) {
  rtc::TRtcValue answer;
  try {
    // Only the refusal to encrypt is reworded here; other exceptions, such as a dropped
    // connection, pass to the caller unchanged.
    answer = ClientModule->Execute(call);
  } catch (const rtc::ERtcEncryptionRefused&) {
    throw rtl::Exception(
        "Error connecting to TWMS! It answered without encryption; nothing was sent to it, since calls to the "
        "management service travel only encrypted");
  }
  // An error on the service's side arrives as an ordinary answer. Raising it here, with the
  // service's own text, means that no caller has to look for that kind.
  if (answer.isType() == TRtcValueTypes::rtc_Exception) throw rtl::Exception(answer.asException());
  return answer;
}

bool TTWMSClientDM::VerifyUser(const std::string& aUser, const std::string& aPassword, const std::string& aUniqueID,
                               const std::string& aDescription, bool& isAdmin, std::string* aAnswerProblem) {
  if (aAnswerProblem != nullptr) aAnswerProblem->clear();
  rtc::TRtcFunctionInfo call("Verify");
  call.setWideString("username", aUser);
  call.setWideString("password", aPassword);
  call.setWideString("uniqueid", aUniqueID);
  call.setWideString("description", aDescription);
  const rtc::TRtcValue answer = Execute(call);
  rtc::TRtcValue parsed;
  std::string problem;
  const rtc::TRtcRecord* item = JsonItem(answer, parsed, problem);
  if (item != nullptr) {
    // The management service sends both members as JSON true or false.
    for (const char* name : {"Success", "isAdmin"}) {
      const rtc::TRtcValue* v = item->Find(name);
      // The first defect found is kept: with "Success" as text and "isAdmin" missing, only
      // "Success" is named. A defect does not decide the result, so {"Success":true} alone still
      // accepts the user, with a problem reported and `isAdmin` false.
      if (problem.empty() && (v == nullptr || v->isType() != TRtcValueTypes::rtc_Boolean)) {
        problem = std::string("\"Item\" holds ") +
                  (v == nullptr ? std::string("no \"") + name + "\""
                                : std::string("\"") + name + "\" as " + rtc::RtcValueKindName(v->isType())) +
                  ", not as true or false";
      }
    }
  }
  if (aAnswerProblem != nullptr) *aAnswerProblem = problem;
  if (item == nullptr) return false;
  // Only JSON true counts: a text or a number never lets a user in.
  const auto is_true = [item](const char* name) {
    const rtc::TRtcValue* v = item->Find(name);
    return v != nullptr && v->isType() == TRtcValueTypes::rtc_Boolean && v->asBoolean();
  };
  // Set on a refusal as well, so callers must look at the result before they act on `isAdmin`.
  isAdmin = is_true("isAdmin");
  return is_true("Success");
}

bool TTWMSClientDM::CheckTWFSVersion(std::int32_t& aMajor, std::int32_t& aMinor, std::int32_t& aRelease,
                                     std::int32_t& aBuild) {
  const rtc::TRtcValue answer = Execute(rtc::TRtcFunctionInfo("CheckTWFSVersion"));
  rtc::TRtcValue parsed;
  std::string problem;
  const rtc::TRtcRecord* item = JsonItem(answer, parsed, problem);
  if (item == nullptr) throw rtl::Exception("The management service answered no version");
  // The parts are stored one by one: if "build" is missing, the first three have already changed
  // when the exception leaves. Use them only after a normal return.
  aMajor = VersionPart(*item, "major");
  aMinor = VersionPart(*item, "minor");
  aRelease = VersionPart(*item, "release");
  aBuild = VersionPart(*item, "build");
  return true;
}

// Callers fetch the installer part by part. With 10 bytes and parts of 4, parts 1, 2 and 3 bring
// 4, 4 and 2 bytes and leave 6, 2 and 0 remaining. False has two forms: a null answer leaves the
// sizes alone, while a record with empty data has set them.
bool TTWMSClientDM::GetNewTWFSVersion(rtl::TStream& aOutStream, std::int64_t aPartNum, std::int64_t aPartSize,
                                      std::int64_t& aFileSize, std::int64_t& aRemaining, std::string& aMD5Hash,
                                      std::string* aSignature) {
  // Done before the call, so a hash from an earlier part does not survive a raise either.
  aMD5Hash.clear();
  rtc::TRtcFunctionInfo call("UploadTWFSInstaller");
  call.setLargeInt("PartNum", aPartNum);
  call.setLargeInt("PartSize", aPartSize);
  const rtc::TRtcValue answer = Execute(call);
  if (answer.isNull()) return false;
  const rtc::TRtcRecord* rec = answer.asRecord();
  if (rec == nullptr) RaiseWrongKind(TRtcValueTypes::rtc_Record, answer.isType());
  aFileSize = rec->asLargeInt("filesize");
  aRemaining = rec->asLargeInt("remaining");
  aMD5Hash = rec->asText("MD5hash");
  // Without a signature in the answer the caller's string keeps what it held.
  if (aSignature != nullptr && !rec->isNull("signature")) {
    const std::string_view bytes = rec->asByteView("signature");
    aSignature->assign(bytes.begin(), bytes.end());
  }
  const std::string_view data = rec->asByteView("data");
  if (!data.empty()) aOutStream.WriteBuffer(data.data(), static_cast<std::int64_t>(data.size()));
  return !data.empty();
}

bool TTWMSClientDM::LoginOnTWMS(const std::string& aTWMSHostname, std::int32_t aTWMSPort,
                                const std::string& aUsername, const std::string& aPassword, bool& isAdmin,
                                std::string* aAnswerProblem) {
  // VerifyUser clears it too, but a failed connection raises before that is reached.
  if (aAnswerProblem != nullptr) aAnswerProblem->clear();
  const std::string description = GetComputerHostName();
  TTWMSClientDM client(PrepareRTCSettings(aTWMSHostname, aTWMSPort));
  if (!client.Connect()) throw rtl::Exception("Error connecting to TWMS!");
  const std::string unique_id = GetFirstMACAddress();
  // The client's destructor disconnects, also when the call raises.
  return client.VerifyUser(aUsername, aPassword, unique_id, description, isAdmin, aAnswerProblem);
}

std::string TTWMSClientDM::GetMACAddress(int aAdapter) {
  const std::vector<std::string> addresses = AdapterAddresses();
  // This also covers the empty list, where index 0 is already past the end. The list is read
  // afresh on each call, so an index may name another adapter once adapters come or go.
  if (aAdapter < 0 || static_cast<std::size_t>(aAdapter) >= addresses.size()) return kNoMAC;
  return addresses[static_cast<std::size_t>(aAdapter)];
}

std::string TTWMSClientDM::GetFirstMACAddress() { return GetMACAddress(0); }

}  // namespace twp
