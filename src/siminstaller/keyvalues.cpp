#include "siminstaller/keyvalues.h"

#include <cctype>
#include <cstdint>
#include <optional>

#include "siminstaller/paths.h"

namespace stintra::siminstaller {
namespace {

constexpr int kMaxDepth = 64;

bool IsSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// A character escaped with a backslash inside quoted text; unknown escapes keep the backslash,
// as Steam itself does.
std::optional<char> Unescaped(char c) {
  switch (c) {
    case 'n':
      return '\n';
    case 't':
      return '\t';
    case 'r':
      return '\r';
    case 'v':
      return '\v';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'a':
      return '\a';
    case '\\':
      return '\\';
    case '?':
      return '?';
    case '\'':
      return '\'';
    case '"':
      return '"';
    default:
      return std::nullopt;
  }
}

enum class TokenKind : std::uint8_t { kText, kOpen, kClose, kCondition, kEnd };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string text;
  int line = 1;
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  base::Result<Token> Next() {
    SkipSpaceAndComments();
    Token token{TokenKind::kEnd, {}, line_};
    if (at_ >= text_.size()) return token;
    const char c = text_[at_];
    if (c == '{' || c == '}') {
      ++at_;
      token.kind = c == '{' ? TokenKind::kOpen : TokenKind::kClose;
      return token;
    }
    if (c == '"') return Quoted(token);
    if (c == '[') return Condition(token);
    token.kind = TokenKind::kText;
    while (at_ < text_.size() && !IsSpace(text_[at_]) && text_[at_] != '{' && text_[at_] != '}' &&
           text_[at_] != '"') {
      token.text.push_back(text_[at_++]);
    }
    return token;
  }

 private:
  void SkipSpaceAndComments() {
    while (at_ < text_.size()) {
      if (text_[at_] == '\n') {
        ++line_;
        ++at_;
      } else if (IsSpace(text_[at_])) {
        ++at_;
      } else if (text_.substr(at_, 2) == "//") {
        while (at_ < text_.size() && text_[at_] != '\n') {
          ++at_;
        }
      } else {
        return;
      }
    }
  }

  base::Result<Token> Quoted(Token token) {
    token.kind = TokenKind::kText;
    for (++at_; at_ < text_.size(); ++at_) {
      char c = text_[at_];
      if (c == '"') {
        ++at_;
        return token;
      }
      if (c == '\n') ++line_;
      if (c == '\\' && at_ + 1 < text_.size()) {
        if (const auto escaped = Unescaped(text_[at_ + 1])) {
          c = *escaped;
          ++at_;
        }
      }
      token.text.push_back(c);
    }
    return base::Fail(base::Errorf("line {}: unterminated quoted text", token.line));
  }

  base::Result<Token> Condition(Token token) {
    const auto close = text_.find(']', at_);
    const auto newline = text_.find('\n', at_);
    if (close == std::string_view::npos || close > newline) {
      return base::Fail(base::Errorf("line {}: unterminated condition", token.line));
    }
    token.kind = TokenKind::kCondition;
    token.text = std::string(text_.substr(at_, close + 1 - at_));
    at_ = close + 1;
    return token;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  int line_ = 1;
};

// Reads entries into the vector it is given, so that on a fault what came before it is kept:
// whole entries, and the blocks the fault left open with the entries they had by then.
class Parser {
 public:
  explicit Parser(std::string_view text) : lexer_(text) {}

  // Entries up to the end of the text (depth 0) or up to the closing brace of a block.
  base::Status Entries(int depth, std::vector<KeyValue>& entries) {
    for (;;) {
      auto token = Take();
      if (!token) return base::Fail(std::move(token.error()));
      if (token->kind == TokenKind::kEnd) {
        if (depth == 0) return {};
        return base::Fail(base::Errorf("line {}: missing '}}'", token->line));
      }
      if (token->kind == TokenKind::kClose) {
        if (depth > 0) return {};
        return base::Fail(base::Errorf("line {}: unexpected '}}'", token->line));
      }
      if (token->kind != TokenKind::kText) {
        return base::Fail(base::Errorf("line {}: expected a key", token->line));
      }
      if (auto entry = Entry(std::move(token->text), token->line, depth, entries); !entry) {
        return entry;
      }
    }
  }

 private:
  base::Status Entry(std::string key, int line, int depth, std::vector<KeyValue>& entries) {
    KeyValue entry{std::move(key), {}, {}, false};
    auto value = Take();
    if (!value) return base::Fail(std::move(value.error()));
    if (value->kind == TokenKind::kText) {
      entry.Value = std::move(value->text);
      entries.push_back(std::move(entry));
      return {};
    }
    if (value->kind != TokenKind::kOpen) {
      return base::Fail(base::Errorf("line {}: key {:?} has no value", line, entry.Key));
    }
    if (depth + 1 > kMaxDepth) {
      return base::Fail(base::Errorf("line {}: nested deeper than {} blocks", line, kMaxDepth));
    }
    entry.IsBlock = true;
    KeyValue& block = entries.emplace_back(std::move(entry));
    return Entries(depth + 1, block.Children);
  }

  // The next token, platform conditions skipped.
  base::Result<Token> Take() {
    for (;;) {
      auto token = lexer_.Next();
      if (!token || token->kind != TokenKind::kCondition) return token;
    }
  }

  Lexer lexer_;
};

// The top-level block named `name`, or an error naming what is missing.
base::Result<const KeyValue*> TopBlock(const std::vector<KeyValue>& entries,
                                       std::string_view name) {
  for (const KeyValue& entry : entries) {
    if (entry.IsBlock && EqualFold(entry.Key, name)) return &entry;
  }
  return base::Fail(base::Errorf("no {:?} block", name));
}

bool IsNumber(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

}  // namespace

const KeyValue* KeyValue::Find(std::string_view key) const {
  for (const KeyValue& child : Children) {
    if (EqualFold(child.Key, key)) return &child;
  }
  return nullptr;
}

PartialKeyValues ParseKeyValuesPartly(std::string_view text) {
  PartialKeyValues read;
  if (auto parsed = Parser(text).Entries(0, read.Entries); !parsed) {
    read.Fault = std::move(parsed.error());
  }
  return read;
}

base::Result<std::vector<KeyValue>> ParseKeyValues(std::string_view text) {
  auto read = ParseKeyValuesPartly(text);
  if (read.Fault) return base::Fail(std::move(*read.Fault));
  return std::move(read.Entries);
}

LibraryFolders LibraryFoldersFrom(std::string_view text) {
  auto read = ParseKeyValuesPartly(text);
  LibraryFolders out{{}, std::move(read.Fault)};
  auto root = TopBlock(read.Entries, "libraryfolders");
  if (!root) {
    if (!out.Fault) out.Fault = std::move(root.error());
    return out;
  }
  for (const KeyValue& library : (*root)->Children) {
    if (!IsNumber(library.Key)) continue;  // "TimeNextStatsReport", "contentstatsid"
    const KeyValue* path = library.IsBlock ? library.Find("path") : &library;
    if (path != nullptr && !path->IsBlock && !path->Value.empty()) {
      out.Folders.push_back(path->Value);
    }
  }
  return out;
}

base::Result<std::string> InstallDirFromManifest(std::string_view text) {
  auto entries = ParseKeyValues(text);
  if (!entries) return base::Fail(std::move(entries.error()));
  auto root = TopBlock(*entries, "AppState");
  if (!root) return base::Fail(std::move(root.error()));
  const KeyValue* dir = (*root)->Find("installdir");
  return dir != nullptr && !dir->IsBlock ? dir->Value : std::string();
}

}  // namespace stintra::siminstaller
