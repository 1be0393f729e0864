#include "commons/platform/yaml/read_error.h"

#include <fmt/core.h>

#include "commons/base/debug_format.h"
#include "commons/base/utf8.h"

namespace installer_commons::platform::yaml {

std::string message_excerpt(std::string_view text) { return base::sanitize_for_message(text, max_excerpt_bytes); }

std::string quoted_excerpt(std::string_view text) {
    const std::string_view kept = base::utf8_prefix(text, max_excerpt_bytes);
    std::string quoted = base::debug_quote(kept);
    if (kept.size() < text.size()) quoted.insert(quoted.size() - 1, "…");
    return quoted;
}

ReadError::ReadError(std::string message, std::optional<Mark> mark) : message_(std::move(message)), mark_(mark) {
    if (message_.size() > max_message_bytes)
        message_ = std::string(base::utf8_prefix(message_, max_message_bytes)) + "…";
}

std::string ReadError::path() const {
    // Each segment with the separator before it; the first has none.
    std::vector<std::string> segments;
    std::size_t total = 0;
    for (const auto& segment : path_) {
        if (const auto* key = std::get_if<std::string>(&segment))
            segments.push_back(segments.empty() ? *key : "." + *key);
        else segments.push_back(fmt::format("[{}]", std::get<std::size_t>(segment)));
        total += segments.back().size();
    }
    // A long path keeps its outermost segments and, with the larger share,
    // its innermost, where the fault lies (a whole excerpt fits in it).
    std::size_t front = segments.size(), back = segments.size();
    if (total > max_path_bytes) {
        front = 0;
        for (std::size_t used = 0; front < segments.size() && used + segments[front].size() <= max_path_bytes / 4;)
            used += segments[front++].size();
        for (std::size_t used = 0; back > front && used + segments[back - 1].size() <= max_path_bytes * 3 / 4;)
            used += segments[--back].size();
    }
    std::string out;
    for (std::size_t i = 0; i < front; ++i) out += segments[i];
    if (front < back) out += "…";
    for (std::size_t i = back; i < segments.size(); ++i) out += segments[i];
    return out;
}

ReadError ReadError::within(std::string_view key) && {
    path_.insert(path_.begin(), message_excerpt(key));
    return std::move(*this);
}

ReadError ReadError::within(std::size_t index) && {
    path_.insert(path_.begin(), index);
    return std::move(*this);
}

std::string ReadError::text() const {
    std::string out;
    if (!path_.empty()) out = path() + ": ";
    out += message_;
    if (mark_ && mark_->line != 0) out += fmt::format(" at line {} column {}", mark_->line, mark_->column);
    return out;
}

}  // namespace installer_commons::platform::yaml
