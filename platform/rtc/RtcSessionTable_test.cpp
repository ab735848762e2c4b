// The session table: ids, binding to the client address, one request at a time,
// expiry and closing.
#include "platform/rtc/RtcSessionTable.h"

#include <gtest/gtest.h>

#include <set>

namespace twp::platform::rtc {
namespace {

using namespace std::chrono_literals;

TEST(RtcSessionTable, IdsAre32UpperCaseHexDigitsAndDistinct) {
  TRtcSessionTable table;
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    auto session = table.Open("127.0.0.1", "", 600s);
    ASSERT_EQ(session->ID().size(), 32u);
    EXPECT_EQ(session->ID().find_first_not_of("0123456789ABCDEF"), std::string::npos) << session->ID();
    ids.insert(session->ID());
    table.Release(session);
  }
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(table.Count(), 200u);
}

TEST(RtcSessionTable, LookupIsBoundToTheOpeningClientAndExclusive) {
  TRtcSessionTable table;
  auto opened = table.Open("127.0.0.1", "10.0.0.9", 600s);
  const std::string id = opened->ID();
  std::shared_ptr<TRtcSession> found;
  EXPECT_EQ(table.Lock(id, "127.0.0.1", "10.0.0.9", found), TRtcSessionLookup::Locked) << "still in use by its opener";
  table.Release(opened);

  struct Case {
    std::string id, peer, forwarded;
    TRtcSessionLookup expected;
    const char* why;
  };
  std::string lower = id;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {id, "127.0.0.2", "10.0.0.9", TRtcSessionLookup::NotFound, "other address"},
      {id, "127.0.0.1", "", TRtcSessionLookup::NotFound, "forwarding header missing"},
      {id, "127.0.0.1", "10.0.0.8", TRtcSessionLookup::NotFound, "other forwarded address"},
      {lower, "127.0.0.1", "10.0.0.9", TRtcSessionLookup::NotFound, "ids compare exactly"},
      {"0123456789ABCDEF0123456789ABCDEF", "127.0.0.1", "10.0.0.9", TRtcSessionLookup::NotFound, "unknown id"},
      {id, "127.0.0.1", "10.0.0.9", TRtcSessionLookup::Found, "same client"},
      {id, "127.0.0.1", "10.0.0.9", TRtcSessionLookup::Locked, "second request while the first runs"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<TRtcSession> out;
    EXPECT_EQ(table.Lock(c.id, c.peer, c.forwarded, out), c.expected) << c.why;
    if (c.expected == TRtcSessionLookup::Found) {
      EXPECT_EQ(out.get(), opened.get());
      found = out;
    }
  }
  EXPECT_FALSE(table.Release(found));
  EXPECT_EQ(table.Lock(id, "127.0.0.1", "10.0.0.9", found), TRtcSessionLookup::Found) << "free again after release";
  table.Release(found);
}

TEST(RtcSessionTable, ExpiresAfterItsKeepAliveFromTheEndOfTheLastUse) {
  TRtcSessionTable table;
  auto session = table.Open("127.0.0.1", "", 10s);
  const auto far_future = TRtcSession::Clock::now() + 1h;
  EXPECT_TRUE(table.RemoveExpired(far_future).empty()) << "a session in use never expires";
  table.Release(session);
  const auto released = TRtcSession::Clock::now();
  EXPECT_TRUE(table.RemoveExpired(released + 9s).empty());
  const auto removed = table.RemoveExpired(released + 11s);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].get(), session.get());
  EXPECT_EQ(table.Count(), 0u);
}

TEST(RtcSessionTable, ExpiredSessionIsNotFoundEvenBeforeTheSweep) {
  TRtcSessionTable table;
  auto session = table.Open("127.0.0.1", "", 0ms);
  table.Release(session);
  std::shared_ptr<TRtcSession> out;
  EXPECT_EQ(table.Lock(session->ID(), "127.0.0.1", "", out), TRtcSessionLookup::NotFound);
}

TEST(RtcSessionTable, ClosedSessionLeavesAtTheEndOfItsRequestOrAtTheNextSweep) {
  TRtcSessionTable table;
  auto in_request = table.Open("127.0.0.1", "", 600s);
  in_request->Close();
  EXPECT_TRUE(table.Release(in_request)) << "closing during a request removes it at release";
  EXPECT_EQ(table.Find(in_request->ID()), nullptr);

  auto idle = table.Open("127.0.0.1", "", 600s);
  table.Release(idle);
  idle->Close();
  std::shared_ptr<TRtcSession> out;
  EXPECT_EQ(table.Lock(idle->ID(), "127.0.0.1", "", out), TRtcSessionLookup::NotFound);
  EXPECT_EQ(table.RemoveExpired(TRtcSession::Clock::now()).size(), 1u);
  EXPECT_EQ(table.Count(), 0u);
}

}  // namespace
}  // namespace twp::platform::rtc
