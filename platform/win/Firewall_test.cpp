/*
 * Runs the recording policy on a rules file in a temporary folder made anew for each test. The
 * cases cover the round trip through the file, rules refused on the way in, and a malformed file
 * refused on the way out.
 */
#include "platform/win/Firewall.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/rtl/SysUtils.h"

namespace twp::platform::win {
namespace {

class FirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/twp-fw-XXXXXX";
    // mkdtemp fills in the template in place. The rules file itself is not made here, so a test
    // starts with none.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/firewall.rules";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::string path_;
};

TEST_F(FirewallTest, RulesComeBackAsAdded) {
  TRecordedFirewallPolicy policy(path_);
  EXPECT_TRUE(policy.Rules().empty()) << "no file yet: no rules";
  TFirewallRule first;
  first.Name = "Tidewell Perch (x64)";
  first.Description = "Allow it";
  first.ApplicationName = "/opt/tw perch/TidewellPerch";
  TFirewallRule second = first;
  // Zero profiles and a disabled rule differ from the defaults of TFirewallRule, so a field lost
  // on the way would show.
  second.Profiles = 0;
  second.Enabled = false;
  policy.AddRule(first);
  policy.AddRule(second);

  // A new object reads the rules, which proves they came from the file. Both have the same name,
  // and neither replaces the other.
  const auto rules = TRecordedFirewallPolicy(path_).Rules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].Name, first.Name);
  EXPECT_EQ(rules[0].ApplicationName, first.ApplicationName);
  EXPECT_EQ(rules[0].Direction, NET_FW_RULE_DIR_IN);
  EXPECT_EQ(rules[0].Action, NET_FW_ACTION_ALLOW);
  EXPECT_EQ(rules[0].Profiles, NET_FW_PROFILE2_ALL);
  EXPECT_TRUE(rules[0].Enabled);
  EXPECT_EQ(rules[1].Profiles, 0);
  EXPECT_FALSE(rules[1].Enabled);
}

TEST_F(FirewallTest, RefusesWhatTheFileCannotHold) {
  struct Case { std::string name; std::string app; const char* why; };
  const Case cases[] = {
      {"a\tb", "/x", "a tab would split the fields"},
      {"a", "/x\nforged\t1\t1\t7\t1", "a line break would forge a second rule"},
  };
  TRecordedFirewallPolicy policy(path_);
  for (const auto& c : cases) {
    TFirewallRule rule;
    rule.Name = c.name;
    rule.ApplicationName = c.app;
    EXPECT_THROW(policy.AddRule(rule), rtl::Exception) << c.why;
  }
  EXPECT_TRUE(policy.Rules().empty());
}

TEST_F(FirewallTest, AFileThatDoesNotParseRaises) {
  // The comment line is skipped, and the next splits into one field instead of seven.
  std::ofstream(path_) << "# comment\nname only\n";
  EXPECT_THROW(TRecordedFirewallPolicy(path_).Rules(), rtl::Exception);
}

}  // namespace
}  // namespace twp::platform::win
