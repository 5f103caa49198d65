// simfeed: publishes a synthetic race as a simulator does. See `simfeed --help`.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/wait_group.h"
#include "simfeed/feed.h"

namespace {

using stintra::simfeed::CliOptions;

std::string_view BaseName(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Process discovery reads argv[0], so run again under the simulator's executable name.
void ReexecAs(const std::string& name, int argc, char** argv) {
  std::vector<char*> args;
  std::string first = name;
  args.push_back(first.data());
  for (int i = 1; i < argc; ++i) {
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  ::execv("/proc/self/exe", args.data());
  std::perror("simfeed: exec under the simulator's name");
}

// Ends `cancel` on SIGINT or SIGTERM; returns once `ctx` has ended.
void WaitForSignals(const sigset_t& signals, const stintra::base::Context& ctx,
                    const stintra::base::CancelFunc& cancel) {
  const timespec tick{0, 200'000'000};
  while (!ctx.Done()) {
    if (::sigtimedwait(&signals, nullptr, &tick) > 0) cancel();
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace base = stintra::base;
  namespace simfeed = stintra::simfeed;

  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = simfeed::ParseCli(args);
  if (!parsed) {
    fmt::print(stderr, "simfeed: {}\n\n{}", parsed.error(), simfeed::Usage());
    return 2;
  }
  const CliOptions& options = *parsed;
  if (options.help) {
    fmt::print("{}", simfeed::Usage());
    return 0;
  }
  if (!options.exe_name.empty() && argc > 0 && BaseName(argv[0]) != options.exe_name) {
    ReexecAs(options.exe_name, argc, argv);
  }

  // Signals are taken by a waiting thread, not a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto publisher = simfeed::MakePublisher(options);
  if (!publisher) {
    fmt::print(stderr, "simfeed: {}\n", publisher.error());
    return 1;
  }
  std::unique_ptr<simfeed::StampLog> stamps;
  if (!options.stamps_path.empty()) {
    auto opened = simfeed::StampLog::Open(options.stamps_path);
    if (!opened) {
      fmt::print(stderr, "simfeed: {}\n", opened.error());
      return 1;
    }
    stamps = std::move(*opened);
    (*publisher)->SetStampSink([log = stamps.get()](const auto& stamp) { log->Write(stamp); });
  }
  std::string names;
  for (const std::string& n : (*publisher)->Names()) {
    names += (names.empty() ? "" : " ") + n;
  }
  fmt::print("simfeed: {} pid={} exe={:?} cars={} seed={} time-scale={} publishes {}\n",
             options.kind, ::getpid(), argc > 0 ? std::string(BaseName(argv[0])) : "",
             (*publisher)->Model().Cars(), options.feed.race.seed, options.feed.time_scale, names);
  std::fflush(stdout);

  auto [run_ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Context ctx = run_ctx;
  base::CancelFunc stop_deadline;
  if (options.duration_s) {
    auto [limited, limit_cancel] =
        base::WithTimeout(run_ctx,
                          std::chrono::duration_cast<base::Duration>(
                              std::chrono::duration<double>(*options.duration_s)),
                          base::SystemClock());
    ctx = limited;
    stop_deadline = limit_cancel;
  }
  base::TaskGroup tasks;
  tasks.Go("signal waiter", [&] { WaitForSignals(signals, ctx, cancel); });
  auto ran = (*publisher)->Run(ctx);
  cancel();
  tasks.Wait();
  if (stop_deadline) stop_deadline();
  publisher->reset();  // removes the shared-memory objects
  if (!ran) {
    fmt::print(stderr, "simfeed: {}\n", ran.error());
    return 1;
  }
  if (stamps) {
    if (auto closed = stamps->Close(); !closed) {
      fmt::print(stderr, "simfeed: {}\n", closed.error());
      return 1;
    }
  }
  return 0;
}
