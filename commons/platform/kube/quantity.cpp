/*
 * Turns quantity text such as "1.5Gi" into a sign, a string of decimal digits and separate powers
 * of ten and two, and turns that form back into a double, a whole number or text. Parsing strips
 * leading and trailing zeros and gives zero a single form, which the later functions rely on.
 * Whole numbers and text are worked out on digit strings, so they stay exact where a double would
 * round.
 */
#include "commons/platform/kube/quantity.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace installer_commons::platform::kube {
namespace {

constexpr std::string_view syntax_fault = "quantity parsing failed";
constexpr std::string_view decimal_fault = "decimal parsing failed";

// A quantity's number is held by the API as a 96-bit decimal mantissa: 28
// significant digits is the most that always fits.
constexpr std::size_t max_digits = 28;
// Checked after each exponent digit, so the running value cannot overflow however long the text
// is.
constexpr int max_exponent = 1000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct Suffix {
    std::string_view text;
    int decimal_exponent;
    int binary_exponent;
};

// The six binary suffixes must stay first and in ascending order, because write_quantity picks one
// by position. The empty entry accepts a number without a suffix.
constexpr std::array<Suffix, 16> suffixes{{
    {"Ki", 0, 10},
    {"Mi", 0, 20},
    {"Gi", 0, 30},
    {"Ti", 0, 40},
    {"Pi", 0, 50},
    {"Ei", 0, 60},
    {"n", -9, 0},
    {"u", -6, 0},
    {"m", -3, 0},
    {"", 0, 0},
    {"k", 3, 0},
    {"M", 6, 0},
    {"G", 9, 0},
    {"T", 12, 0},
    {"P", 15, 0},
    {"E", 18, 0},
}};

}  // namespace

// For "1.50Gi" the digits are "150" with exponent -2; stripping the zero leaves "15", a decimal
// exponent of -1 and a binary exponent of 30.
std::expected<QuantityValue, std::string> parse_quantity(std::string_view text) {
    QuantityValue value;
    std::size_t pos = 0;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        value.negative = text[pos] == '-';
        ++pos;
    }
    std::string integer_part;
    std::string fraction_part;
    while (pos < text.size() && is_digit(text[pos])) integer_part += text[pos++];
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (pos < text.size() && is_digit(text[pos])) fraction_part += text[pos++];
    }
    // One side of the point may be empty, so "5." and ".5" pass, while "." and a bare "Gi" fail.
    if (integer_part.empty() && fraction_part.empty()) return std::unexpected(std::string(syntax_fault));

    std::string_view suffix = text.substr(pos);
    int decimal_exponent = 0;
    int binary_exponent = 0;
    // "e"/"E" followed by a sign or a digit is an exponent; a lone "E" is exa
    // and "Ei" is exbi.
    if (suffix.size() >= 2 && (suffix[0] == 'e' || suffix[0] == 'E') &&
        (suffix[1] == '+' || suffix[1] == '-' || is_digit(suffix[1]))) {
        std::size_t i = 1;
        bool exponent_negative = false;
        if (suffix[i] == '+' || suffix[i] == '-') {
            exponent_negative = suffix[i] == '-';
            ++i;
        }
        // Catches a sign with nothing after it, as in "1e+".
        if (i >= suffix.size()) return std::unexpected(std::string(syntax_fault));
        long long exponent = 0;
        for (; i < suffix.size(); ++i) {
            if (!is_digit(suffix[i])) return std::unexpected(std::string(syntax_fault));
            exponent = exponent * 10 + (suffix[i] - '0');
            if (exponent > max_exponent) return std::unexpected(std::string(decimal_fault));
        }
        decimal_exponent = static_cast<int>(exponent_negative ? -exponent : exponent);
    } else {
        bool known = false;
        // The whole remainder must match, so "1K", "1 Gi" and "1Gib" are refused.
        for (const Suffix& s : suffixes) {
            if (s.text == suffix) {
                decimal_exponent = s.decimal_exponent;
                binary_exponent = s.binary_exponent;
                known = true;
                break;
            }
        }
        if (!known) return std::unexpected(std::string(syntax_fault));
    }

    std::string digits = integer_part + fraction_part;
    // Dropping the point multiplies the number by ten for each fraction digit, which the exponent
    // takes back.
    int exponent = decimal_exponent - static_cast<int>(fraction_part.size());
    std::size_t first = digits.find_first_not_of('0');
    // Every spelling of zero, such as "-0" or "0.00Ki", becomes the same value without sign or
    // exponents.
    if (first == std::string::npos) {
        value.digits = "0";
        value.negative = false;
        value.decimal_exponent = 0;
        value.binary_exponent = 0;
        return value;
    }
    digits.erase(0, first);
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    // Counted after stripping, so a one followed by forty zeros passes.
    if (digits.size() > max_digits) return std::unexpected(std::string(decimal_fault));
    value.digits = std::move(digits);
    value.decimal_exponent = exponent;
    value.binary_exponent = binary_exponent;
    return value;
}

