#pragma once
// The general error value: a message with the chain of causes it was given on
// its way out. Typed error kinds of each area convert into it when they cross
// into code that only reports.

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace installer_commons::base {

class Error {
public:
    explicit Error(std::string message) : messages_{std::move(message)} {}

    // Wraps this error under a new outer message; the old message becomes the
    // first cause.
    [[nodiscard]] Error context(std::string outer) &&;
    [[nodiscard]] Error context(std::string outer) const&;

    // This error told again in a text that already holds its message inline
    // (a sentence the operator reads whole, "Failed to create log file: …"):
    // the text takes the outermost message's place and the deeper causes stay
    // under it, so none is lost and none is shown twice.
    [[nodiscard]] Error restated(std::string text) &&;
    [[nodiscard]] Error restated(std::string text) const&;

    // The outermost message only.
    const std::string& message() const { return messages_.front(); }
    // Causes from the nearest to the root.
    std::vector<std::string> causes() const { return {messages_.begin() + 1, messages_.end()}; }
    // All messages, outermost first.
    const std::vector<std::string>& chain() const { return messages_; }

    // Short form: the outermost message.
    const std::string& short_text() const { return message(); }
    // Chained form: every message joined by ": ".
    std::string chained_text() const;
    // Report form: the message, then a blank line, "Caused by:" and the causes
    // one per line, indented, numbered from 0 when there are several.
    std::string report_text() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> messages_;  // outermost first, never empty
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// Adds context to the error of a failed result, keeping a success as it is.
// A typed error becomes the general one through its kind's converter
// (`to_error`, which keeps the causes it carries), or else its display text.
template <typename T, typename E>
std::expected<T, Error> with_context(std::expected<T, E>&& result, std::string outer) {
    if (result) {
        if constexpr (std::is_void_v<T>) return {};
        else return std::move(*result);
    }
    const E& error = result.error();
    if constexpr (std::is_same_v<E, Error>) return std::unexpected(std::move(result.error()).context(std::move(outer)));
    else if constexpr (requires { error.to_error(); })
        return std::unexpected(error.to_error().context(std::move(outer)));
    else if constexpr (requires { to_error(error); }) return std::unexpected(to_error(error).context(std::move(outer)));
    else return std::unexpected(Error(to_string(error)).context(std::move(outer)));
}

}  // namespace installer_commons::base
