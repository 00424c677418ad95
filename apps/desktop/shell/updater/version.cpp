/*
 * Parses semantic versions and orders them. ParseVersion cuts the text from the back, first the
 * build part at '+', then the pre-release at the first '-', and wants exactly three numbers in
 * what remains. CompareVersions relies on that strictness: it dereferences Number for digit-only
 * pre-release identifiers without a check, so both arguments should come from ParseVersion.
 */
#include "apps/desktop/shell/updater/version.hpp"

#include <limits>

namespace brisel::updater {

namespace {

bool IsDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsIdentifier(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Refuses a leading zero, so "0" passes and "01" does not. The limit is tested before multiplying
// because unsigned overflow would wrap silently to a smaller number.
std::optional<std::uint64_t> Number(const std::string& s) {
  if (!IsDigits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Keeps empty parts, so "1..2" gives "1", "" and "2", and an empty text gives one empty part; the
// callers' checks then refuse them.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

std::optional<Version> ParseVersion(const std::string& text) {
  Version v;
  std::string rest = text;
  // The '+' goes first because a build part may itself hold dashes: "1.0.0+a-b" has no
  // pre-release.
  if (std::size_t plus = rest.find('+'); plus != std::string::npos) {
    v.build = rest.substr(plus + 1);
    rest.resize(plus);
    for (const std::string& id : Split(v.build, '.')) {
      if (!IsIdentifier(id)) return std::nullopt;
    }
  }
  if (std::size_t dash = rest.find('-'); dash != std::string::npos) {
    v.pre = Split(rest.substr(dash + 1), '.');
    rest.resize(dash);
    for (const std::string& id : v.pre) {
      if (!IsIdentifier(id) || (IsDigits(id) && !Number(id))) return std::nullopt;
    }
  }
  std::vector<std::string> core = Split(rest, '.');
  if (core.size() != 3) return std::nullopt;
  std::optional<std::uint64_t> major = Number(core[0]), minor = Number(core[1]), patch = Number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int CompareVersions(const Version& a, const Version& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release outranks its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  // For "rc.2" against "rc.10" the first pair ties and 2 < 10 decides; as text, "10" would sort
  // before "2".
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string &x = a.pre[i], &y = b.pre[i];
    bool xn = IsDigits(x), yn = IsDigits(y);
    int c = 0;
    if (xn && yn) c = cmp(*Number(x), *Number(y));
    else if (xn != yn) c = xn ? -1 : 1;  // numeric identifiers sort first
    else c = x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
    if (c != 0) return c;
  }
  // The shared identifiers tie, so the longer list ranks higher: "alpha" is below "alpha.1".
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace brisel::updater
