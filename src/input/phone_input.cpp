#include "input/phone_input.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <memory>

namespace quillbox {
namespace {

// Enough for any Backspace run a phone sends in practice; the text is cut
// back to it once it has grown by half as much again.
constexpr std::size_t kSentTextLimit = 8192;
constexpr std::size_t kSentTextSlack = kSentTextLimit / 2;

// What one Backspace does at the end of a text field is the toolkit's
// choice. GTK 3 (gtk_text_buffer_backspace) deletes the grapheme cluster
// before the cursor; where Pango marks that position
// backspace_deletes_character (pango/break.c: the cluster's last non-mark
// character is outside Latin, Greek, Cyrillic, kana, Hangul syllables and
// emoji, or the cluster ends in a virama or a dependent vowel) it puts the
// cluster back in NFD without its last character. Chromium (Blink's
// BackspaceStateMachine) deletes one code point except in emoji sequences
// and CR LF. They differ for a Latin letter with a combining mark, which
// GTK deletes whole and Chromium mark by mark.
bool is_mark(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

bool deleted_whole_after(UChar32 base) {
  auto within = [base](UChar32 first, UChar32 last) { return base >= first && base <= last; };
  return within(0x0020, 0x02AF) || within(0x1E00, 0x1EFF)     // Latin
         || within(0x0400, 0x052F)                            // Cyrillic
         || within(0x0370, 0x03FF) || within(0x1F00, 0x1FFF)  // Greek
         || within(0x3040, 0x30FF)                            // kana
         || within(0xAC00, 0xD7A3)                            // Hangul syllables
         || u_hasBinaryProperty(base, UCHAR_EMOJI);
}

// What one Backspace leaves of `cluster`, the last cluster of the text;
// `base` is the last non-mark character before it (0 for none).
std::u16string after_backspace(std::u16string_view cluster, UChar32 base) {
  UChar32 last = 0;
  for (std::size_t i = 0; i < cluster.size();) {
    U16_NEXT(cluster.data(), i, cluster.size(), last);
    if (!is_mark(last)) base = last;
  }
  const auto category = u_getIntPropertyValue(last, UCHAR_INDIC_SYLLABIC_CATEGORY);
  if (deleted_whole_after(base) && category != U_INSC_VIRAMA && category != U_INSC_VOWEL_DEPENDENT) return {};
  UErrorCode status = U_ZERO_ERROR;
  const auto* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return {};
  auto decomposed =
      nfd->normalize(icu::UnicodeString(false, cluster.data(), static_cast<int32_t>(cluster.size())), status);
  if (U_FAILURE(status) || decomposed.isEmpty()) return {};
  decomposed.truncate(decomposed.moveIndex32(decomposed.length(), -1));
  return {decomposed.getBuffer(), static_cast<std::size_t>(decomposed.length())};
}

UChar32 last_non_mark(std::u16string_view text) {
  std::size_t i = text.size();
  while (i > 0) {
    UChar32 c = 0;
    U16_PREV(text.data(), 0, i, c);
    if (!is_mark(c)) return c;
  }
  return 0;
}

void append_typable(std::u32string& out, std::u16string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    UChar32 c = 0;
    U16_NEXT(text.data(), i, text.size(), c);
    if (!U_IS_SURROGATE(c)) out.push_back(static_cast<char32_t>(c));
  }
}

bool is_line_break(char16_t unit) { return unit == u'\n' || unit == u'\r'; }

// Chromium's rule for the units one Backspace removes from the end of
// `text`: one character; an emoji with its modifier or variation selector,
// emoji joined by ZWJ, a pair of regional indicators (a flag) and a keycap
// go whole, and a variation selector goes with the character before it.
std::size_t chromium_backspace_units(std::u16string_view text) {
  enum class Before {
    Start,
    Keycap,
    SelectorKeycap,
    Modifier,
    SelectorModifier,
    Selector,
    Emoji,
    Joiner,
    SelectorJoiner,
    OddFlags,
    EvenFlags
  };
  auto has = [](UChar32 c, UProperty property) { return u_hasBinaryProperty(c, property) != 0; };
  auto is_flag_half = [](UChar32 c) { return c >= 0x1F1E6 && c <= 0x1F1FF; };
  auto is_keycap_base = [](UChar32 c) { return (c >= '0' && c <= '9') || c == '#' || c == '*'; };
  constexpr UChar32 kKeycap = 0x20E3;
  constexpr UChar32 kJoiner = 0x200D;
  Before state = Before::Start;
  std::size_t deleted = 0;
  std::size_t selector = 0;  // units of a variation selector not counted yet
  for (std::size_t at = text.size(); at > 0;) {
    UChar32 c = 0;
    U16_PREV(text.data(), 0, at, c);
    const std::size_t units = U16_LENGTH(c);
    switch (state) {
      case Before::Start:
        deleted = units;
        if (has(c, UCHAR_VARIATION_SELECTOR)) {
          state = Before::Selector;
        } else if (is_flag_half(c)) {
          state = Before::OddFlags;
        } else if (has(c, UCHAR_EMOJI_MODIFIER)) {
          state = Before::Modifier;
        } else if (has(c, UCHAR_EMOJI)) {
          state = Before::Emoji;
        } else if (c == kKeycap) {
          state = Before::Keycap;
        } else {
          return deleted;
        }
        break;
      case Before::Keycap:
        if (has(c, UCHAR_VARIATION_SELECTOR)) {
          selector = units;
          state = Before::SelectorKeycap;
          break;
        }
        return is_keycap_base(c) ? deleted + units : deleted;
      case Before::SelectorKeycap: return is_keycap_base(c) ? deleted + selector + units : deleted;
      case Before::Modifier:
        if (has(c, UCHAR_VARIATION_SELECTOR)) {
          selector = units;
          state = Before::SelectorModifier;
          break;
        }
        if (!has(c, UCHAR_EMOJI_MODIFIER_BASE)) return deleted;
        deleted += units;
        state = Before::Emoji;
        break;
      case Before::SelectorModifier: return has(c, UCHAR_EMOJI_MODIFIER_BASE) ? deleted + selector + units : deleted;
      case Before::Selector:
        if (has(c, UCHAR_EMOJI)) {
          deleted += units;
          state = Before::Emoji;
          break;
        }
        return !has(c, UCHAR_VARIATION_SELECTOR) && u_getCombiningClass(c) == 0 ? deleted + units : deleted;
      case Before::Emoji:
        if (c != kJoiner) return deleted;
        state = Before::Joiner;
        break;
      case Before::Joiner:
        if (has(c, UCHAR_EMOJI)) {
          deleted += units + 1;
          state = has(c, UCHAR_EMOJI_MODIFIER) ? Before::Modifier : Before::Emoji;
          break;
        }
        if (!has(c, UCHAR_VARIATION_SELECTOR)) return deleted;
        selector = units;
        state = Before::SelectorJoiner;
        break;
      case Before::SelectorJoiner:
        if (!has(c, UCHAR_EMOJI)) return deleted;
        deleted += units + 1 + selector;
        state = Before::Emoji;
        break;
      case Before::OddFlags:
        if (!is_flag_half(c)) return deleted;
        deleted += 2;
        state = Before::EvenFlags;
        break;
      case Before::EvenFlags:
        if (!is_flag_half(c)) return deleted;
        deleted -= 2;
        state = Before::OddFlags;
        break;
    }
  }
  return deleted;
}

// Presses that take a GTK text field holding `text` back to its first
// `keep` units; what the last press removed beyond them goes to `retype`.
std::uint64_t presses_for_gtk(std::u16string_view text, std::size_t keep, std::u32string& retype) {
  std::uint64_t presses = 0;
  const icu::UnicodeString alias(false, text.data(), static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) breaks.reset();
  if (breaks) breaks->setText(alias);
  std::size_t end = text.size();
  while (end > keep) {
    // Every line break was its own Enter, CR LF included.
    if (is_line_break(text[end - 1])) {
      ++presses;
      --end;
      continue;
    }
    std::size_t start = end - 1;
    if (breaks) {
      const auto before = breaks->preceding(static_cast<int32_t>(end));
      start = before == icu::BreakIterator::DONE ? 0 : static_cast<std::size_t>(before);
    }
    const auto kept = start < keep ? text.substr(start, keep - start) : std::u16string_view();
    const UChar32 base = last_non_mark(text.substr(0, start));
    std::u16string left(text.substr(start, end - start));
    while (!left.empty() && !(start < keep && std::u16string_view(kept).starts_with(left))) {
      left = after_backspace(left, base);
      ++presses;
    }
    if (start < keep) {
      append_typable(retype, kept.substr(left.size()));
      break;
    }
    end = start;
  }
  return presses;
}

// The same for a Chromium text field.
std::uint64_t presses_for_chromium(std::u16string_view text, std::size_t keep, std::u32string& retype) {
  std::uint64_t presses = 0;
  std::size_t end = text.size();
  while (end > keep) {
    ++presses;
    const std::size_t removed = is_line_break(text[end - 1]) ? 1 : chromium_backspace_units(text.substr(0, end));
    const std::size_t start = end - std::min(removed, end);
    if (start < keep) {
      append_typable(retype, text.substr(start, keep - start));
      break;
    }
    end = start;
  }
  return presses;
}

}  // namespace

void PhoneInput::remember_sent(char32_t c, bool reached_pc) {
  if (c > 0xFFFF) {
    sent_text.push_back(static_cast<char16_t>(U16_LEAD(c)));
    sent_text.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    on_pc.insert(on_pc.end(), 2, reached_pc);
  } else {
    sent_text.push_back(static_cast<char16_t>(c));
    on_pc.push_back(reached_pc);
  }
  if (sent_text.size() > kSentTextLimit + kSentTextSlack) {
    auto cut = sent_text.size() - kSentTextLimit;
    if (U16_IS_TRAIL(sent_text[cut])) ++cut;
    sent_text.erase(0, cut);
    on_pc.erase(on_pc.begin(), on_pc.begin() + static_cast<std::ptrdiff_t>(cut));
  }
}

void PhoneInput::remember_sent(std::u32string_view text, bool reached_pc) {
  for (char32_t c : text) remember_sent(c, reached_pc);
}

void PhoneInput::forget_on_pc(std::size_t characters) {
  for (std::size_t i = sent_text.size(); i > 0 && characters > 0; --i) {
    if (!on_pc[i - 1]) continue;
    on_pc[i - 1] = false;
    if (!U16_IS_TRAIL(sent_text[i - 1])) --characters;
  }
}

void PhoneInput::clear_sent() {
  sent_text.clear();
  on_pc.clear();
}

Deletion PhoneInput::delete_sent(std::uint64_t units, BackspaceRule rule) {
  Deletion deletion;
  std::size_t keep = 0;
  if (units > sent_text.size()) {
    deletion.presses = units - sent_text.size();
  } else {
    keep = sent_text.size() - static_cast<std::size_t>(units);
  }
  // The text as the PC holds it, and how much of it the phone keeps.
  std::u16string text;
  std::size_t text_keep = 0;
  for (std::size_t i = 0; i < sent_text.size(); ++i) {
    if (!on_pc[i]) continue;
    text.push_back(sent_text[i]);
    if (i < keep) ++text_keep;
  }
  deletion.presses += rule == BackspaceRule::Chromium ? presses_for_chromium(text, text_keep, deletion.retype)
                                                      : presses_for_gtk(text, text_keep, deletion.retype);
  sent_text.resize(keep);
  on_pc.resize(keep);
  // Half of a surrogate pair left by the cut never reaches the PC.
  if (!sent_text.empty() && U16_IS_LEAD(sent_text.back())) on_pc.back() = false;
  return deletion;
}

}  // namespace quillbox
