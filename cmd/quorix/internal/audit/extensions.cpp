// Claude Code plug-ins (plugins/installed_plugins.json with settings.json's enabled map) and
// skills (skills/<name>/SKILL.md). Missing or broken files are skipped silently.
#include <dirent.h>

#include <algorithm>
#include <tuple>
#include <nlohmann/json.hpp>

#include "cmd/quorix/internal/audit/audit.hpp"
#include "pkg/encoding/utf8.hpp"
#include "pkg/osx/osx.hpp"
#include "pkg/text/text.hpp"

namespace quorix::audit {

namespace osx = brisel::osx;
namespace utf8 = brisel::encoding::utf8;

namespace {

// Counted in code points, not bytes: a description of 200 two-byte letters takes 400 bytes and is
// still kept whole.
constexpr std::size_t kMaxDetail = 200;

// An unreadable file and bad JSON both give nullopt. A document that is just null is a value, and
// both callers read it as "nothing listed" rather than as a failure.
std::optional<nlohmann::json> readJSON(const std::string& path) {
  auto data = osx::ReadFile(path);
  if (!data) return std::nullopt;
  nlohmann::json j;
  if (!json::ParseNlohmann(*data, j)) return std::nullopt;
  return j;
}

struct InstallRecord {
  std::string version, installedAt;
};

// The "plugins" map as the file declares it; nullopt when any value has the wrong type.
std::optional<std::vector<std::pair<std::string, std::vector<InstallRecord>>>> readInstalled(const nlohmann::json& doc) {
  std::vector<std::pair<std::string, std::vector<InstallRecord>>> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return std::nullopt;
  const nlohmann::json* plugins = json::FindField(doc, "plugins");
  // A missing or null map means no plug-ins, which is a valid answer; only a wrong type gives
  // nullopt.
  if (plugins == nullptr || plugins->is_null()) return out;
  if (!plugins->is_object()) return std::nullopt;
  for (const auto& [key, list] : plugins->items()) {
    std::vector<InstallRecord> records;
    // A null list still yields an entry, with no records, which detectPlugins later passes over.
    if (!list.is_null()) {
      if (!list.is_array()) return std::nullopt;
      for (const auto& item : list) {
        InstallRecord r;
        if (!item.is_null() && !item.is_object()) return std::nullopt;
        if (!json::GetString(item, "version", r.version).ok()) return std::nullopt;
        if (!json::GetString(item, "installedAt", r.installedAt).ok()) return std::nullopt;
        records.push_back(std::move(r));
      }
    }
    out.emplace_back(key, std::move(records));
  }
  return out;
}

// Takes a decoded code point, not a byte: 0x85 and 0xA0 also occur as continuation bytes inside
// other characters, so testing raw bytes would cut those characters apart.
bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Trims white space in the Unicode sense at both ends.
std::string_view trimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    const auto d = utf8::Decode(s, b);
    // Width 0 marks a byte that does not decode. Stopping there keeps that byte in the result and
    // also keeps the loop from spinning without progress.
    if (d.width == 0 || !isUnicodeSpace(d.rune)) break;
    b += d.width;
  }
  std::size_t e = s.size();
  // Text made up only of white space leaves b at the end already, so this loop does not run and
  // the result is empty.
  while (e > b) {
    // Step back to the start of the last sequence.
    std::size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // Up to three continuation bytes are stepped over, since a UTF-8 sequence has at most four
    // bytes. For "a" plus U+00A0 (61 C2 A0), e is 3, start moves from 2 to 1, the decoded width is
    // 2, and e becomes 1.
    const auto d = utf8::Decode(s, start);
    // The sequence must end exactly at e. In 61 20 80 the step back lands on the space, whose
    // width of 1 does not reach past the stray 80, so nothing is trimmed.
    if (d.width == 0 || start + d.width != e || !isUnicodeSpace(d.rune)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// The first `n` code points; an invalid byte counts as one and reads as U+FFFD.
std::string firstRunes(std::string_view s, std::size_t n) {
  // Whole sequences are copied, so the cut cannot split a character. The result can have more
  // bytes than the input, because each invalid byte becomes three.
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size() && count < n; ++count) {
    const auto d = utf8::Decode(s, i);
    if (d.width == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, d.width));
      i += d.width;
    }
  }
  return out;
}

}  // namespace

// Splits at the last '@', so a name may hold one itself: "@scope/tool@market" gives "@scope/tool"
// and "market". Without any '@' the whole key is the name and the marketplace is empty.
std::pair<std::string, std::string> splitPluginKey(std::string_view key) {
  const auto at = key.rfind('@');
  if (at == std::string_view::npos) return {std::string(key), ""};
  return {std::string(key.substr(0, at)), std::string(key.substr(at + 1))};
}

