/*
 * Turns a title into lower-case words joined by underscores in one pass over the bytes. Letters
 * and digits gather in word, and end_word moves a finished word to out, so an underscore is
 * written only between two words that have content.
 */
#include "commons/base/snake_case.h"

namespace installer_commons::base {
namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_byte(char c) { return is_upper(c) || is_lower(c) || is_digit(c) || static_cast<unsigned char>(c) >= 0x80; }

}  // namespace

std::string snake_case(std::string_view text) {
    std::string out;
    std::string word;
    auto end_word = [&] {
        if (word.empty()) return;
        if (!out.empty()) out.push_back('_');
        out += word;
        word.clear();
    };
    // A lower-case letter, possibly followed by digits, ends the text so far.
    bool after_lower = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (!is_word_byte(c)) {
            end_word();
            after_lower = false;
            continue;
        }
        if (is_upper(c)) {
            // In "HTTPServer" the S follows P and precedes e, so "http" ends before it. In "ABC"
            // no lower-case letter follows, so the run stays one word.
            bool run_of_capitals_ends = i > 0 && is_upper(text[i - 1]) && i + 1 < text.size() && is_lower(text[i + 1]);
            if (after_lower || run_of_capitals_ends) end_word();
            word.push_back(static_cast<char>(c - 'A' + 'a'));
            after_lower = false;
        } else {
            word.push_back(c);
            // A digit leaves after_lower as it was, so "v2Beta" still splits before the B.
            if (is_lower(c)) after_lower = true;
            else if (!is_digit(c)) after_lower = false;
        }
    }
    end_word();
    return out;
}

}  // namespace installer_commons::base
