// The session table: ids, binding to the client address, one request at a time,
// expiry and closing.
#include "platform/rtc/RtcSessionTable.h"

#include <gtest/gtest.h>

#include <set>

namespace twp::platform::rtc {
namespace {

using namespace std::chrono_literals;

// The table has no limits set, so all 200 sessions stay in it after their release, and the set's
// size shows that no id came twice.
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

// Open hands the session over in use, so even the right client gets Locked until the first
// Release. After that, each case changes one part of the look-up and leaves the others right.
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
  // The cast to unsigned char keeps the argument in the range std::tolower accepts.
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
  // The order of the cases matters: the refused look-ups must leave the session free, the Found
  // case takes it, and the last case then meets it in use.
  for (const Case& c : cases) {
    std::shared_ptr<TRtcSession> out;
    EXPECT_EQ(table.Lock(c.id, c.peer, c.forwarded, out), c.expected) << c.why;
    if (c.expected == TRtcSessionLookup::Found) {
      EXPECT_EQ(out.get(), opened.get());
      // Kept beyond the loop so that the session can be released below.
      found = out;
    }
  }
  // False means that the session stays in the table, since nobody asked it to close.
  EXPECT_FALSE(table.Release(found));
  EXPECT_EQ(table.Lock(id, "127.0.0.1", "10.0.0.9", found), TRtcSessionLookup::Found) << "free again after release";
  table.Release(found);
}

// A shared look-up (the file channel's) finds a session whether or not a
// request holds it, and takes nothing: the holder keeps it, others still
// find it locked, and one not in use lives on from the look-up.
TEST(RtcSessionTable, ASharedLookupNeverWaitsAndTakesNothing) {
  TRtcSessionTable table;
  auto held = table.Open("127.0.0.1", "", 10s);
  const std::string id = held->ID();
  std::shared_ptr<TRtcSession> out;
  EXPECT_EQ(table.Share(id, "127.0.0.1", "", out), TRtcSessionLookup::Found) << "found while a request holds it";
  EXPECT_EQ(out.get(), held.get());
  EXPECT_EQ(table.Share(id, "127.0.0.2", "", out), TRtcSessionLookup::NotFound) << "bound to its client all the same";
  std::shared_ptr<TRtcSession> locked;
  EXPECT_EQ(table.Lock(id, "127.0.0.1", "", locked), TRtcSessionLookup::Locked) << "its holder still holds it";
  EXPECT_EQ(table.InUseCount(), 1u);
  table.Release(held);

  const auto before = TRtcSession::Clock::now();
  EXPECT_EQ(table.Share(id, "127.0.0.1", "", out), TRtcSessionLookup::Found);
  EXPECT_EQ(table.InUseCount(), 0u) << "a shared look-up leaves it free";
  EXPECT_EQ(table.Lock(id, "127.0.0.1", "", locked), TRtcSessionLookup::Found);
  table.Release(locked);
  // The shared look-up and the later release each set the expiry to at least before + 10 s, so a
  // sweep at before + 9 s must find nothing.
  EXPECT_TRUE(table.RemoveExpired(before + 9s).empty()) << "renewed from the look-up";

  // The session is free at this point, so Close() only marks it; Share has to refuse it although
  // no sweep has taken it out yet.
  held->Close();
  EXPECT_EQ(table.Share(id, "127.0.0.1", "", out), TRtcSessionLookup::NotFound) << "a closing session is gone";
  auto expired = table.Open("127.0.0.1", "", 0ms);
  table.Release(expired);
  EXPECT_EQ(table.Share(expired->ID(), "127.0.0.1", "", out), TRtcSessionLookup::NotFound) << "an expired one too";
}

// Sweeps are given made-up times instead of waiting. With a keep-alive of 10 s, the session must
// survive a sweep 9 s after its release and go at 11 s.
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

// A keep-alive of 0 ms puts the expiry at the moment of release. An expiry equal to the current
// time counts as passed, so Lock refuses the session without any sleep in the test.
TEST(RtcSessionTable, ExpiredSessionIsNotFoundEvenBeforeTheSweep) {
  TRtcSessionTable table;
  auto session = table.Open("127.0.0.1", "", 0ms);
  table.Release(session);
  std::shared_ptr<TRtcSession> out;
  EXPECT_EQ(table.Lock(session->ID(), "127.0.0.1", "", out), TRtcSessionLookup::NotFound);
}

// Covers both ways out: a session closed while in use is removed by its own Release, and one
// closed while free waits for the sweep.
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
  // The 600 s are far from over; the closing mark alone makes the sweep take the session.
  EXPECT_EQ(table.RemoveExpired(TRtcSession::Clock::now()).size(), 1u);
  EXPECT_EQ(table.Count(), 0u);
}

