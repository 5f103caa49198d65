/*
 * Builds wrapping errors as a chain of shared causes and answers Is by walking that chain.
 */
#include "base/error.h"

namespace stintra::base {

Error Error::Wrap(std::string_view context, Error inner) {
  std::string message;
  // The 2 makes room for the ": " separator.
  message.reserve(context.size() + 2 + inner.message_.size());
  message.append(context).append(": ").append(inner.message_);
  return WrapMessage(std::move(message), std::move(inner));
}

Error Error::WrapMessage(std::string message, Error inner) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // Kinds are compared by address, not by text.
    if (e->kind_ == &kind) return true;
  }
  return false;
}

}  // namespace stintra::base
