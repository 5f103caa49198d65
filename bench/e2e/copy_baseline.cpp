#include "copy_baseline.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace stintra::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Mapping {
  const std::byte* data = nullptr;
  std::size_t size = 0;
  std::vector<std::byte> copy;
  Clock::duration period{};
  Clock::time_point next{};
};

}  // namespace

bool ParseCopyTarget(const std::string& text, CopyTarget* out) {
  const auto at = text.rfind('@');
  if (at == std::string::npos || at == 0) return false;
  char* end = nullptr;
  const double hz = std::strtod(text.c_str() + at + 1, &end);
  if (end == text.c_str() + at + 1 || *end != '\0' || !(hz > 0)) return false;
  *out = {text.substr(0, at), hz};
  return true;
}

std::string FormatCopyTarget(const CopyTarget& target) {
  return fmt::format("{}@{}", target.name, target.hz);
}

int RunCopyBaseline(const std::vector<CopyTarget>& targets) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::vector<Mapping> maps;
  for (const CopyTarget& t : targets) {
    const std::string object = "/" + t.name;
    const int fd = ::shm_open(object.c_str(), O_RDONLY, 0);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      fmt::print(stderr, "copy baseline: open {:?}: {}\n", object, std::strerror(errno));
      return 1;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED) {
      fmt::print(stderr, "copy baseline: map {:?}: {}\n", object, std::strerror(errno));
      return 1;
    }
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / t.hz));
    maps.push_back({static_cast<const std::byte*>(data), size, std::vector<std::byte>(size), period,
                    Clock::now()});
  }
  // The mappings live until the process ends.
  for (;;) {
    const auto now = Clock::now();
    for (Mapping& m : maps) {
      if (now < m.next) continue;
      std::memcpy(m.copy.data(), m.data, m.size);
      m.next += m.period;
      if (m.next < now) m.next = now + m.period;  // missed ticks are dropped
    }
    const auto next =
        std::ranges::min_element(maps, {}, [](const Mapping& m) { return m.next; })->next;
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - Clock::now());
    const timespec ts{static_cast<time_t>(std::max<long long>(wait.count(), 0) / 1'000'000'000),
                      static_cast<long>(std::max<long long>(wait.count(), 0) % 1'000'000'000)};
    if (::sigtimedwait(&stop, nullptr, &ts) > 0) return 0;
  }
}

}  // namespace stintra::bench
