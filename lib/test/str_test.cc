/*
 * Tests the text view and the owned string, mainly against std::string_view and std::string. Views
 * are checked with random short texts, then with fixed cases for splitting, trimming and bounds.
 * UTF-8 decoding is checked with valid and broken byte sequences, and encoding by a round trip.
 * The owned string runs random operations next to a std::string model, with allocation failures
 * switched on and off through a global counter around each step.
 */
#include "lib/str.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lib/string.h"

namespace {

using lib::String;
using lib::StrView;

std::string_view sv(StrView s) { return {s.data(), s.size()}; }

std::vector<std::string> pieces(StrView s, StrView sep) {
  std::vector<std::string> out;
  for (StrView p : s.split(sep)) out.emplace_back(sv(p));
  return out;
}

TEST(StrView, SearchAndAffixesMatchStringView) {
  std::mt19937 rng(7);
  // Three letters and needles of at most two characters make matches, repeats and empty needles
  // frequent.
  const char alphabet[] = "ab,";
  for (int i = 0; i < 3000; ++i) {
    std::string h, n;
    for (int k = rng() % 12; k > 0; --k) h += alphabet[rng() % 3];
    for (int k = rng() % 3; k > 0; --k) n += alphabet[rng() % 3];
    StrView hs(h.data(), h.size()), ns(n.data(), n.size());
    std::string_view hm(h), nm(n);
    // Goes one past the end, so a start position outside the text is tried as well.
    size_t from = rng() % (h.size() + 2);
    auto f = hs.find(ns, from);
    size_t want = hm.find(nm, from);
    if (from > h.size()) want = std::string_view::npos;  // std finds "" at size only
    ASSERT_EQ(f.is_some(), want != std::string_view::npos) << h << " / " << n << " @" << from;
    if (f) ASSERT_EQ(*f, want);
    auto r = hs.rfind(ns);
    ASSERT_EQ(r.is_some(), hm.rfind(nm) != std::string_view::npos);
    if (r) ASSERT_EQ(*r, hm.rfind(nm));
    ASSERT_EQ(hs.starts_with(ns), hm.starts_with(nm));
    ASSERT_EQ(hs.ends_with(ns), hm.ends_with(nm));
    ASSERT_EQ(hs == ns, hm == nm);
    ASSERT_EQ((hs <=> ns) < 0, hm < nm);
    auto c = hs.find(',');
    ASSERT_EQ(c.is_some(), hm.find(',') != std::string_view::npos);
    // split: pieces joined with the separator give back the text.
    if (!n.empty()) {
      auto ps = pieces(hs, ns);
      std::string joined;
      for (size_t j = 0; j < ps.size(); ++j) joined += (j ? n : "") + ps[j];
      ASSERT_EQ(joined, h);
      for (auto& p : ps) ASSERT_EQ(p.find(n), std::string::npos);
    }
  }
}

TEST(StrView, SplitTrimAndOnce) {
  EXPECT_EQ(pieces("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  // Splitting gives one piece more than there are separators, so an empty text still yields one
  // empty piece.
  EXPECT_EQ(pieces("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(pieces(",", ","), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(pieces("a::b", "::"), (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> by_char;
  for (StrView p : StrView("x/y//z").split('/')) by_char.emplace_back(sv(p));
  EXPECT_EQ(by_char, (std::vector<std::string>{"x", "y", "", "z"}));
  std::vector<std::string> words;
  // Unlike split, runs of whitespace count as one separator and the ends produce no empty pieces.
  for (StrView w : StrView("  ro \t quiet\n init=/bin/sh ").split_ascii_whitespace())
    words.emplace_back(sv(w));
  EXPECT_EQ(words, (std::vector<std::string>{"ro", "quiet", "init=/bin/sh"}));
  EXPECT_EQ(StrView(" \t x y \n").trim(), "x y");
  // Only the first = splits, so the value may contain more of them; rsplit_once below cuts at the
  // last match instead.
  auto kv = StrView("init=/bin/sh=1").split_once('=');
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->first, "init");
  EXPECT_EQ(kv->second, "/bin/sh=1");
  auto rk = StrView("a/b/c").rsplit_once("/");
  EXPECT_EQ(rk->first, "a/b");
  EXPECT_EQ(rk->second, "c");
  EXPECT_TRUE(StrView("abc").split_once('=').is_none());
  EXPECT_EQ(*StrView("libfoo.so").strip_suffix(".so"), "libfoo");
  EXPECT_TRUE(StrView("foo").strip_prefix("bar").is_none());
  // substr clamps both its start and its length to the text, while slice panics on a range that
  // goes outside it.
  EXPECT_EQ(StrView("hello").substr(3, 100), "lo");
  EXPECT_EQ(StrView("hello").substr(9), "");
  EXPECT_DEATH((void)StrView("hello").slice(2, 9), "out of bounds");
}

TEST(StrView, Utf8DecodingAndValidation) {
  // A broken sequence yields one U+FFFD for each longest prefix that could still have become a
  // character: E2 82 is such a prefix and gives one, while ED A0 80 gives three because A0 may not
  // follow ED. The second case is a genuine U+FFFD, so seeing that character does not prove the
  // input invalid.
  struct Case {
    std::string bytes;
    std::vector<char32_t> chars;
    bool valid;
  } cases[] = {
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {U'a', 0xE9, 0x20AC, 0x1F600}, true},
      {"\xEF\xBF\xBD", {0xFFFD}, true},
      {"\xC0\x80", {0xFFFD, 0xFFFD}, false},                          // overlong
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}, false},              // surrogate
      {"\xE2\x82", {0xFFFD}, false},                                  // truncated
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, false},  // > U+10FFFF
      {"\x80x", {0xFFFD, U'x'}, false},
  };
  for (auto& c : cases) {
    StrView s(c.bytes.data(), c.bytes.size());
    std::vector<char32_t> got;
    for (char32_t ch : s.chars()) got.push_back(ch);
    EXPECT_EQ(got, c.chars) << c.bytes;
    EXPECT_EQ(StrView::from_utf8(s.as_bytes()).is_some(), c.valid) << c.bytes;
  }
  // Encoding round-trips every scalar value.
  for (uint32_t v = 0; v <= 0x10FFFF; v += (v < 0x3000 ? 1 : 97)) {
    // Surrogates are not scalar values and have no UTF-8 form. Below 0x3000 every value is tried,
    // which crosses the length changes at 0x80 and 0x800; above it every 97th is.
    if (v >= 0xD800 && v <= 0xDFFF) continue;
    char buf[4];
    size_t n = lib::encode_utf8(v, buf);
    auto [d, used] = StrView::decode(StrView(buf, n), 0);
    ASSERT_EQ(d, v);
    ASSERT_EQ(used, n);
  }
}

