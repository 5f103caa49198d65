#include "agent/flags.h"

#include <charconv>
#include <functional>
#include <map>

#include "agent/duration.h"

namespace stintra::agent {

namespace {

base::Result<base::Duration> ParseSeconds(std::string_view text) {
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec == std::errc() && end == text.data() + text.size()) {
    if (!(seconds > 0) || seconds > 1e9) return base::Fail("must be above 0 seconds");
    return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(seconds));
  }
  auto d = ParseDuration(text);
  if (d && *d <= base::Duration::zero()) return base::Fail("must be above 0 seconds");
  return d;
}

base::Result<std::uint32_t> ParsePID(std::string_view text) {
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid == 0) {
    return base::Fail(base::Errorf("invalid process id {:?}", text));
  }
  return pid;
}

}  // namespace

base::Result<LogFormat> ParseLogFormat(std::string_view text) {
  if (text == "text") return LogFormat::kText;
  if (text == "json") return LogFormat::kJson;
  return base::Fail(base::Errorf("log format must be text or json, not {:?}", text));
}

base::Result<Flags> ParseFlags(std::span<const std::string_view> args) {
  Flags f;
  using Setter = std::function<base::Status(std::string_view)>;
  auto text = [](std::optional<std::string>& field) {
    return Setter([&field](std::string_view v) -> base::Status {
      if (v.empty()) return base::Fail("needs a value");
      field = std::string(v);
      return {};
    });
  };
  auto parsed = [](auto& field, auto parse) {
    return Setter([&field, parse](std::string_view v) -> base::Status {
      auto value = parse(v);
      if (!value) return base::Fail(value.error());
      field = *value;
      return {};
    });
  };
  const std::map<std::string_view, Setter> withValue{
      {"--profile", text(f.profile)},
      {"--config", text(f.configFile)},
      {"--ingest", text(f.ingest)},
      {"--api-key-file", text(f.apiKeyFile)},
      {"--status-addr", text(f.statusAddr)},
      {"--rf2-path", text(f.rf2Path)},
      {"--spool-dir", text(f.spoolDir)},
      {"--log-format", parsed(f.logFormat, ParseLogFormat)},
      {"--duration", parsed(f.duration, ParseSeconds)},
      {"--stale-after", parsed(f.staleAfter, ParseSeconds)},
      {"--pid", Setter([&f](std::string_view v) -> base::Status {
         auto pid = ParsePID(v);
         if (!pid) return base::Fail(pid.error());
         f.pids.push_back(*pid);
         return {};
       })},
  };
  const std::map<std::string_view, std::function<void()>> switches{
      {"--help", [&f] { f.help = true; }},
      {"-h", [&f] { f.help = true; }},
      {"--ingest-tls", [&f] { f.ingestTLS = true; }},
      {"--no-ingest-tls", [&f] { f.ingestTLS = false; }},
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> inlineValue;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    if (arg == "--api-key") {
      return base::Fail(
          "--api-key is not accepted: a key on the command line shows in the process list; "
          "use --api-key-file PATH or the STINTRA_API_KEY environment variable");
    }
    if (auto s = switches.find(arg); s != switches.end()) {
      if (inlineValue) return base::Fail(base::Errorf("{} takes no value", arg));
      s->second();
      continue;
    }
    auto w = withValue.find(arg);
    if (w == withValue.end()) {
      return base::Fail(arg.starts_with("-") ? base::Errorf("unknown flag {:?}", arg)
                                             : base::Errorf("unexpected argument {:?}", arg));
    }
    std::string_view value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return base::Fail(base::Errorf("{} needs a value", arg));
    }
    if (auto ok = w->second(value); !ok) return base::Fail(base::Error::Wrap(arg, ok.error()));
  }
  return f;
}

std::string Usage() {
  return R"(usage: stintra-agent [flags]

Streams the sessions, completed laps and telemetry of the simulators running on this machine,
and of the Assetto Corsa dedicated servers named in the configuration file, to the ingest
service. Runs until SIGINT or SIGTERM (or --duration), then stops everything and exits 0.

Flags (a flag wins over the configuration file, which wins over the build profile):
  --profile NAME        build profile whose agent section gives the defaults: dev, staging or
                        production [the profile this executable was built with]
  --config FILE         YAML configuration file (keys below)
  --ingest HOST:PORT    ingest service address
  --ingest-tls          use TLS (1.3) for the ingest connection
  --no-ingest-tls       plain-text HTTP/2 for the ingest connection (development only)
  --api-key-file PATH   file holding the API key (one line); otherwise STINTRA_API_KEY.
                        There is no flag for the key itself: it would show in the process list
  --status-addr HOST:PORT
                        serve GET /readyz and GET /instances over HTTP on this loopback
                        address (127.0.0.1, ::1 or localhost; port 0 picks a free port)
  --stale-after SECONDS an instance whose last record is older is "stale" in /readyz [10]
  --log-format text|json
                        log lines as text or one JSON object per line [text on a terminal,
                        json otherwise]; with json, or when standard error is not a terminal,
                        no live view is drawn
  --duration SECONDS    run this long, then stop as on SIGTERM (also 90s, 2m)
  --rf2-path DIR        rFactor 2 install folder
  --spool-dir DIR       folder where completed laps wait on disk until the ingest service
                        has confirmed them, so that they survive a crash or a restart
                        [lap-spool beside the --config file; without one, laps wait in
                        memory only]
  --pid PID             attach only to simulator processes with this id (repeatable)
                        [every simulator process found]
  -h, --help            this text

Configuration file (YAML; every key optional, unknown keys are refused):
  ingest:
    url: ingest.example.com:443      # host:port, no scheme
    tls: true
    tls_pins: ["base64 SHA-256 of the server's public key", ...]
  api_key_file: /etc/stintra/api-key # the key itself is never read from this file
  status_addr: 127.0.0.1:9090
  log_format: json                   # text or json
  stale_after: 10s
  sim_install_paths:
    rf2: /srv/rfactor2
  acsp:                              # Assetto Corsa dedicated servers (UDP plug-in protocol)
    - name: club                     # required; the instance is "ac_dedicated:club"
      listen_udp_port: 12000         # local port the server sends its plug-in datagrams to
      server_address: 127.0.0.1:11000  # the server's plug-in port, requests go there
      realtime_interval: 100ms       # optional; car update interval asked of the server
      car_info_slots: 32             # optional; car slots to ask about [64]
      source_id: paddock-1           # optional; replaces "ac_dedicated:<name>"

Environment:
  STINTRA_API_KEY       the API key, when --api-key-file (or api_key_file) is not given

Exit status: 0 after a clean stop; 2 when the ingest service rejects the API key; 1 for bad
flags, configuration or anything else that keeps the agent from starting.
)";
}

}  // namespace stintra::agent
