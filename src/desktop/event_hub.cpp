#include "desktop/event_hub.h"

#include <algorithm>

#include "desktop/bridge.h"

namespace stintra::desktop {

namespace {

bool Has(const std::optional<std::set<std::string, std::less<>>>& followed, std::string_view name) {
  return !followed || followed->contains(name);
}

}  // namespace

void EventHub::Emit(std::string_view name, const nlohmann::json& payload) {
  if (!AnyFollows(name)) return;
  // Encoded once here, on the caller's thread, for every page.
  auto text = QString::fromStdString(JsonText(payload));
  auto eventName = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
  QMetaObject::invokeMethod(
      this,
      [this, eventName = std::move(eventName), text = std::move(text)] {
        emit Delivered(eventName, text);
      },
      Qt::QueuedConnection);
}

EventHub::FollowerId EventHub::AddFollower() {
  std::lock_guard lock(mu_);
  const FollowerId id = nextFollower_++;
  followers_.emplace(id, std::nullopt);
  return id;
}

void EventHub::RemoveFollower(FollowerId follower) {
  std::lock_guard lock(mu_);
  followers_.erase(follower);
}

void EventHub::Follow(FollowerId follower, std::optional<std::vector<std::string>> names) {
  Followed followed;
  if (names) followed.emplace(names->begin(), names->end());
  std::lock_guard lock(mu_);
  if (auto it = followers_.find(follower); it != followers_.end()) it->second = std::move(followed);
}

bool EventHub::Follows(FollowerId follower, std::string_view name) const {
  std::lock_guard lock(mu_);
  const auto it = followers_.find(follower);
  return it != followers_.end() && Has(it->second, name);
}

bool EventHub::AnyFollows(std::string_view name) const {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(followers_,
                             [name](const auto& follower) { return Has(follower.second, name); });
}

}  // namespace stintra::desktop
