// One merge into an operator's kubeconfig in a process of its own, for the
// test that runs several at once, as several installers on one computer
// would:
//
//   kubeconfig_merge_driver FETCHED.yaml DESIRED-NAME TARGET
//
// Merges the fetched file (an administrator kubeconfig whose current context
// names its own entries) into TARGET, which must exist, under a name derived
// from DESIRED-NAME; prints the context it wrote and exits 0, or prints the
// error and exits 1.

#include <cstdio>
#include <fstream>
#include <sstream>

#include "commons/engine/kubeconfig/kubeconfig_merge.h"
#include "commons/engine/kubeconfig/node_kubeconfig.h"

int main(int argc, char** argv) {
    using namespace installer_commons;
    if (argc != 4) {
        std::fprintf(stderr, "usage: kubeconfig_merge_driver FETCHED.yaml DESIRED-NAME TARGET\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto fetched = platform::kube::parse_kubeconfig(text.str());
    if (!fetched || !fetched->current_context) {
        std::fprintf(stderr, "the fetched kubeconfig does not read\n");
        return 1;
    }
    const std::string context = *fetched->current_context;
    auto admin = engine::kubeconfig::admin_kubeconfig_from_node(*fetched, context);
    if (!admin) {
        std::fprintf(stderr, "%s\n", admin.error().chained_text().c_str());
        return 1;
    }
    auto cluster = engine::kubeconfig::store_in_operator_kubeconfig(
        std::move(*admin), context, argv[2], std::filesystem::path(argv[3]), base::Environment::read_process());
    if (!cluster) {
        std::fprintf(stderr, "%s\n", cluster.error().to_error().chained_text().c_str());
        return 1;
    }
    std::printf("%s\n", cluster->name.c_str());
    return 0;
}
