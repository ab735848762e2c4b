// The handlers of the remote functions, one per name. Each follows one
// pattern: it changes the session first when its function does so, does
// nothing more when no implementation is attached, takes the session user and
// shadow-copy mode when the operation works on the user's behalf, reads the
// parameters in catalogue order with their kinds (paths through
// MakeFilename), and calls one operation of the implementation. Parameters are
// read into locals one by one so that the first bad one is the one reported.
#include <cstdint>
#include <string>

#include "server/AppServer_Module.h"
#include "server/ServiceSettings.h"
#include "server/WinUser.h"

namespace twp {

namespace rtl = platform::rtl;

namespace {

using TRtcSession = TAppSrv_Module::TRtcSession;

// Stores the parameters "secret" and "cryptokey" in the session, for the TCP
// file channel.
void KeepChannelSecrets(TRtcSession* session, const TAppSrv_Module::TRtcFunctionInfo& param) {
  // Without a session there is nowhere to keep the values, so the parameters are not even read and
  // a bad one goes unreported here.
  if (session == nullptr) return;
  // Both parameters are read before the lock is taken. If reading either one throws, the session
  // still has its earlier pair, and the lock is not held while parameters are converted.
  const std::string secret = param.asWideString("secret");
  const std::string cryptokey = param.asWideString("cryptokey");
  // One lock covers both writes, so a reader that takes the lock once for both values cannot pair
  // the secret of one call with the cryptokey of another.
  auto values = session->LockValues();
  values->setWideString("secret", secret);
  values->setWideString("cryptokey", cryptokey);
}

// What the two upload-start functions share: the session user and shadow-copy
// mode, then their common parameters in catalogue order.
struct TUploadStartArgs {
  // Filled through the second argument of GetShadowCopyModeAndUser, not from a parameter of the
  // call.
  std::string user;
  EShadowCopyMode mode{};
  // Holds the result of MakeFilename, not the text the client sent.
  std::string filename;
  bool safecopy = false;
  EDeltaMethod deltamethod{};
  std::string modifiedhashvalue;
  std::int64_t maxpatchfilesize = 0;
};

// Reads in a fixed order: session first, then the parameters from filename to maxpatchfilesize.
// The first read that throws ends the function, so no partly filled struct reaches an operation.
// Both callers must check for an implementation before calling this, or a bad parameter would be
// reported where the call should do nothing.
TUploadStartArgs ReadUploadStartArgs(TRtcSession* session, const TAppSrv_Module::TRtcFunctionInfo& param) {
  TUploadStartArgs a;
  // One call gives both values: the mode is returned and the user name is written into a.user.
  a.mode = TAppSrv_Module::GetShadowCopyModeAndUser(session, a.user);
  // The path is mapped before the next parameter is read, so an error from MakeFilename is
  // reported ahead of a bad safecopy or deltamethod.
  a.filename = TAppSrv_Module::MakeFilename(param.asWideString("filename"));
  a.safecopy = param.asBoolean("safecopy");
  a.deltamethod = ToEnum<EDeltaMethod>(param.asInteger("deltamethod"));
  a.modifiedhashvalue = param.asString("modifiedhashvalue");
  a.maxpatchfilesize = param.asLargeInt("maxpatchfilesize");
  return a;
}

// The folder a listing names: an empty path is the root of all drives, named
// so that the sandbox refuses it as it refuses "\\".
std::string ListedPath(const TAppSrv_Module::TRtcFunctionInfo& param) {
  // The empty test runs on the raw text, before the callers pass the result to MakeFilename. For
  // example "" becomes a single backslash, while "C:\Data" is returned unchanged.
  const std::string path = param.asWideString("path");
  return path.empty() ? "\\" : path;
}

// The session user, who owns the delta jobs the session makes.
std::string SessionUser(TRtcSession* session) {
  // Only the name is wanted here, so the returned mode is dropped on purpose. Handlers that need
  // both call GetShadowCopyModeAndUser themselves.
  std::string user;
  (void)TAppSrv_Module::GetShadowCopyModeAndUser(session, user);
  return user;
}

// What a call's long work asks between its slices: whether the call's
// client has gone (the request was abandoned).
ITWFSSrvFunctions::TClientGone ClientGone(const TAppSrv_Module::TRtcRequestContext& sender) {
  // The callback captures sender by reference and asks again each time it is called, so a client
  // that leaves halfway is noticed at the next question. It must not be called after the request
  // context is gone, so an operation may not keep it beyond that.
  return [&sender] { return sender.Abandoned(); };
}

// A missing session counts as not an administrator. The flag is read under the session's lock,
// which is released on return, so the answer is a snapshot that later code does not hold in place.
bool SessionIsAdmin(TRtcSession* session) {
  if (session == nullptr) return false;
  auto values = session->LockValues();
  return values->asBoolean("isadmin");
}

}  // namespace

// Lists without the session user or shadow-copy mode, which is how it differs from FuncListEx. The
// answer is built straight into result, with the request's AnswerMemory passed along.
void TAppSrv_Module::FuncList(TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result) {
  // The pointer is fetched once and the same local is tested and used, so the test applies to the
  // object that is called. On the early return, result is left just as the caller passed it in.
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string path = MakeFilename(ListedPath(param));
  const std::int32_t ntfssectype = param.asInteger("ntfssectype");
  functions->List(path, ntfssectype, sender.AnswerMemory(), result);
}

// User and mode are taken before the path is read, so they are settled before any parameter error
// can arise. ListEx takes the mode ahead of the user, the reverse of UploadStart.
void TAppSrv_Module::FuncListEx(TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  std::string user;
  const EShadowCopyMode mode = GetShadowCopyModeAndUser(sender.Session(), user);
  const std::string path = MakeFilename(ListedPath(param));
  const std::int32_t ntfssectype = param.asInteger("ntfssectype");
  functions->ListEx(path, ntfssectype, mode, user, sender.AnswerMemory(), result);
}

void TAppSrv_Module::FuncDelete(TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string filename = MakeFilename(param.asWideString("filename"));
  functions->Delete(filename, result);
}

// Both names go through MakeFilename, since the target needs the same path rules as the source. If
// both are bad, the old name is the one reported. The two are plain strings, so swapping them
// would still compile.
void TAppSrv_Module::FuncRename(TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string oldfilename = MakeFilename(param.asWideString("oldfilename"));
  const std::string newfilename = MakeFilename(param.asWideString("newfilename"));
  functions->Rename(oldfilename, newfilename, result);
}

void TAppSrv_Module::FuncGetAttrs(TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string filename = MakeFilename(param.asWideString("filename"));
  functions->GetAttrs(filename, result);
}

void TAppSrv_Module::FuncGetNTFSSecurity(TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string filenameorpath = MakeFilename(param.asWideString("filenameorpath"));
  const std::int32_t ntfssectype = param.asInteger("ntfssectype");
  functions->GetNTFSSecurity(filenameorpath, ntfssectype, result);
}

// The security text is passed on as read, and ntfssectype is a plain integer with no range check
// here, so judging either is left to the operation.
void TAppSrv_Module::FuncSetNTFSSecurity(TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string filenameorpath = MakeFilename(param.asWideString("filenameorpath"));
  const std::string ntfssecurity = param.asString("ntfssecurity");
  const std::int32_t ntfssectype = param.asInteger("ntfssectype");
  functions->SetNTFSSecurity(filenameorpath, ntfssecurity, ntfssectype, result);
}

void TAppSrv_Module::FuncGetDirAttrs(TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string path = MakeFilename(param.asWideString("path"));
  functions->GetDirAttrs(path, result);
}

// The attributes are read as a 64-bit value, so one above 2147483647 reaches the operation without
// being narrowed here.
void TAppSrv_Module::FuncSetAttrs(TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string filename = MakeFilename(param.asWideString("filename"));
  const std::int64_t attrs = param.asLargeInt("attrs");
  functions->SetAttrs(filename, attrs, result);
}

void TAppSrv_Module::FuncSetDirAttrs(TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string path = MakeFilename(param.asWideString("path"));
  const std::int64_t attrs = param.asLargeInt("attrs");
  functions->SetDirAttrs(path, attrs, result);
}

// The channel secrets are stored before anything can stop the call. They therefore replace the
// session's earlier pair even when no implementation is attached or a later parameter is bad.
void TAppSrv_Module::FuncUploadStart(TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result) {
  KeepChannelSecrets(sender.Session(), param);
  auto* functions = Functions();
  if (functions == nullptr) return;
  const TUploadStartArgs a = ReadUploadStartArgs(sender.Session(), param);
  // filename, modifiedhashvalue and user are all strings, so the compiler will not notice if two
  // of them change places.
  functions->UploadStart(a.filename, a.safecopy, a.deltamethod, a.modifiedhashvalue, a.user, a.mode,
                         a.maxpatchfilesize, result);
}

// Runs the same steps as FuncUploadStart and differs only in the operation it calls. A parameter
// added to one start function belongs in ReadUploadStartArgs, so that the two keep reading the
// same set in the same order.
void TAppSrv_Module::FuncUploadStartWithQuery(TRtcRequestContext& sender, TRtcFunctionInfo& param,
                                              TRtcValue& result) {
  KeepChannelSecrets(sender.Session(), param);
  auto* functions = Functions();
  if (functions == nullptr) return;
  const TUploadStartArgs a = ReadUploadStartArgs(sender.Session(), param);
  functions->UploadStartWithQuery(a.filename, a.safecopy, a.deltamethod, a.modifiedhashvalue, a.user, a.mode,
                                  a.maxpatchfilesize, result);
}

// A null pos is turned into -1, which stays distinct from 0, a real position. The data is passed
// as a view, so the bytes behind it must stay alive until UploadPart returns.
void TAppSrv_Module::FuncUploadPart(TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  // Without a position the part goes to the end of the file.
  const std::int64_t pos = param.isNull("pos") ? -1 : param.asLargeInt("pos");
  const std::string filename = MakeFilename(param.asWideString("filename"));
  // Bytes of a byte-like value are written from where the call's decoder put
  // them; any other kind is converted as before.
  std::string_view data = param.asByteView("data");
  // Declared outside the block below because data may point into it until the operation has
  // returned. Inside the block it would be destroyed too early.
  std::string converted;
  // An empty view covers two cases: a value that is not byte-like, and a byte-like value of length
  // zero. The second takes the conversion as well, which costs little as there is nothing to copy.
  if (data.empty()) {
    const platform::rtc::RtcByteArray bytes = param.asByteArray("data");
    // The array ends with this block, so its bytes are copied into the string that outlives it.
    converted.assign(bytes.begin(), bytes.end());
    // The view is taken after the copy, since assign may move the string's storage. Changing
    // converted after this point could leave data dangling.
    data = converted;
  }
  const std::string hash = param.asString("hash");
  const auto hashmethod = ToEnum<EHashMethod>(param.asInteger("hashmethod"));
  // The session user is looked up only here, after the parameters have been read, so a bad
  // parameter is reported first.
  functions->UploadPart(filename, data, pos, hash, hashmethod, SessionUser(sender.Session()), result);
}

// Takes two paths, safefilename and then filename, and maps each one. Both are strings and the
// three dates are all doubles, so a wrong order within either group would compile without
// complaint.
void TAppSrv_Module::FuncUploadFinish(TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string safefilename = MakeFilename(param.asWideString("safefilename"));
  const std::string filename = MakeFilename(param.asWideString("filename"));
  const std::string ntfssecurity = param.asString("ntfssecurity");
  const std::int64_t attrs = param.asLargeInt("attrs");
  const double mod = param.asDateTime("mod");
  const double create = param.asDateTime("create");
  const double access = param.asDateTime("access");
  const std::int32_t ntfssectype = param.asInteger("ntfssectype");
  functions->UploadFinish(safefilename, filename, ntfssecurity, attrs, mod, create, access,
                          ntfssectype, SessionUser(sender.Session()), result);
}

// The session user goes along with the path because delta jobs belong to the user who made them.
void TAppSrv_Module::FuncUploadAbort(TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string filename = MakeFilename(param.asWideString("filename"));
  functions->UploadAbort(filename, SessionUser(sender.Session()), result);
}

// Takes the session's user and mode first, then the parameters. The operation also receives the
// client-gone callback and the request's answer memory, both tied to sender, so neither may be
// used once the request is over.
void TAppSrv_Module::FuncDownload(TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  std::string user;
  const EShadowCopyMode mode = GetShadowCopyModeAndUser(sender.Session(), user);
  const std::string filename = MakeFilename(param.asWideString("filename"));
  const std::int64_t part = param.asLargeInt("part");
  const std::int64_t size = param.asLargeInt("size");
  // Here "hash" selects a method. In FuncUploadPart the parameter of that name is the hash text,
  // and the method comes from "hashmethod".
  const auto hash = ToEnum<EHashMethod>(param.asInteger("hash"));
  const std::int32_t ntfssectype = param.asInteger("ntfssectype");
  // The remote function sends "data" as a byte stream.
  functions->Download(filename, part, size, hash, mode, user, ntfssectype, false, ClientGone(sender),
                      sender.AnswerMemory(), result);
}

// As in the upload starts, the channel secrets are stored first, so they are kept even if the file
// name is refused or no implementation is attached.
void TAppSrv_Module::FuncDownloadStart(TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result) {
  KeepChannelSecrets(sender.Session(), param);
  auto* functions = Functions();
  if (functions == nullptr) return;
  std::string user;
  const EShadowCopyMode mode = GetShadowCopyModeAndUser(sender.Session(), user);
  const std::string filename = MakeFilename(param.asWideString("filename"));
  const std::int32_t ntfssectype = param.asInteger("ntfssectype");
  functions->DownloadStart(filename, mode, user, ntfssectype, result);
}

// Passes the user but no shadow-copy mode: the name is there to find the job's owner.
void TAppSrv_Module::FuncDownloadDeltaFinish(TRtcRequestContext& sender, TRtcFunctionInfo& param,
                                             TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string filename = MakeFilename(param.asWideString("filename"));
  functions->DownloadDeltaFinish(filename, SessionUser(sender.Session()), result);
}

void TAppSrv_Module::FuncGetDates(TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string filename = MakeFilename(param.asWideString("filename"));
  functions->GetDates(filename, result);
}

void TAppSrv_Module::FuncSetDates(TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string filename = MakeFilename(param.asWideString("filename"));
  const double mod = param.asDateTime("mod");
  const double create = param.asDateTime("create");
  const double access = param.asDateTime("access");
  functions->SetDates(filename, mod, create, access, result);
}

void TAppSrv_Module::FuncCommonDirs(TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const auto dir = ToEnum<ECommonDirectories>(param.asInteger("dir"));
  functions->CommonDirs(dir, result);
}

// The text names a variable and not a path, so it does not pass through MakeFilename.
void TAppSrv_Module::FuncEvalVariable(TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string variable = param.asWideString("variable");
  functions->EvalVariable(variable, result);
}

// The dates are read ahead of the attributes and the security text, while FuncUploadFinish reads
// them after. Keep each handler's own order, since it decides which bad parameter is reported.
void TAppSrv_Module::FuncMakeDir(TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string path = MakeFilename(param.asWideString("path"));
  const double mod = param.asDateTime("mod");
  const double create = param.asDateTime("create");
  const double access = param.asDateTime("access");
  const std::int64_t attrs = param.asLargeInt("attrs");
  const std::string ntfssecurity = param.asString("ntfssecurity");
  const std::int32_t ntfssectype = param.asInteger("ntfssectype");
  functions->MakeDir(path, mod, create, access, attrs, ntfssecurity, ntfssectype, result);
}

void TAppSrv_Module::FuncRmDir(TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string path = MakeFilename(param.asWideString("path"));
  functions->RmDir(path, result);
}

// Source and target are both mapped, so neither end of the move skips the path rules.
void TAppSrv_Module::FuncMoveDir(TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string oldpath = MakeFilename(param.asWideString("oldpath"));
  const std::string newpath = MakeFilename(param.asWideString("newpath"));
  functions->MoveDir(oldpath, newpath, result);
}

void TAppSrv_Module::FuncFileExists(TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string filename = MakeFilename(param.asWideString("filename"));
  functions->FileExists(filename, result);
}

void TAppSrv_Module::FuncDirExists(TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string path = MakeFilename(param.asWideString("path"));
  functions->DirExists(path, result);
}

void TAppSrv_Module::FuncGetDirDates(TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string path = MakeFilename(param.asWideString("path"));
  functions->GetDirDates(path, result);
}

void TAppSrv_Module::FuncSetDirDates(TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string path = MakeFilename(param.asWideString("path"));
  const double mod = param.asDateTime("mod");
  const double create = param.asDateTime("create");
  const double access = param.asDateTime("access");
  functions->SetDirDates(path, mod, create, access, result);
}

void TAppSrv_Module::FuncFSDetails(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  functions->FSDetails(result);
}

void TAppSrv_Module::FuncHash(TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string filename = MakeFilename(param.asWideString("filename"));
  const auto hash = ToEnum<EHashMethod>(param.asInteger("hash"));
  functions->Hash(filename, hash, ClientGone(sender), result);
}

// Differs from FuncHash in the extra filesize, which is passed on as the client gave it and is not
// compared with the file here.
void TAppSrv_Module::FuncHashAsync(TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string filename = MakeFilename(param.asWideString("filename"));
  const auto hash = ToEnum<EHashMethod>(param.asInteger("hash"));
  const std::int64_t filesize = param.asLargeInt("filesize");
  functions->HashAsync(filename, hash, filesize, ClientGone(sender), result);
}

void TAppSrv_Module::FuncGetSettings(TRtcRequestContext& sender, TRtcFunctionInfo&, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  // The operation must fill the record first. The changes below edit its answer, and a password
  // blanked earlier could be written again.
  functions->GetSettings(result);
  // An answer that is not a record is returned as the operation left it. For a caller without
  // administrator rights, including one with no session, the password field is set to empty text
  // and so is still present.
  if (auto* record = result.asRecord()) {
    record->setBoolean("impersonation", ImpersonateEnabled());
    // The stored password hash is for administrators only.
    if (!SessionIsAdmin(sender.Session())) record->setWideString("password", "");
  }
}

void TAppSrv_Module::FuncSetSettings(TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result) {
  // This check precedes the test for an implementation and the reading of parameters. Anyone but
  // an administrator gets the same error whatever they sent, and nothing has been changed by then.
  if (!SessionIsAdmin(sender.Session())) {
    throw rtl::Exception("You are not authorized to perform this operation!");
  }
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string twmsaddress = param.asWideString("TWMSaddress");
  const std::string password = param.asWideString("password");
  const bool resetpasswordtoblank = param.asBoolean("resetpasswordtoblank");
  const std::int32_t twmsport = param.asInteger("TWMSport");
  const std::int32_t twfsport = param.asInteger("TWFSport");
  const std::int64_t cachesize = param.asLargeInt("cachesize");
  // The two ports are neighbouring integers of the same type, TWMS first and TWFS second, so only
  // their order tells them apart.
  functions->SetSettings(twmsaddress, password, resetpasswordtoblank, twmsport, twfsport, cachesize,
                         result);
}

void TAppSrv_Module::FuncSetShadowCopyMode(TRtcRequestContext& sender, TRtcFunctionInfo& param,
                                           TRtcValue& result) {
  // A mode outside the enumeration is refused before the session keeps it,
  // so the session's later calls carry the mode it had.
  const std::int32_t requested = param.asInteger("mode");
  // The test relies on ESC_Always being the lowest enumerator and ESC_Never the highest, with no
  // gaps between them. ESC_Never itself passes and ESC_Never + 1 throws. A new mode placed outside
  // these two would be refused until the bounds are changed.
  if (requested < ESC_Always || requested > ESC_Never) {
    throw rtl::Exception("Invalid shadow copy mode: " + std::to_string(requested));
  }
  const auto mode = static_cast<EShadowCopyMode>(requested);
  // The mode is kept before the implementation is looked for, so it lasts even when none is
  // attached. Without a session it is not kept, but the operation below still receives it.
  if (TRtcSession* session = sender.Session()) {
    // The lock lives only in this block, so it is released before the same session is handed to
    // GetShadowCopyModeAndUser below.
    auto values = session->LockValues();
    values->setInteger("shadowcopymode", mode);
  }
  auto* functions = Functions();
  if (functions == nullptr) return;
  std::string user;
  (void)GetShadowCopyModeAndUser(sender.Session(), user);
  // Passes the mode checked above. The one returned with the user is ignored, as only the name was
  // needed.
  functions->SetShadowCopyMode(mode, user, result);
}

void TAppSrv_Module::FuncGetShadowCopyState(TRtcRequestContext& sender, TRtcFunctionInfo&, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  std::string user;
  (void)GetShadowCopyModeAndUser(sender.Session(), user);
  functions->GetShadowCopyState(user, result);
}

// Lets the operation write the version record, then adds the login method worked out from the
// current settings. An answer that is not a record gets no login method, and the settings are not
// loaded for it.
void TAppSrv_Module::FuncGetVersionInfo(TRtcRequestContext& sender, TRtcFunctionInfo&, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  functions->GetVersionInfo(FFileTCPPort, result);
  if (auto* record = result.asRecord()) {
    TTWFSConfigRecord config;
    bool impersonate = false;
    // The callback fills two locals by reference and the code below reads them at once, so it has
    // to run before GuardAnonymousAnswer returns and must not be put off.
    GuardAnonymousAnswer(sender, [&] {
      config.Load();
      impersonate = ImpersonateEnabled();
    });
    // A non-empty address is all that counts as TWMS being in use; nothing tests here whether it
    // can be reached.
    const bool twms = !config.TWMS_Address.empty();
    ELoginMethod method = ELM_Password;
    // The combined case has to come first, because either single test would also match it. With an
    // address and impersonation on, the result is ELM_TWMSWithImpersonation; with only the
    // address, ELM_TWMS; with neither, the initial ELM_Password stands.
    if (twms && impersonate) {
      method = ELM_TWMSWithImpersonation;
    } else if (impersonate) {
      method = ELM_Impersonation;
    } else if (twms) {
      method = ELM_TWMS;
    }
    record->setInteger("loginmethod", method);
  }
}

// Answers null and does nothing else. It never asks for the implementation, so the answer is the
// same whether or not one is attached.
void TAppSrv_Module::FuncShutdownRequest(TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue& result) {
  result.setNull();
}

// Asking about a delta job and aborting it share this one call, and the abort flag tells the
// operation which is meant. The session user is passed so that the job can be matched to its
// owner.
void TAppSrv_Module::FuncQueryDelta(TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string filename = MakeFilename(param.asWideString("filename"));
  const bool abort = param.asBoolean("abort");
  functions->QueryDelta(filename, abort, SessionUser(sender.Session()), result);
}

// Needs the mode as well as the user, unlike FuncQueryDelta, so it calls GetShadowCopyModeAndUser
// directly and not through SessionUser.
void TAppSrv_Module::FuncRequestDeltaHash(TRtcRequestContext& sender, TRtcFunctionInfo& param,
                                          TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  std::string user;
  const EShadowCopyMode mode = GetShadowCopyModeAndUser(sender.Session(), user);
  const std::string filename = MakeFilename(param.asWideString("filename"));
  functions->RequestDeltaHash(filename, user, mode, result);
}

// Takes no parameters, but passes the client-gone callback so that long work can stop when nobody
// is waiting for the answer.
void TAppSrv_Module::FuncRequestRansomDetectState(TRtcRequestContext& sender, TRtcFunctionInfo&,
                                                  TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  functions->RequestRansomDetectState(ClientGone(sender), result);
}

void TAppSrv_Module::FuncInitRansomDetection(TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string filename = MakeFilename(param.asWideString("filename"));
  const std::string md5hash = param.asWideString("md5hash");
  // Read as a byte array whatever kind the value has, without the view that FuncUploadPart tries
  // first for its data.
  const platform::rtc::RtcByteArray data = param.asByteArray("data");
  functions->InitRansomDetection(filename, md5hash, data, result);
}

// The path is mapped like any other, even though the question is about a drive, so the path rules
// apply before the operation sees it.
void TAppSrv_Module::FuncDoesDriveExist(TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
  auto* functions = Functions();
  if (functions == nullptr) return;
  const std::string path = MakeFilename(param.asWideString("path"));
  const bool flushdrive = param.asBoolean("flushdrive");
  functions->DoesDriveExist(path, flushdrive, result);
}

}  // namespace twp
