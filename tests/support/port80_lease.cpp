/*
 * Serialises use of TCP port 80 between test processes with an exclusive file lock, and keeps a
 * sudo rule in place alongside it. The constructor takes the lock before it writes the rule, and
 * the destructor removes the rule before it closes the descriptor, so one holder does not delete
 * the next one's rule.
 */
#include "tests/support/port80_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace installer_tests {

using namespace std::chrono_literals;

bool something_listens_on_port_80() {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // The kernel prints ports in hexadecimal, so 80 appears as 0050, and state 0A is LISTEN;
        // connections merely open on the port do not count.
        if (local.ends_with(":0050") && state == "0A") return true;
    }
    return false;
}

Port80Lease::Port80Lease(std::chrono::seconds lifetime) : lifetime_(lifetime) {
    fd_ = ::open("/tmp/installer-http01-port80.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Blocks while another process holds the lock; started_ is read afterwards, so time spent
    // queueing does not shorten the wait in the destructor.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    started_ = std::chrono::steady_clock::now();
    std::ofstream rule(sudoers_file);
    rule << "installer-test ALL=(root) NOPASSWD: /usr/bin/nc -l -p 80 -q 1\n";
    rule.close();
    ::chmod(sudoers_file, 0440);
}

Port80Lease::~Port80Lease() {
    // A loop started under the lease ends at its timeout; between two nc
    // runs nothing listens for a moment, so the listing alone cannot tell.
    std::this_thread::sleep_until(started_ + lifetime_ + 1s);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (something_listens_on_port_80() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ::unlink(sudoers_file);
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace installer_tests
