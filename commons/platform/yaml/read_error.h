#pragma once
// The error of a document reader: the message, where in the document the
// fault lies (the path of keys and indices from the root) and the position in
// the text when one is known. Its text is at most a few kilobytes whatever the
// document holds: what it quotes of the document is cut short and escaped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace installer_commons::platform::yaml {

// 1-based line and column in the document text.
struct Mark {
    std::size_t line = 0;
    std::size_t column = 0;
    friend bool operator==(const Mark&, const Mark&) = default;
};

// A key, a number or a text of the document as a message quotes it: its
// first max_excerpt_bytes at most, cut after a whole character with "…", and
// control and bidirectional characters escaped, since a document may hold
// megabytes and any character where a message is read by a person.
inline constexpr std::size_t max_excerpt_bytes = 100;
std::string message_excerpt(std::string_view text);
// The same in double quotes, as a debug form shows a text ("ab\"c…").
std::string quoted_excerpt(std::string_view text);

// The longest message and path an error holds. The messages quote the
// document in excerpts, so these only bound a message that quotes many.
inline constexpr std::size_t max_message_bytes = 2048;
inline constexpr std::size_t max_path_bytes = 1024;

class ReadError {
public:
    explicit ReadError(std::string message, std::optional<Mark> mark = std::nullopt);

    // The reader's message alone, for example "missing field `name`".
    const std::string& message() const { return message_; }
    const std::optional<Mark>& mark() const { return mark_; }
    // "settings.harbor", "bundles[0].name"; empty at the root. Keys are
    // excerpts; past max_path_bytes the middle of the path is left out ("…").
    std::string path() const;

    // Puts the error under a key or an index of the enclosing node, as the
    // error travels out of a nested reader.
    ReadError within(std::string_view key) &&;
    ReadError within(std::size_t index) &&;

    // "path: message at line L column C", the parts that are known.
    std::string text() const;

    friend bool operator==(const ReadError&, const ReadError&) = default;

private:
    std::string message_;
    std::optional<Mark> mark_;
    std::vector<std::variant<std::string, std::size_t>> path_;  // innermost last
};

inline std::string to_string(const ReadError& error) { return error.text(); }

}  // namespace installer_commons::platform::yaml
