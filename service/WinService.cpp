#include "service/WinService.h"

#include <chrono>
#include <functional>
#include <vector>

#include "foundation/ThreadStart.h"
#include "foundation/WideRegistry.h"
#include "foundation/WinVSS.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Firewall.h"
#include "platform/win/Identity.h"
#include "platform/win/PathMapper.h"
#include "platform/win/StateFolder.h"
#include "server/AppServer_Module.h"
#include "server/DeltaManager.h"
#include "server/FuncInterface.h"
#include "server/LogonSettings.h"
#include "server/ServiceSettings.h"
#include "twp_version.h"

namespace twp {

namespace win = platform::win;
namespace rtl = platform::rtl;

namespace {

constexpr auto kIdleStep = std::chrono::milliseconds(50);

// The text of any exception the worker catches: the message of the base
// class, or what a library exception says.
std::string ExceptionText(const std::exception& e) { return e.what(); }

// A setting the service cannot start with; the administrator must mend it.
class EConfigFault : public rtl::Exception {
 public:
  using rtl::Exception::Exception;
};

// The exit status of a start that failed on `e`: a configuration fault (a bad
// setting, a settings store that cannot be read) or anything else.
int ExitStatusFor(const std::exception& e) {
  const bool config = dynamic_cast<const EConfigFault*>(&e) != nullptr ||
                      dynamic_cast<const win::ERegistryException*>(&e) != nullptr ||
                      dynamic_cast<const EExRegistryException*>(&e) != nullptr;
  return config ? win::kExitConfigFault : 1;
}

// Moves the object out of its field before freeing it, so that the field is
// already null while the object is being destroyed.
template <typename T>
void FreeAndNil(std::unique_ptr<T>& field) {
  std::unique_ptr<T> held = std::move(field);
  held.reset();
}

}  // namespace

// ---- TServiceThread ----------------------------------------------------------

TServiceThread::TServiceThread(bool aSuspended, TLogCallBack aLogCallBack, TTidewellPerch* aService,
                               std::uint16_t aDiscoveryPort)
    : FLogCallBack(std::move(aLogCallBack)), FService(aService), FDiscoveryPort(aDiscoveryPort) {
  if (!aSuspended) Start();
}

TServiceThread::~TServiceThread() {
  Terminate();
  WaitFor();
  // Whatever the body left behind (a thread that never started, a teardown
  // that raised) goes here, still server first.
  try {
    FreeAll();
  } catch (const std::exception& e) {
    Log(ExceptionText(e), win::EVENTLOG_ERROR_TYPE);
  }
}

void TServiceThread::Start() {
  if (FThread.joinable()) return;
  FThread = StartThread("The service's worker thread", "the service cannot start", [this] { Execute(); });
}

void TServiceThread::WaitFor() {
  if (FThread.joinable()) FThread.join();
}

void TServiceThread::Log(const std::string& aMessage, std::uint32_t aEventType) const {
  if (FLogCallBack) FLogCallBack(aMessage, aEventType);
}

void TServiceThread::Execute() {
  win::BeginServiceThread();
  try {
    Setup();
  } catch (const std::exception& e) {
    // A service that cannot serve ends, so that systemd and the administrator
    // see the failure; the stop takes down what was created.
    Log(ExceptionText(e), win::EVENTLOG_ERROR_TYPE);
    if (FService != nullptr) FService->StopWithError(ExitStatusFor(e));
  }
  while (!Terminated()) std::this_thread::sleep_for(kIdleStep);
  try {
    Teardown();
  } catch (const std::exception& e) {
    Log(ExceptionText(e), win::EVENTLOG_ERROR_TYPE);
  }
}

void TServiceThread::Setup() {
  // The administrator who put a password in Password_Clear learns that it
  // was taken; the password itself never reaches the log.
  if (PrepareDataFolder()) {
    Log("A new local password was taken from Password_Clear and stored as LocalHash",
        win::EVENTLOG_INFORMATION_TYPE);
  }
  if (FAppServer && FAppServer->Listening()) return;

  TTWFSConfigRecord config;
  config.Load();
  // The record reads a port that does not parse as its default; a service
  // must not quietly listen somewhere else than it was told.
  std::string problem;
  if (!ReadServicePort(config.TWFS_Port, problem)) throw EConfigFault(problem);
  if (config.TWMS_Address.empty()) {
    bool admins = false;
    if (!GetImpersonateSettings(admins) && !LoadLogonSettings().HasLocalHash) {
      Log("No local password is set: password logons are refused until one is set (put it in the setting "
          "Password_Clear and restart the service)",
          win::EVENTLOG_WARNING_TYPE);
    }
  }

  FreeAll();

  TConfigRTCSettings settings;
  settings.Encrypt = true;
  settings.Compress = true;
  settings.RTCTimeouts = true;
  settings.SocketTimeouts = true;
  settings.Blocking = true;
  settings.MultiThreaded = true;
  settings.Port = config.TWFS_Port;
  settings.Threads = 64;

  if (FService != nullptr && !FService->ServiceFirewallRuleExists()) FService->AddServiceFirewallRule();

  // The delta jobs of this run; their signatures together stay within the
  // configured memory.
  TDeltaManagerLimits delta_limits;
  delta_limits.MaxSignatureMemory = GetDeltaSignatureMemory();
  SetDeltaJobs(std::make_shared<TDeltaManager>(delta_limits));

  FTWFSUpdater = std::make_unique<TTWFSUpdThread>(FLogCallBack);
  std::shared_ptr<ITWFSSrvFunctions> functions = std::make_shared<TAppSrvFunctions>();
  FAppServer = std::make_unique<TAppSrv_Module>(settings, FTWFSUpdater.get(), std::move(functions));
  // Logons, log-offs and refusals go to the service's event log.
  if (FLogCallBack) FAppServer->SetLogCallBack(FLogCallBack);
  FAppServer->Start();
  FListening.store(FAppServer->Listening());
  // Discovery only helps clients find the service: without it the service
  // still serves the clients that know its address.
  std::string discovery;
  try {
    FBroadcast = std::make_unique<TBroadcastRcv>(config.TWFS_Port, FDiscoveryPort);
    discovery = "discovery UDP port " + std::to_string(FBroadcast->ListenPort());
  } catch (const std::exception& e) {
    Log("Discovery is off: " + ExceptionText(e), win::EVENTLOG_WARNING_TYPE);
    discovery = "discovery off";
  }
  Log(std::string("Tidewell Perch ") + TWP_VERSION_STRING + " serves: state folder " + win::StateFolderPath() +
          ", HTTP port " + std::to_string(FAppServer->ListenPort()) + ", TCP channel port " +
          std::to_string(FAppServer->FileChannelPort()) + ", " + discovery,
      win::EVENTLOG_INFORMATION_TYPE);
  win::NotifyServiceManager("READY=1\nSTATUS=Serving on HTTP port " + std::to_string(FAppServer->ListenPort()));
}

void TServiceThread::Teardown() {
  if (FAppServer && FAppServer->Listening()) FAppServer->Stop();
  FreeAll();
}

void TServiceThread::FreeAll() {
  FListening.store(false);
  // The server goes first: it calls the update thread (its callbacks object)
  // and the implementation until its destruction has drained its calls.
  FreeAndNil(FAppServer);
  // With the server gone no call looks for a job: every job is stopped and
  // its files deleted.
  SetDeltaJobs(nullptr);
  FreeAndNil(FTWFSUpdater);
  FreeAndNil(FBroadcast);
}

// ---- TTidewellPerch ----------------------------------------------------------

TTidewellPerch::TTidewellPerch(TLogWriter aLog) : TService(kServiceName, kDisplayName, std::move(aLog)) {
  OnStart = [this](bool& started) { ServiceStart(started); };
  OnExecute = [this] { ServiceExecute(); };
  OnStop = [this](bool& stopped) { ServiceStop(stopped); };
  BeforeInstall = [this] { ServiceBeforeInstall(); };
  AfterInstall = [this] { ServiceAfterInstall(); };
  ServiceCreate();
}

TTidewellPerch::~TTidewellPerch() { FreeAndNil(FServiceThread); }

void TTidewellPerch::ServiceCreate() { FServiceThread.reset(); }

void TTidewellPerch::ServiceStart(bool& Started) {
  // The redirection trust policy has no counterpart on Linux: the suffix of
  // the start message stays empty.
  const std::string suffix;
  FServiceThread = std::make_unique<TServiceThread>(
      true, [this](const std::string& aMessage, std::uint32_t aEventType) { LogCallBack(aMessage, aEventType); },
      this, DiscoveryPort);
  Started = true;
  LogInfo("TTidewellPerch.ServiceStart" + suffix);
}

void TTidewellPerch::ServiceExecute() {
  if (!FServiceThread) return;
  try {
    FServiceThread->Start();
  } catch (const std::exception& e) {
    // Without its worker the service serves nothing: it ends and says why.
    LogError(ExceptionText(e));
    StopWithError(1);
  }
  while (!Terminated()) {
    std::this_thread::sleep_for(kIdleStep);
    ProcessRequests(false);
  }
}

void TTidewellPerch::ServiceStop(bool& Stopped) {
  if (FServiceThread) {
    FServiceThread->Terminate();
    FServiceThread->WaitFor();
    FreeAndNil(FServiceThread);
  }
  Stopped = true;
  LogInfo("TTidewellPerch.ServiceStop");
}

void TTidewellPerch::ServiceShutdown() { LogInfo("TTWFSService.ServiceShutdown"); }

void TTidewellPerch::ServiceBeforeInstall() {
  std::string name;
  std::string password;
  if (!ReadServiceAccount(name, password)) return;
  // systemd units carry no password: the account's password is read (and
  // removed from the settings once the service is installed) but goes
  // nowhere; the framework wipes it.
  Password = std::move(password);
  if (!win::IsValidServiceAccount(name)) {
    throw rtl::Exception("The service account \"" + name + "\" is not a valid account of this machine");
  }
  // The framework logs the account once the installation stands.
  ServiceStartName = name;
}

void TTidewellPerch::ServiceAfterInstall() {
  // The unit's Description= is the stand-in for the service's description;
  // nothing is written when the unit cannot be found.
  win::SetServiceUnitDescription(Name(), "Tidewell Perch Service (x64)");
  // The service is installed: the account's values have served. Until now a
  // failed installation kept them for the next attempt; the unit now records
  // the account, and a later installation without ServAccName keeps it.
  DeleteServiceAccount();
}

bool TTidewellPerch::ServiceFirewallRuleExists() {
  try {
    const auto policy = win::CreateFirewallPolicy();
    const long current = policy->CurrentProfileTypes();
    const std::string wanted = DisplayName() + " (x64)";
    for (const auto& rule : policy->Rules()) {
      if ((rule.Profiles & current) != 0 && rule.Name == wanted) return true;
    }
  } catch (const std::exception& e) {
    LogError("ServiceFirewallRuleExists -> " + ExceptionText(e));
  }
  return false;
}

void TTidewellPerch::AddServiceFirewallRule() {
  try {
    const auto policy = win::CreateFirewallPolicy();
    win::TFirewallRule rule;
    rule.Name = DisplayName() + " (x64)";
    rule.Description = "Allow Tidewell Perch to receive network connections";
    rule.ApplicationName = win::ProgramPath();
    rule.Direction = win::NET_FW_RULE_DIR_IN;
    rule.Enabled = true;
    rule.Profiles = win::NET_FW_PROFILE2_ALL;
    rule.Action = win::NET_FW_ACTION_ALLOW;
    policy->AddRule(rule);
    // No firewall is changed here: say what did happen.
    LogInfo("AddServiceFirewallRule -> Added firewall rule successfully for " + rule.ApplicationName +
            " (recorded in " + win::FirewallRulesPath() + "; no firewall was changed)");
  } catch (const std::exception& e) {
    LogError("AddServiceFirewallRule -> " + ExceptionText(e));
  }
}

void TTidewellPerch::LogInfo(const std::string& aMessage) const {
  LogMessage(aMessage, win::EVENTLOG_INFORMATION_TYPE);
}

void TTidewellPerch::LogError(const std::string& aMessage) const { LogMessage(aMessage, win::EVENTLOG_ERROR_TYPE); }

void TTidewellPerch::LogCallBack(const std::string& aMessage, std::uint32_t aEventType) const {
  LogMessage(aMessage, aEventType);
}

// ---- settings read once at program start -------------------------------------

namespace {

// Applies DriveMap and ShareMap from the settings; false (logged) for a map
// that is not valid, which leaves the old one.
bool ReadPathMaps(const std::function<void(const std::string&)>& log_error) {
  win::TServiceIdentityScope as_service;
  auto reg = TTWWideRegistry::Create32(win::KEY_READ);
  reg->SetRootKey(win::HKEY_LOCAL_MACHINE);
  if (!reg->OpenKeyReadOnly(kSettingsKeyPath)) return true;
  bool ok = true;
  if (HasTextSetting(*reg, "DriveMap")) {
    const std::string map = reg->ReadString("DriveMap");
    if (!win::SetDriveMap(map)) {
      log_error("DriveMap \"" + map + "\" is not valid; the drives stay " + win::GetDriveMap());
      ok = false;
    }
  }
  if (HasTextSetting(*reg, "ShareMap")) {
    const std::string map = reg->ReadString("ShareMap");
    if (!win::SetShareMap(map)) {
      log_error("ShareMap \"" + map + "\" is not valid; no shares are mapped");
      ok = false;
    }
  }
  return ok;
}

// The cap on shadow copies at once (`MaxShadowCopies`), when set.
bool ReadShadowCopyCap(const std::function<void(const std::string&)>& log_error) {
  win::TServiceIdentityScope as_service;
  auto reg = TTWWideRegistry::Create32(win::KEY_READ);
  reg->SetRootKey(win::HKEY_LOCAL_MACHINE);
  if (!reg->OpenKeyReadOnly(kSettingsKeyPath) || !HasTextSetting(*reg, "MaxShadowCopies")) return true;
  const std::string text = reg->ReadString("MaxShadowCopies");
  const bool digits =
      !text.empty() && text.size() <= 6 && text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits) {
    log_error("MaxShadowCopies \"" + text + "\" is not valid; the cap stays " +
              std::to_string(VSSManager().MaxShadowCopies()));
    return false;
  }
  VSSManager().SetMaxShadowCopies(std::stoi(text));
  return true;
}

}  // namespace

