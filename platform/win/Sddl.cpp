/*
 * Turns security descriptors written in SDDL into structures and back, and works out how many
 * bytes they take in self-relative form. Parsing goes from the outside in: the descriptor is cut
 * into sections, an ACL section into parenthesised entries, an entry into fields, and each field
 * is matched against constant tables. Formatting walks the same tables in the other direction, so
 * their order decides which alias is written and in what sequence. The helper that finds a fault
 * sets the last error and its callers just pass false up; the caller's descriptor is assigned only
 * after the whole text has parsed.
 */
#include "platform/win/Sddl.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "platform/win/WinError.h"

namespace twp::platform::win {

namespace {

// Well-known SIDs that SDDL names by two letters. Only SIDs this machine can
// resolve are here; the domain-relative aliases (DA, DU, ...) are refused.
struct SidAlias {
  const char* alias;
  // SidToSddl compares this text with what SidToString produces, so it must be spelled exactly
  // that way: a decimal authority and no leading zeros. Otherwise the alias would still parse but
  // would never be written.
  const char* sid;
};
constexpr std::array<SidAlias, 48> kSidAliases = {{
    {"WD", "S-1-1-0"},         {"CO", "S-1-3-0"},          {"CG", "S-1-3-1"},
    {"OW", "S-1-3-4"},         {"NU", "S-1-5-2"},          {"IU", "S-1-5-4"},
    {"SU", "S-1-5-6"},         {"AN", "S-1-5-7"},          {"ED", "S-1-5-9"},
    {"PS", "S-1-5-10"},        {"AU", "S-1-5-11"},         {"RC", "S-1-5-12"},
    {"SY", "S-1-5-18"},        {"LS", "S-1-5-19"},         {"NS", "S-1-5-20"},
    {"WR", "S-1-5-33"},        {"BA", "S-1-5-32-544"},     {"BU", "S-1-5-32-545"},
    {"BG", "S-1-5-32-546"},    {"PU", "S-1-5-32-547"},     {"AO", "S-1-5-32-548"},
    {"SO", "S-1-5-32-549"},    {"PO", "S-1-5-32-550"},     {"BO", "S-1-5-32-551"},
    {"RE", "S-1-5-32-552"},    {"RU", "S-1-5-32-554"},     {"RD", "S-1-5-32-555"},
    {"NO", "S-1-5-32-556"},    {"MU", "S-1-5-32-558"},     {"LU", "S-1-5-32-559"},
    {"IS", "S-1-5-32-568"},    {"CY", "S-1-5-32-569"},     {"ER", "S-1-5-32-573"},
    {"CD", "S-1-5-32-574"},    {"RA", "S-1-5-32-575"},     {"ES", "S-1-5-32-576"},
    {"MS", "S-1-5-32-577"},    {"HA", "S-1-5-32-578"},     {"AA", "S-1-5-32-579"},
    {"RM", "S-1-5-32-580"},    {"UD", "S-1-5-84-0-0-0-0-0"}, {"AC", "S-1-15-2-1"},
    {"LW", "S-1-16-4096"},     {"ME", "S-1-16-8192"},      {"MP", "S-1-16-8448"},
    {"HI", "S-1-16-12288"},    {"SI", "S-1-16-16384"},     {"AS", "S-1-18-1"},
}};
// Aliases relative to a domain or to this machine's account database, which
// has no Windows SID here.
constexpr std::array<const char*, 16> kUnmappedAliases = {
    "DA", "DG", "DU", "DD", "DC", "CA", "SA", "EA", "PA", "RS", "LA", "LG", "RO", "AP", "CN", "KA"};

// The same pair serves both directions: parsing ORs the mask in, formatting looks for the mask and
// writes the alias.
struct Right {
  const char* alias;
  DWORD mask;
};
// Whole-mask aliases, tried first when formatting.
constexpr std::array<Right, 7> kWholeRights = {{
    {"FA", 0x1F01FF}, {"FR", 0x120089}, {"FW", 0x120116}, {"FX", 0x1200A0},
    {"KA", 0xF003F},  {"KR", 0x20019},  {"KW", 0x20006},
}};
// Single-bit aliases, in the order Windows writes them.
constexpr std::array<Right, 17> kBitRights = {{
    {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000},
    {"CC", 0x1},        {"DC", 0x2},        {"LC", 0x4},        {"SW", 0x8},
    {"RP", 0x10},       {"WP", 0x20},       {"DT", 0x40},       {"LO", 0x80},
    {"CR", 0x100},      {"SD", 0x10000},    {"RC", 0x20000},    {"WD", 0x40000},
    {"WO", 0x80000},
}};
// Mandatory-label rights (no-write-up, no-read-up, no-execute-up).
constexpr std::array<Right, 3> kLabelRights = {{{"NW", 0x1}, {"NR", 0x2}, {"NX", 0x4}}};
// Accepted when parsing only. KX has the same mask as KR, so a descriptor read with KX is written
// back with KR.
constexpr std::array<Right, 1> kOtherRights = {{{"KX", 0x20019}}};

struct AceFlag {
  const char* alias;
  std::uint8_t bit;
};
// Flags are written in this order whatever order they were read in. SA and FA mean audit flags
// here, while FA in the rights field is a file mask; the position of the field decides which table
// is searched.
constexpr std::array<AceFlag, 7> kAceFlags = {{
    {"OI", OBJECT_INHERIT_ACE},
    {"CI", CONTAINER_INHERIT_ACE},
    {"NP", NO_PROPAGATE_INHERIT_ACE},
    {"IO", INHERIT_ONLY_ACE},
    {"ID", INHERITED_ACE},
    {"SA", SUCCESSFUL_ACCESS_ACE_FLAG},
    {"FA", FAILED_ACCESS_ACE_FLAG},
}};

// The list an entry may stand in. ParseAce refuses an entry whose type belongs to the other list,
// such as an AU entry under D:.
enum class AclKind { kDacl, kSacl };

// What the parser must know about an entry before reading the rest of it: which ACL accepts it,
// whether the GUID fields may be filled, and whether it has six fields or seven.
struct AceType {
  const char* name;
  AclKind where;
  bool object;    // carries object GUIDs
  bool extended;  // carries a condition or attribute after the SID
};
constexpr std::array<AceType, 15> kAceTypes = {{
    {"A", AclKind::kDacl, false, false},  {"D", AclKind::kDacl, false, false},
    {"OA", AclKind::kDacl, true, false},  {"OD", AclKind::kDacl, true, false},
    {"XA", AclKind::kDacl, false, true},  {"XD", AclKind::kDacl, false, true},
    {"ZA", AclKind::kDacl, true, true},   {"AU", AclKind::kSacl, false, false},
    {"AL", AclKind::kSacl, false, false}, {"OU", AclKind::kSacl, true, false},
    {"OL", AclKind::kSacl, true, false},  {"ML", AclKind::kSacl, false, false},
    {"XU", AclKind::kSacl, false, true},  {"RA", AclKind::kSacl, false, true},
    {"SP", AclKind::kSacl, false, false},
}};

// The match is exact and respects case. The result points into the constant table, so it stays
// valid for good; null means the type is unknown.
const AceType* FindAceType(std::string_view name) {
  for (const AceType& t : kAceTypes) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

// Reads decimal, or hex after 0x, and requires the whole text to be digits: a sign, a space or
// trailing text fails, as does a value above `max`. A leading zero does not mean octal, so 010 is
// ten. `out` is untouched on failure.
bool ParseNumber(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty()) return false;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return false;
  out = v;
  return true;
}

// A SID field: an alias or an S- string. Sets the last error on failure.
bool ParseSidField(std::string_view text, Sid& out) {
  // No S- string is two characters long, so such text can only be an alias. One that is known but
  // has no SID here gets ERROR_NONE_MAPPED, which lets a caller tell it from a misspelt one.
  if (text.size() == 2) {
    for (const SidAlias& a : kSidAliases) {
      if (text == a.alias) return ParseSidString(a.sid, out);
    }
    for (const char* a : kUnmappedAliases) {
      if (text == a) return FailWithError(ERROR_NONE_MAPPED);
    }
    return FailWithError(ERROR_INVALID_SID);
  }
  if (!ParseSidString(text, out)) return FailWithError(ERROR_INVALID_SID);
  return true;
}

// Takes either one number or a run of two-letter aliases, never a mix. GRGW gives 0x80000000 |
// 0x40000000 = 0xC0000000, and an empty field is a mask of 0. On failure `out` may already hold
// the bits of earlier tokens, so it must not be used then.
bool ParseRights(std::string_view text, DWORD& out) {
  out = 0;
  if (text.empty()) return true;
  // No alias starts with a digit, so the first character is enough to choose the form.
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    std::uint64_t v = 0;
    if (!ParseNumber(text, 0xFFFFFFFFu, v)) return false;
    out = static_cast<DWORD>(v);
    return true;
  }
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string_view token = text.substr(i, 2);
    bool found = false;
    auto look = [&](const auto& table) {
      for (const Right& r : table) {
        if (!found && token == r.alias) {
          out |= r.mask;
          found = true;
        }
      }
    };
    look(kWholeRights);
    look(kBitRights);
    look(kLabelRights);
    look(kOtherRights);
    if (!found) return false;
  }
  return true;
}

