#pragma once
// Internal to the SSH area: a byte buffer for key material whose every
// allocation is overwritten with zeros before it is freed, growth included.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace installer_commons::remote::ssh::detail {

void wipe(void* data, std::size_t size);

template <typename T>
struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() = default;
    template <typename U>
    ZeroingAllocator(const ZeroingAllocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        wipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const ZeroingAllocator<U>&) const {
        return true;
    }
};

using SecureBytes = std::vector<unsigned char, ZeroingAllocator<unsigned char>>;

inline std::string_view as_text(const SecureBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline SecureBytes to_bytes(std::string_view text) { return SecureBytes(text.begin(), text.end()); }

// Standard Base64 with padding; the decoder skips white space and fails on
// anything else outside the alphabet.
std::string base64_encode(const unsigned char* data, std::size_t size, bool pad = true);
bool base64_decode(std::string_view text, SecureBytes& out);

}  // namespace installer_commons::remote::ssh::detail
