#include "simfeed/feed.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <utility>

namespace stintra::simfeed {
namespace {

template <typename T>
base::Result<T> Number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::Fail(base::Errorf("not a number: {:?}", text));
  }
  return value;
}

base::Result<rf2::GameMode> GameMode(std::string_view text) {
  if (text == "single") return rf2::GameMode::kSinglePlayer;
  if (text == "server") return rf2::GameMode::kServer;
  if (text == "client") return rf2::GameMode::kClient;
  if (text == "server-client") return rf2::GameMode::kServerAndClient;
  return base::Fail(
      base::Errorf("expected single, server, client or server-client, got {:?}", text));
}

// rf2 --client: the game's plug-in maps the bare names, and the game is never a dedicated
// server.
base::Status ApplyClient(CliOptions& o, std::optional<rf2::GameMode> mode) {
  if (o.kind != "rf2") return base::Fail("--client is for rf2 only");
  if (mode == rf2::GameMode::kServer) {
    return base::Fail(
        "--client: the game is no dedicated server; use single, client or "
        "server-client");
  }
  o.rf2.game_mode = mode.value_or(rf2::GameMode::kSinglePlayer);
  if (!o.feed.name_suffix) o.feed.name_suffix = "";
  return {};
}

}  // namespace

std::string_view DefaultExeName(std::string_view kind) {
  if (kind == "rf2") return "rFactor2 Dedicated.exe";
  if (kind == "lmu") return "Le Mans Ultimate.exe";
  if (kind == "iracing") return "iRacingSim64DX11.exe";
  if (kind == "ac") return "acs.exe";
  return "";
}

std::string Usage() {
  return R"(usage: simfeed <rf2|lmu|iracing|ac|acserver> [options]

Publishes a synthetic race the way the simulator does: rFactor 2 plug-in buffers, Le Mans
Ultimate's own "LMU_Data" (up to 104 cars; the game's lock and event counters), iRacing's
telemetry mapping, Assetto Corsa's pages (POSIX shared memory "/" + name), or an Assetto Corsa
dedicated server's UDP plug-in protocol.

  --cars N            cars in the race, 1..128; iRacing takes at most 63 [20]
  --seed S            seed of the race; the same seed gives the same race [1]
  --laps N            race length in laps [20]
  --track-length M    circuit length in metres [chosen by the seed]
  --time-scale X      race seconds per real second, e.g. 30 [1]
  --duration S        stop after S seconds of real time [until interrupted]
  --player N          the car driven at this seat [0]
  --yellow-flags      local and full-course yellow phases
  --rain              a shower during the race
  --unicode-names     some driver names outside ASCII
  --exe-name NAME     process name to run under [the simulator's]
  --suffix TEXT       appended to the published names [rf2: the process id]
  --torn-writes       rf2, lmu: leave some buffer writes half done for a while (lmu: with the
                      game's lock held)
  --torn-every N      rf2: with --torn-writes, every Nth write of a buffer is torn [10]
  --torn-hold-ms N    rf2: finish a torn write N ms after it began [two periods of its buffer]
  --stamps FILE       write a line per written sample: stream, sequence, car, session time
                      and the wall clock in nanoseconds
  --game-mode MODE    rf2: single, server, client or server-client [server; single with --client]
  --client            rf2: publish as the game (rFactor2.exe) under the bare buffer names, as
                      the plug-in does outside a dedicated server; --exe-name "Le Mans
                      Ultimate.exe" makes it Le Mans Ultimate
  --bind ADDR         acserver: local address [127.0.0.1]
  --port P            acserver: the server's plug-in port [11000]
  --plugin-port P     acserver: send datagrams to ADDR:P [to whoever sent the last request]
  --help              this text
)";
}