bool ReadStartupSettings(const TLogCallBack& aLog) {
  const auto log_error = [&aLog](const std::string& text) {
    if (aLog) aLog(text, win::EVENTLOG_ERROR_TYPE);
  };
  try {
    // The maps go first: the sandbox folder is a Windows name, and its native
    // folder is the one the maps give.
    const bool maps_ok = ReadPathMaps(log_error);
    TAppSrv_Module::SetSandboxFolder(GetSandboxFolder());
    const bool cap_ok = ReadShadowCopyCap(log_error);
    return maps_ok && cap_ok;
  } catch (const std::exception& e) {
    log_error(ExceptionText(e));
    return false;
  }
}

// ---- checks before the service starts ----------------------------------------

int CheckServiceStart(const TLogCallBack& aLog) {
  const auto log = [&aLog](const std::string& text, std::uint32_t type) {
    if (aLog) aLog(text, type);
  };
  std::string problem;
  std::vector<std::string> warnings;
  const bool folder_ok = win::CheckStateFolderForService(problem, warnings);
  for (const auto& warning : warnings) log(warning, win::EVENTLOG_WARNING_TYPE);
  if (!folder_ok) {
    log("The service cannot start: " + problem, win::EVENTLOG_ERROR_TYPE);
    return win::kExitConfigFault;
  }
  // The store reports its own refusal, once; the start only ends.
  if (GetSettingsStoreStatus() != 0) return win::kExitConfigFault;
  return 0;
}

}  // namespace twp
