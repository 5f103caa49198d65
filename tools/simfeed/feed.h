#pragma once

// The command line of the simfeed tool and the publisher it asks for.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "simfeed/ac_publisher.h"
#include "simfeed/acserver_publisher.h"
#include "simfeed/iracing_publisher.h"
#include "simfeed/publisher.h"
#include "simfeed/rf2_publisher.h"

namespace stintra::simfeed {

struct CliOptions {
  std::string kind;  // "rf2", "iracing", "ac" or "acserver"
  bool help = false;
  FeedOptions feed;
  std::optional<double> duration_s;  // real seconds; run until interrupted without one
  std::string exe_name;              // empty for acserver
  std::string stamps_path;           // where each written sample's stamp goes; empty for none
  int player = 0;
  // rf2: the game rather than a dedicated server: bare buffer names (unless --suffix), a
  // single-player session unless --game-mode says otherwise, and the game's executable name.
  bool client = false;
  Rf2Options rf2;
  AcServerOptions acserver;
};

// The process name each simulator runs under.
std::string_view DefaultExeName(std::string_view kind);
// The rFactor 2 game's, for rf2 --client.
inline constexpr std::string_view kRf2ClientExeName = "rFactor2.exe";

// `args` without the program name.
base::Result<CliOptions> ParseCli(std::span<const std::string_view> args);
std::string Usage();

base::Result<std::unique_ptr<Publisher>> MakePublisher(const CliOptions& options);

// One line of a stamps file.
struct StampLine {
  std::string stream;
  std::uint64_t sequence = 0;
  int car = -1;
  double session_time = 0;
  std::int64_t wall_ns = 0;
};

// The lines of a stamps file written by StampLog, in file order; lines that do not parse are
// left out.
std::vector<StampLine> ReadStamps(const std::string& path);

// A text file of sample stamps, one line per written sample:
// "STREAM SEQUENCE CAR SESSION_TIME WALL_NS" (CAR is -1 for a whole-field write, WALL_NS the
// system clock in nanoseconds since the epoch). Lines are buffered and flushed on Close().
class StampLog {
 public:
  static base::Result<std::unique_ptr<StampLog>> Open(const std::string& path);
  ~StampLog();
  StampLog(const StampLog&) = delete;
  StampLog& operator=(const StampLog&) = delete;

  void Write(const SampleStamp& stamp);
  base::Status Close();

 private:
  StampLog(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
  std::FILE* file_;
  std::string path_;
};

}  // namespace stintra::simfeed
