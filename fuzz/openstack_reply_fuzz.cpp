// The OpenStack replies as a cloud serves them: the reply reader builds what
// the JSON library builds from the same bytes, within its nesting bound, and
// refuses what the library refuses and any NUL byte; from the token reply's
// catalog the endpoints come without a trailing "/"; from the listings only
// id/name pairs of the list, which the page's answer carries as written.
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/json_depth.h"
#include "commons/engine/openstack/openstack_metadata.h"
#include "commons/platform/http/body_text.h"

namespace {

namespace openstack = installer_commons::engine::openstack;
namespace http = installer_commons::platform::http;
using nlohmann::json;

const json& member(const json& value, const char* key) {
    static const json none;
    if (!value.is_object()) return none;
    auto found = value.find(key);
    return found == value.end() ? none : *found;
}

void check_catalog(const json& catalog) {
    for (const char* type : {"identity", "network", "compute"}) {
        auto endpoint = openstack::find_public_endpoint(catalog, type);
        if (endpoint && endpoint->ends_with('/')) std::abort();
    }
}

std::vector<openstack::IdNamePair> check_listing(const json& reply, const char* key) {
    const json& list = member(reply, key);
    auto pairs = openstack::collect_id_name_pairs(list);
    if (pairs.size() > (list.is_array() ? list.size() : 0)) std::abort();
    return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto read = http::parse_json_reply(body);
    const json library = json::parse(body, nullptr, false);
    // The library stops at a NUL as at the end of the input; JSON text holds
    // none, so a body with one is not JSON whatever the library made of it.
    const bool nul_free = body.find('\0') == std::string_view::npos;
    const bool within =
        installer_commons::base::json_nesting_depth(body, http::max_json_reply_depth) <= http::max_json_reply_depth;
    if (read.has_value() != (nul_free && !library.is_discarded() && within)) std::abort();
    if (!read) {
        if (read.error().request_ended) std::abort();
        return 0;
    }
    if (*read != library) std::abort();

    check_catalog(member(member(*read, "token"), "catalog"));
    check_catalog(*read);
    const openstack::OpenStackMetadata metadata{.networks = check_listing(*read, "networks"),
                                                .tenants = check_listing(*read, "projects"),
                                                .flavors = check_listing(*read, "flavors")};
    // Texts the reader let in are UTF-8: the answer is written without
    // replacing a byte (a strict dump throws otherwise) and reads back whole.
    const json answer = json::parse(openstack::to_json(metadata).dump());
    if (answer["networks"].size() != metadata.networks.size() || answer["flavors"].size() != metadata.flavors.size())
        std::abort();
    return 0;
}
