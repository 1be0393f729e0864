#include "tests/tools/install_world_datalake.h"

#include "tests/support/https_stand_in.h"

namespace installer_tests {

installer_commons::base::Result<InstallWorldDataLake> InstallWorldDataLake::start() {
    auto server = HttpsStandIn::start([](const StandInRequest&) { return StandInReply{.status = 201}; });
    if (!server) return std::unexpected(std::move(server.error()));
    return InstallWorldDataLake(std::move(*server));
}

InstallWorldDataLake::InstallWorldDataLake(std::unique_ptr<HttpsStandIn> server) : server_(std::move(server)) {}
// Defaulted here rather than in the header, which only forward-declares HttpsStandIn: unique_ptr
// needs the complete type wherever it may delete the server.
InstallWorldDataLake::InstallWorldDataLake(InstallWorldDataLake&&) noexcept = default;
InstallWorldDataLake::~InstallWorldDataLake() = default;

std::string InstallWorldDataLake::url() const { return server_->url(); }
const std::string& InstallWorldDataLake::ca_pem() const { return server_->ca_pem(); }

std::vector<std::string> InstallWorldDataLake::bodies() const {
    std::vector<std::string> bodies;
    for (const auto& request : server_->requests()) bodies.push_back(request.body);
    return bodies;
}

}  // namespace installer_tests
