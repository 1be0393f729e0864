/*
 * Reads process states from the stat files under /proc, for one process by its number or for a
 * whole process group by scanning the listing. The settling variant repeats that scan until it
 * finds nobody or the limit passes.
 */
#include "tests/support/process_groups.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace installer_tests {

bool process_running(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!in || !std::getline(in, text)) return false;
    // The program name stands in parentheses and may itself hold spaces or ')', so the last ')'
    // ends it. In "12 (a) b) S 1" that is index 8, and the state S is at 10.
    auto close = text.rfind(')');
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

int live_group_members(int group) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream in(entry.path() / "stat");
        std::string text;
        // Entries that are not processes, and processes that ended since the listing, give no line
        // and are passed over.
        if (!in || !std::getline(in, text)) continue;
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        int parent = 0, process_group = 0;
        rest >> state >> parent >> process_group;
        if (process_group == group && state != 'Z' && state != 'X') ++count;
    }
    return count;
}

int live_group_members_after_settling(int group, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (live_group_members(group) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return live_group_members(group);
}

}  // namespace installer_tests
