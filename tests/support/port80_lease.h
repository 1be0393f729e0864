#pragma once
// Port 80 is one for all of 127.0.0.x, and test programs run side by side:
// whoever serves the HTTP-01 token there holds this lock across processes.
// While held, the throwaway sshd's test user ("installer-test") may run
// exactly the listener's nc through sudo without a password. Giving it up
// waits for a remote loop still serving to reach its timeout. Needs root.

#include <chrono>

namespace installer_tests {

class Port80Lease {
public:
    static constexpr const char* sudoers_file = "/etc/sudoers.d/installer-test-http01";

    // `lifetime` is the remote listener loop's: how long a loop started
    // under the lease may still serve after it began.
    explicit Port80Lease(std::chrono::seconds lifetime);
    ~Port80Lease();
    Port80Lease(const Port80Lease&) = delete;
    Port80Lease& operator=(const Port80Lease&) = delete;

private:
    std::chrono::seconds lifetime_;
    std::chrono::steady_clock::time_point started_;
    int fd_ = -1;
};

// Whether anything listens on TCP port 80 of any IPv4 address.
bool something_listens_on_port_80();

}  // namespace installer_tests