// Unlike the rights field, this one has no numeric form. A repeated flag is harmless, since its
// bit is simply set again.
bool ParseAceFlags(std::string_view text, std::uint8_t& out) {
  out = 0;
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string_view token = text.substr(i, 2);
    bool found = false;
    for (const AceFlag& f : kAceFlags) {
      if (token == f.alias) {
        out |= f.bit;
        found = true;
      }
    }
    if (!found) return false;
  }
  return true;
}

// 8-4-4-4-12 hex digits; kept lower case as Windows writes it.
bool ParseGuid(std::string_view text, std::string& out) {
  // An empty field means that the entry names no GUID; it is kept as an empty string, which
  // AclLength counts as zero bytes.
  if (text.empty()) {
    out.clear();
    return true;
  }
  if (text.size() != 36) return false;
  std::string g;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The dashes of the 36 characters fall after 8, 12, 16 and 20 hex digits, which puts them at
    // indexes 8, 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      g += c;
    } else {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      g += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  out = std::move(g);
  return true;
}

// True when parentheses balance in `text` and never close below zero.
bool Balanced(std::string_view text) {
  int depth = 0;
  bool in_quote = false;
  for (char c : text) {
    if (c == '"') in_quote = !in_quote;
    // Parentheses inside a quoted string are plain text and must not change the depth.
    if (in_quote) continue;
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return false;
  }
  return depth == 0 && !in_quote;
}

