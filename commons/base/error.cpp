/*
 * Builds and renders an error's chain of messages, held in one vector with the outermost first, so
 * wrapping inserts at the front and both text forms walk down to the root.
 */
#include "commons/base/error.h"

namespace installer_commons::base {

Error Error::context(std::string outer) && {
    messages_.insert(messages_.begin(), std::move(outer));
    return std::move(*this);
}

// The copy takes the new message through the rvalue overload, so the original stays unchanged.
Error Error::context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

Error Error::restated(std::string text) && {
    // `front()` is valid because construction stores one message and nothing here removes any.
    messages_.front() = std::move(text);
    return std::move(*this);
}

Error Error::restated(std::string text) const& { return Error(*this).restated(std::move(text)); }

std::string Error::chained_text() const {
    std::string text = messages_.front();
    for (std::size_t i = 1; i < messages_.size(); ++i) text += ": " + messages_[i];
    return text;
}

std::string Error::report_text() const {
    std::string text = messages_.front();
    if (messages_.size() == 1) return text;
    text += "\n\nCaused by:";
    if (messages_.size() == 2) {
        text += "\n    " + messages_[1];
        return text;
    }
    // Index 0 is the message itself, so the cause at index 1 is numbered 0.
    for (std::size_t i = 1; i < messages_.size(); ++i) {
        text += "\n    " + std::to_string(i - 1) + ": " + messages_[i];
    }
    return text;
}

}  // namespace installer_commons::base
