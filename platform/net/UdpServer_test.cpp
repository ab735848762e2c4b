// A UDP listener whose thread the system refuses.
#include "platform/net/UdpServer.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/rtl/RefusedThreads_test.h"
#include "platform/rtl/SysUtils.h"

namespace twp::platform::net {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The caller learns why nobody listens, and no port stays held for nobody.
TEST(UdpServer, ARefusedThreadIsReportedAndHoldsNoPort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as an account with a thread limit";
  const std::string answer = twp::testing::WithThreadsRefused([] {
    UdpServer server(0, [](std::string_view, const UdpPeer&, const UdpServer::Reply&) {});
    try {
      server.Start();
      return std::string("started");
    } catch (const rtl::Exception& e) {
      return std::string(server.Active() ? "active, " : "") + (server.LocalPort() != 0 ? "bound, " : "") +
             e.Message();
    }
  });
  EXPECT_THAT(answer, StartsWith("The UDP listener's thread could not be started"));
  EXPECT_THAT(answer, HasSubstr("Resource temporarily unavailable"));
  EXPECT_THAT(answer, EndsWith("the port is not served"));
}

}  // namespace
}  // namespace twp::platform::net
