#include "connectors/ac/ac_connector.h"

#include <exception>
#include <mutex>
#include <utility>

#include "base/log.h"

namespace stintra::connectors::ac {

PageNames PageNames::WithSuffix(std::string_view suffix) {
  PageNames names;
  names.Static.append(suffix);
  names.Physics.append(suffix);
  names.Graphics.append(suffix);
  return names;
}

ACConnector::ACConnector(PageNames names, base::Clock& clock, Options options)
    : options_(options),
      clock_(clock),
      static_{utils::MappedBuffer({std::move(names.Static)}), kStaticSize, {}},
      physics_{utils::MappedBuffer({std::move(names.Physics)}), kPhysicsSize, {}},
      graphics_{utils::MappedBuffer({std::move(names.Graphics)}), kGraphicsSize, {}},
      lifecycle_([this](const base::Context&) { return Start(); }, [this] { Close(); }) {}

base::Status ACConnector::Start() {
  for (Page* page : {&static_, &physics_, &graphics_}) {
    // The region is asked once; it does not change while the page stays mapped.
    base::Result<std::span<const std::byte>> view = base::Fail("not mapped");
    if (auto mapped = page->buffer.MapFile(); mapped) {
      view = page->buffer.View(page->size);
    } else {
      view = base::Fail(std::move(mapped.error()));
    }
    if (!view) {
      std::string message =
          fmt::format("ac: map page {}: {}", page->buffer.FileName(), view.error().Message());
      Close();  // nothing stays mapped while the connector is not running
      return base::Fail(base::Error::WrapMessage(std::move(message), std::move(view.error())));
    }
    page->view = *view;
  }
  return {};
}

void ACConnector::Close() {
  for (Page* page : {&static_, &physics_, &graphics_}) {
    page->buffer.Close();
    page->view = {};
  }
}

base::Result<TelemetryStream> ACConnector::ListenTelemetry(const base::Context& ctx) {
  auto out = std::make_shared<base::Channel<TelemetryBatch>>(0);
  auto started = lifecycle_.Go(
      ctx, [this, out](const base::Context& loop_ctx) { TelemetryLoop(loop_ctx, out); });
  if (!started) return base::Fail(std::move(started.error()));
  return out;
}

base::Result<SessionStream> ACConnector::ListenSession(const base::Context& ctx) {
  auto out = std::make_shared<base::Channel<model::Session>>(0);
  auto started = lifecycle_.Go(
      ctx, [this, out](const base::Context& loop_ctx) { SessionLoop(loop_ctx, out); });
  if (!started) return base::Fail(std::move(started.error()));
  return out;
}

void ACConnector::TelemetryLoop(const base::Context& ctx, const TelemetryStream& out) {
  base::Ticker ticker = clock_.NewTicker(options_.TelemetryPollInterval);
  while (ticker.Wait(ctx)) {
    TelemetryBatch batch;
    try {
      if (!GatherTelemetry(batch.emplace_back())) batch.clear();
    } catch (const std::exception& e) {
      base::log::Printf("ac: telemetry panic: {}", e.what());
      batch.clear();
    }
    if (!batch.empty() && !out->Send(ctx, std::move(batch))) return;
  }
}

void ACConnector::SessionLoop(const base::Context& ctx, const SessionStream& out) {
  base::Ticker ticker = clock_.NewTicker(options_.GlobalPollInterval);
  while (ticker.Wait(ctx)) {
    std::optional<model::Session> session;
    try {
      session = GatherSession();
    } catch (const std::exception& e) {
      base::log::Printf("ac: session panic: {}", e.what());
      session.reset();
    }
    if (session && !out->Send(ctx, std::move(*session))) return;
  }
}

bool ACConnector::GatherTelemetry(model::Telemetry& out) {
  auto physics = ReadACPhysics(physics_.view);
  if (!physics) {
    base::log::Printf("ac: physics read: {}", physics.error().Message());
    return false;
  }
  auto graphics = ReadACGraphics(graphics_.view);
  if (!graphics) {
    base::log::Printf("ac: graphics read: {}", graphics.error().Message());
    return false;
  }
  if (graphics->Status != kStatusLive) return false;

  const base::WallTime now = clock_.Now();
  {
    std::shared_lock lock(mu_);
    if (staticOK_) {
      ToTelemetry(*physics, *graphics,
                  {staticCache_.CarModel, staticCache_.MaxRpm, staticCache_.MaxFuel}, now, out);
      return true;
    }
  }
  auto page = ReadACStatic(static_.view);
  if (!page) {
    base::log::Printf("ac: static read: {}", page.error().Message());
    return false;
  }
  ToTelemetry(*physics, *graphics, {page->CarModel, page->MaxRpm, page->MaxFuel}, now, out);
  std::unique_lock lock(mu_);
  staticCache_ = std::move(*page);
  staticOK_ = true;
  return true;
}

std::optional<model::Session> ACConnector::GatherSession() {
  auto page = ReadACStatic(static_.view);
  if (!page) {
    base::log::Printf("ac: static read: {}", page.error().Message());
    return std::nullopt;
  }
  {
    std::unique_lock lock(mu_);
    staticCache_ = *page;
    staticOK_ = true;
  }
  auto graphics = ReadACGraphics(graphics_.view);
  if (!graphics) {
    base::log::Printf("ac: graphics read: {}", graphics.error().Message());
    return std::nullopt;
  }
  if (graphics->Status != kStatusLive) return std::nullopt;
  ACPhysics physics;
  if (auto read = ReadACPhysics(physics_.view)) {
    physics = *read;
  } else {
    base::log::Printf("ac: physics read: {}", read.error().Message());
  }
  return BuildSession(options_.Mode, *page, *graphics, physics, clock_.Now());
}

}  // namespace stintra::connectors::ac
