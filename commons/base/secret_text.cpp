#include "commons/base/secret_text.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>

namespace installer_commons::base {
namespace {
std::atomic<SecretText::ReleaseObserver> release_observer{nullptr};
}

void SecretText::Wipe::operator()(char* p) const {
    // OPENSSL_cleanse is written so the compiler cannot drop the zeroing as a
    // dead store.
    OPENSSL_cleanse(p, size);
    if (auto observer = release_observer.load()) observer(p, size);
    delete[] p;
}

SecretText::SecretText(std::string_view text) {
    if (text.empty()) return;
    data_ = std::unique_ptr<char[], Wipe>(new char[text.size()], Wipe{text.size()});
    std::memcpy(data_.get(), text.data(), text.size());
    size_ = text.size();
}

SecretText SecretText::take(std::string&& text) {
    SecretText secret(text);
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
    return secret;
}

SecretText& SecretText::operator=(const SecretText& other) {
    if (this != &other) *this = SecretText(other.expose());
    return *this;
}

void SecretText::set_release_observer(ReleaseObserver observer) { release_observer.store(observer); }

std::string_view to_debug(const SecretText& secret) { return secret.debug(); }

}  // namespace installer_commons::base
