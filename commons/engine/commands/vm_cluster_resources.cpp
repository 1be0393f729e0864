/*
 * Reads a port text and probes the listed machines over SSH. The probe command checks everything
 * it can locally first, the key and then each address, and only then starts the probes, so bad
 * input fails without contacting a machine. After that, a machine's own failure becomes an entry
 * in the answer, and only a failure of the whole probe run fails the command.
 */
#include "commons/engine/commands/vm_cluster_resources.h"

#include <fmt/core.h>

#include "commons/base/debug_format.h"
#include "commons/base/files.h"
#include "commons/base/json_string.h"
#include "commons/base/utf8.h"
#include "commons/remote/probe/vm_cluster.h"
#include "commons/remote/ssh/key_file.h"

namespace installer_commons::engine::commands {
namespace {

using remote::probe::SocketAddress;

// Room for the longest path a system allows; the page's texts are shown back
// to it no longer than this.
constexpr std::size_t max_shown_input_bytes = 4096;

// Used for texts quoted in errors; a line break in a hostname, for example, is shown as a
// backslash and an n.
std::string shown(std::string_view text) { return base::sanitize_for_message(text, max_shown_input_bytes); }

}  // namespace

std::expected<std::uint16_t, std::string> ssh_port_from_text(std::optional<std::string_view> text) {
    if (!text || text->empty()) return default_ssh_port;
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t port = 0;
    // Refuses a lone "+", which has no digits left once the sign is removed.
    bool valid = !digits.empty();
    for (char c : digits) {
        // The size is tested before the next digit is added, so the value stays at or below 655359
        // and cannot overflow 32 bits, however long the text. For "99999999999999999999" the loop
        // stops at the sixth digit, with port at 99999.
        if (c < '0' || c > '9' || port > 65535) {
            valid = false;
            break;
        }
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // Still needed after the loop: "65536" and "70000" run out of digits before the test inside it
    // can see their final value.
    if (!valid || port < 1 || port > 65535) {
        return std::unexpected(
            fmt::format("invalid SSH port {}: Port must be between 1 and 65535", base::debug_quote(*text)));
    }
    return static_cast<std::uint16_t>(port);
}

base::Result<std::string> fetch_vm_cluster_resources(const FetchVmClusterResourcesParams& params,
                                                     const remote::probe::ProbeSettings& settings) {
    // Read once for every machine, and before any address is looked at: an
    // unreadable key fails the command even without machines.
    auto key = remote::ssh::read_key_file(base::expand_tilde(params.private_key_path));
    // Gathers both kinds of failure, a file that cannot be read and one that is not UTF-8, so they
    // share one message.
    std::string key_problem;
    if (!key) key_problem = key.error().message;
    else if (!base::is_valid_utf8(key->expose())) key_problem = "stream did not contain valid UTF-8";
    if (!key_problem.empty()) {
        return base::fail(fmt::format("Failed to read SSH private key from '{}': {}", shown(params.private_key_path),
                                      shown(key_problem)));
    }

    std::vector<remote::probe::VmProbeTarget> targets;
    targets.reserve(params.hostnames.size());
    for (const auto& hostname : params.hostnames) {
        // The port is appended before parsing, so an IPv6 address without brackets, as in
        // "fd00::5:22", is refused.
        const std::string text = fmt::format("{}:{}", hostname, params.ssh_port);
        auto address = SocketAddress::parse(text);
        if (!address) return base::fail(fmt::format("Invalid socket address: '{}'", shown(text)));
        targets.push_back({params.ssh_user, *key, params.passphrase, *address});
    }

    auto results = remote::probe::fetch_all_vm_resources(std::move(targets), settings);
    if (!results) return std::unexpected(std::move(results.error()));

    std::string answer = "{";
    for (const auto& [address, outcome] : *results) {
        // A size above 1 means a member already follows the opening brace, so a comma is due.
        if (answer.size() > 1) answer += ',';
        base::append_json_string(answer, address.to_string());
        if (outcome) {
            answer += R"(:{"status":"success","resources":)" + remote::probe::to_json_text(*outcome) + "}";
        } else {
            answer += R"(:{"status":"error","message":)";
            base::append_json_string(answer, outcome.error().message());
            answer += '}';
        }
    }
    answer += '}';
    return answer;
}

}  // namespace installer_commons::engine::commands
