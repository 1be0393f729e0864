#pragma once
// The install_world tool's stand-in data lake: an HTTPS stand-in that takes
// every post.

#include <memory>
#include <string>
#include <vector>

#include "commons/base/error.h"

namespace installer_tests {

class HttpsStandIn;

class InstallWorldDataLake {
public:
    static installer_commons::base::Result<InstallWorldDataLake> start();
    InstallWorldDataLake(InstallWorldDataLake&&) noexcept;
    ~InstallWorldDataLake();

    std::string url() const;
    const std::string& ca_pem() const;
    // The bodies posted so far, in order.
    std::vector<std::string> bodies() const;

private:
    explicit InstallWorldDataLake(std::unique_ptr<HttpsStandIn> server);
    std::unique_ptr<HttpsStandIn> server_;
};

}  // namespace installer_tests
