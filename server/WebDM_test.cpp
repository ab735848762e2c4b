// The dormant web module: the service never answers its pages, and its pages,
// when a test links it to a server of its own, say what they should.
#include "server/WebDM.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/rtc/RtcHttpServer.h"
#include "platform/rtc/RtcRawSocket_test.h"
#include "platform/win/PathMapper.h"
#include "server/AppServer_fixture_test.h"

namespace twp {
namespace {

namespace fs = std::filesystem;
namespace rtc = platform::rtc;
using rtc::nettest::RawAnswer;
using rtc::nettest::RawSocket;

// Opens a new connection for each request; the fixed host "h" is what the folder links are later
// expected to contain.
RawAnswer Get(std::uint16_t port, const std::string& target) {
  RawSocket raw(port);
  raw.Send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
  return raw.ReadAnswer();
}

TEST(WebDataModuleTest, TheServiceNeverAnswersItsPages) {
  testing::TestHome();
  testing::TTestServer server;
  for (const char* target : {"/STATUS", "/status", "/FILES?root=%2F", "/files"}) {
    const RawAnswer answer = Get(server.Port(), target);
    // Passes on a refusal as well as on a cut-off answer; only a complete 200 fails.
    EXPECT_FALSE(answer.complete && answer.status_line == "HTTP/1.1 200 OK") << target << ": " << answer.body;
    EXPECT_EQ(answer.body.find("Tidewell Perch"), std::string::npos) << target;
  }
}

TEST(WebDataModuleTest, LinkedToAServerOfItsOwnItShowsCountersFoldersAndFiles) {
  const fs::path dir = fs::path(testing::TestHome()) / "webdm";
  fs::create_directories(dir);
  { std::ofstream(dir / "a.txt") << std::string(40000, 'x'); }
  std::string win_dir;
  ASSERT_TRUE(platform::win::NativeToWindowsName(dir.string(), win_dir));

  // Declared before the server, so it is destroyed after it and the linked provider outlives its
  // user.
  TWebDataModule module;
  rtc::TRtcHttpServerSettings settings;
  settings.ServerAddr = "127.0.0.1";
  // Port 0 lets the system choose a free port, which LocalPort tells once the server listens.
  settings.ServerPort = 0;
  rtc::TRtcHttpServer server(settings);
  server.AddHandler(module.DataProvider());
  server.Listen();

  const RawAnswer status = Get(server.LocalPort(), "/status");
  // Searching backwards from position 0 tests for a prefix; the version number after the "V" is
  // left open.
  EXPECT_EQ(status.body.rfind("<html><title>Tidewell Perch</title><body><br>Tidewell Perch V", 0), 0u) << status.body;
  EXPECT_NE(status.body.find("Total Sessions Count = 0<br>"), std::string::npos) << status.body;
  // The one client counted is the connection that asks for this very page.
  EXPECT_NE(status.body.find("Total Client Connection Count = 1<br>"), std::string::npos) << status.body;

  // The upper-case "ROOT" checks that the item's name is matched without regard to case.
  const RawAnswer folder = Get(server.LocalPort(), "/FILES?ROOT=" + win_dir);
  EXPECT_NE(folder.body.find(">a.txt</a></div>"), std::string::npos) << folder.body;
  EXPECT_NE(folder.body.find("href=\"http://h/files?root="), std::string::npos) << folder.body;

  // "%5C" decodes to the backslash between folder and file name; 40000 bytes need three reads, the
  // last of 8000.
  const RawAnswer file = Get(server.LocalPort(), "/files?root=" + win_dir + "%5Ca.txt");
  EXPECT_EQ(file.body, std::string(40000, 'x')) << "sent in pieces of 16000 bytes, whole";

  const RawAnswer missing = Get(server.LocalPort(), "/files?root=C%3A%5Cno%5Csuch");
  // The page shows the decoded name: "%3A" has become a colon and "%5C" a backslash.
  EXPECT_EQ(missing.body, "<html><header></header><body>Not found: C:\\no\\such</html></body>");
  // An empty query never enters the search loop, so the default comes back.
  EXPECT_EQ(GetQueryParam(rtc::TRtcRequest(), "x", "dflt"), "dflt");
  server.StopListen();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace twp
