#pragma once
// What a child process starts with besides its arguments: the program found
// on a search path and the environment strings built from the allow-list of
// process.h, the command's own variables and the record of the program that
// runs it. Part of the real process runner (process.cpp).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/environment.h"
#include "commons/base/error.h"
#include "commons/base/process.h"
#include "commons/base/secret_text.h"

namespace installer_commons::base::child {

// The search path of a record without PATH, as the shell's default.
inline constexpr std::string_view default_path = "/usr/local/bin:/usr/bin:/bin";

// The executable file `name` in the first folder of the colon-separated
// list that has one (an empty entry is the current folder), made absolute;
// `name` itself when it contains "/" and is executable.
std::optional<std::filesystem::path> search_path(std::string_view name, std::string_view path_list);
// The record's PATH, or default_path.
std::string_view own_path(const Environment& own);

// The environment strings, wiped when released (some hold secrets).
struct ChildEnvironment {
    std::vector<std::string> entries;
    std::vector<char*> pointers;

    ~ChildEnvironment() { wipe(); }
    void wipe() {
        for (auto& entry : entries) wipe_memory(entry.data(), entry.size());
        entries.clear();
        pointers.clear();
    }
};

// The child's environment: the variables of `own` that the allow-list or
// the command lets through (none the command removes or sets itself), then
// the command's variables and secret variables.
void build_environment(const Command& command, const Environment& own, ChildEnvironment& out);

// The program to start: a full path as given, else looked up on the
// command's PATH, or on the record's.
Result<std::filesystem::path> resolve_program(const Command& command, const Environment& own);

}  // namespace installer_commons::base::child
