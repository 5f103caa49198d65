// stintra-agent: the telemetry pipeline without a desktop. See `stintra-agent --help`.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/flags.h"
#include "agent/log_tail.h"
#include "agent/settings.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/wait_group.h"
#include "syscalls/current_process.h"

namespace {

namespace agent = stintra::agent;
namespace base = stintra::base;

constexpr std::size_t kLogTailLines = 6;

// Cancels `cancel` on SIGINT or SIGTERM; returns once `ctx` has ended.
void WaitForSignals(const sigset_t& signals, const base::Context& ctx,
                    const base::CancelFunc& cancel) {
  const timespec tick{0, 100'000'000};
  while (!ctx.Done()) {
    if (::sigtimedwait(&signals, nullptr, &tick) > 0) cancel();
  }
}

std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

int main(int argc, char** argv) {
  stintra::syscalls::ConfigureHeapForLongRuns();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto flags = agent::ParseFlags(args);
  if (!flags) {
    fmt::print(stderr, "stintra-agent: {}\nRun stintra-agent --help for the flags.\n",
               flags.error());
    return agent::kExitFailure;
  }
  if (flags->help) {
    fmt::print("{}", agent::Usage());
    return agent::kExitOK;
  }
  auto settings = agent::Resolve(*flags, Env);
  if (!settings) {
    fmt::print(stderr, "stintra-agent: {}\n", settings.error());
    return agent::kExitFailure;
  }

  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  const bool json =
      settings->logFormat ? *settings->logFormat == agent::LogFormat::kJson : !terminal;
  agent::Display display;
  if (json) {
    base::log::SetSink(std::make_shared<base::log::StderrSink>(true));
  } else if (terminal) {
    display.liveViewFd = STDERR_FILENO;
    display.logTail = std::make_shared<agent::LogTail>(kLogTailLines);
    base::log::SetSink(display.logTail);
  }

  // Signals are taken by a waiting thread, so every other thread is started with them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto [runCtx, cancel] = base::WithCancel(base::Context::Background());
  base::Context ctx = runCtx;
  base::CancelFunc stopDeadline;
  if (settings->duration) {
    auto [limited, limitCancel] =
        base::WithTimeout(runCtx, *settings->duration, base::SystemClock());
    ctx = limited;
    stopDeadline = limitCancel;
  }

  int status = agent::kExitOK;
  {
    base::TaskGroup signalWaiter;
    signalWaiter.Go("signal waiter", [&] { WaitForSignals(signals, ctx, cancel); });
    status = agent::RunAgent(*settings, ctx, display);
    cancel();
  }
  if (stopDeadline) stopDeadline();

  if (display.logTail) {
    // The live view kept the log lines to itself; hand them back to the terminal.
    base::log::SetSink(std::make_shared<base::log::StderrSink>(false));
    if (status != agent::kExitOK) {
      for (const auto& line : display.logTail->Lines())
        fmt::print(stderr, "{}\n", line);
    }
  }
  return status;
}
