/*
 * Formats log records as text or JSON and routes them through one process-wide sink. Emit stamps a
 * missing time, copies the sink pointer under the global mutex and writes outside it. A slow sink
 * therefore does not hold that lock, and a sink replaced by SetSink during a write stays alive
 * until the write ends. Capture installs a collecting sink for its lifetime and puts the previous
 * one back in its destructor. Its Lines reuse the text body without the time.
 */
#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <fmt/chrono.h>

namespace stintra::base::log {
namespace {

struct Global {
  std::mutex mu;
  std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
};

// The process-wide logger: the one piece of global state besides the build configuration.
Global& TheLogger() {
  // A function-local static is initialised once, safely across threads, on first use.
  static Global global;
  return global;
}

std::tm LocalTime(WallTime t) {
  // Cast to system_clock's duration so that to_time_t accepts it; the fraction of a second is
  // dropped here.
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  return fmt::localtime(secs);
}

bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    // Quotes empty values and any value with a space, a control byte, '=', '"' or DEL, so each
    // key=value still splits cleanly, for example two words becomes "two words".
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string Body(const Record& record) {
  std::string out;
  if (record.level) out.append(LevelName(*record.level)).push_back(' ');
  out += record.message;
  for (const auto& a : record.attrs) {
    out += ' ';
    out += a.key;
    out += '=';
    out += NeedsQuoting(a.value) ? fmt::format("{:?}", a.value) : a.value;
  }
  return out;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only for a value outside the enum.
  return "INFO";
}

std::string FormatText(const Record& record) {
  const std::tm tm = LocalTime(record.time);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, Body(record));
}

std::string FormatJson(const Record& record) {
  const std::tm tm = LocalTime(record.time);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          record.time.time_since_epoch()) % 1000;
  // The local time read as UTC, minus the instant, is the offset (std::tm has no portable field).
  namespace chr = std::chrono;
  // For example, a local 19:05:09 read as UTC lies 60 minutes past an instant of 18:05:09 UTC,
  // which gives +01:00. The instant is floored to whole seconds to match the seconds in tm.
  const chr::sys_days day = chr::year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday;
  const chr::sys_seconds local_as_utc =
      day + chr::hours(tm.tm_hour) + chr::minutes(tm.tm_min) + chr::seconds(tm.tm_sec);
  const long offset_min = static_cast<long>(
      chr::duration_cast<chr::minutes>(local_as_utc - chr::floor<chr::seconds>(record.time))
          .count());
  std::string out = fmt::format(
      "{{\"time\":\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}\"", tm.tm_year + 1900,
      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis.count(),
      offset_min < 0 ? '-' : '+', std::abs(offset_min) / 60, std::abs(offset_min) % 60);
  out += ",\"level\":";
  // Plain lines carry no level and are written as "INFO".
  AppendJsonString(out, record.level ? LevelName(*record.level) : "INFO");
  out += ",\"msg\":";
  AppendJsonString(out, record.message);
  for (const auto& a : record.attrs) {
    out += ',';
    AppendJsonString(out, a.key);
    out += ':';
    AppendJsonString(out, a.value);
  }
  out += '}';
  return out;
}

void StderrSink::Write(const Record& record) {
  // Formatting happens before the lock is taken; the lock only serialises writes so lines from
  // different threads do not interleave.
  std::string line = json_ ? FormatJson(record) : FormatText(record);
  line.push_back('\n');
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink) {
  auto& g = TheLogger();
  std::lock_guard lock(g.mu);
  std::swap(g.sink, sink);
  return sink;
}

void Emit(Record record) {
  // The epoch default means no time was set; a record stamped at exactly the epoch would also be
  // restamped.
  if (record.time == WallTime{}) {
    record.time = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now());
  }
  std::shared_ptr<Sink> sink;
  {
    auto& g = TheLogger();
    std::lock_guard lock(g.mu);
    sink = g.sink;
  }
  // A null sink set through SetSink drops records.
  if (sink) sink->Write(record);
}

void Log(Level level, std::string message, std::vector<Attr> attrs) {
  Emit(Record{{}, level, std::move(message), std::move(attrs)});
}

class Capture::Collector final : public Sink {
 public:
  void Write(const Record& record) override {
    std::lock_guard lock(mu);
    records.push_back(record);
  }
  mutable std::mutex mu;
  std::vector<Record> records;
};

Capture::Capture() : collector_(std::make_shared<Collector>()) {
  previous_ = SetSink(collector_);
}

Capture::~Capture() { SetSink(previous_); }

std::vector<Record> Capture::Records() const {
  std::lock_guard lock(collector_->mu);
  // Returns a copy taken under the lock, so callers iterate without holding it.
  return collector_->records;
}

std::vector<std::string> Capture::Lines() const {
  std::vector<std::string> lines;
  for (const auto& r : Records()) lines.push_back(Body(r));
  return lines;
}

std::vector<std::string> Capture::Matching(std::string_view needle) const {
  std::vector<std::string> lines;
  for (auto& line : Lines()) {
    // Each line is a temporary from Lines(), so it can be moved.
    if (line.find(needle) != std::string::npos) lines.push_back(std::move(line));
  }
  return lines;
}

void Capture::Clear() {
  std::lock_guard lock(collector_->mu);
  collector_->records.clear();
}

}  // namespace stintra::base::log
