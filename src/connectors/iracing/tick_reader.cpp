/*
 * Caches what is costly to decode across ticks: the variable table, keyed by its count and offset,
 * and the session info, keyed by its update counter. mu_ guards the caches and is held only for
 * brief copies; parseMu_ lets one caller at a time read and decode session text, and the cache is
 * checked again once it is held. Failures are logged once per table epoch, text area or text, not
 * every tick.
 */
#include "connectors/iracing/tick_reader.h"

#include "base/log.h"
#include "connectors/iracing/tick.h"

namespace stintra::connectors::iracing {
namespace {

constexpr int kTickTries = 4;

}  // namespace

std::optional<Snapshot> TickReader::TakeSnapshot(View mapping, std::vector<std::byte>& scratch) {
  auto header = DecodeHeader(mapping);
  if (!header || (header->Status & kStatusConnected) == 0) return std::nullopt;
  const VarEpoch epoch{header->NumVars, header->VarHeaderOffset};

  std::shared_ptr<const VarTable> vars;
  {
    std::lock_guard lock(mu_);
    // Only the pointer is copied under the lock; decoding happens outside it.
    if (vars_ && varEpoch_ == epoch) vars = vars_;
  }
  if (!vars) {
    // If both loops miss at once, each decodes and the later store wins.
    auto table = DecodeVarHeaders(mapping, *header);
    if (!table) {
      std::lock_guard lock(mu_);
      if (varFailureLogged_ != epoch) {
        base::log::Printf("iracing: read var headers: {}", table.error());
        varFailureLogged_ = epoch;
      }
      return std::nullopt;
    }
    vars = std::make_shared<const VarTable>(std::move(*table));
    std::lock_guard lock(mu_);
    vars_ = vars;
    varEpoch_ = epoch;
    // Success clears the logged failure, so a later failure under the same epoch is logged again.
    varFailureLogged_.reset();
  }

  const TickRead tick = ReadTickSnapshot(mapping, *header, scratch, kTickTries);
  if (!tick.Ok) return std::nullopt;
  // The snapshot borrows scratch and stays valid only until the caller reuses that buffer.
  return Snapshot{tick.TickCount, *header, std::move(vars), tick.Bytes};
}

std::shared_ptr<const SessionYAML> TickReader::CachedInfo(
    std::int32_t update, std::shared_ptr<const SessionYAML>* last) {
  std::lock_guard lock(mu_);
  if (sessionInfo_ && sessionInfoTick_ == update) return sessionInfo_;
  if (last != nullptr) *last = sessionInfo_;
  return nullptr;
}

std::shared_ptr<const SessionYAML> TickReader::CurrentSessionInfo(View mapping, const Header& h) {
  // Fast path without parseMu_, so a cache hit never waits behind a decode.
  if (auto info = CachedInfo(h.SessionInfoUpdate, nullptr)) return info;
  std::lock_guard parse(parseMu_);
  std::shared_ptr<const SessionYAML> last;
  // Checked again under parseMu_: another caller may have decoded this counter while we waited; a
  // miss also captures the previous info for fallback.
  if (auto info = CachedInfo(h.SessionInfoUpdate, &last)) return info;

  auto text = ReadSessionText(mapping, h);
  if (!text) {
    const std::pair area{h.SessionInfoOffset, h.SessionInfoLen};
    if (readFailureLogged_ != area) {
      base::log::Printf("iracing: read session info: {}", text.error());
      readFailureLogged_ = area;
    }
    return last;
  }
  readFailureLogged_.reset();
  // The same bytes that failed before are neither decoded nor logged again.
  if (failedText_ == *text) return last;
  auto parsed = ParseSessionInfo(*text);
  if (!parsed) {
    base::log::Printf("iracing: parse session info: {}", parsed.error());
    failedText_ = std::move(*text);
    return last;
  }
  failedText_.reset();
  std::shared_ptr<const SessionYAML> info;
  // A decode that yields no info stores null under this counter, so callers see null rather than
  // the earlier info.
  if (*parsed) info = std::make_shared<const SessionYAML>(std::move(**parsed));
  std::lock_guard lock(mu_);
  sessionInfo_ = info;
  sessionInfoTick_ = h.SessionInfoUpdate;
  return info;
}

}  // namespace stintra::connectors::iracing
