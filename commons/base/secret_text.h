#pragma once
// An owned text or byte string for secrets (passwords, passphrases, key
// material): its debug form shows only a marker, and every buffer it ever
// used, including the ones left behind when it grows, is overwritten with
// zeros before the storage is freed.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace installer_commons::base {

// Zeroes memory in a way the compiler cannot drop as a dead store.
void wipe_memory(void* data, std::size_t size);

namespace detail {
// Wipes each allocation before handing it back, so a container that grows or
// shrinks leaves no copy of its contents behind.
template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept;
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};
void release_wiped(char* p, std::size_t size) noexcept;
template <typename T>
void WipingAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
    release_wiped(reinterpret_cast<char*>(p), n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
}
}  // namespace detail

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text) : data_(text.begin(), text.end()) {}
    // Takes the characters and wipes the source string, so the only copy left
    // is the one this holder will zero.
    static SecretText take(std::string&& text);

    SecretText(const SecretText& other) = default;
    SecretText& operator=(const SecretText& other);
    SecretText(SecretText&& other) noexcept : data_(std::move(other.data_)) { other.data_.clear(); }
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            data_ = std::move(other.data_);
            other.data_.clear();
        }
        return *this;
    }
    ~SecretText() = default;

    // The characters, for the caller that must send them. Keep the view no
    // longer than the holder, and no longer than its next change.
    std::string_view expose() const { return {data_.data(), data_.size()}; }
    bool empty() const { return data_.empty(); }
    std::size_t size() const { return data_.size(); }

    // Byte access for code that builds or parses key material in place.
    char* data() { return data_.data(); }
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(data_.data()); }
    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(data_.data()); }
    void append(std::string_view more) { data_.insert(data_.end(), more.begin(), more.end()); }
    void append(const unsigned char* more, std::size_t size) {
        append(std::string_view(reinterpret_cast<const char*>(more), size));
    }
    void push_back(char c) { data_.push_back(c); }
    void resize(std::size_t size) { data_.resize(size); }
    void reserve(std::size_t size) { data_.reserve(size); }
    // Keeps the first `size` bytes; the rest is zeroed before it is dropped.
    void truncate(std::size_t size);
    void clear() { truncate(0); }

    static constexpr std::string_view marker = "SecretText([REDACTED])";
    std::string_view debug() const { return marker; }

    friend bool operator==(const SecretText& a, const SecretText& b) { return a.expose() == b.expose(); }

    // Test hook: called with the storage just before it is freed, after it was
    // zeroed, so a test can prove the bytes are gone without reading freed memory.
    using ReleaseObserver = void (*)(const char* data, std::size_t size);
    static void set_release_observer(ReleaseObserver observer);

private:
    std::vector<char, detail::WipingAllocator<char>> data_;
};

std::string_view to_debug(const SecretText& secret);

}  // namespace installer_commons::base
