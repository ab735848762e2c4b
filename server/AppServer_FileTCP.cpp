// The TCP file channel: whole files in one stream per command, on the port
// after the HTTP port. A connection is clear until the client sends "/START";
// from then on the cipher filter (TTWFSIntercept) enciphers both directions.
//
// One call of FileTCPServerExecute serves one command on a thread of the
// connection's own, handed over once the command's line has come whole:
//   "/START"                      the filter starts enciphering; no answer
//   "/UPLOADEX", "/UPLOADEXV2"    a file from the client into the named file
//   "/DOWNLOADEX", "/DOWNLOADEXV2" the named file to the client
// A transfer names its session (opened and logged on through the remote
// functions, from the same address) and one file (Base64 of its UTF-8 path),
// which passes MakeFilename like every remote call's paths; it runs as the
// session user when impersonation applies, the user its session had when
// its session line was read. Until the session is known, the
// peer is nobody: no thread waits long for its session line
// (FileTCPServerTransfer runs once the line is whole), and the server cuts
// a command or session line that is not whole within the line time.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "foundation/TWFSCommon.h"
#include "foundation/WinVSS.h"
#include "platform/net/TcpConnection.h"
#include "platform/rtl/NetEncoding.h"
#include "platform/win/FileStream.h"
#include "platform/win/Identity.h"
#include "server/AppServer_Module.h"
#include "server/DeltaJobs.h"
#include "server/ServiceSettings.h"

namespace twp {

namespace net = platform::net;
namespace rtl = platform::rtl;
namespace win = platform::win;

namespace {

constexpr auto kIncorrectCommandPause = std::chrono::milliseconds(500);

TTWFSIntercept& Filter(net::TcpConnection& c) { return *static_cast<TTWFSIntercept*>(c.Intercept()); }

std::string SequenceError(const std::string& received) {
  return "Sequence error. Expected OK, received \"" + received + "\"";
}

// Reads a line that must be "OK".
void ExpectOK(net::TcpConnection& c) {
  const std::string answer = c.ReadLn();
  if (answer != "OK") throw rtl::Exception(SequenceError(answer));
}

// The thread runs as the service again when the transfer ends, however it ends.
class LeaveOnExit {
 public:
  explicit LeaveOnExit(TAppSrv_Module::TRtcSession* session) : session_(session) {}
  ~LeaveOnExit() { TAppSrv_Module::LeaveSessionUser(session_); }
  LeaveOnExit(const LeaveOnExit&) = delete;
  LeaveOnExit& operator=(const LeaveOnExit&) = delete;

