#pragma once
// A stand-in release download site for tests: HTTPS on a loopback address
// with certificates made when it starts, serving fixed files by path and
// recording the paths asked for. Any other path answers 404, as a release
// answers for a file it does not publish.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commons/base/error.h"

namespace installer_tests {

struct ReleaseFile {
    std::string body;
    int status = 200;
    // Sent as the Location header (with a 3xx status).
    std::string location{};
};

class ReleaseServerFixture {
public:
    // `files` by path ("/owner/project/releases/download/v1/file").
    static installer_commons::base::Result<std::unique_ptr<ReleaseServerFixture>> start(
        std::map<std::string, ReleaseFile> files);
    ~ReleaseServerFixture();
    ReleaseServerFixture(const ReleaseServerFixture&) = delete;
    ReleaseServerFixture& operator=(const ReleaseServerFixture&) = delete;

    // "https://127.0.0.1:<port>"
    std::string url() const;
    // The authority's certificate, which a client must trust to connect.
    const std::filesystem::path& ca_file() const;
    std::vector<std::string> requested_paths() const;
    void stop();

private:
    struct Impl;
    explicit ReleaseServerFixture(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::filesystem::path ca_file_;
};

}  // namespace installer_tests