// At a bound, the oldest session without a logged-on user that no request
// uses makes room; sessions with a user are never closed for a newcomer.
TEST(RtcSessionTable, AtABoundTheOldestSessionWithoutALogonMakesRoom) {
  TRtcSessionTable table;
  table.SetLimits({/*MaxSessions=*/5, /*MaxPerAddress=*/3, 0ms});
  auto a1 = table.Open("10.0.0.1", "", 600s);
  auto a2 = table.Open("10.0.0.1", "", 600s);
  auto a3 = table.Open("10.0.0.1", "", 600s);
  // Takes a1 off the lists of sessions without a user, which leaves a2 as the oldest there,
  // followed by a3.
  table.SetLoggedOn(*a1, true);
  // MakeRoom passes over sessions in use, so they must be released before one can be closed.
  for (auto* s : {&a1, &a2, &a3}) table.Release(*s);

  TRtcSessionOpenReport report;
  // The address holds 3 of 3, so a2 is closed and a4 takes its place; the total is then 3 of 5,
  // and that bound is not met.
  auto a4 = table.Open("10.0.0.1", "", 600s, &report);
  ASSERT_NE(a4, nullptr);
  EXPECT_TRUE(report.address_bound);
  ASSERT_EQ(report.closed.size(), 1u);
  EXPECT_EQ(report.closed[0], a2) << "the oldest without a user, not the logged-on a1";
  EXPECT_EQ(table.Find(a2->ID()), nullptr);

  // a4 is in use; a3 is the only one left to close, then nobody is.
  table.SetLoggedOn(*a3, true);
  TRtcSessionOpenReport full;
  // The address is at 3 again with a1, a3 and a4. Only a4 is without a user, and it is still in
  // use, so the list offers nothing to close.
  EXPECT_EQ(table.Open("10.0.0.1", "", 600s, &full), nullptr) << "all with a user or in use";
  EXPECT_TRUE(full.closed.empty());

  // The bound in all: two more from another address fill it; the next one
  // closes the oldest unlogged anywhere (a4, once released).
  table.Release(a4);
  // b1 and b2 bring the total to 5: a1, a3, a4, b1 and b2.
  auto b1 = table.Open("10.0.0.2", "", 600s);
  auto b2 = table.Open("10.0.0.2", "", 600s);
  ASSERT_NE(b2, nullptr);
  TRtcSessionOpenReport total;
  // The second address has only 2 of 3, so the total bound decides. The overall list reads a4, b1,
  // b2, and a4 is both the oldest and free.
  auto b3 = table.Open("10.0.0.2", "", 600s, &total);
  ASSERT_NE(b3, nullptr);
  EXPECT_TRUE(total.total_bound);
  ASSERT_EQ(total.closed.size(), 1u);
  EXPECT_EQ(total.closed[0], a4);
  EXPECT_EQ(table.Count(), 5u);

  // A user logging off queues the session as the newest without one.
  table.SetLoggedOn(*a1, false);
  // RemoveAll also answers b1, b2 and b3, which are still in use, next to a1 and a3.
  EXPECT_EQ(table.RemoveAll().size(), 5u);
}

TEST(RtcSessionTable, ASessionWithoutALogonLivesThePreLogonTime) {
  TRtcSessionTable table;
  table.SetLimits({0, 0, 50ms});
  auto waiting = table.Open("127.0.0.1", "", 600s);
  auto logged = table.Open("127.0.0.1", "", 600s);
  // Has to come before the release, because Release works out the expiry: waiting gets 50 ms and
  // logged gets its full 600 s.
  table.SetLoggedOn(*logged, true);
  table.Release(waiting);
  table.Release(logged);
  // A sweep time 100 ms ahead lies past the first expiry and well before the second.
  const auto removed = table.RemoveExpired(TRtcSession::Clock::now() + 100ms);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], waiting);
  EXPECT_NE(table.Find(logged->ID()), nullptr) << "a logged-on session keeps its keep-alive";
}

}  // namespace
}  // namespace twp::platform::rtc