TEST(String, MatchesStdStringOnRandomOperations) {
  std::mt19937 rng(99);
  for (int round = 0; round < 30; ++round) {
    String s;
    std::string m;
    for (int step = 0; step < 300; ++step) {
      bool fail = rng() % 6 == 0;
      // About one step in six runs with its next allocation failing. The model changes only when
      // the operation reports success, so the final comparison also proves that a failed one left
      // the string as it was.
      lib::testing::alloc_fail_after = fail ? 0 : -1;
      switch (rng() % 6) {
        case 0: {
          std::string add(rng() % 20, static_cast<char>('a' + rng() % 26));
          if (s.try_push_str(StrView(add.data(), add.size())).is_ok()) m += add;
          break;
        }
        case 1:  // append part of itself
          if (!m.empty()) {
            // The slice points into the string's own buffer, which may move while growing. The
            // start is stepped forward to a character boundary, at most one byte here since é is
            // the only multi-byte character used.
            size_t from = rng() % m.size();
            while (!s.as_str().is_char_boundary(from)) ++from;
            if (s.try_push_str(s.as_str().slice_from(from)).is_ok()) m += m.substr(from);
          }
          break;
        case 2:
          if (s.try_push_char(U'\u00e9').is_ok()) m += "\xC3\xA9";
          break;
        case 3: {
          // Skips a continuation byte, recognised by its top bits 10 (0xA9 & 0xC0 is 0x80),
          // because truncate panics inside a character.
          size_t n = rng() % (m.size() + 1);
          while (n < m.size() && (static_cast<uint8_t>(m[n]) & 0xC0) == 0x80) ++n;
          s.truncate(n);
          m.resize(n);
          break;
        }
        case 4:
          if (!m.empty()) {
            auto c = s.pop();
            ASSERT_TRUE(c);
            // One popped character is two bytes in the model when it is é.
            if (*c == 0xE9)
              m.resize(m.size() - 2);
            else
              m.pop_back();
          }
          break;
        case 5: {
          auto c = s.try_clone();
          if (c.is_ok()) s = std::move(*c);
          break;
        }
      }
      lib::testing::alloc_fail_after = -1;
      ASSERT_EQ(sv(s), m);
    }
  }
  EXPECT_DEATH(([] {
                 String t = String::from("\xC3\xA9");
                 t.truncate(1);
               }()),
               "inside a character");
}

}  // namespace
