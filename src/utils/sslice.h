#pragma once

#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace stintra::utils {

// A list under a reader/writer lock. Readers walk it by index (Len, then Get(i) with Len re-read
// at each step), so no lock is held while the caller uses an element.
template <typename T>
class SSLice {
 public:
  void Append(T item) {
    std::unique_lock lock(mu_);
    slice_.push_back(std::move(item));
  }

  // Removes the element at `index`; an index outside 0..Len()-1 changes nothing.
  void Del(std::ptrdiff_t index) {
    std::unique_lock lock(mu_);
    if (index < 0 || static_cast<std::size_t>(index) >= slice_.size()) return;
    slice_.erase(slice_.begin() + index);
  }

  // The element at `index` (0 <= index < Len()), copied out under the shared lock.
  T Get(std::size_t index) const {
    std::shared_lock lock(mu_);
    return slice_.at(index);
  }

  std::size_t Len() const {
    std::shared_lock lock(mu_);
    return slice_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::vector<T> slice_;
};

}  // namespace stintra::utils
