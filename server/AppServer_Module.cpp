// The server's life: construction with its settings, the registration of the
// remote functions, start and stop, the session table and the error answer.
// The logon and the checks around every call are in AppServer_Logon.cpp; the
// sandbox and the path rules in AppServer_Sandbox.cpp; the handlers in
// AppServer_Handlers.cpp.
#include "server/AppServer_Module.h"

#include "server/LogonSettings.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "foundation/TWFSCommon.h"
#include "platform/net/TcpServer.h"
#include "server/HttpFileChannel.h"
#include "server/SafeFileList.h"
#include "server/ServiceSettings.h"
#include "server/WinUser.h"

namespace twp {

namespace rtc = platform::rtc;
namespace rtl = platform::rtl;

namespace {

// The function slots start this long and grow by this much when full.
constexpr std::size_t kInitialFunctionSlots = 100;
constexpr std::size_t kFunctionSlotsGrowth = 50;

constexpr std::chrono::seconds kRtcTimeout{300};
constexpr std::chrono::seconds kSocketTimeout{120};
constexpr std::chrono::seconds kSessionLive{600};
// A logon's check waits for its turn in its lane, holding no worker; with
// its lane's place it still takes a turn and the memory of a check here,
// which it finds at once unless requests in flight hold the memory. It
// waits this long at most, and only one that finds none in it is refused.
constexpr std::chrono::seconds kPasswordCheckWait{30};

std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

TAppSrv_Module::TAppSrv_Module(const TConfigRTCSettings& aSettings, IAppSrvCallbacks* aCallbacks,
                               std::shared_ptr<ITWFSSrvFunctions> aFunctions,
                               std::shared_ptr<ITWMSLogon> aTWMS)
    : FSessionsCS(std::make_unique<TFixedCriticalSection>()),
      FAppSrvCallbacks(aCallbacks),
      FAppSrvFunctions(std::move(aFunctions)),
      FTWMS(aTWMS ? std::move(aTWMS) : std::make_shared<TTWMSLogonClient>()),
      FLogonThrottle(std::make_unique<TLogonThrottle>()) {
  ApplySettings(aSettings);

  rtc::TRtcHttpServerEvents events;
  events.OnListenStart = [this](rtc::TRtcHttpServer& sender) {
    if (auto* callbacks = FAppSrvCallbacks.load()) callbacks->ListenStart(sender);
  };
  events.OnListenStop = [this](rtc::TRtcHttpServer& sender) {
    if (auto* callbacks = FAppSrvCallbacks.load()) callbacks->ListenStop(sender);
  };
  events.OnListenError = [this](rtc::TRtcHttpServer& sender, const std::exception& e) {
    if (auto* callbacks = FAppSrvCallbacks.load()) callbacks->ListenError(sender, e);
  };
  events.OnClientConnect = [this](const rtc::TRtcConnection& sender) {
    if (auto* callbacks = FAppSrvCallbacks.load()) callbacks->ClientConnect(sender);
  };
  events.OnClientDisconnect = [this](const rtc::TRtcConnection& sender) {
    if (auto* callbacks = FAppSrvCallbacks.load()) callbacks->ClientDisconnect(sender);
  };
  events.OnSessionOpen = [this](const std::shared_ptr<TRtcSession>& session) {
    DataServerSessionOpen(session);
  };
  events.OnSessionClose = [this](const std::shared_ptr<TRtcSession>& session) {
    DataServerSessionClose(session);
  };
  events.OnLimit = [this](const std::string& text) { LogEvent(text, kLogWarning); };
  DataServer->SetEvents(std::move(events));

  FuncGroup.BeforeExecute = [this](TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result) {
    FuncGroupBeforeExecute(sender, param, result);
  };
  FuncGroup.AfterExecute = [this](TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result) {
    FuncGroupAfterExecute(sender, param, result);
  };
  FuncGroup.LongCallLane = [](TRtcRequestContext& sender) { return LongCallLane(sender.Session()); };
  ServerModule->SetFunctionGroup(&FuncGroup);
  DataServer->AddHandler(*ServerModule);
  FFileChannel = std::make_unique<THttpFileChannel>(FAppSrvFunctions, FSecureKey);
  FileDataProvider.OnCheckRequest = [this](const rtc::TRtcRequest& request) {
    return FFileChannel->FileDataProviderCheckRequest(request);
  };
  FileDataProvider.OnCheckBody = [this](const rtc::TRtcRequest& request, rtc::TRtcHttpServer& server) {
    return FFileChannel->FileDataProviderCheckBody(request, server);
  };
  FileDataProvider.OnDataReceived = [this](TRtcRequestContext& ctx) {
    FFileChannel->FileDataProviderDataReceived(ctx);
  };
  DataServer->AddHandler(FileDataProvider);

  FFunctions.resize(kInitialFunctionSlots);
  RegisterFunctions();

  // The sandbox folder is read once, when the server first comes up.
  (void)SandboxFolder();
}

TAppSrv_Module::~TAppSrv_Module() {
  FAppSrvCallbacks.store(nullptr);
  Stop();
  // The server waits for the calls in progress and closes every session
  // (closing its logon token) before the table and the implementation go.
  DataServer.reset();
  ServerModule.reset();
  FFunctions.clear();
  FFileChannel.reset();
  FAppSrvFunctions.reset();
  // Safe copies whose upload never finished are deleted, and nothing is
  // listed any more; a leftover that may not be deleted is logged.
  DeleteSafeFiles(true, [this](const std::string& aMessage, std::uint32_t aEventType) {
    LogEvent(aMessage, aEventType);
  });
}

void TAppSrv_Module::ApplySettings(const TConfigRTCSettings& aSettings) {
  rtc::TRtcServerModuleSettings module;
  module.ModuleFileName = "/TEST";
  if (aSettings.Encrypt) {
    module.EncryptionKey = 16;
    module.SecureKey = ReadSecureKey();
    FSecureKey = module.SecureKey;
  } else {
    module.EncryptionKey = 0;
    module.SecureKey.clear();
    FSecureKey.clear();
  }
  module.ForceEncryption = aSettings.Encrypt;
  module.Compression = aSettings.Compress ? rtc::TRtcCompressLevel::cFast : rtc::TRtcCompressLevel::cNone;
  module.AutoSessionsLive = kSessionLive;
  TServerLimits limits;
  try {
    limits.Load();
  } catch (const rtl::Exception&) {
    // The defaults hold. A store that cannot be read is reported by the logon,
    // which refuses every user while it stays so.
  }
  try {
    FTWMSConfigured.store(!LoadLogonSettings().Config.TWMS_Address.empty());
  } catch (const rtl::Exception&) {
    // Every logon reads the settings again, and says why it cannot.
  }
  module.PreLogonMaxSize = limits.PreLogonMaxCallSize;
  module.PreLogonMaxValues = limits.PreLogonMaxValues;
  module.MaxCallValues = limits.MaxCallValues;
  ServerModule = std::make_unique<rtc::TRtcServerModule>(std::move(module));

  rtc::TRtcHttpServerSettings server;
  server.RestartOnListenLost = true;
  server.RemovePrefix = true;
  server.MaxHeaderSize = 16000;
  server.IdleTimeout = aSettings.RTCTimeouts ? std::chrono::milliseconds(kRtcTimeout)
                                             : std::chrono::milliseconds(0);
  server.ReceiveTimeout = aSettings.SocketTimeouts ? std::chrono::milliseconds(kSocketTimeout)
                                                   : std::chrono::milliseconds(0);
  server.SendTimeout = server.ReceiveTimeout;
  server.Blocking = aSettings.Blocking;
  server.MultiThreaded = aSettings.MultiThreaded;
  // The pool bound is a 16-bit setting: its low 16 bits are kept.
  server.Threads = static_cast<std::uint16_t>(aSettings.Threads);
  server.ServerPort = static_cast<std::uint16_t>(aSettings.Port);
  server.MaxInFlight = std::uint64_t{limits.MaxInFlightMB} << 20;
  server.MaxConnections = limits.MaxConnections;
  server.MaxConnectionsPerAddress = limits.MaxConnectionsPerAddress;
  server.MinBodyRate = limits.MinBodyRate;
  server.BodyRateGrace = std::chrono::seconds(limits.BodyRateGrace);
  server.SessionLimits.MaxSessions = limits.MaxSessions;
  server.SessionLimits.MaxPerAddress = limits.MaxSessionsPerAddress;
  server.SessionLimits.PreLogonLive = std::chrono::seconds(limits.PreLogonSessionLive);
  // The logons' lanes (see LogonLane): the password checks of every account
  // run as many at once as they may, and the waits for the management
  // service hold a lane's share of the workers (a quarter). The long calls
  // of all users hold three eighths of the workers, and their listings that
  // grew large an eighth, each user taking turns with the others: with all
  // of these full, an eighth of the workers is still left for short calls.
  const std::size_t checks_at_once = TPasswordChecks::AtOnceWithin(0, server.MaxInFlight);
  const std::size_t workers = static_cast<std::size_t>(server.WorkerThreads());
  server.LaneGroups = {{kPasswordCheckLanes, checks_at_once},
                       {kTWMSCheckLanes, 0},
                       {kLongCallLanes, std::max<std::size_t>(1, workers * 3 / 8)},
                       {kListingLanes, std::max<std::size_t>(1, workers / 8)}};
  DataServer = std::make_unique<rtc::TRtcHttpServer>(std::move(server));
  FPasswordChecks = std::make_unique<TPasswordChecks>(checks_at_once, &DataServer->Budget(), kPasswordCheckWait);

  // The TCP file channel listens on the next port (on 16 bits), or on the one
  // before when the HTTP port is the last.
  const auto port = static_cast<std::uint16_t>(aSettings.Port);
  FFileTCPPort = port == 65535 ? std::uint16_t{65534} : static_cast<std::uint16_t>(port + 1);
  FileTCPServer = std::make_unique<platform::net::TcpServer>();
  // A server on any free port (tests) runs its channel on any free port too.
  FileTCPServer->SetPort(port == 0 ? 0 : FFileTCPPort);
  FileTCPServer->SetHandlers([this](platform::net::TcpConnection& c) { FileTCPServerConnect(c); },
                             [this](platform::net::TcpConnection& c) { FileTCPServerExecute(c); });
  // The channel's connections are held to the same bounds as the HTTP
  // server's, counted apart: a flood of one never locks the other out, and
  // the channel needs the remote functions to be of any use.
  FileTCPServer->SetConnectionLimits(limits.MaxConnections, limits.MaxConnectionsPerAddress);
  FileTCPServer->SetPortName("the TCP file channel's port");
  FileTCPServer->SetFirstCommandTimeout(kFileChannelLineTime);
  FileTCPServer->SetLineTimeout(kFileChannelLineTime);
  // A stream's buffers come out of the budget of request bodies, and a
  // stream must keep up the bodies' minimum rate.
  platform::net::StreamLimits stream;
  rtc::TRtcMemoryBudget* budget = &DataServer->Budget();
  const std::chrono::milliseconds wait = DataServer->Settings().InFlightWait;
  stream.acquire = [budget, wait](std::uint64_t bytes) { return budget->Acquire(bytes, wait); };
  stream.release = [budget](std::uint64_t bytes) { budget->Release(bytes); };
  stream.min_rate = limits.MinBodyRate;
  stream.grace = std::chrono::seconds(limits.BodyRateGrace);
  // Buffers taken before a transfer's go-ahead wait for it no longer than
  // for a command line.
  stream.reply_time = kFileChannelLineTime;
  FileTCPServer->SetStreamLimits(std::move(stream));
  FileTCPServer->SetLimitReport([this](const std::string& text) { LogEvent("TCP file channel: " + text, kLogWarning); });
}

void TAppSrv_Module::RegisterFunction(const std::string& aName, THandler aHandler) {
  auto function = std::make_unique<rtc::TRtcFunction>(aName);
  // Every handler answers an exception of the base class with its message
  // and class name; other exceptions go on to the module.
  function->OnExecute = [this, aHandler](TRtcRequestContext& sender, TRtcFunctionInfo& param,
                                         TRtcValue& result) {
    try {
      (this->*aHandler)(sender, param, result);
    } catch (const rtl::Exception& e) {
      SetExceptionResult(result, e);
    }
  };
  function->SetParentGroup(&FuncGroup);
  for (auto& slot : FFunctions) {
    if (!slot) {
      slot = std::move(function);
      return;
    }
  }
  const std::size_t first_new = FFunctions.size();
  FFunctions.resize(FFunctions.size() + kFunctionSlotsGrowth);
  FFunctions[first_new] = std::move(function);
}

void TAppSrv_Module::RegisterFunctions() {
  RegisterFunction("list", &TAppSrv_Module::FuncList);
  RegisterFunction("listex", &TAppSrv_Module::FuncListEx);
  RegisterFunction("delete", &TAppSrv_Module::FuncDelete);
  RegisterFunction("rename", &TAppSrv_Module::FuncRename);
  RegisterFunction("getattrs", &TAppSrv_Module::FuncGetAttrs);
  RegisterFunction("getntfssecurity", &TAppSrv_Module::FuncGetNTFSSecurity);
  RegisterFunction("setntfssecurity", &TAppSrv_Module::FuncSetNTFSSecurity);
  RegisterFunction("getdirattrs", &TAppSrv_Module::FuncGetDirAttrs);
  RegisterFunction("setattrs", &TAppSrv_Module::FuncSetAttrs);
  RegisterFunction("setdirattrs", &TAppSrv_Module::FuncSetDirAttrs);
  RegisterFunction("uploadstart", &TAppSrv_Module::FuncUploadStart);
  RegisterFunction("uploadstartwithquery", &TAppSrv_Module::FuncUploadStartWithQuery);
  RegisterFunction("uploadpart", &TAppSrv_Module::FuncUploadPart);
  RegisterFunction("uploadfinish", &TAppSrv_Module::FuncUploadFinish);
  RegisterFunction("uploadabort", &TAppSrv_Module::FuncUploadAbort);
  RegisterFunction("download", &TAppSrv_Module::FuncDownload);
  RegisterFunction("downloadstart", &TAppSrv_Module::FuncDownloadStart);
  RegisterFunction("downloaddeltafinish", &TAppSrv_Module::FuncDownloadDeltaFinish);
  RegisterFunction("getdates", &TAppSrv_Module::FuncGetDates);
  RegisterFunction("setdates", &TAppSrv_Module::FuncSetDates);
  RegisterFunction("commondirs", &TAppSrv_Module::FuncCommonDirs);
  RegisterFunction("evalvariable", &TAppSrv_Module::FuncEvalVariable);
  RegisterFunction("makedir", &TAppSrv_Module::FuncMakeDir);
  RegisterFunction("rmdir", &TAppSrv_Module::FuncRmDir);
  RegisterFunction("movedir", &TAppSrv_Module::FuncMoveDir);
  RegisterFunction("fileexists", &TAppSrv_Module::FuncFileExists);
  RegisterFunction("direxists", &TAppSrv_Module::FuncDirExists);
  RegisterFunction("getdirdates", &TAppSrv_Module::FuncGetDirDates);
  RegisterFunction("setdirdates", &TAppSrv_Module::FuncSetDirDates);
  RegisterFunction("fsdetails", &TAppSrv_Module::FuncFSDetails);
  RegisterFunction("hash", &TAppSrv_Module::FuncHash);
  RegisterFunction("hashasync", &TAppSrv_Module::FuncHashAsync);
  RegisterFunction("logon", &TAppSrv_Module::FuncLogon);
  RegisterFunction("getsettings", &TAppSrv_Module::FuncGetSettings);
  RegisterFunction("setsettings", &TAppSrv_Module::FuncSetSettings);
  RegisterFunction("setshadowcopymode", &TAppSrv_Module::FuncSetShadowCopyMode);
  RegisterFunction("getshadowcopystate", &TAppSrv_Module::FuncGetShadowCopyState);
  RegisterFunction("getversioninfo", &TAppSrv_Module::FuncGetVersionInfo);
  RegisterFunction("shutdownrequest", &TAppSrv_Module::FuncShutdownRequest);
  RegisterFunction("querydelta", &TAppSrv_Module::FuncQueryDelta);
  RegisterFunction("requestdeltahash", &TAppSrv_Module::FuncRequestDeltaHash);
  RegisterFunction("requestransomdetectstate", &TAppSrv_Module::FuncRequestRansomDetectState);
  RegisterFunction("initransomdetection", &TAppSrv_Module::FuncInitRansomDetection);
  RegisterFunction("doesdriveexist", &TAppSrv_Module::FuncDoesDriveExist);
  // Look-ups of one file's or folder's metadata or of the machine: a call of
  // these alone runs on the I/O thread that read it, every other on the pool.
  static constexpr std::string_view kQuick[] = {"getattrs",       "getdirattrs", "getdates",   "getdirdates",
                                                "fileexists",     "direxists",   "fsdetails",  "commondirs",
                                                "getversioninfo", "evalvariable", "getntfssecurity"};
  for (const std::string_view name : kQuick) {
    if (rtc::TRtcFunction* function = FuncGroup.FindFunction(name)) function->Quick = true;
  }
  // Digests, file parts and the delta steps that free a job (waiting for it
  // to stop): one session user's calls of these hold only a few workers at
  // once, so that the other users' calls are served meanwhile.
  static constexpr std::string_view kLong[] = {"hash",        "hashasync",           "download",
                                               "uploadabort", "requestdeltahash",    "downloaddeltafinish",
                                               "requestransomdetectstate"};
  for (const std::string_view name : kLong) {
    if (rtc::TRtcFunction* function = FuncGroup.FindFunction(name)) function->Long = true;
  }
  // A logon waits for its password check's turn, or for the management
  // service, in a lane of its own kind, holding no worker meanwhile.
  if (rtc::TRtcFunction* logon = FuncGroup.FindFunction("logon")) {
    logon->Lane = [this](TRtcRequestContext&, TRtcFunctionInfo& param) { return LogonLane(param); };
  }
  // Listings: short for the folders people keep, long for a huge one; a
  // listing that grows large goes on in its user's lane of listings, behind
  // that user's listings alone.
  for (const std::string_view name : {"list", "listex"}) {
    if (rtc::TRtcFunction* function = FuncGroup.FindFunction(name)) {
      function->GrowsLong = true;
      function->Lane = [](TRtcRequestContext& sender, TRtcFunctionInfo&) { return ListingLane(sender.Session()); };
    }
  }
}

std::vector<std::string> TAppSrv_Module::RegisteredFunctionNames() const {
  std::vector<std::string> names;
  for (const auto& slot : FFunctions) {
    if (slot) names.push_back(slot->FunctionName());
  }
  return names;
}

void TAppSrv_Module::Start() {
  if (auto* functions = Functions()) functions->ServerStopping(false);
  FPasswordChecks->SetStopping(false);
  if (!DataServer->isListening()) DataServer->Listen();
  if (auto* functions = Functions()) {
    TRtcValue answer;
    functions->GetVersionInfo(FFileTCPPort, answer);
    TTWFSVersionInfo version;
    version.FromValue(answer);
    FFileChannelWanted = version.IsAtLeast1_5_0();
  }
  if (FFileChannelWanted && !FileTCPServer->Active()) {
    const std::int32_t idle = GetFileChannelIdleTimeout();
    FileTCPServer->SetIdleTimeout(std::chrono::seconds(idle));
    FileTCPServer->Start();
  }
}

void TAppSrv_Module::Stop() {
  DataServer->StopListen();
  DataServer->Disconnect();
  // With their connections dropped, calls still waiting for a worker never
  // run; the digests in progress end now, and so do the waits of logons for
  // a password check, so the calls drain at once.
  if (auto* functions = Functions()) functions->ServerStopping(true);
  FPasswordChecks->SetStopping(true);
  try {
    FileTCPServer->Stop();
  } catch (...) {
    // Deactivating the channel never fails the stop.
  }
}

std::uint16_t TAppSrv_Module::FileChannelPort() const {
  return FileTCPServer->Active() ? FileTCPServer->LocalPort() : FFileTCPPort;
}

bool TAppSrv_Module::FileChannelActive() const { return FileTCPServer->Active(); }

bool TAppSrv_Module::Listening() const { return DataServer->isListening(); }

std::uint16_t TAppSrv_Module::ListenPort() const { return DataServer->LocalPort(); }

void TAppSrv_Module::DataServerSessionOpen(const std::shared_ptr<TRtcSession>& session) {
  if (!session) return;
  std::lock_guard<TFixedCriticalSection> hold(*FSessionsCS);
  FSessions.try_emplace(UpperAscii(session->ID()), session);
}

void TAppSrv_Module::DataServerSessionClose(const std::shared_ptr<TRtcSession>& session) {
  if (!session) return;
  std::lock_guard<TFixedCriticalSection> hold(*FSessionsCS);
  // Its logon token is closed whether or not the table still knows it.
  EndSessionUser(session.get());
  FSessions.erase(UpperAscii(session->ID()));
}

bool TAppSrv_Module::FindSession(const std::string& id, std::shared_ptr<TRtcSession>& session) const {
  std::lock_guard<TFixedCriticalSection> hold(*FSessionsCS);
  const auto it = FSessions.find(UpperAscii(id));
  session = it == FSessions.end() ? nullptr : it->second.lock();
  return session != nullptr;
}

bool TAppSrv_Module::FindSession(const std::string& id, const std::string& peerAddr,
                                 std::shared_ptr<TRtcSession>& session) const {
  if (FindSession(id, session) && session->PeerAddr() == peerAddr && session->ForwardedFor().empty()) return true;
  session = nullptr;
  return false;
}

std::size_t TAppSrv_Module::SessionCount() const {
  std::lock_guard<TFixedCriticalSection> hold(*FSessionsCS);
  return FSessions.size();
}

void TAppSrv_Module::SetExceptionResult(TRtcValue& aResult, const rtl::Exception& e) {
  aResult.setNull();
  aResult.setException(e.Message() + " (" + e.ClassName() + ")");
}

}  // namespace twp
