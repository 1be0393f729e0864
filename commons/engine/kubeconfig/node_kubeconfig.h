#pragma once
// What the installer takes from the kubeconfig a control-plane node hands
// over. The node is outside the operator's trust, yet its file goes into the
// operator's own kubeconfig, where kubectl, helm and the installer's clients
// act on it: so only what a cluster's administrator kubeconfig holds is taken
// (the server with its certificate authority data, and client certificate
// and key data or a token), and a file with anything that would make this
// computer read one of its files, run a program or send its traffic
// elsewhere is refused.

#include <string>

#include "commons/base/error.h"
#include "commons/platform/kube/kubeconfig.h"

namespace installer_commons::engine::kubeconfig {

// The node's context with its own cluster and user, the three named after
// the context and holding only the fields above (apiVersion and kind kept,
// everything else left behind). Fails, naming the key and the entry, when any
// entry of the file sets certificate-authority, proxy-url, tokenFile,
// client-certificate, client-key, exec or auth-provider; and fails when the
// context is missing or names no user, or names a cluster or user the file
// does not hold, since once merged that name would reach the operator's own
// entry.
base::Result<platform::kube::Kubeconfig> admin_kubeconfig_from_node(const platform::kube::Kubeconfig& fetched,
                                                                    const std::string& context_name);

}  // namespace installer_commons::engine::kubeconfig
