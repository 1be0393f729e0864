#include "commons/remote/ssh/libssh_support.h"

#include "commons/base/debug_format.h"

#include <libssh/callbacks.h>

namespace installer_commons::remote::ssh::detail {

namespace {
// The library cannot have its log callback unset again, so one forwarding
// callback stays installed and sends messages to this thread's innermost capture.
thread_local LibraryLogCapture* current_capture = nullptr;

// Long enough for any message of the library itself; a server's disconnect
// text beyond it adds nothing an operator needs.
constexpr std::size_t max_library_error_bytes = 512;
}  // namespace

std::string library_error(ssh_session session) {
    const char* text = ssh_get_error(session);
    if (text == nullptr || *text == '\0') return "unknown SSH library error";
    return base::sanitize_for_message(text, max_library_error_bytes);
}

LibraryLogCapture::LibraryLogCapture(int level, std::string_view prefix, std::size_t max_messages,
                                     std::size_t max_bytes)
    : level_(level),
      prefix_(prefix),
      max_messages_(max_messages),
      max_bytes_(max_bytes),
      previous_level_(ssh_get_log_level()),
      outer_(current_capture) {
    ssh_set_log_callback(&LibraryLogCapture::on_log);
    current_capture = this;
    ssh_set_log_level(level);
}

LibraryLogCapture::~LibraryLogCapture() {
    ssh_set_log_level(previous_level_);
    current_capture = outer_;
}

void LibraryLogCapture::on_log(int priority, const char* function, const char* buffer, void*) {
    LibraryLogCapture* self = current_capture;
    if (self == nullptr || buffer == nullptr || priority > self->level_) return;
    if (self->messages_.size() >= self->max_messages_) return;
    std::string_view text(buffer);
    if (function != nullptr) {
        std::string_view name(function);
        if (text.starts_with(name) && text.substr(name.size()).starts_with(": ")) text.remove_prefix(name.size() + 2);
    }
    if (!text.starts_with(self->prefix_)) return;
    // Called from the library's C code: nothing may escape as an exception.
    try {
        self->messages_.emplace_back(text.substr(0, self->max_bytes_));
    } catch (...) {
        self->max_messages_ = self->messages_.size();
    }
}

}  // namespace installer_commons::remote::ssh::detail