// Splits an entry's inside at the semicolons outside parentheses and quotes.
std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  int depth = 0;
  bool in_quote = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') in_quote = !in_quote;
    if (in_quote) continue;
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ';' && depth == 0) {
      fields.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last field has no semicolon after it, so it is added here; even empty text therefore
  // yields one field.
  fields.push_back(text.substr(start));
  return fields;
}

// Eight bytes hold the revision, the count and the 48-bit authority, and each sub-authority adds
// four. S-1-5-32-544 has two of them and takes 16 bytes.
DWORD SidLength(const Sid& sid) { return 8 + 4 * static_cast<DWORD>(sid.sub.size()); }

// The eight bytes at the start are the ACL header. Each entry has a header and a mask of four
// bytes each, then its SID; a condition or attribute is counted by the length of its text.
DWORD AclLength(const Acl& acl) {
  DWORD len = 8;
  for (const Ace& ace : acl.aces) {
    DWORD a = 8 + SidLength(ace.sid) + static_cast<DWORD>(ace.extra.size());
    // Object entries add a four-byte flags field that tells which GUIDs follow, and 16 bytes for
    // each GUID present.
    if (FindAceType(ace.type) && FindAceType(ace.type)->object) {
      a += 4 + (ace.object_guid.empty() ? 0 : 16) + (ace.inherit_guid.empty() ? 0 : 16);
    }
    // Entries are padded to a multiple of four bytes: 21 becomes 24, while 20 stays 20.
    len += (a + 3) & ~3u;
  }
  return len;
}