base::Result<CliOptions> ParseCli(std::span<const std::string_view> args) {
  CliOptions o;
  o.acserver.port = 11000;
  std::optional<std::string> exe_name;
  std::optional<std::uint16_t> plugin_port;
  std::optional<rf2::GameMode> game_mode;
  using Setter = std::function<base::Status(std::string_view)>;
  auto set = [](auto& field) {
    return Setter([&field](std::string_view v) -> base::Status {
      using T = std::remove_reference_t<decltype(field)>;
      auto n = Number<T>(v);
      if (!n) return base::Fail(n.error());
      field = *n;
      return {};
    });
  };
  std::map<std::string_view, Setter> with_value{
      {"--cars", set(o.feed.race.cars)},
      {"--seed", set(o.feed.race.seed)},
      {"--laps", set(o.feed.race.laps)},
      {"--track-length", set(o.feed.race.track_length_m)},
      {"--time-scale", set(o.feed.time_scale)},
      {"--player", set(o.player)},
      {"--port", set(o.acserver.port)},
      {"--torn-every", set(o.rf2.torn_every)},
      {"--torn-hold-ms",
       [&](std::string_view v) -> base::Status {
         auto n = Number<int>(v);
         if (!n) return base::Fail(n.error());
         if (*n < 1) return base::Fail("must be 1 or more");
         o.rf2.torn_hold_time = std::chrono::milliseconds(*n);
         return {};
       }},
      {"--duration",
       [&](std::string_view v) -> base::Status {
         auto n = Number<double>(v);
         if (!n) return base::Fail(n.error());
         o.duration_s = *n;
         return {};
       }},
      {"--plugin-port",
       [&](std::string_view v) -> base::Status {
         auto n = Number<std::uint16_t>(v);
         if (!n) return base::Fail(n.error());
         plugin_port = *n;
         return {};
       }},
      {"--exe-name",
       [&](std::string_view v) -> base::Status {
         exe_name = std::string(v);
         return {};
       }},
      {"--stamps",
       [&](std::string_view v) -> base::Status {
         o.stamps_path = std::string(v);
         return {};
       }},
      {"--suffix",
       [&](std::string_view v) -> base::Status {
         o.feed.name_suffix = std::string(v);
         return {};
       }},
      {"--game-mode",
       [&](std::string_view v) -> base::Status {
         auto mode = GameMode(v);
         if (!mode) return base::Fail(mode.error());
         game_mode = *mode;
         return {};
       }},
      {"--bind",
       [&](std::string_view v) -> base::Status {
         o.acserver.bind_address = std::string(v);
         return {};
       }},
  };
  std::map<std::string_view, bool*> flags{
      {"--help", &o.help},
      {"-h", &o.help},
      {"--torn-writes", &o.rf2.torn_writes},
      {"--client", &o.client},
      {"--yellow-flags", &o.feed.race.yellow_flags},
      {"--rain", &o.feed.race.rain},
      {"--unicode-names", &o.feed.race.unicode_names},
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (auto f = flags.find(arg); f != flags.end()) {
      *f->second = true;
    } else if (auto w = with_value.find(arg); w != with_value.end()) {
      if (i + 1 >= args.size()) return base::Fail(base::Errorf("{} needs a value", arg));
      if (auto ok = w->second(args[++i]); !ok) {
        return base::Fail(base::Error::Wrap(arg, ok.error()));
      }
    } else if (!arg.starts_with("-") && o.kind.empty()) {
      o.kind = std::string(arg);
    } else {
      return base::Fail(base::Errorf("unknown argument {:?}", arg));
    }
  }
  if (o.help) return o;
  if (o.kind != "rf2" && o.kind != "lmu" && o.kind != "iracing" && o.kind != "ac" &&
      o.kind != "acserver") {
    return base::Fail(o.kind.empty()
                          ? base::Error("which simulator: rf2, lmu, iracing, ac or acserver?")
                          : base::Errorf("unknown simulator {:?}", o.kind));
  }
  if (o.feed.race.cars < 1 || o.feed.race.cars > kMaxCars) {
    return base::Fail(base::Errorf("--cars must be 1..{}", kMaxCars));
  }
  if (!(o.feed.time_scale > 0) || !std::isfinite(o.feed.time_scale)) {
    return base::Fail("--time-scale must be above 0");
  }
  if (o.duration_s && !(*o.duration_s > 0)) return base::Fail("--duration must be above 0");
  if (o.rf2.torn_every < 1) return base::Fail("--torn-every must be 1 or more");
  if (o.player < 0 || o.player >= o.feed.race.cars) {
    return base::Fail("--player must name one of the cars");
  }
  if (o.client) {
    if (auto applied = ApplyClient(o, game_mode); !applied) return base::Fail(applied.error());
  } else if (game_mode) {
    o.rf2.game_mode = *game_mode;
  }
  if (o.kind == "lmu") {
    // The game itself: single player unless told it is a client of a server.
    if (o.rf2.game_mode == rf2::GameMode::kServer) {
      if (game_mode) return base::Fail("lmu: the game is no dedicated server");
      o.rf2.game_mode = rf2::GameMode::kSinglePlayer;
    }
    o.rf2.lmu_data = true;
  }
  o.exe_name =
      exe_name.value_or(std::string(o.client ? kRf2ClientExeName : DefaultExeName(o.kind)));
  o.rf2.player = o.player;
  if (plugin_port) {
    auto plugin = ParseEndpoint(o.acserver.bind_address, *plugin_port);
    if (!plugin) return base::Fail(base::Error::Wrap("--bind", plugin.error()));
    o.acserver.plugin = *plugin;
  }
  return o;
}

