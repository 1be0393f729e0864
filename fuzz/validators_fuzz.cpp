// The small validators: UUIDs and RFC 3339 times (what parses writes a text
// that parses to the same value), the deployment domain, host names, IP
// addresses (held against the C library's own address parser) and e-mail
// addresses.
#include <arpa/inet.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "commons/base/date_time.h"
#include "commons/base/uuid.h"
#include "commons/config/domain_validation.h"
#include "commons/config/email_validation.h"

namespace {

bool c_library_reads_address(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return false;
    std::string copy(text);
    unsigned char buffer[16];
    return inet_pton(AF_INET, copy.c_str(), buffer) == 1 || inet_pton(AF_INET6, copy.c_str(), buffer) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace installer_commons::base;
    using namespace installer_commons::config;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto uuid = Uuid::parse(text)) {
        auto again = Uuid::parse(uuid->to_string());
        if (!again || !(*again == *uuid)) std::abort();
    }
    if (auto time = parse_rfc3339(text)) {
        auto again = parse_rfc3339(format_rfc3339(*time));
        if (!again || *again != *time) std::abort();
    }

    bool is_address = c_library_reads_address(text);
    if (validate_ip_address(text).has_value() != is_address) std::abort();
    bool hostname = validate_hostname_syntax(text).has_value();
    auto domain = validate_domain(text);
    // An accepted domain is a host name and never an address.
    if (!domain && (!hostname || is_address)) std::abort();
    if (domain && domain->empty()) std::abort();

    if (is_valid_email(text)) {
        auto at = text.rfind('@');
        if (at == std::string_view::npos || at == 0 || at > 64) std::abort();
    }
    return 0;
}
