#include "agent/live_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "base/log.h"

namespace stintra::agent {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kFallbackWidth = 120;

std::string LapTime(double seconds) {
  if (!(seconds > 0) || !std::isfinite(seconds)) return "-";
  const auto ms = static_cast<long long>(std::llround(seconds * 1000));
  return fmt::format("{}:{:02}.{:03}", ms / 60000, (ms / 1000) % 60, ms % 1000);
}

std::string Gap(const model::Driver& d) {
  if (d.Place <= 1) return "";
  if (d.LapsBehindLeader > 0) {
    return fmt::format("+{} lap{}", d.LapsBehindLeader, d.LapsBehindLeader == 1 ? "" : "s");
  }
  if (!(d.TimeBehindLeader > 0)) return "";
  return fmt::format("+{:.3f}", d.TimeBehindLeader);
}

// The first `n` drivers by place; drivers without a place come last, in list order.
std::vector<const model::Driver*> Leaders(const model::Session& session, std::size_t n) {
  std::vector<const model::Driver*> drivers;
  drivers.reserve(session.Drivers.size());
  for (const auto& d : session.Drivers)
    drivers.push_back(&d);
  std::stable_sort(drivers.begin(), drivers.end(), [](const auto* a, const auto* b) {
    const int pa = a->Place == 0 ? 1000 : a->Place;
    const int pb = b->Place == 0 ? 1000 : b->Place;
    return pa < pb;
  });
  if (drivers.size() > n) drivers.resize(n);
  return drivers;
}

// `s` in a column of `columns`, cut so that at least one blank separates it from the next.
std::string Pad(std::string_view s, std::size_t columns) {
  std::string out = FitColumns(s, columns > 0 ? columns - 1 : 0);
  std::size_t shown = 0;
  for (unsigned char c : out)
    shown += (c & 0xC0) != 0x80;
  out.append(columns > shown ? columns - shown : 0, ' ');
  return out;
}

std::string Queued(const SenderStats& s) {
  if (!s.queued) return "-";
  std::string queued =
      fmt::format("{}/{}/{}", s.queued->sessions, s.queued->telemetry, s.queued->laps);
  // Refused laps wait in the rejected file beside the spool; the racer should know they exist.
  if (s.lapsSetAside > 0) queued += fmt::format(" ({} refused)", s.lapsSetAside);
  return queued;
}

std::size_t TerminalWidth(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return kFallbackWidth;
}

}  // namespace

std::string FitColumns(std::string_view s, std::size_t columns) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (seen == columns) return std::string(s.substr(0, i));
    ++seen;
  }
  return std::string(s);
}

std::map<std::string, StreamRates> RateMeter::Update(
    const std::map<std::string, SenderStats>& stats, base::Instant now) {
  std::map<std::string, StreamRates> rates;
  const double dt = last_ ? std::chrono::duration<double>(now - *last_).count() : 0;
  for (const auto& [id, s] : stats) {
    auto prev = counts_.find(id);
    if (dt > 0 && prev != counts_.end()) {
      const auto per = [dt](std::uint64_t now_count, std::uint64_t then) {
        return now_count >= then ? static_cast<double>(now_count - then) / dt : 0.0;
      };
      rates[id] = {per(s.handed.sessions, prev->second.sessions),
                   per(s.handed.telemetry, prev->second.telemetry),
                   per(s.handed.laps, prev->second.laps)};
    }
    counts_[id] = s.handed;
  }
  last_ = now;
  return rates;
}

std::vector<std::string> RenderLiveView(const LiveFrame& frame, std::size_t width,
                                        std::size_t timingRows) {
  std::vector<std::string> lines;
  lines.push_back(frame.title);
  lines.emplace_back();
  if (frame.instances.empty()) {
    lines.emplace_back("no simulator or dedicated server found yet");
  } else {
    lines.push_back(fmt::format("{}{}{}{:>4} {:>7} {:>8} {:>6}  {:<14} {}", Pad("INSTANCE", 26),
                                Pad("GAME", 13), Pad("STATE", 9), "DRV", "SESS/s", "TELEM/s",
                                "LAPS", "QUEUED s/t/l", "SERVER"));
  }
  for (const LiveInstance& inst : frame.instances) {
    const std::uint64_t laps = inst.stats ? inst.stats->handed.laps : 0;
    lines.push_back(fmt::format("{}{}{}{:>4} {:>7.1f} {:>8.1f} {:>6}  {:<14} {}",
                                Pad(inst.status.SourceID, 26), Pad(inst.status.Game, 13),
                                Pad(inst.readiness.empty() ? "-" : inst.readiness, 9),
                                inst.status.Drivers, inst.rates.sessions, inst.rates.telemetry,
                                laps, inst.stats ? Queued(*inst.stats) : "-",
                                inst.status.ServerName.empty() ? "-" : inst.status.ServerName));
    if (!inst.stats || !inst.stats->lastSession) continue;
    const model::Session& session = *inst.stats->lastSession;
    for (const model::Driver* d : Leaders(session, timingRows)) {
      lines.push_back(fmt::format("    P{:<3}{}lap {:<4} last {:<10} best {:<10} {}",
                                  d->Place == 0 ? "-" : std::to_string(d->Place), Pad(d->Name, 26),
                                  d->TotalLaps, LapTime(d->LastLapTime), LapTime(d->BestLapTime),
                                  Gap(*d)));
    }
  }
  if (!frame.log.empty()) {
    lines.emplace_back();
    for (const auto& l : frame.log)
      lines.push_back(l);
  }
  for (auto& line : lines)
    line = FitColumns(line, width);
  return lines;
}

LiveView::LiveView(int fd, Collect collect, base::Clock& clock)
    : fd_(fd), collect_(std::move(collect)), clock_(clock) {}

LiveView::~LiveView() {
  Stop();
}

void LiveView::Start(const base::Context& ctx) {
  auto [viewCtx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  static constexpr std::string_view kHideCursor = "\x1b[?25l";
  (void)!::write(fd_, kHideCursor.data(), kHideCursor.size());
  tasks_.Go("live view", [this, c = viewCtx] { Loop(c); });
}

void LiveView::Stop() {
  if (!cancel_ || stopped_) return;
  stopped_ = true;
  cancel_();
  tasks_.Wait();
  Draw();
  static constexpr std::string_view kShowCursor = "\x1b[?25h";
  (void)!::write(fd_, kShowCursor.data(), kShowCursor.size());
}

void LiveView::Loop(const base::Context& ctx) {
  base::Ticker ticker = clock_.NewTicker(1s);
  do {
    Draw();
  } while (ticker.Wait(ctx));
}

void LiveView::Draw() {
  const std::vector<std::string> lines = RenderLiveView(collect_(), TerminalWidth(fd_) - 1);
  std::string out;
  // Back to the top of the previous frame, then overwrite it line by line.
  if (drawnLines_ > 0) out += fmt::format("\x1b[{}F", drawnLines_);
  for (const auto& line : lines) {
    out += line;
    out += "\x1b[K\n";
  }
  out += "\x1b[J";
  drawnLines_ = lines.size();
  std::string_view rest = out;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace stintra::agent
