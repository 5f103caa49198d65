#include "siminstaller/rf2/profile.h"

#include <cctype>

#include "siminstaller/file_io.h"
#include "siminstaller/rf2/variant.h"

namespace stintra::siminstaller::rf2 {
namespace {

using nlohmann::ordered_json;

// The first token of a JSON value as it would be printed: "[" for a list, a string's text, a
// number or literal as written, "<nil>" for null.
std::string FirstToken(const ordered_json& value) {
  if (value.is_array()) return "[";
  if (value.is_object()) return "{";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "<nil>";
  return value.dump();
}

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string ParserText(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (const auto tag = text.find("] ");
      !text.empty() && text.front() == '[' && tag != std::string_view::npos) {
    text.remove_prefix(tag + 2);
  }
  return std::string(text);
}

base::Status ExpectObject(const ordered_json& value) {
  if (value.is_object()) return {};
  return base::Fail(base::Errorf("expected object, got {}", FirstToken(value)));
}

// Deeper values are dropped while parsing and the profile refused: writing and comparing JSON
// recurse, so hostile nesting must never reach them. Real profiles are two levels deep.
constexpr int kMaxDepth = 64;

base::Result<ordered_json> ParseObject(std::string_view content) {
  try {
    bool tooDeep = false;
    ordered_json top = ordered_json::parse(
        content, [&tooDeep](int depth, nlohmann::json::parse_event_t /*event*/, ordered_json&) {
          if (depth > kMaxDepth) tooDeep = true;
          return !tooDeep;
        });
    if (tooDeep) return base::Fail(base::Errorf("nested deeper than {} levels", kMaxDepth));
    if (auto isObject = ExpectObject(top); !isObject) return base::Fail(isObject.error());
    return top;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error(ParserText(e)));
  }
}

bool IsNumberText(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) != 0 ||
      std::isspace(static_cast<unsigned char>(text.back())) != 0) {
    return false;
  }
  const ordered_json parsed = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  return parsed.is_number();
}

// A value as the file shows it: objects one member a line, one more tab per level, each line
// behind `prefix`; everything else compact on the key's line.
std::string IndentValue(const ordered_json& value, std::string_view prefix) {
  if (!value.is_object()) return value.dump();
  std::string text = value.dump(1, '\t');
  std::string out = "\n";
  out.append(prefix);
  for (const char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(prefix);
  }
  return out;
}

// The profile's text; a missing file gives kErrProfileNotFound, other failures their own text.
base::Result<std::string> ReadProfile(const std::string& profilePath) {
  auto content = ReadWholeFile(profilePath);
  if (!content && content.error().Is(kErrFileNotFound)) return base::Fail(kErrProfileNotFound);
  return content;
}

std::string Serialise(const ordered_json& top) {
  std::string out = "{\n";
  std::size_t left = top.size();
  for (const auto& [key, value] : top.items()) {
    // Appended piece by piece: GCC 12 at -O3 takes the chained temporaries for an overlapping copy.
    out += '\t';
    out += ordered_json(key).dump();
    out += ':';
    out += IndentValue(value, "\t");
    out += --left > 0 ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

}  // namespace

bool EnabledValue(const ordered_json& value) {
  if (value.is_number()) return value.get<double>() != 0;
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return IsNumberText(text) && ordered_json::parse(text).get<double>() != 0;
}

base::Result<bool> PluginEnabledIn(std::string_view content, std::string_view plugin) {
  auto top = ParseObject(content);
  if (!top) return base::Fail(std::move(top.error()));
  const auto entry = top->find(plugin);
  if (entry == top->end()) return false;
  if (auto isObject = ExpectObject(*entry); !isObject) return base::Fail(isObject.error());
  const auto enabled = entry->find(kEnabledKey);
  return enabled != entry->end() && EnabledValue(*enabled);
}

base::Result<bool> IsPluginEnabled(const std::string& profilePath, std::string_view plugin) {
  auto content = ReadProfile(profilePath);
  if (!content) return base::Fail(std::move(content.error()));
  return PluginEnabledIn(*content, plugin);
}

base::Result<std::string> PatchPluginEnabled(std::string_view content, std::string_view plugin,
                                             bool on) {
  auto top = ParseObject(content);
  if (!top) return base::Fail(std::move(top.error()));
  try {
    const std::string key(plugin);
    if (!top->contains(key)) (*top)[key] = ordered_json::object();  // a new key goes last
    ordered_json& entry = (*top)[key];
    if (auto isObject = ExpectObject(entry); !isObject) {
      return base::Fail(base::Error::Wrap(fmt::format("decode plugin entry {:?}", plugin),
                                          std::move(isObject.error())));
    }
    entry[std::string(kEnabledKey)] = on ? 1 : 0;
    return Serialise(*top);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error(ParserText(e)));
  }
}

std::string BackupPath(const std::string& profilePath) {
  return profilePath + ".bak";
}

base::Status SetPluginEnabled(const std::string& profilePath, std::string_view plugin, bool on) {
  auto content = ReadProfile(profilePath);
  if (!content) {
    if (content.error().Is(kErrProfileNotFound)) return base::Fail(std::move(content.error()));
    return base::Fail(base::Error::Wrap("read " + profilePath, std::move(content.error())));
  }
  auto patched = PatchPluginEnabled(*content, plugin, on);
  if (!patched) {
    return base::Fail(base::Error::Wrap("patch " + profilePath, std::move(patched.error())));
  }
  if (*patched == *content) return {};
  if (auto kept = KeepFirstBackup(BackupPath(profilePath), *content); !kept) {
    return base::Fail(base::Error::Wrap("back up " + profilePath, std::move(kept.error())));
  }
  return ReplaceFile(profilePath, *patched);
}

}  // namespace stintra::siminstaller::rf2
