#include "input/phone_input.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <memory>

namespace quillbox {
namespace {

// Enough for any Backspace run a phone sends in practice.
constexpr std::size_t kSentTextLimit = 8192;

// What one Backspace does at the end of a text field is the toolkit's
// choice. GTK 3 (gtk_text_buffer_backspace) deletes the grapheme cluster
// before the cursor; where Pango marks that position
// backspace_deletes_character (pango/break.c: the cluster's last non-mark
// character is outside Latin, Greek, Cyrillic, kana, Hangul syllables and
// emoji, or the cluster ends in a virama or a dependent vowel) it puts the
// cluster back in NFD without its last character. Chromium (Blink's
// BackspaceStateMachine) deletes one code point except in emoji sequences
// and CR LF. They differ for a Latin letter with a combining mark, which one
// press deletes whole here, as in GTK.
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

}  // namespace

void PhoneInput::remember_sent(std::u32string_view text) {
  for (char32_t c : text) {
    if (c > 0xFFFF) {
      sent_text.push_back(static_cast<char16_t>(U16_LEAD(c)));
      sent_text.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    } else {
      sent_text.push_back(static_cast<char16_t>(c));
    }
  }
  if (sent_text.size() > kSentTextLimit) {
    auto cut = sent_text.size() - kSentTextLimit;
    if (U16_IS_TRAIL(sent_text[cut])) ++cut;
    sent_text.erase(0, cut);
  }
}

Deletion PhoneInput::delete_sent(std::uint64_t units) {
  Deletion deletion;
  const std::u16string_view text = sent_text;
  std::size_t keep = 0;
  if (units > text.size()) {
    deletion.presses = units - text.size();
  } else {
    keep = text.size() - static_cast<std::size_t>(units);
  }
  const icu::UnicodeString alias(false, text.data(), static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) breaks.reset();
  if (breaks) breaks->setText(alias);
  std::size_t end = text.size();
  while (end > keep) {
    // Every line break was its own Enter, CR LF included.
    if (text[end - 1] == u'\n' || text[end - 1] == u'\r') {
      ++deletion.presses;
      --end;
      continue;
    }
    std::size_t start = end - 1;
    if (breaks) {
      const auto before = breaks->preceding(static_cast<int32_t>(end));
      start = before == icu::BreakIterator::DONE ? 0 : static_cast<std::size_t>(before);
    }
    // Half of a surrogate pair is left over from a cut and never reached
    // the PC.
    if (end - start == 1 && U16_IS_SURROGATE(text[start])) {
      end = start;
      continue;
    }
    const auto kept = start < keep ? text.substr(start, keep - start) : std::u16string_view();
    const UChar32 base = last_non_mark(text.substr(0, start));
    std::u16string left(text.substr(start, end - start));
    while (!left.empty() && !(start < keep && std::u16string_view(kept).starts_with(left))) {
      left = after_backspace(left, base);
      ++deletion.presses;
    }
    if (start < keep) {
      append_typable(deletion.retype, kept.substr(left.size()));
      break;
    }
    end = start;
  }
  sent_text.resize(keep);
  return deletion;
}

}  // namespace quillbox
