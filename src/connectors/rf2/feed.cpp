#include "connectors/rf2/feed.h"

#include <fmt/format.h>

#include <utility>

namespace stintra::connectors::rf2 {

namespace {

base::Result<ReadState> Settled(base::Result<bool> whole) {
  if (!whole) return base::Fail(std::move(whole.error()));
  return *whole ? ReadState::kRead : ReadState::kTorn;
}

}  // namespace

base::Status PluginFeed::Open(const base::Context& ctx) {
  auto opened = source_->Open(ctx);
  open_.store(opened.has_value());
  return opened;
}

void PluginFeed::Close() {
  open_.store(false);
  (void)source_->Close();
}

base::Result<ReadState> PluginFeed::ReadTelemetry(RF2Telemetry& out) {
  const auto view = source_->Bytes(kTelemetryBuffer);
  if (view.empty()) return ReadState::kAbsent;
  return Settled(ReadRF2TelemetrySnapshot(view, out));
}

base::Result<ReadState> PluginFeed::ReadScoring(RF2Scoring& out) {
  const auto view = source_->Bytes(kScoringBuffer);
  if (view.empty()) return ReadState::kAbsent;
  return Settled(ReadRF2Scoring(view, out));
}

base::Result<ReadState> PluginFeed::ReadExtended(RF2Extended& out) {
  const auto view = source_->Bytes(kExtendedBuffer);
  if (view.empty()) return ReadState::kAbsent;
  if (auto decoded = ReadRF2Extended(view, out); !decoded) {
    return base::Fail(std::move(decoded.error()));
  }
  return ReadState::kRead;
}

bool PluginFeed::ReadWeather(RF2Weather& out) {
  const auto view = source_->Bytes(kWeatherBuffer);
  return !view.empty() && ReadRF2Weather(view, out).has_value();
}

std::uint32_t PluginFeed::ScoringVersion() {
  return LiveVersion(source_->Bytes(kScoringBuffer));
}

std::string_view PluginFeed::Interface() const {
  return open_.load() ? kInterfacePlugin : std::string_view();
}

// ---------------------------------------------------------------------------------------------

LMUFeed::LMUFeed(std::string dataName, std::string lockName)
    : data_({std::move(dataName)}), lock_({std::move(lockName)}) {}

base::Status LMUFeed::Open(const base::Context& /*ctx*/) {
  if (open_.load()) return {};
  auto fail = [this](base::Error err) -> base::Status {
    std::string message =
        fmt::format("lmu shared memory: map {}: {}", data_.FileName(), err.Message());
    data_.Close();
    return base::Fail(base::Error::WrapMessage(std::move(message), std::move(err)));
  };
  if (auto mapped = data_.MapFile(); !mapped) return fail(std::move(mapped.error()));
  auto view = data_.View(kLMUDataSize);
  if (!view) return fail(std::move(view.error()));
  views_.data = *view;
  // The lock is only looked at; a game that publishes none still gets validated copies.
  views_.lock = {};
  if (lock_.MapFile()) {
    if (auto lockView = lock_.View(lmu::kLockSize)) views_.lock = *lockView;
  }
  open_.store(true);
  return {};
}

void LMUFeed::Close() {
  open_.store(false);
  views_ = {};
  data_.Close();
  lock_.Close();
}

base::Result<ReadState> LMUFeed::ReadTelemetry(RF2Telemetry& out) {
  if (views_.data.empty()) return ReadState::kAbsent;
  return Settled(ReadLMUTelemetry(views_, out));
}

base::Result<ReadState> LMUFeed::ReadScoring(RF2Scoring& out) {
  if (views_.data.empty()) return ReadState::kAbsent;
  return Settled(ReadLMUScoring(views_, out));
}

base::Result<ReadState> LMUFeed::ReadExtended(RF2Extended& out) {
  out = RF2Extended{};
  return ReadState::kRead;
}

bool LMUFeed::ReadWeather(RF2Weather& /*out*/) {
  return false;
}

std::uint32_t LMUFeed::ScoringVersion() {
  return LMUEventCount(views_.data, LMUEvent::kUpdateScoring);
}

std::string_view LMUFeed::Interface() const {
  return open_.load() ? kInterfaceLMU : std::string_view();
}

// ---------------------------------------------------------------------------------------------

base::Status PreferLMUFeed::Open(const base::Context& ctx) {
  auto lmu = lmu_->Open(ctx);
  if (lmu) {
    active_ = lmu_.get();
  } else {
    auto plugin = plugin_->Open(ctx);
    if (!plugin) {
      std::string message = lmu.error().Message() + "; " + plugin.error().Message();
      return base::Fail(base::Error::WrapMessage(std::move(message), std::move(plugin.error())));
    }
    active_ = plugin_.get();
  }
  shown_.store(active_);
  return {};
}

void PreferLMUFeed::Close() {
  shown_.store(nullptr);
  if (active_ != nullptr) active_->Close();
  active_ = nullptr;
}

std::string_view PreferLMUFeed::Interface() const {
  const RecordFeed* shown = shown_.load();
  return shown != nullptr ? shown->Interface() : std::string_view();
}

}  // namespace stintra::connectors::rf2