// An approximation: long mantissas are rounded, and extreme exponents can reach infinity or zero.
double QuantityValue::as_double() const {
    double mantissa = 0;
    for (char c : digits) mantissa = mantissa * 10 + (c - '0');
    double result = mantissa * std::pow(10.0, decimal_exponent) * std::ldexp(1.0, binary_exponent);
    return negative ? -result : result;
}

namespace {

// Folds the power of two into the digits by exact decimal doubling.
std::string doubled(std::string digits, int times) {
    // Each pass doubles the number from its last digit, building the result in reverse: "75" gives
    // "150", then "300".
    for (int i = 0; i < times; ++i) {
        std::string out;
        int carry = 0;
        for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
            int d = (*it - '0') * 2 + carry;
            out.push_back(static_cast<char>('0' + d % 10));
            carry = d / 10;
        }
        if (carry) out.push_back(static_cast<char>('0' + carry));
        digits.assign(out.rbegin(), out.rend());
    }
    return digits;
}

// Counts up to the last nonzero digit, expecting no leading zeros. Trailing zeros are free because
// parsing moves them into the exponent.
std::size_t significant_digits(const std::string& digits) {
    std::size_t last = digits.find_last_not_of('0');
    return last == std::string::npos ? 1 : last + 1;
}

std::string plain_decimal(std::string digits, int exponent) {
    if (exponent >= 0) return digits == "0" ? digits : digits + std::string(static_cast<std::size_t>(exponent), '0');
    std::size_t shift = static_cast<std::size_t>(-exponent);
    // Pads so that at least one digit stays before the point: "5" with exponent -3 becomes "0005",
    // then "0.005".
    if (digits.size() <= shift) digits.insert(0, shift - digits.size() + 1, '0');
    // The point is always present here, so trimming zeros stops at it and cannot eat into the
    // integer part.
    std::string text = digits.substr(0, digits.size() - shift) + "." + digits.substr(digits.size() - shift);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

// Gives the integer part exactly, or nothing when the value is negative or exceeds 64 bits.
// "1.5Ki" is "15" doubled ten times, "15360", less one decimal place: 1536.
std::optional<std::uint64_t> whole_floor(const QuantityValue& value) {
    if (value.digits == "0") return 0;
    if (value.negative) return std::nullopt;
    // 2^64 has 20 digits: a longer integer part cannot fit, whatever it holds.
    constexpr std::size_t max_integer_digits = 20;
    std::string digits = doubled(value.digits, value.binary_exponent);
    if (value.decimal_exponent >= 0) {
        // Checked before the zeros are appended, so a huge exponent does not build a long string.
        if (digits.size() + static_cast<std::size_t>(value.decimal_exponent) > max_integer_digits) return std::nullopt;
        digits.append(static_cast<std::size_t>(value.decimal_exponent), '0');
    } else {
        const std::size_t dropped = static_cast<std::size_t>(-value.decimal_exponent);
        if (dropped >= digits.size()) return 0;
        // Cutting must follow the doubling; cutting "1.5Ki" first would leave 1024.
        digits.resize(digits.size() - dropped);
    }
    if (digits.size() > max_integer_digits) return std::nullopt;
    std::uint64_t whole = 0;
    for (char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying: the largest 64-bit value, ending in 5, passes,
        // and the same digits ending in 6 do not.
        if (whole > (UINT64_MAX - digit) / 10) return std::nullopt;
        whole = whole * 10 + digit;
    }
    return whole;
}

// Prefers a plain number: "1.5Gi" is written as "1610612736".
std::string write_quantity(const QuantityValue& value) {
    std::string digits = doubled(value.digits, value.binary_exponent);
    std::string text;
    if (significant_digits(digits) <= max_digits || value.binary_exponent < 10) {
        text = plain_decimal(std::move(digits), value.decimal_exponent);
    } else {
        // Doubling added more significant digits than a quantity carries, so
        // keep the largest binary suffix that the exponent holds: what is
        // written must parse back.
        int kept = std::min(value.binary_exponent / 10, 6);
        // Only the part of the binary exponent that the suffix does not cover is folded in; for a
        // parsed value that is zero.
        digits = doubled(value.digits, value.binary_exponent - kept * 10);
        text = plain_decimal(std::move(digits), value.decimal_exponent) +
               std::string(suffixes[static_cast<std::size_t>(kept - 1)].text);
    }
    return (value.negative && text != "0" ? "-" : "") + text;
}

}  // namespace installer_commons::platform::kube
