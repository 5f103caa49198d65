#include "updater/build_settings.h"

namespace stintra::updater {

std::string_view BuiltInUpdateProgram() {
  return STINTRA_UPDATE_PROGRAM;
}

std::string_view BuiltInUpdatePublicKey() {
  return STINTRA_DESKTOP_UPDATE_PUBLIC_KEY;
}

}  // namespace stintra::updater