// `inside` is the entry without its outer parentheses. `ace` may be partly filled when this fails,
// so the caller must drop it.
bool ParseAce(std::string_view inside, AclKind kind, Ace& ace) {
  const std::vector<std::string_view> f = SplitFields(inside);
  // Checked before anything else because the code below indexes the fields directly.
  if (f.size() < 6) return FailWithError(ERROR_INVALID_ACL);
  const AceType* type = FindAceType(f[0]);
  if (!type || type->where != kind) return FailWithError(ERROR_INVALID_ACL);
  if (f.size() != (type->extended ? 7u : 6u)) return FailWithError(ERROR_INVALID_ACL);
  ace.type = std::string(f[0]);
  if (!ParseAceFlags(f[1], ace.flags)) return FailWithError(ERROR_INVALID_ACL);
  if (!ParseRights(f[2], ace.mask)) return FailWithError(ERROR_INVALID_ACL);
  // GUIDs are refused in an entry whose type cannot carry them; an object entry may leave either
  // one or both empty.
  if ((!type->object && (!f[3].empty() || !f[4].empty())) || !ParseGuid(f[3], ace.object_guid) ||
      !ParseGuid(f[4], ace.inherit_guid)) {
    return FailWithError(ERROR_INVALID_ACL);
  }
  // ParseSidField has already set a more exact error, which must not be replaced by
  // ERROR_INVALID_ACL.
  if (!ParseSidField(f[5], ace.sid)) return false;
  if (type->extended) {
    const std::string_view extra = f[6];
    // The condition or attribute is not interpreted. It is only checked to be enclosed and
    // balanced, then kept as written, parentheses included, so that AceToSddl can put it back
    // unchanged.
    if (extra.size() < 2 || extra.front() != '(' || extra.back() != ')' || !Balanced(extra)) {
      return FailWithError(ERROR_INVALID_ACL);
    }
    ace.extra = std::string(extra);
  }
  return true;
}

// Reads the flags up to the first parenthesis, then the entries. Empty text is valid and gives an
// ACL that is present but has no entries, which is not the same as a null ACL: the first grants
// nobody access, the second does not restrict anyone.
bool ParseAcl(std::string_view text, AclKind kind, Acl& acl) {
  std::size_t i = 0;
  // Flags may come in any order and may repeat. PAI is read as P, then AI.
  while (i < text.size() && text[i] != '(') {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("NO_ACCESS_CONTROL")) {
      acl.null_acl = true;
      i += 17;
    } else if (rest.starts_with("AR")) {
      acl.auto_inherit_req = true;
      i += 2;
    } else if (rest.starts_with("AI")) {
      acl.auto_inherited = true;
      i += 2;
    } else if (rest.starts_with("P")) {
      acl.is_protected = true;
      i += 1;
    } else {
      return FailWithError(ERROR_INVALID_ACL);
    }
  }
  while (i < text.size()) {
    if (text[i] != '(') return FailWithError(ERROR_INVALID_ACL);
    // The entry ends at the parenthesis that closes this one.
    int depth = 0;
    bool in_quote = false;
    std::size_t end = i;
    // A condition has parentheses of its own, so the first closing one need not end the entry. The
    // scan stops where the depth returns to zero, leaving `end` on that parenthesis.
    for (; end < text.size(); ++end) {
      const char c = text[end];
      if (c == '"') in_quote = !in_quote;
      if (in_quote) continue;
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) break;
    }
    // The text ran out before the entry or a quoted string was closed.
    if (end >= text.size()) return FailWithError(ERROR_INVALID_ACL);
    Ace ace;
    if (!ParseAce(text.substr(i + 1, end - i - 1), kind, ace)) return false;
    acl.aces.push_back(std::move(ace));
    i = end + 1;
  }
  // A null ACL has no list at all, so entries beside it would contradict it.
  if (acl.null_acl && !acl.aces.empty()) return FailWithError(ERROR_INVALID_ACL);
  // An ACL's size is a 16-bit field on Windows.
  if (AclLength(acl) > 0xFFFF) return FailWithError(ERROR_INVALID_ACL);
  return true;
}

// Where the section that starts at `from` ends: the next "O:", "G:", "D:" or
// "S:" outside parentheses and quotes.
std::size_t SectionEnd(std::string_view text, std::size_t from) {
  int depth = 0;
  bool in_quote = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') in_quote = !in_quote;
    if (in_quote) continue;
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (depth == 0 && i + 1 < text.size() && text[i + 1] == ':' &&
        (c == 'O' || c == 'G' || c == 'D' || c == 'S')) {
      return i;
    }
  }
  return text.size();
}

// The aliases of `table` whose bits `mask` holds, when together they spell
// every bit of it.
template <std::size_t N>
std::optional<std::string> SpellBits(DWORD mask, const std::array<Right, N>& table) {
  std::string text;
  DWORD rest = mask;
  for (const Right& r : table) {
    if (mask & r.mask) {
      text += r.alias;
      rest &= ~r.mask;
    }
  }
  if (rest != 0) return std::nullopt;
  return text;
}