 private:
  TAppSrv_Module::TRtcSession* session_;
};

// "/UPLOADEX": an 8-byte length and that many bytes into the file, then "OK".
// "/UPLOADEXV2": an 8-byte size, "OK", the bytes as one cipher stream, "OK".
// Any failure answers "Error creating file: ..." (after the file is closed)
// and ends the connection: the client may still be sending file data.
// A delta upload that the user started for the file (uploadstart with a
// delta method) takes the stream into the job's file, as its parts would go
// there: the named file is the service's real one and must stay as it is.
void Upload(net::TcpConnection& c, const std::string& filename, const std::string& user, bool v2) {
  TTWFSIntercept& filter = Filter(c);
  bool in_stream = false;
  std::string target = filename;
  std::optional<win::TServiceIdentityScope> as_service;
  TDeltaJobInfo job;
  if (DeltaJobs()->FindProcessByActualName(filename, user, job) && job.AwaitsUpload()) {
    target = job.TempFileName;
    as_service.emplace();
  }
  try {
    {
      // The size comes, and the buffers are taken, before the file is
      // created: a refusal leaves a file it would have replaced as it was.
      // The client sends the size either way, so nothing changes on the wire.
      const std::int64_t size = c.ReadInt64();
      if (size < 0) throw rtl::Exception("Invalid file size: " + std::to_string(size));
      c.ReserveStream(size);
      win::TFileStream file(target, win::fmCreate | win::fmShareExclusive);
      if (v2) {
        c.WriteLn("OK");
        filter.InitStreamTransfer(size);
        in_stream = true;
      }
      c.ReadStream(file, size);
      if (v2) {
        filter.ResetStreamTransfer();
        in_stream = false;
      }
    }
    // Closed before the answer, so that the client's next step (renaming the
    // file, setting its dates) never meets it still open.
    c.WriteLn("OK");
  } catch (const net::EConnectionEnded&) {
    throw;  // nobody left to answer
  } catch (const rtl::Exception& e) {
    if (in_stream) filter.ResetStreamTransfer();
    c.WriteLn("Error creating file: " + e.Message());
    c.Close();
  }
}

// "/DOWNLOADEX": the size as an 8-byte integer, the bytes, "OK".
// "/DOWNLOADEXV2": the size as a decimal line, the client's "OK", the bytes
// as one cipher stream, the client's "OK".
// A failure before any file data answers "Error reading file: ..." and the
// connection serves on; once file data is on its way the client would read
// the text as data, so the connection ends instead.
// A hash file or patch of the user's own delta job is read as the service,
// from the service's private folder, once the job list has found it.
void Download(net::TcpConnection& c, const std::string& filename, const std::string& user, bool v2) {
  TTWFSIntercept& filter = Filter(c);
  bool in_stream = false;
  bool in_payload = false;
  std::optional<win::TServiceIdentityScope> as_service;
  TDeltaJobInfo job;
  if (DeltaJobs()->FindProcessByOutputName(filename, user, job) && job.HasPrivateOutput()) as_service.emplace();
  try {
    {
      const TVSSHelper keep_shadow_in_use(filename, user);
      win::TFileStream file(filename, win::fmOpenRead | win::fmShareDenyWrite);
      const std::int64_t size = file.Size();
      if (size < 0) throw rtl::Exception("The size of the file cannot be read");
      // The buffers are taken before the size goes out: a refusal is still
      // an error line the client can read.
      c.ReserveStream(size);
      if (v2) {
        c.WriteLn(std::to_string(size));
        ExpectOK(c);
        filter.InitStreamTransfer(size);
        in_stream = true;
      } else {
        c.WriteInt64(size);
      }
      in_payload = size > 0;
      c.WriteStream(file, size);
      in_payload = false;
      if (v2) {
        filter.ResetStreamTransfer();
        in_stream = false;
      }
    }
    // The file is closed before the last "OK", for the same reason as above.
    if (v2) {
      ExpectOK(c);
    } else {
      c.WriteLn("OK");
    }
  } catch (const net::EConnectionEnded&) {
    throw;  // nobody left to answer
  } catch (const rtl::Exception& e) {
    if (in_stream) filter.ResetStreamTransfer();
    if (in_payload) {
      c.Abort();
      return;
    }
    c.WriteLn("Error reading file: " + e.Message());
  }
}

}  // namespace

void TAppSrv_Module::FileTCPServerConnect(net::TcpConnection& connection) {
  std::string start_key;
  std::string iv_text;
  GetFileChannelCipherTexts(start_key, iv_text);
  connection.SetIntercept(std::make_unique<TTWFSIntercept>(start_key, iv_text));
}

void TAppSrv_Module::FileTCPServerExecute(net::TcpConnection& c) {
  // Whole already: the server hands a command over once its line has come.
  const std::string command = c.ReadLn();
  if (command == "/START") {
    Filter(c).StartCrypto();
    return;
  }
  const bool upload = command == "/UPLOADEX" || command == "/UPLOADEXV2";
  const bool download = command == "/DOWNLOADEX" || command == "/DOWNLOADEXV2";
  if (!upload && !download) {
    c.WriteLn("Error: Cannot transfer file, incorrect command: " + command);
    // The client pays the pause before its next command is read; no thread
    // waits it out, or a flood of wrong lines would hold one per connection.
    c.PauseBeforeNext(kIncorrectCommandPause);
    return;
  }
  if (command == "/UPLOADEXV2" || command == "/DOWNLOADEXV2") c.WriteLn("OK");
  c.AfterNextLine([this, command](net::TcpConnection& next) { FileTCPServerTransfer(next, command); });
}

void TAppSrv_Module::FileTCPServerTransfer(net::TcpConnection& c, const std::string& command) {
  const bool upload = command == "/UPLOADEX" || command == "/UPLOADEXV2";
  const bool v2 = command == "/UPLOADEXV2" || command == "/DOWNLOADEXV2";
  // Whole already, as the command's line was.
  const std::string sid = c.ReadLn();
  std::shared_ptr<TRtcSession> session;
  // One reading of the session's user decides the whole transfer: the
  // check, the name its look-ups use, and whom it runs as. A logon of the
  // session meanwhile changes none of them.
  TSessionUser who;
  if (FindSession(sid, c.PeerAddr(), session)) who = ReadSessionUser(session.get());
  if (who.user.empty()) {
    c.WriteLn("Error: Cannot transfer file, Session ID does not exist!");
    return;
  }
  std::string secret;
  std::string cryptokey;
  {
    auto values = session->LockValues();
    secret = values->asText("secret");
    cryptokey = values->asText("cryptokey");
  }
  c.WriteLn(secret);
  // The session's own key takes over from the next line on, in both
  // directions; only for the second-version commands of an enciphered
  // connection.
  if (v2 && !Filter(c).NoEncryption() && !cryptokey.empty()) Filter(c).SetKey(cryptokey);

  // A name that cannot be decoded or lies outside the sandbox ends the
  // connection without an answer.
  std::string name;
  if (!rtl::Base64Decode(c.ReadLn(), name)) throw rtl::EConvertError("Invalid Base64 text");
  const std::string filename = MakeFilename(name);
  if (v2) c.WriteLn("OK");

  try {
    EnterSessionUser(who);
  } catch (const rtl::Exception&) {
    // Nothing of an impersonated user's runs under the service's account,
    // nor under a token a later logon of the session has closed.
    c.WriteLn("Error: Cannot transfer file, the session user could not be logged on");
    return;
  }
  const LeaveOnExit leave(session.get());
  if (upload) {
    Upload(c, filename, who.user, v2);
  } else {
    Download(c, filename, who.user, v2);
  }
}

}  // namespace twp
