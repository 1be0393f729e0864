#include "commons/base/child_environment.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "commons/base/os_error.h"

namespace installer_commons::base::child {
namespace {

bool is_executable_file(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A name matches a pattern when it equals it, or, for a pattern ending in
// "*", when it begins with the rest.
bool matches_variable(std::string_view name, std::string_view pattern) {
    if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
    return name == pattern;
}

bool inherited(std::string_view name, const Command& command) {
    auto matches = [&](std::string_view pattern) { return matches_variable(name, pattern); };
    return std::ranges::any_of(inherited_variables, matches) || std::ranges::any_of(command.inherit_env, matches);
}

}  // namespace

std::optional<std::filesystem::path> search_path(std::string_view name, std::string_view path_list) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path path(name);
        if (!is_executable_file(path)) return std::nullopt;
        return std::filesystem::absolute(path);
    }
    while (true) {
        auto colon = path_list.find(':');
        std::string_view folder = path_list.substr(0, colon);
        // An empty entry is the current folder, as for the shell.
        auto candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
        if (is_executable_file(candidate)) return std::filesystem::absolute(candidate);
        if (colon == std::string_view::npos) return std::nullopt;
        path_list.remove_prefix(colon + 1);
    }
}

std::string_view own_path(const Environment& own) { return own.variable("PATH").value_or(default_path); }

void build_environment(const Command& command, const Environment& own, ChildEnvironment& out) {
    out.entries.reserve(std::size(inherited_variables) + command.env.size() + command.secret_env.size());
    std::set<std::string, std::less<>> replaced(command.env_remove.begin(), command.env_remove.end());
    for (const auto& [name, value] : command.env) replaced.insert(name);
    for (const auto& [name, value] : command.secret_env) replaced.insert(name);
    for (const auto& [name, value] : own.variables()) {
        if (replaced.contains(name) || !inherited(name, command)) continue;
        auto& entry = out.entries.emplace_back();
        entry.reserve(name.size() + 1 + value.size());
        entry.append(name).append("=").append(value.expose());
    }
    for (const auto& [name, value] : command.env) out.entries.push_back(name + "=" + value);
    for (const auto& [name, value] : command.secret_env) {
        // Built in place: a moved or reallocated short string would leave an
        // unwiped copy of the secret behind.
        auto& entry = out.entries.emplace_back();
        entry.reserve(name.size() + 1 + value.size());
        entry.append(name).append("=").append(value.expose());
    }
    for (auto& entry : out.entries) out.pointers.push_back(entry.data());
    out.pointers.push_back(nullptr);
}

Result<std::filesystem::path> resolve_program(const Command& command, const Environment& own) {
    // A program named by its full path (as the tool clients name theirs,
    // found once) is left to execve, which fails with the same error for a
    // missing file: two fewer system calls for every child.
    if (command.program.starts_with('/')) return std::filesystem::path(command.program);
    std::string_view path_list = own_path(own);
    if (auto it = command.env.find("PATH"); it != command.env.end()) path_list = it->second;
    else if (std::find(command.env_remove.begin(), command.env_remove.end(), "PATH") != command.env_remove.end())
        path_list = default_path;
    auto program = search_path(command.program, path_list);
    if (!program) return std::unexpected(os_error(ENOENT));
    return std::move(*program);
}

}  // namespace installer_commons::base::child
