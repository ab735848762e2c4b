// The firewall policy that the service keeps its inbound rule in: the stand-in
// for the Windows Firewall policy object and its rules collection.
//
// On Linux the service changes no firewall (that is the administrator's, in
// nftables or whatever the machine uses). The policy only records the rules it
// is given in a small text file in the state folder (firewall.rules), so the
// service adds its rule once and an administrator can see what it asked for.
// File format: lines starting with "#" are comments; every other line is one
// rule, its fields separated by tabs, in this order: name, description,
// application, direction (1 inbound), enabled (0/1), profiles (bit mask,
// 7 = domain, private and public), action (1 allow).
//
// Thread-safety: a policy object may be used from one thread at a time; several
// objects (also in several processes) may add rules to one file at once, since
// each rule is appended with a single write.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace twp::platform::win {

enum : long {
  NET_FW_RULE_DIR_IN = 1,
  NET_FW_ACTION_ALLOW = 1,
  NET_FW_PROFILE2_DOMAIN = 1,
  NET_FW_PROFILE2_PRIVATE = 2,
  NET_FW_PROFILE2_PUBLIC = 4,
  NET_FW_PROFILE2_ALL = 7,
};

struct TFirewallRule {
  std::string Name;
  std::string Description;
  std::string ApplicationName;
  long Direction = NET_FW_RULE_DIR_IN;
  bool Enabled = true;
  long Profiles = NET_FW_PROFILE2_ALL;
  long Action = NET_FW_ACTION_ALLOW;
};

class IFirewallPolicy {
 public:
  virtual ~IFirewallPolicy() = default;
  // Every rule of the policy. Raises rtl::Exception when they cannot be read.
  virtual std::vector<TFirewallRule> Rules() = 0;
  // The profiles in force now (bit mask).
  virtual long CurrentProfileTypes() const = 0;
  // Adds a rule (a rule of the same name may already exist). Raises
  // rtl::Exception when it cannot be stored or holds a tab or a line break.
  virtual void AddRule(const TFirewallRule& rule) = 0;
};

// The recording policy on one file. Every profile counts as current unless
// `current_profiles` says otherwise. A missing file holds no rules.
class TRecordedFirewallPolicy : public IFirewallPolicy {
 public:
  explicit TRecordedFirewallPolicy(std::string path, long current_profiles = NET_FW_PROFILE2_ALL);
  std::vector<TFirewallRule> Rules() override;
  long CurrentProfileTypes() const override { return current_profiles_; }
  void AddRule(const TFirewallRule& rule) override;

 private:
  std::string path_;
  long current_profiles_;
};

// <state>/firewall.rules
std::string FirewallRulesPath();

// The policy the service uses: the recording one on FirewallRulesPath().
std::unique_ptr<IFirewallPolicy> CreateFirewallPolicy();

}  // namespace twp::platform::win
