#include <variant>

#include "model/model.h"

namespace stintra::model {
namespace {

template <typename T>
const T* MetaAs(const std::shared_ptr<const SessionMeta>& meta) noexcept {
  return meta ? std::get_if<T>(meta.get()) : nullptr;
}

}  // namespace

const RF2Meta* Session::RF2() const noexcept {
  return MetaAs<RF2Meta>(Meta);
}
const IRacingMeta* Session::IRacing() const noexcept {
  return MetaAs<IRacingMeta>(Meta);
}
const ACMeta* Session::AC() const noexcept {
  return MetaAs<ACMeta>(Meta);
}
const ACDedicatedMeta* Session::ACDedicated() const noexcept {
  return MetaAs<ACDedicatedMeta>(Meta);
}

model::TrackIdentity Session::TrackIdentity() const {
  return {
      .Sim = Sim, .TrackName = TrackName, .LayoutName = TrackLayoutName, .NativeID = TrackNativeID};
}

}  // namespace stintra::model
