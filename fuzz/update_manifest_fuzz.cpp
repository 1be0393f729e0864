// The update manifest as a store serves it, and its version parser: whatever
// the body, the answer is nothing, a newer version exactly as the manifest
// wrote it, or an error that quotes outside text only as a bounded prefix; a
// version text reads as the parser alone reads it; and every version that
// reads is written and reads back as itself, in the same place of the order.
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/engine/updates/semantic_version.h"
#include "commons/engine/updates/update_check.h"

namespace {

namespace updates = installer_commons::engine::updates;

// Fixed words around quotes of outside text, each quote cut to 200 bytes and
// escaped (at most seven bytes a byte): far below this. A quote that was not
// cut passes it, since an input runs to 4096 bytes.
constexpr std::size_t max_error_text_bytes = 2048;

const updates::UpdateSource source{.location = "https://updates.example/dev-zyr-installer-ui", .own_version = "6.45.6"};

const updates::SemanticVersion& own_version() {
    static const updates::SemanticVersion own = *updates::parse_version(source.own_version);
    return own;
}

void check_error(const installer_commons::base::Error& error) {
    if (error.chained_text().size() > max_error_text_bytes) std::abort();
}

// The answer of a manifest whose body is `body`.
void check_manifest(std::string_view body) {
    auto found = updates::update_from_manifest(body, {}, own_version(), false, source);
    if (!found) return check_error(found.error());
    if (!*found) return;
    const updates::UpdateInfo& info = **found;
    auto version = updates::parse_version(info.version);
    if (!version || !(*version > own_version())) std::abort();
    if (info.download_url != source.location + "/latest/windows-x86_64/vantorel-installer.exe") std::abort();
}

void check_version(std::string_view text) {
    auto version = updates::parse_version(text);

    // The same text in a manifest gets the parser's verdict.
    const std::string manifest =
        nlohmann::json{{"version", std::string(text)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore);
    const std::string carried = nlohmann::json::parse(manifest)["version"].get<std::string>();
    auto found = updates::update_from_manifest(manifest, {}, own_version(), false, source);
    if (carried == text) {
        if (!version && found) std::abort();
        if (version && (!found || found->has_value() != (*version > own_version()))) std::abort();
        if (version && found->has_value() && (*found)->version != text) std::abort();
    }

    if (!version) return check_error(version.error());
    if (text.size() > updates::max_version_text_bytes) std::abort();
    const std::string written = version->to_string();
    auto again = updates::parse_version(written);
    if (!again || !(*again == *version) || again->to_string() != written) std::abort();
    const auto forward = *version <=> own_version();
    const auto backward = own_version() <=> *version;
    if ((forward < 0) != (backward > 0) || (forward == 0) != (backward == 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_manifest(text);
    check_version(text);
    return 0;
}
