#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"

namespace stintra::base::log {

enum class Level { kDebug, kInfo, kWarn, kError };

std::string_view LevelName(Level level);  // "DEBUG", "INFO", "WARN", "ERROR"

// One key=value attribute of a structured record; the value is kept in its text form.
struct Attr {
  template <typename T>
  Attr(std::string k, const T& v) : key(std::move(k)), value(fmt::format("{}", v)) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}

  std::string key;
  std::string value;
};

struct Record {
  WallTime time;
  std::optional<Level> level;  // absent for plain lines
  std::string message;
  std::vector<Attr> attrs;
};

// Where log records go. The process has one current sink (standard error by default).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const Record& record) = 0;
};

// "2024/03/01 18:05:09 message" for plain lines (local time);
// "2024/03/01 18:05:09 INFO message key=value key2=\"two words\"" for structured ones.
std::string FormatText(const Record& record);
// {"time":"2024-03-01T18:05:09.123+01:00","level":"INFO","msg":"message","key":"value"}
std::string FormatJson(const Record& record);

// Writes each record as one line of text (or JSON) to standard error.
class StderrSink final : public Sink {
 public:
  explicit StderrSink(bool json = false) : json_(json) {}
  void Write(const Record& record) override;

 private:
  bool json_;
  std::mutex mu_;
};

// Replaces the process's sink; returns the previous one.
std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink);

void Emit(Record record);

// A plain line: the message formatted like fmt::format.
template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Emit(Record{{}, std::nullopt, fmt::format(format, std::forward<Args>(args)...), {}});
}

void Log(Level level, std::string message, std::vector<Attr> attrs = {});
inline void Info(std::string message, std::vector<Attr> attrs = {}) {
  Log(Level::kInfo, std::move(message), std::move(attrs));
}
inline void Warn(std::string message, std::vector<Attr> attrs = {}) {
  Log(Level::kWarn, std::move(message), std::move(attrs));
}
inline void Error(std::string message, std::vector<Attr> attrs = {}) {
  Log(Level::kError, std::move(message), std::move(attrs));
}

// For tests: while alive, every record goes here instead of the process's sink.
class Capture final {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> Records() const;
  // The messages (plain lines) or "LEVEL message k=v" (structured), without the time.
  std::vector<std::string> Lines() const;
  // Lines that contain `needle`.
  std::vector<std::string> Matching(std::string_view needle) const;
  void Clear();

 private:
  class Collector;
  std::shared_ptr<Collector> collector_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace stintra::base::log
