#include "commons/platform/yaml/read_error.h"

#include <fmt/core.h>

namespace installer_commons::platform::yaml {

std::string ReadError::path() const {
    std::string out;
    for (const auto& segment : path_) {
        if (const auto* key = std::get_if<std::string>(&segment)) {
            if (!out.empty()) out += '.';
            out += *key;
        } else {
            out += fmt::format("[{}]", std::get<std::size_t>(segment));
        }
    }
    return out;
}

ReadError ReadError::within(std::string key) && {
    path_.insert(path_.begin(), std::move(key));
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