// The two kinds of "nothing" differ for detectPlugins: an empty map marks every plug-in as
// disabled, while nullopt (settings unreadable or of the wrong shape) leaves Enabled at its
// initial value.
std::optional<std::map<std::string, bool>> readEnabledPlugins(const std::string& claudeDir) {
  auto doc = readJSON(osx::Join(claudeDir, "settings.json"));
  if (!doc) return std::nullopt;
  std::map<std::string, bool> out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return std::nullopt;
  const nlohmann::json* enabled = json::FindField(*doc, "enabledPlugins");
  if (enabled == nullptr || enabled->is_null()) return out;
  if (!enabled->is_object()) return std::nullopt;
  for (const auto& [key, value] : enabled->items()) {
    if (value.is_null()) {
      out[key] = false;
    } else if (value.is_boolean()) {
      out[key] = value.get<bool>();
    } else {
      // One value of another type discards the whole map, including the entries read before it.
      return std::nullopt;
    }
  }
  return out;
}

std::vector<DiscoveredExtension> detectPlugins(const std::string& claudeDir) {
  std::vector<DiscoveredExtension> out;
  auto doc = readJSON(osx::Join(claudeDir, "plugins", "installed_plugins.json"));
  if (!doc) return out;
  auto installed = readInstalled(*doc);
  if (!installed) return out;
  const auto enabled = readEnabledPlugins(claudeDir);
  for (const auto& [key, records] : *installed) {
    // A key without install records is not reported as a plug-in.
    if (records.empty()) continue;
    DiscoveredExtension e;
    e.Type = "plugin";
    std::tie(e.Name, e.Marketplace) = splitPluginKey(key);
    // Only the first record in the file's order is reported, however many the key has.
    e.Version = records.front().version;
    e.InstalledAt = records.front().installedAt;
    if (enabled) {
      // Looked up by the full key, marketplace included, so plug-ins of the same name from two
      // marketplaces keep separate states. A key the settings don't mention counts as disabled.
      auto it = enabled->find(key);
      e.Enabled = it != enabled->end() && it->second;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<DiscoveredExtension> detectSkills(const std::string& claudeDir) {
  std::vector<DiscoveredExtension> out;
  const std::string skillsDir = osx::Join(claudeDir, "skills");
  DIR* dir = ::opendir(skillsDir.c_str());
  if (dir == nullptr) return out;
  // Names are gathered first and sorted below because readdir promises no order; the folder is
  // also closed before any skill file is read.
  std::vector<std::string> names;
  while (const dirent* ent = ::readdir(dir)) {
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // A file in place of a folder, or a folder without SKILL.md, fails to read and is skipped.
    auto text = osx::ReadFile(osx::Join(skillsDir, name, "SKILL.md"));
    if (!text) continue;
    DiscoveredExtension e;
    e.Type = "skill";
    e.Name = name;
    // No on/off setting is consulted for skills: having a readable SKILL.md is enough.
    e.Enabled = true;
    // Empty when the file has no description; the skill is listed all the same.
    e.Detail = frontmatterDescription(*text);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<DiscoveredExtension> DetectExtensions(const std::string& claudeDir) {
  auto out = detectPlugins(claudeDir);
  auto skills = detectSkills(claudeDir);
  out.insert(out.end(), std::make_move_iterator(skills.begin()), std::make_move_iterator(skills.end()));
  // Orders by type and then name, which puts "plugin" before "skill". Marketplace takes no part in
  // the comparison.
  std::sort(out.begin(), out.end(), [](const DiscoveredExtension& a, const DiscoveredExtension& b) {
    if (a.Type != b.Type) return a.Type < b.Type;
    return a.Name < b.Name;
  });
  return out;
}

// Looks at lines literally instead of parsing YAML: the key must start in the first column, and
// the first match wins.
std::string frontmatterDescription(std::string_view text) {
  std::size_t pos = 0;
  bool first = true;
  // The bound includes text.size() so that the last line needs no newline. For "---" alone, nl is
  // 3 and pos becomes 4, which ends the loop; empty text is seen as one empty line and fails the
  // opening check.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (first) {
      // The block must open on the very first line. Trimming lets "---\r" from a file with CRLF
      // line ends match.
      if (trimSpace(line) != "---") return "";
      first = false;
      continue;
    }
    // The closing marker ends the search, so a "description:" line in the body is not picked up.
    if (trimSpace(line) == "---") return "";
    if (line.rfind("description:", 0) == 0) {
      const std::string_view value = trimSpace(line.substr(std::string_view("description:").size()));
      if (brisel::text::RuneCount(value) > kMaxDetail) return firstRunes(value, kMaxDetail);
      return std::string(value);
    }
  }
  return "";
}

}  // namespace quorix::audit
