/*
 * Stores each rule as one line of text and parses the file anew on every read. Nothing is cached,
 * so rules added through another object show up at the next call. Adding refuses text that would
 * break the line format, and reading rejects the whole file over one malformed line. Both do their
 * file work as the service identity, even when the calling thread impersonates a user.
 */
#include "platform/win/Firewall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/rtl/SysUtils.h"
#include "platform/win/Identity.h"
#include "platform/win/StateFolder.h"

namespace twp::platform::win {

namespace {

// Both lines start with "#", so Rules skips them. Two writers that find the file empty at once may
// each put the header in, which does no harm for the same reason.
constexpr char kHeader[] =
    "# Firewall rules the TidewellPerch service asked for. Recorded only: no firewall is changed.\n"
    "# name\tdescription\tapplication\tdirection\tenabled\tprofiles\taction\n";

bool HoldsSeparator(const std::string& text) {
  return text.find_first_of("\t\r\n") != std::string::npos;
}

// The whole text must be a number: "7x" stops at the x and fails. Empty text is refused first, as
// strtol would read it as 0. errno is cleared because strtol sets it only on overflow.
bool ParseLong(const std::string& text, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text.c_str(), &end, 10);
  return errno == 0 && end != nullptr && *end == '\0';
}

// Gives one field more than there are tabs, so an empty description still holds its column: "a",
// tab, tab, "b" makes three fields.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

}  // namespace

TRecordedFirewallPolicy::TRecordedFirewallPolicy(std::string path, long current_profiles)
    : path_(std::move(path)), current_profiles_(current_profiles) {}

std::vector<TFirewallRule> TRecordedFirewallPolicy::Rules() {
  TServiceIdentityScope as_service;
  std::vector<TFirewallRule> rules;
  struct stat st {};
  // Tells a missing file, which means no rules, from one that cannot be read. A dangling symbolic
  // link counts as present and raises at the open below.
  if (::lstat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return rules;
    throw rtl::Exception("Cannot read " + path_ + ": " + std::strerror(errno));
  }
  std::ifstream in(path_);
  if (!in) throw rtl::Exception("Cannot read " + path_);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const auto fields = SplitTabs(line);
    TFirewallRule rule;
    long enabled = 0;
    // The field count is tested first, which keeps the indexing that follows within range.
    if (fields.size() != 7 || !ParseLong(fields[3], rule.Direction) || !ParseLong(fields[4], enabled) ||
        !ParseLong(fields[5], rule.Profiles) || !ParseLong(fields[6], rule.Action)) {
      throw rtl::Exception(path_ + " line " + std::to_string(number) + " is not a firewall rule");
    }
    rule.Name = fields[0];
    rule.Description = fields[1];
    rule.ApplicationName = fields[2];
    rule.Enabled = enabled != 0;
    rules.push_back(std::move(rule));
  }
  // getline stops the same way at the end of the file and on a read error. Without this test a
  // partial list would pass for the full one.
  if (in.bad()) throw rtl::Exception("Cannot read " + path_);
  return rules;
}

void TRecordedFirewallPolicy::AddRule(const TFirewallRule& rule) {
  // Checked before the file is opened, so a refused rule does not even create it.
  if (HoldsSeparator(rule.Name) || HoldsSeparator(rule.Description) || HoldsSeparator(rule.ApplicationName)) {
    throw rtl::Exception("A firewall rule cannot hold a tab or a line break");
  }
  TServiceIdentityScope as_service;
  std::ostringstream line;
  line << rule.Name << '\t' << rule.Description << '\t' << rule.ApplicationName << '\t' << rule.Direction
       << '\t' << (rule.Enabled ? 1 : 0) << '\t' << rule.Profiles << '\t' << rule.Action << '\n';
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw rtl::Exception("Cannot write " + path_ + ": " + std::strerror(errno));
  struct stat st {};
  std::string text = line.str();
  // The header joins the first rule in the same write, so the two are not appended separately.
  if (::fstat(fd, &st) == 0 && st.st_size == 0) text = kHeader + text;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved at once, since close may change errno.
  const int err = errno;
  ::close(fd);
  if (!ok) throw rtl::Exception("Cannot write " + path_ + ": " + std::strerror(err));
}

std::string FirewallRulesPath() { return StateFolderPath() + "/firewall.rules"; }

std::unique_ptr<IFirewallPolicy> CreateFirewallPolicy() {
  std::string problem;
  if (!EnsureStateFolder(&problem)) throw rtl::Exception(problem);
  return std::make_unique<TRecordedFirewallPolicy>(FirewallRulesPath());
}

}  // namespace twp::platform::win
