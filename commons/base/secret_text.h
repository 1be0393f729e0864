#pragma once
// An owned text for passwords: its debug form shows only a marker, and its
// bytes are overwritten with zeros before the storage is freed.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace installer_commons::base {

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text);
    // Takes the characters and wipes the source string, so the only copy left
    // is the one this holder will zero.
    static SecretText take(std::string&& text);

    SecretText(const SecretText& other) : SecretText(other.expose()) {}
    SecretText& operator=(const SecretText& other);
    SecretText(SecretText&& other) noexcept : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
    SecretText& operator=(SecretText&& other) noexcept {
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }
    ~SecretText() = default;

    // The characters, for the caller that must send them. Keep the view no
    // longer than the holder.
    std::string_view expose() const { return {data_.get(), size_}; }
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }

    static constexpr std::string_view marker = "SecretText([REDACTED])";
    std::string_view debug() const { return marker; }

    friend bool operator==(const SecretText& a, const SecretText& b) { return a.expose() == b.expose(); }

    // Test hook: called with the storage just before it is freed, after it was
    // zeroed, so a test can prove the bytes are gone without reading freed memory.
    using ReleaseObserver = void (*)(const char* data, std::size_t size);
    static void set_release_observer(ReleaseObserver observer);

private:
    // No default member initialiser: it would keep the deleter from counting
    // as default-constructible inside this class, and unique_ptr's default
    // constructor needs that. unique_ptr value-initialises it (size 0).
    struct Wipe {
        std::size_t size;
        void operator()(char* p) const;
    };
    std::unique_ptr<char[], Wipe> data_;
    std::size_t size_ = 0;
};

std::string_view to_debug(const SecretText& secret);

}  // namespace installer_commons::base
