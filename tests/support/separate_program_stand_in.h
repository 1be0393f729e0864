#pragma once
// A stand-in for one of our programs apart (the catalog renderer, the CEL
// evaluator): a shell script under the program's name in a folder of its own,
// registered as the build tree's folder of such programs while the stand-in
// lives, so that it is found where the real one would be. It does what no
// input can make the real program do: answer as a hostile or broken program
// would.

#include <filesystem>
#include <string>
#include <string_view>

#include "commons/base/files.h"

namespace installer_tests {

class SeparateProgramStandIn {
public:
    // `script` runs under /bin/sh with an empty environment (no PATH).
    SeparateProgramStandIn(std::string_view name, std::string_view script);
    ~SeparateProgramStandIn();
    SeparateProgramStandIn(const SeparateProgramStandIn&) = delete;
    SeparateProgramStandIn& operator=(const SeparateProgramStandIn&) = delete;

    // Where the script lives, for files it reads.
    const std::filesystem::path& folder() const { return folder_.path(); }

private:
    installer_commons::base::TempDir folder_;
    std::string path_;
    const char* previous_;
};

}  // namespace installer_tests
