#pragma once
// The error of a document reader: the message, where in the document the
// fault lies (the path of keys and indices from the root) and the position in
// the text when one is known.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace installer_commons::platform::yaml {

// 1-based line and column in the document text.
struct Mark {
    std::size_t line = 0;
    std::size_t column = 0;
    friend bool operator==(const Mark&, const Mark&) = default;
};

class ReadError {
public:
    explicit ReadError(std::string message, std::optional<Mark> mark = std::nullopt)
        : message_(std::move(message)), mark_(mark) {}

    // The reader's message alone, for example "missing field `name`".
    const std::string& message() const { return message_; }
    const std::optional<Mark>& mark() const { return mark_; }
    // "settings.harbor", "bundles[0].name"; empty at the root.
    std::string path() const;

    // Puts the error under a key or an index of the enclosing node, as the
    // error travels out of a nested reader.
    ReadError within(std::string key) &&;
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
