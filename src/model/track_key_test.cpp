#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "model/model.h"
#include "model/unicode.h"

#if defined(__GLIBC__)
#include <locale.h>
#include <wctype.h>
#endif

namespace stintra::model {
namespace {

struct Ids {
  std::string_view sim, track, layout, native;
};

std::string Key(const Ids& i) {
  return TrackIdentityKey(i.sim, i.track, i.layout, i.native);
}

// Expected digests from `printf '<text>' | sha1sum`.
TEST(TrackKeyTest, KeyIsSha1OfTheKeyText) {
  struct Case {
    Ids ids;
    const char* text;  // for the reader
    const char* sha1;
  };
  const Case cases[] = {
      {{"", " Spa ", "GP", ""}, "name||spa|gp", "21698f82814cf3003cd82526814cfab6935ca2b6"},
      {{"", " Spa ", "GP", "247"}, "native||247|gp", "90eb421936a8affb704c4e2f41d5530c45e41d83"},
      {{"", "", "", ""}, "name|||", "1437d47cc728a8a38a692bb4552e37c24c594890"},
      {{"", "\u00A0ÉCOLE\u3000", "", " \t"},
       "name||école|",
       "7d925c65e07588f45a3395fae5aaadcb359a6f86"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Key(c.ids), c.sha1);
  }
}

TEST(TrackKeyTest, SameAndDifferentKeys) {
  struct Case {
    const char* name;
    Ids a, b;
    bool same;
  };
  const Case cases[] = {
      {"case and outer space", {"", "  Spa ", "", ""}, {"", "spa", "", ""}, true},
      {"inner space counts",
       {"", "spa francorchamps", "", ""},
       {"", "spafrancorchamps", "", ""},
       false},
      {"blank native is empty", {"s", "Spa", "GP", " \t\n"}, {"s", "spa", "gp", ""}, true},
      {"native wins over track",
       {"s", "Spa", "GP", "247"},
       {"s", "Spa-Francorchamps", "gp", "247"},
       true},
      {"layout counts", {"s", "", "GP", "247"}, {"s", "", "Endurance", "247"}, false},
      {"sim counts", {"rf2", "Spa", "", ""}, {"ac", "Spa", "", ""}, false},
      {"name vs native form", {"", "247", "", ""}, {"", "", "", "247"}, false},
      {"unicode case", {"", "ÉCOLE", "", ""}, {"", "école", "", ""}, true},
      {"unicode space padding",
       {"", "\u00A0\u2007Spa\u202F\u0085\u3000", "\u2003GP\u1680", ""},
       {"", "spa", "gp", ""},
       true},
      {"inner nbsp counts", {"", "spa\u00A0gp", "", ""}, {"", "spa gp", "", ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Key(c.a) == Key(c.b), c.same);
  }
}

TEST(TrackKeyTest, KeyIsFortyLowerHexDigits) {
  for (const std::string& k : {Key({"", "", "", ""}), Key({"rf2", "Le Mans", "24h", ""}),
                               TrackIdentity{"\xff", "\xC0", "", ""}.Key()}) {
    ASSERT_EQ(k.size(), 40u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos) << k;
  }
}

TEST(TrimLowerTest, Normalises) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"  Spa ", "spa"},
      {"\t\n\v\f\r ", ""},
      {"\u00A0\u2000\u200A\u2028\u2029\u205F", ""},
      {"ÀÉÎÕÜ Ÿ", "àéîõü ÿ"},
      {"ΣΑΣ", "σασ"},                // simple mapping: no final-sigma rule
      {"\u1E9E", "ß"},               // capital sharp s, 3 bytes -> 2
      {"\u212A", "k"},               // Kelvin sign
      {"\u0130", "i"},               // capital I with dot above, simple mapping
      {"\u023A", "\u2C65"},          // 2 bytes -> 3
      {"\U00010400", "\U00010428"},  // Deseret, 4 bytes
      {"ß", "ß"},
      {"東京 Ring", "東京 ring"},
      // Invalid UTF-8 is kept byte for byte and is not white space.
      {"\xff", "\xff"},
      {" \xff"
       "ABC ",
       "\xff"
       "abc"},
      {"\xC0\x80", "\xC0\x80"},                  // overlong NUL
      {"\xED\xA0\x80", "\xED\xA0\x80"},          // surrogate
      {"A\xE2\x82", "a\xE2\x82"},                // truncated sequence
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},  // beyond U+10FFFF
      {"\xC2", "\xC2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode::TrimLower(c.in), c.out) << c.in;
  }
}

TEST(TrimLowerTest, WhiteSpaceIsTheUnicodeSet) {
  for (char32_t c = 0; c < 0x110000; ++c) {
    const bool want = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
                      c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
                      c == 0x202F || c == 0x205F || c == 0x3000;
    ASSERT_EQ(unicode::IsSpace(c), want) << std::hex << static_cast<std::uint32_t>(c);
  }
}

#if defined(__GLIBC__)
// Cross-checks the generated table against the C library's full Unicode case data. A newer
// C library may know a few newer case pairs; every pair of the table must agree.
TEST(TrimLowerTest, LowerCaseAgreesWithCLibrary) {
  const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (loc == locale_t{}) GTEST_SKIP() << "no C.UTF-8 locale";
  int newer = 0;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;
    const auto want = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    const char32_t got = unicode::ToLower(c);
    if (got != c) {
      ASSERT_EQ(got, want) << std::hex << static_cast<std::uint32_t>(c);
    } else if (want != c) {
      ++newer;
    }
  }
  freelocale(loc);
  EXPECT_LT(newer, 100) << "regenerate unicode_tables.inc with gen_unicode_tables.py";
}
#endif

}  // namespace
}  // namespace stintra::model