std::string RightsToSddl(const Ace& ace) {
  const DWORD mask = ace.mask;
  // ParseRights reads an empty field back as 0.
  if (mask == 0) return std::string();
  std::optional<std::string> text;
  // Label rights share their bits with ordinary rights: 0x1 is NW in a label but CC elsewhere, so
  // the entry type picks the table.
  if (ace.type == "ML") {
    text = SpellBits(mask, kLabelRights);
  } else {
    // An exact match must come before the single bits, or 0x20019 would be written as CCSWRPRC
    // instead of KR.
    for (const Right& r : kWholeRights) {
      if (mask == r.mask) return r.alias;
    }
    text = SpellBits(mask, kBitRights);
  }
  if (text) return *text;
  char buf[16];
  // Reached when a bit has no alias. For 0x100001, CC accounts for the low bit but 0x100000
  // remains, so the whole mask is written as 0x100001.
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(mask));
  return buf;
}

std::string AceToSddl(const Ace& ace) {
  std::string text = "(" + ace.type + ";";
  for (const AceFlag& f : kAceFlags) {
    if (ace.flags & f.bit) text += f.alias;
  }
  text += ";" + RightsToSddl(ace) + ";" + ace.object_guid + ";" + ace.inherit_guid + ";" +
          SidToSddl(ace.sid);
  // The seventh field is written only when there is one, because ParseAce refuses an extra field
  // on a plain entry.
  if (!ace.extra.empty()) text += ";" + ace.extra;
  return text + ")";
}

}  // namespace

// Leaves the last error alone, so a caller that reports failure must set it, as ParseSidField
// does. `out` changes only on success.
bool ParseSidString(std::string_view text, Sid& out) {
  if (!text.starts_with("S-1-")) return false;
  text.remove_prefix(4);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the last character so that the part after the final dash is added too.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // One part is the authority and a SID has at most 15 sub-authorities, hence 16. An authority
  // alone, as in S-1-5, is accepted.
  if (parts.empty() || parts.size() > 16) return false;
  Sid sid;
  // The authority is a 48-bit number.
  if (!ParseNumber(parts[0], 0xFFFFFFFFFFFFull, sid.authority)) return false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::uint64_t v = 0;
    // Sub-authorities are decimal only.
    if (parts[i].empty() || !std::isdigit(static_cast<unsigned char>(parts[i][0])) ||
        parts[i].starts_with("0x") || !ParseNumber(parts[i], 0xFFFFFFFFu, v)) {
      return false;
    }
    sid.sub.push_back(static_cast<std::uint32_t>(v));
  }
  out = std::move(sid);
  return true;
}

std::string SidToString(const Sid& sid) {
  std::string text = "S-1-";
  // An authority that does not fit in 32 bits is written as twelve hex digits, so 4294967296
  // becomes 0x000100000000. ParseSidString accepts that form, so the text can be read back.
  if (sid.authority >= (1ull << 32)) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%012llX", static_cast<unsigned long long>(sid.authority));
    text += buf;
  } else {
    text += std::to_string(sid.authority);
  }
  for (std::uint32_t s : sid.sub) text += "-" + std::to_string(s);
  return text;
}

// User and group ids get separate branches under authority 22, so equal numbers do not collide:
// user 1000 is S-1-22-1-1000 and group 1000 is S-1-22-2-1000.
Sid UnixUserSid(std::uint32_t uid) { return Sid{22, {1, uid}}; }
Sid UnixGroupSid(std::uint32_t gid) { return Sid{22, {2, gid}}; }
Sid EveryoneSid() { return Sid{1, {0}}; }

// The inverse of UnixUserSid. The count is tested before the elements are read, and a group SID or
// a longer one gives nullopt.
std::optional<std::uint32_t> UnixUserOf(const Sid& sid) {
  if (sid.authority == 22 && sid.sub.size() == 2 && sid.sub[0] == 1) return sid.sub[1];
  return std::nullopt;
}

std::optional<std::uint32_t> UnixGroupOf(const Sid& sid) {
  if (sid.authority == 22 && sid.sub.size() == 2 && sid.sub[0] == 2) return sid.sub[1];
  return std::nullopt;
}

// Falls back to the full S- string when no alias fits, which ParseSidField reads equally well.
std::string SidToSddl(const Sid& sid) {
  const std::string text = SidToString(sid);
  for (const SidAlias& a : kSidAliases) {
    if (text == a.sid) return a.alias;
  }
  return text;
}

