#pragma once
// Sets (or, with nullptr, removes) an environment variable for one scope and
// puts back what was there before.

#include <cstdlib>
#include <optional>
#include <string>

namespace installer_tests {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The test process's own PATH, or the system folders when it has none: what a
// stand-in's folder is put in front of.
inline std::string process_path() {
    const char* path = std::getenv("PATH");
    return path ? path : "/usr/bin:/bin";
}

}  // namespace installer_tests
