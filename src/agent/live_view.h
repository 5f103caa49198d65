#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/observed_sender.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/wait_group.h"
#include "monitor/instance_status.h"

namespace stintra::agent {

struct StreamRates {
  double sessions = 0;
  double telemetry = 0;
  double laps = 0;
};

// One row of the live view: an instance with what its sender has seen.
struct LiveInstance {
  monitor::InstanceStatus status{};
  std::string readiness{};  // "attached", "sending", "stale" or empty
  std::optional<SenderStats> stats{};
  StreamRates rates{};
};

struct LiveFrame {
  std::string title{};  // the first line
  std::vector<LiveInstance> instances{};
  std::vector<std::string> log{};  // the latest log lines, oldest first
};

// Records per second of each source's streams, from the counts seen at the previous call.
class RateMeter {
 public:
  std::map<std::string, StreamRates> Update(const std::map<std::string, SenderStats>& stats,
                                            base::Instant now);

 private:
  std::optional<base::Instant> last_;
  std::map<std::string, StreamCounts> counts_;
};

// The live view's lines, each at most `width` columns: a title, one row per instance followed
// by the top `timingRows` of its session's timing table, then the log lines.
std::vector<std::string> RenderLiveView(const LiveFrame& frame, std::size_t width,
                                        std::size_t timingRows = 3);

// `s` cut to at most `columns` code points (a code point counts as one column).
std::string FitColumns(std::string_view s, std::size_t columns);

// Redraws the view in place on a terminal about once a second.
class LiveView {
 public:
  using Collect = std::function<LiveFrame()>;

  // `fd` is a terminal.
  LiveView(int fd, Collect collect, base::Clock& clock);
  ~LiveView();
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  void Start(const base::Context& ctx);
  // Stops redrawing, draws a last frame and gives the cursor back.
  void Stop();

 private:
  void Loop(const base::Context& ctx);
  void Draw();

  const int fd_;
  const Collect collect_;
  base::Clock& clock_;
  std::size_t drawnLines_ = 0;
  bool stopped_ = false;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;
};

}  // namespace stintra::agent
