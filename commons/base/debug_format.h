#pragma once
// Debug forms that many of the system's exact texts are built from: quoted
// texts with escapes, optional values as Some(…)/None, durations as "10s".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace installer_commons::base {

// "text" with quotes, backslashes and control characters escaped ("\n", "\t",
// "\r"; every other control character as "\u{..}", NUL included); other
// characters, multi-byte UTF-8 included, stay as they are. Invalid UTF-8
// bytes are shown as "\x.." escapes.
std::string debug_quote(std::string_view text);

// 'c' form of one character, as debug_quote escapes it inside single quotes.
std::string debug_char(char32_t c);

// "10s", "1.5s", "250ms", "12µs", "7ns": the shortest exact form.
std::string debug_duration(std::chrono::nanoseconds duration);

// A time limit as messages give it: "5 s" for whole seconds, else "300 ms".
std::string limit_text(std::chrono::milliseconds limit);

// Some(<inner>) or None, with the inner form given by the caller.
template <typename T, typename Format>
std::string debug_optional(const std::optional<T>& value, Format&& format) {
    if (!value) return "None";
    return "Some(" + std::string(format(*value)) + ")";
}
inline std::string debug_optional(const std::optional<std::string>& value) {
    return debug_optional(value, [](const std::string& s) { return debug_quote(s); });
}

// Text for a message, with control characters (the bidirectional ones too)
// escaped and cut to at most max_bytes (on a character boundary) with "…"
// appended when cut. For text that comes from outside (a remote body, a
// server's reply) before it enters a log record or a message.
std::string sanitize_for_message(std::string_view text, std::size_t max_bytes = 200);

// The same for a text that may hold escapes of its own (an error text that
// another process made, whose quotes of outside text are escaped already):
// control and bidirectional characters and invalid UTF-8 escaped, backslashes
// left as they are, so that text escaped once reads the same and text that
// was not escaped cannot disturb the reader. Here max_bytes bounds the text
// as escaped, cut after a whole character or escape ("…" beyond it).
std::string escape_controls(std::string_view text, std::size_t max_bytes = 200);

}  // namespace installer_commons::base
