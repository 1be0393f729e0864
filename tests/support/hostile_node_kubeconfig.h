#pragma once
// Administrator kubeconfigs a hostile control-plane node could serve in place
// of the one RKE2 writes, each made from the node's genuine file so that
// everything but the attack is valid: the node points the operator's
// computer at a file of the operator's, a program, a proxy, or the operator's
// own clusters and users, or hands over a file whose aliases stand for
// megabytes.

#include <filesystem>
#include <string>
#include <string_view>

namespace installer_tests {

enum class NodeAttack {
    // The user's token is read from `operator_file` and sent to `server`.
    token_file,
    // The user runs a program (which would leave `operator_file` behind).
    exec,
    auth_provider,
    // The user's client key is read from `operator_file`.
    client_key_file,
    // The cluster's certificate authority is read from `operator_file`.
    certificate_authority_file,
    // The operator's traffic goes through a proxy at `server`.
    proxy_url,
    // The context names the cluster "prod" and the user "prod-admin", which
    // the node's file does not hold but the operator's does.
    foreign_entries,
    // A kilobyte-sized alias bomb under a key nobody reads.
    alias_bomb,
};

// The genuine file with the attack in it.
std::string hostile_node_kubeconfig(NodeAttack attack, std::string_view genuine,
                                    const std::filesystem::path& operator_file, const std::string& server);

// A kubeconfig of about a kilobyte whose aliases stand for over ten megabytes
// of text under the top-level key "x-bomb".
std::string alias_bomb_lines();

}  // namespace installer_tests