base::Result<std::unique_ptr<Publisher>> MakePublisher(const CliOptions& options) {
  auto widen = [](auto result) -> base::Result<std::unique_ptr<Publisher>> {
    if (!result) return base::Fail(result.error());
    return std::unique_ptr<Publisher>(std::move(*result));
  };
  if (options.kind == "rf2" || options.kind == "lmu") {
    return widen(Rf2Publisher::Create(options.feed, options.rf2));
  }
  if (options.kind == "iracing") {
    return widen(IRacingPublisher::Create(options.feed, {.player = options.player}));
  }
  if (options.kind == "ac") {
    return widen(AcPublisher::Create(options.feed, {.player = options.player}));
  }
  if (options.kind == "acserver") {
    return widen(AcServerPublisher::Create(options.feed, options.acserver));
  }
  return base::Fail(base::Errorf("unknown simulator {:?}", options.kind));
}

std::vector<StampLine> ReadStamps(const std::string& path) {
  std::vector<StampLine> out;
  std::ifstream in(path);
  for (std::string text; std::getline(in, text);) {
    std::istringstream fields(text);
    StampLine line;
    if (fields >> line.stream >> line.sequence >> line.car >> line.session_time >> line.wall_ns) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

base::Result<std::unique_ptr<StampLog>> StampLog::Open(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    return base::Fail(base::Errorf("open stamps file {:?}: {}", path, std::strerror(errno)));
  }
  // Stamps come at up to a few thousand a second: write them out in large blocks.
  std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
  return std::unique_ptr<StampLog>(new StampLog(file, path));
}

StampLog::~StampLog() {
  if (file_ != nullptr) std::fclose(file_);
}

void StampLog::Write(const SampleStamp& stamp) {
  const auto wall_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(stamp.written.time_since_epoch());
  fmt::print(file_, "{} {} {} {:.6f} {}\n", stamp.stream, stamp.sequence, stamp.car,
             stamp.session_time, wall_ns.count());
}

base::Status StampLog::Close() {
  std::FILE* file = std::exchange(file_, nullptr);
  if (file == nullptr) return {};
  const bool failed = std::ferror(file) != 0;
  if (std::fclose(file) != 0 || failed) {
    return base::Fail(base::Errorf("write stamps file {:?}: {}", path_, std::strerror(errno)));
  }
  return {};
}

}  // namespace stintra::simfeed
