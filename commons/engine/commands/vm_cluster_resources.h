#pragma once
// The resources of every machine the operator listed, probed all at once over
// SSH with the operator's key: one answer member per machine address, success
// with the resources or the probe's error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"
#include "commons/base/secret_text.h"
#include "commons/remote/probe/vm.h"

namespace installer_commons::engine::commands {

inline constexpr std::uint16_t default_ssh_port = 22;

// The one reading of an SSH port text, shared with the page: absent or empty
// is 22; an optional "+" and decimal digits with a value from 1 to 65535 is
// that port. Anything else (0, above 65535, a sign alone, a minus, a
// fraction, letters, blanks) is refused with a reason that ends in "Port must
// be between 1 and 65535", the page's words at its port field.
std::expected<std::uint16_t, std::string> ssh_port_from_text(std::optional<std::string_view> text);

struct FetchVmClusterResourcesParams {
    // "vm_nodes": each machine's IP address (IPv6 in brackets), in the page's
    // order.
    std::vector<std::string> hostnames;
    std::string ssh_user;
    // "ssh_private_key_path", as the page gave it; a leading "~" is the home
    // folder.
    std::string private_key_path;
    // "ssh_private_key_password".
    std::optional<base::SecretText> passphrase;
    std::uint16_t ssh_port = default_ssh_port;
};

// Reads the key file once (bounded, into wiping storage), makes every
// hostname a socket address, probes all machines at the same time and answers
// the JSON object text: member names "192.0.2.7:22" or "[fd00::5]:22", values
// {"status":"success","resources":{…}} or {"status":"error","message":…}.
// Fails, before any machine is contacted, with "Failed to read SSH private key
// from '{path as given}': {reason}" or "Invalid socket address: '{host:port}'";
// afterwards only when a probe task itself breaks.
base::Result<std::string> fetch_vm_cluster_resources(const FetchVmClusterResourcesParams& params,
                                                     const remote::probe::ProbeSettings& settings);

}  // namespace installer_commons::engine::commands
