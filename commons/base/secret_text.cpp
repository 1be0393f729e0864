#include "commons/base/secret_text.h"

#include <string.h>

#include <atomic>

namespace installer_commons::base {
namespace {
std::atomic<SecretText::ReleaseObserver> release_observer{nullptr};
}

void wipe_memory(void* data, std::size_t size) {
    // explicit_bzero is written so the compiler cannot drop the zeroing as a
    // dead store; the C library's, so that the programs apart, which see
    // secrets too, need no OpenSSL.
    if (data != nullptr && size > 0) ::explicit_bzero(data, size);
}

namespace detail {
void release_wiped(char* p, std::size_t size) noexcept {
    wipe_memory(p, size);
    if (auto observer = release_observer.load()) observer(p, size);
}
}  // namespace detail

SecretText SecretText::take(std::string&& text) {
    SecretText secret(text);
    wipe_memory(text.data(), text.size());
    text.clear();
    return secret;
}

SecretText& SecretText::operator=(const SecretText& other) {
    if (this != &other) *this = SecretText(other.expose());
    return *this;
}

void SecretText::truncate(std::size_t size) {
    if (size >= data_.size()) return;
    wipe_memory(data_.data() + size, data_.size() - size);
    data_.resize(size);
}

void SecretText::set_release_observer(ReleaseObserver observer) { release_observer.store(observer); }

std::string_view to_debug(const SecretText& secret) { return secret.debug(); }

}  // namespace installer_commons::base
