#pragma once
// The clean-up of a decoded text before it is shown: passages in brackets and
// stars go, loops of a repeated phrase are cut, leading dashes go, and texts
// without a letter or digit, or the short phrases the speech model writes
// without anyone saying them, become nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessavon::local_asr {

// The cleaned text, or none when nothing of it is a line. `voiced_ms` is the
// utterance's voiced time, `no_speech` the decode's no-speech probability.
std::optional<std::string> clean_decoded_text(std::string_view text, std::uint32_t voiced_ms,
                                              float no_speech);

// The text (words split on spaces) with each run of 1 to 4 words repeated 4
// times or more back to back cut to 3 repetitions of its first run.
std::string collapse_repeats(std::string_view text);

// The letters and digits of `text`, in lower case: how words are compared.
std::string comparison_form(std::string_view text);

// The text in lower case cut into words: runs of letters and digits (any
// Unicode letter or number); every other character separates words.
std::vector<std::string> lower_words(std::string_view text);

// The text in lower case with only letters, digits, white space and "."
// kept, trimmed, trailing dots removed: how invented phrases are compared.
std::string phrase_form(std::string_view text);

// The pieces of `text` between runs of Unicode white space, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace tessavon::local_asr