std::string AclToSddl(const Acl& acl) {
  std::string text;
  if (acl.is_protected) text += "P";
  if (acl.auto_inherit_req) text += "AR";
  if (acl.auto_inherited) text += "AI";
  // Entries are left out here because ParseAcl refuses them next to NO_ACCESS_CONTROL.
  if (acl.null_acl) return text + "NO_ACCESS_CONTROL";
  for (const Ace& ace : acl.aces) text += AceToSddl(ace);
  return text;
}

// Sections may come in any order and each is optional, so blank text succeeds with an empty
// descriptor. White space is dropped only at the two ends.
bool ConvertStringSecurityDescriptorToSecurityDescriptorW(std::string_view text,
                                                         SecurityDescriptor& out) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  SecurityDescriptor sd;
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + 1 >= text.size() || text[i + 1] != ':') return FailWithError(ERROR_INVALID_PARAMETER);
    const char part = text[i];
    const std::size_t end = SectionEnd(text, i + 2);
    const std::string_view value = text.substr(i + 2, end - i - 2);
    Sid sid;
    switch (part) {
      case 'O':
      case 'G': {
        std::optional<Sid>& slot = part == 'O' ? sd.owner : sd.group;
        // A second section of the same kind is an error rather than a silent replacement of the
        // first.
        if (slot) return FailWithError(ERROR_INVALID_PARAMETER);
        if (!ParseSidField(value, sid)) return false;
        slot = std::move(sid);
        break;
      }
      case 'D':
      case 'S': {
        std::optional<Acl>& slot = part == 'D' ? sd.dacl : sd.sacl;
        if (slot) return FailWithError(ERROR_INVALID_PARAMETER);
        Acl acl;
        if (!ParseAcl(value, part == 'D' ? AclKind::kDacl : AclKind::kSacl, acl)) return false;
        slot = std::move(acl);
        break;
      }
      default:
        return FailWithError(ERROR_INVALID_PARAMETER);
    }
    // `end` is the letter of the next section or the end of the text. It lies at least two
    // characters further on, so the loop always advances.
    i = end;
  }
  out = std::move(sd);
  SetLastError(ERROR_SUCCESS);
  return true;
}

// A part is written only when `information` asks for it and the descriptor has it; a part that was
// asked for but is absent leaves no trace in the text.
std::string ConvertSecurityDescriptorToStringSecurityDescriptorW(const SecurityDescriptor& sd,
                                                                 DWORD information) {
  std::string text;
  if ((information & OWNER_SECURITY_INFORMATION) && sd.owner) text += "O:" + SidToSddl(*sd.owner);
  if ((information & GROUP_SECURITY_INFORMATION) && sd.group) text += "G:" + SidToSddl(*sd.group);
  if ((information & DACL_SECURITY_INFORMATION) && sd.dacl) text += "D:" + AclToSddl(*sd.dacl);
  if (sd.sacl) {
    // A request for the whole SACL takes precedence, since its entries already include the labels.
    if (information & SACL_SECURITY_INFORMATION) {
      text += "S:" + AclToSddl(*sd.sacl);
    } else if (information & LABEL_SECURITY_INFORMATION) {
      // Only the ML entries are copied, not the SACL's own flags, so the result does not show that
      // other entries exist.
      Acl labels;
      for (const Ace& ace : sd.sacl->aces) {
        if (ace.type == "ML") labels.aces.push_back(ace);
      }
      text += "S:" + AclToSddl(labels);
    }
  }
  return text;
}

// The 20 bytes are the fixed header, which holds the offsets of the four parts. A null ACL takes
// no space of its own, while an empty one still takes its eight-byte header. With owner BA (16),
// group SY (12) and a DACL with one plain entry for WD (8 + 20), the sum is 76.
DWORD SelfRelativeLength(const SecurityDescriptor& sd) {
  DWORD len = 20;
  if (sd.owner) len += SidLength(*sd.owner);
  if (sd.group) len += SidLength(*sd.group);
  if (sd.dacl && !sd.dacl->null_acl) len += AclLength(*sd.dacl);
  if (sd.sacl && !sd.sacl->null_acl) len += AclLength(*sd.sacl);
  return len;
}

}  // namespace twp::platform::win
