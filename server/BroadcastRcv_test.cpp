/*
 * Tests the discovery responder in two ways: by calling AnswerDiscovery directly, and by sending
 * real UDP datagrams over loopback. Listen port 0 lets the system pick a free port, which the
 * socket tests read back through ListenPort before aiming a client at it. A fixed host name passed
 * to the constructor makes the expected bytes predictable.
 */
#include "server/BroadcastRcv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "foundation/WindowsInfo.h"

namespace twp {
namespace {

// A client socket on loopback that sends datagrams to the responder.
class DiscoveryClient {
 public:
  explicit DiscoveryClient(std::uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~DiscoveryClient() { close(fd_); }

  void Send(std::string_view bytes) {
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof(to_));
  }
  // The next answer, or nullopt when none arrives within `ms`.
  std::optional<std::string> Receive(int ms) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both count as no answer, so recvfrom is reached only
    // when it will not block.
    if (poll(&p, 1, ms) != 1) return std::nullopt;
    char buf[512];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    from_port_ = ntohs(from.sin_port);
    return std::string(buf, static_cast<std::size_t>(n));
  }
  std::uint16_t FromPort() const { return from_port_; }

 private:
  int fd_;
  sockaddr_in to_{};
  std::uint16_t from_port_ = 0;
};

TEST(TBroadcastRcvTest, AnswersOnlyAQuestionMark) {
  TBroadcastRcv rcv(8080, 0, [] { return std::string("HOST1"); });
  struct Case { std::string datagram; bool answered; const char* why; };
  const Case cases[] = {
      {"?", true, "the discovery request"},
      {"??", false, "two question marks"},
      {"? ", false, "question mark and a blank"},
      {"", false, "empty datagram"},
      {"hello", false, "any other text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rcv.AnswerDiscovery(c.datagram).empty(), !c.answered) << c.why;
  }
  EXPECT_EQ(rcv.AnswerDiscovery("?"), std::string("HOST1\r8080"));
  // 5 bytes of name, 1 carriage return and 4 digits: no terminating zero is part of the answer.
  EXPECT_EQ(rcv.AnswerDiscovery("?").size(), 10u);
}

TEST(TBroadcastRcvTest, HostNameOutsideAsciiAndUnreadable) {
  // The two bytes C3 B6 are one UTF-8 letter, but each is above 127 and is replaced separately,
  // hence two question marks.
  TBroadcastRcv odd(1, 0, [] { return std::string("h\xC3\xB6st"); });
  EXPECT_EQ(odd.AnswerDiscovery("?"), std::string("h??st\r1"));
  // An empty host name still gives a non-empty answer, so the listener's handler, which stays
  // silent only on an empty one, would send it.
  TBroadcastRcv none(8080, 0, [] { return std::string(); });
  EXPECT_EQ(none.AnswerDiscovery("?"), std::string("\r8080"));
}

TEST(TBroadcastRcvTest, AnswersOverLoopbackFromTheListeningPort) {
  TBroadcastRcv rcv(8123, 0);
  DiscoveryClient client(rcv.ListenPort());
  client.Send("x");
  client.Send("?");
  const auto answer = client.Receive(2000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, GetComputerHostName() + "\r8123");
  // The client's socket is not connected and accepts datagrams from any sender, so the source port
  // has to be checked explicitly.
  EXPECT_EQ(client.FromPort(), rcv.ListenPort());
  EXPECT_FALSE(client.Receive(50).has_value()) << "the other datagram got no answer";
}

TEST(TBroadcastRcvTest, SurvivesAFloodAndStillAnswers) {
  TBroadcastRcv rcv(8080, 0, [] { return std::string("H"); });
  DiscoveryClient flood(rcv.ListenPort());
  for (int i = 0; i < 10000; ++i) flood.Send(i % 2 ? "junk" : "?");
  // A second socket has its own port, so answers queued for the flood cannot be mistaken for the
  // probe's.
  DiscoveryClient probe(rcv.ListenPort());
  // Datagrams may be dropped under load; keep asking until one is answered.
  std::optional<std::string> answer;
  for (int attempt = 0; attempt < 50 && !answer; ++attempt) {
    probe.Send("?");
    answer = probe.Receive(100);
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "H\r8080");
}

}  // namespace
}  // namespace twp
