#pragma once
// What one remote command produced.

#include <cstdint>
#include <optional>
#include <string>

namespace installer_commons::remote::ssh {

struct ExecOutput {
    // The status the server reported; absent when the command was ended by a
    // signal. A non-zero status is the caller's to judge, not an error here.
    std::optional<std::uint32_t> exit_status;
    // Raw bytes in order of arrival, not decoded: each caller decodes them as
    // strictly as it needs.
    std::string stdout_bytes;
    std::string stderr_bytes;

    friend bool operator==(const ExecOutput&, const ExecOutput&) = default;
};

}  // namespace installer_commons::remote::ssh
