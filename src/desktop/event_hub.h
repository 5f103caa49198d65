#pragma once

#include <QObject>
#include <QString>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "services/shell.h"

namespace stintra::desktop {

// Carries the services' events to the pages: Emit may run on any thread and returns at once;
// the event is delivered as the Delivered signal on the thread that owns the hub (the GUI
// thread), which the window's channel and the WebSocket bridge both follow. Bursts are thinned
// before they get here (services::EventCoalescer), so each event is one queued call.
//
// Each page is a follower: it follows every event until it says which ones it follows, and an
// event that no follower follows is dropped here, before it is encoded (a hidden page follows
// no live events, so the simulator's pace stops reaching the window).
//
// Threads: Emit on any thread; the follower calls on any thread. `mu_` guards `followers_` and
// `nextFollower_`; it is never held while a signal is emitted. The hub must outlive every
// service that emits into it.
class EventHub final : public QObject, public services::EventSink {
  Q_OBJECT

 public:
  using FollowerId = int;

  explicit EventHub(QObject* parent = nullptr) : QObject(parent) {}

  void Emit(std::string_view name, const nlohmann::json& payload) override;

  // A new follower that follows every event.
  FollowerId AddFollower();
  void RemoveFollower(FollowerId follower);
  // From now on `follower` follows only `names`; nullopt: every event again.
  void Follow(FollowerId follower, std::optional<std::vector<std::string>> names);
  bool Follows(FollowerId follower, std::string_view name) const;

 signals:
  void Delivered(const QString& name, const QString& payloadJson);

 private:
  // nullopt: every event.
  using Followed = std::optional<std::set<std::string, std::less<>>>;

  bool AnyFollows(std::string_view name) const;

  mutable std::mutex mu_;
  std::map<FollowerId, Followed> followers_;
  FollowerId nextFollower_ = 1;
};

}  // namespace stintra::desktop
