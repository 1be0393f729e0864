#include "commons/remote/ssh/libssh_support.h"

#include <libssh/callbacks.h>

#include <cstring>

namespace installer_commons::remote::ssh::detail {

namespace {
// The library cannot have its log callback unset again, so one forwarding
// callback stays installed and sends messages to this thread's innermost capture.
thread_local LibraryLogCapture* current_capture = nullptr;
}  // namespace

LibraryLogCapture::LibraryLogCapture(int level)
    : level_(level), previous_level_(ssh_get_log_level()), outer_(current_capture) {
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
    std::string_view text(buffer);
    if (function != nullptr) {
        std::string_view prefix(function);
        if (text.starts_with(prefix) && text.substr(prefix.size()).starts_with(": "))
            text.remove_prefix(prefix.size() + 2);
    }
    self->messages_.emplace_back(text);
}

}  // namespace installer_commons::remote::ssh::detail
