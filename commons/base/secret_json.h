#pragma once
// A JSON value written as compact text straight into a SecretText: a
// request that carries secrets, or megabytes of a catalog, to a program run
// apart (separate_program.h) is written once, where the process runner reads
// it, with no text copy made on the way and every buffer it outgrows wiped.
// Header-only, for the layers that use the JSON library.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/base/json_string.h"
#include "commons/base/secret_text.h"

namespace installer_commons::base {

namespace detail {
class SecretTextJsonOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit SecretTextJsonOutput(SecretText& out) : out_(out) {}
    void write_character(char c) override { out_.push_back(c); }
    void write_characters(const char* s, std::size_t length) override { out_.append(std::string_view(s, length)); }

private:
    SecretText& out_;
};
}  // namespace detail

// Appends `value` as compact JSON. A text that is not valid UTF-8 throws
// nlohmann::json::type_error under the strict handler, or is written with
// U+FFFD in place of its faults under `replace`.
inline void append_json(SecretText& out, const nlohmann::json& value,
                        nlohmann::json::error_handler_t handler = nlohmann::json::error_handler_t::strict) {
    nlohmann::detail::serializer<nlohmann::json> writer(std::make_shared<detail::SecretTextJsonOutput>(out), ' ',
                                                        handler);
    writer.dump(value, false, false, 0);
}

// Appends `text` as one JSON string, escaped as append_json_string() does
// (its bytes are not checked to be UTF-8), a piece at a time through one
// buffer made large enough for any piece, and wiped at the end.
inline void append_json_string(SecretText& out, std::string_view text) {
    constexpr std::size_t piece_bytes = 64 * 1024;
    std::string piece;
    piece.reserve(6 * piece_bytes + 2);
    out.push_back('"');
    for (std::size_t at = 0; at < text.size(); at += piece_bytes) {
        piece.clear();
        base::append_json_string(piece, text.substr(at, piece_bytes));
        out.append(std::string_view(piece).substr(1, piece.size() - 2));
    }
    wipe_memory(piece.data(), piece.size());
    out.push_back('"');
}

}  // namespace installer_commons::base
