#include "local_asr/text.hpp"

#include <array>
#include <optional>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "base/loaded_library.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "base/utf8_lossy.hpp"

namespace tessavon::local_asr {
namespace {

auto text_logger() {
  static auto log = log::get("local_asr::text");
  return log;
}

// ICU's character properties and case mapping, loaded at the first text
// cleaned: only local speech needs them, and loaded with the program they
// came to every start. ICU's functions carry its version in their names
// (its headers rename `u_charType` to `u_charType_72`), so each is found by
// its renamed name.
#define TESSAVON_ICU_TEXT_(x) #x
#define TESSAVON_ICU_TEXT(x) TESSAVON_ICU_TEXT_(x)
#define TESSAVON_ICU_FIND(name) functions.find(TESSAVON_ICU_TEXT(name), table.name);
#define TESSAVON_ICU_FUNCTIONS(F) \
  F(u_charType)                   \
  F(u_hasBinaryProperty)          \
  F(u_isUWhiteSpace)              \
  F(u_strToLower)

constexpr const char* kIcuLibrary = "libicuuc.so." TESSAVON_ICU_TEXT(U_ICU_VERSION_MAJOR_NUM);

struct IcuLibrary {
  TESSAVON_ICU_FUNCTIONS(TESSAVON_LIBRARY_POINTER)
};

// None when the library cannot be loaded (logged once): the text is then
// cleaned by ASCII's rules, and every other character counts as a letter,
// so that no word of a transcript is lost.
const IcuLibrary* icu() {
  static const std::optional<IcuLibrary> library = []() -> std::optional<IcuLibrary> {
    auto table = load_library_table<IcuLibrary>(kIcuLibrary,
                                                [](LibraryFunctions& functions, IcuLibrary& table) {
                                                  TESSAVON_ICU_FUNCTIONS(TESSAVON_ICU_FIND)
                                                });
    if (!table) {
      text_logger()->error(
          "the Unicode library could not be loaded, so transcripts are cleaned by ASCII's "
          "rules: {}",
          table.error());
      return std::nullopt;
    }
    return std::move(table.value());
  }();
  return library ? &*library : nullptr;
}

// The phrases the speech model writes over silence or noise, in phrase form.
constexpr std::array<std::string_view, 7> kInventedPhrases = {
    "thank you",
    "thanks for watching",
    "thank you for watching",
    "thank you so much for watching",
    "you",
    "bye",
    "subtitles by the amara.org community"};

constexpr UChar32 kReplacement = 0xFFFD;

// The code point at `i` (advanced past it); an invalid sequence reads as U+FFFD.
UChar32 next_code_point(std::string_view s, std::size_t& i) {
  UChar32 c;
  auto index = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), index, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(index);
  return c < 0 ? kReplacement : c;
}

bool is_letter_or_digit(UChar32 c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const IcuLibrary* unicode = icu();
  if (unicode == nullptr) return c != kReplacement;
  if (unicode->u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = unicode->u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white_space(UChar32 c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  const IcuLibrary* unicode = icu();
  if (unicode == nullptr) return false;
  return unicode->u_isUWhiteSpace(c);
}

void append_utf8(std::string& out, UChar32 c) {
  std::array<uint8_t, U8_MAX_LENGTH> bytes{};
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(bytes.data(), length, U8_MAX_LENGTH, c, error);
  if (!error) out.append(reinterpret_cast<const char*>(bytes.data()), length);
}

// The full lower-case mapping of a UTF-8 text (ß stays, İ becomes "i̇").
std::string to_lower(std::string_view text) {
  std::u16string wide;
  for (std::size_t i = 0; i < text.size();) {
    UChar32 c = next_code_point(text, i);
    std::array<UChar, 2> units{};
    int32_t n = 0;
    U16_APPEND_UNSAFE(units.data(), n, c);
    wide.append(units.data(), static_cast<std::size_t>(n));
  }
  if (wide.empty()) return {};
  const IcuLibrary* unicode = icu();
  if (unicode == nullptr) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::u16string lower(wide.size() * 3 + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length =
      unicode->u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                            static_cast<int32_t>(wide.size()), "", &status);
  if (U_FAILURE(status)) return std::string(text);
  lower.resize(static_cast<std::size_t>(length));
  std::string out;
  out.reserve(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(lower.data(), i, length, c);
    append_utf8(out, c);
  }
  return out;
}

// Step 2: passages in stars, square or round brackets go; a closing bracket
// that closes nothing stays. The marks are ASCII, so bytes are enough.
std::string remove_passages(std::string_view text) {
  bool star = false;
  int square = 0;
  int round = 0;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*') {
      star = !star;
    } else if (c == '[') {
      ++square;
    } else if (c == '(') {
      ++round;
    } else if (c == ']' && square > 0) {
      --square;
    } else if (c == ')' && round > 0) {
      --round;
    } else if (!star && square == 0 && round == 0) {
      out.push_back(c);
    }
  }
  return out;
}

std::string strip_leading_dashes(std::string_view text) {
  while (true) {
    if (text.starts_with("-")) {
      text.remove_prefix(1);
    } else if (text.starts_with("\u2013") || text.starts_with("\u2014")) {
      text.remove_prefix(3);
    } else {
      break;
    }
  }
  return std::string(trim_unicode(text));
}

bool has_letter_or_digit(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (is_letter_or_digit(next_code_point(text, i))) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    UChar32 c = next_code_point(text, i);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::string comparison_form(std::string_view text) {
  std::string kept;
  for (std::size_t i = 0; i < text.size();) {
    UChar32 c = next_code_point(text, i);
    if (!is_letter_or_digit(c)) continue;
    std::string one;
    append_utf8(one, c);
    kept += to_lower(one);  // each character alone: no context rules
  }
  return kept;
}

std::vector<std::string> lower_words(std::string_view text) {
  const std::string lower = to_lower(text);
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < lower.size();) {
    UChar32 c = next_code_point(lower, i);
    if (is_letter_or_digit(c)) {
      append_utf8(word, c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string phrase_form(std::string_view text) {
  std::string lower = to_lower(text);
  std::string kept;
  for (std::size_t i = 0; i < lower.size();) {
    UChar32 c = next_code_point(lower, i);
    if (is_letter_or_digit(c) || is_white_space(c) || c == '.') append_utf8(kept, c);
  }
  std::string_view view = trim_unicode(kept);
  while (!view.empty() && view.back() == '.') view.remove_suffix(1);
  return std::string(trim_unicode(view));
}

std::string collapse_repeats(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> forms;
  forms.reserve(words.size());
  for (auto word : words) forms.push_back(comparison_form(word));

  std::vector<std::string_view> out;
  const std::size_t n = words.size();
  for (std::size_t i = 0; i < n;) {
    bool collapsed = false;
    for (std::size_t size = 1; size <= 4 && i + 4 * size <= n; ++size) {
      std::size_t runs = 1;
      while (i + (runs + 1) * size <= n) {
        bool same = true;
        for (std::size_t k = 0; k < size && same; ++k) {
          same = forms[i + runs * size + k] == forms[i + k];
        }
        if (!same) break;
        ++runs;
      }
      if (runs >= 4) {
        for (int copy = 0; copy < 3; ++copy) {
          for (std::size_t k = 0; k < size; ++k) out.push_back(words[i + k]);
        }
        i += runs * size;
        collapsed = true;
        break;
      }
    }
    if (!collapsed) out.push_back(words[i++]);
  }
  std::string joined;
  for (auto word : out) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

std::optional<std::string> clean_decoded_text(std::string_view text, std::uint32_t voiced_ms,
                                              float no_speech) {
  if (no_speech > 0.6f) return std::nullopt;
  std::string kept = remove_passages(decode_utf8_lossy(text));
  std::string spaced;
  for (auto piece : split_white_space(kept)) {
    if (!spaced.empty()) spaced += ' ';
    spaced += piece;
  }
  std::string cleaned = strip_leading_dashes(trim_unicode(collapse_repeats(spaced)));
  if (cleaned.empty() || !has_letter_or_digit(cleaned)) return std::nullopt;
  if (voiced_ms < 600) {
    std::string phrase = phrase_form(cleaned);
    for (auto invented : kInventedPhrases) {
      if (phrase == invented) return std::nullopt;
    }
  }
  return cleaned;
}

}  // namespace tessavon::local_asr
