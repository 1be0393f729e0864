#include "commons/remote/ssh/openssh_key_text.h"

#include "commons/remote/ssh/base64.h"

#include <openssl/rand.h>

namespace installer_commons::remote::ssh::detail {

void put_u32(base::SecretText& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void put_string(base::SecretText& out, std::string_view bytes) {
    put_u32(out, static_cast<std::uint32_t>(bytes.size()));
    out.append(bytes);
}

base::SecretText openssh_private_key_text(std::string_view public_blob, std::string_view fields,
                                          std::string_view comment) {
    base::SecretText section;
    std::uint32_t check = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
    put_u32(section, check);
    put_u32(section, check);
    section.append(fields);
    put_string(section, comment);
    for (char pad = 1; section.size() % 8 != 0; ++pad) section.push_back(pad);

    base::SecretText blob(std::string_view("openssh-key-v1\0", 15));
    put_string(blob, "none");
    put_string(blob, "none");
    put_string(blob, "");
    put_u32(blob, 1);
    put_string(blob, public_blob);
    put_string(blob, section.expose());

    auto body = base::SecretText::take(base64_encode(blob.expose()));
    base::SecretText text(std::string_view("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    for (std::size_t i = 0; i < body.size(); i += 70) {
        text.append(body.expose().substr(i, 70));
        text.push_back('\n');
    }
    text.append("-----END OPENSSH PRIVATE KEY-----\n");
    return text;
}

}  // namespace installer_commons::remote::ssh::detail
