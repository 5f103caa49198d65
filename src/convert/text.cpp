#include "convert/text.h"

#include "model/utf8.h"

namespace stintra::convert {

void AssignText(std::string_view s, std::string* out) {
  if (model::IsValidUtf8(s)) {
    out->assign(s);
    return;
  }
  out->clear();
  out->reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const model::Rune r = model::DecodeRune(s.substr(i));
    if (!r.valid) {
      model::AppendRune(model::kReplacementChar, *out);
    } else {
      out->append(s.substr(i, r.len));
    }
    i += r.len;
  }
}

}  // namespace stintra::convert
