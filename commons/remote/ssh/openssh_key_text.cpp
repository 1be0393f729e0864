#include "commons/remote/ssh/openssh_key_text.h"

#include <openssl/rand.h>

namespace installer_commons::remote::ssh::detail {

void put_u32(SecureBytes& out, std::uint32_t v) {
    out.push_back(static_cast<unsigned char>(v >> 24));
    out.push_back(static_cast<unsigned char>(v >> 16));
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}
void put_string(SecureBytes& out, const unsigned char* data, std::size_t size) {
    put_u32(out, static_cast<std::uint32_t>(size));
    out.insert(out.end(), data, data + size);
}
void put_string(SecureBytes& out, std::string_view text) {
    put_string(out, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

base::SecretText openssh_private_key_text(const SecureBytes& public_blob, const SecureBytes& fields,
                                          std::string_view comment) {
    SecureBytes section;
    std::uint32_t check = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
    put_u32(section, check);
    put_u32(section, check);
    section.insert(section.end(), fields.begin(), fields.end());
    put_string(section, comment);
    for (unsigned char pad = 1; section.size() % 8 != 0; ++pad) section.push_back(pad);

    SecureBytes blob = to_bytes(std::string_view("openssh-key-v1\0", 15));
    put_string(blob, "none");
    put_string(blob, "none");
    put_string(blob, "");
    put_u32(blob, 1);
    put_string(blob, public_blob.data(), public_blob.size());
    put_string(blob, section.data(), section.size());

    std::string body = base64_encode(blob.data(), blob.size());
    std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < body.size(); i += 70) {
        text.append(body, i, 70);
        text += '\n';
    }
    text += "-----END OPENSSH PRIVATE KEY-----\n";
    wipe(body.data(), body.size());
    return base::SecretText::take(std::move(text));
}

}  // namespace installer_commons::remote::ssh::detail
