#pragma once
// File operations for tests of what happens when the disk does not cooperate:
// a disk that fills up part way through a write, and names drawn from a
// script so a clash with a file already there can be forced.

#include <cerrno>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "commons/base/files.h"
#include "commons/base/mutex.h"
#include "commons/base/os_error.h"

namespace installer_tests {

// Each write stops after `fail_after` of its bytes and fails with `error`, as
// a full disk would.
class FullDisk final : public installer_commons::base::FileOperations {
public:
    explicit FullDisk(std::size_t fail_after, int error = ENOSPC) : fail_after_(fail_after), error_(error) {}

    installer_commons::base::Status write_all(int fd, std::string_view bytes) const override {
        if (bytes.size() <= fail_after_) return FileOperations::write_all(fd, bytes);
        if (auto written = FileOperations::write_all(fd, bytes.substr(0, fail_after_)); !written) return written;
        return std::unexpected(installer_commons::base::os_error(error_));
    }

private:
    std::size_t fail_after_;
    int error_;
};

// Answers these names in order, each once, then draws random ones.
class ScriptedNames final : public installer_commons::base::FileOperations {
public:
    explicit ScriptedNames(std::vector<std::string> names) : names_(names.begin(), names.end()) {}

    std::string new_name_part(std::size_t length) const override {
        {
            installer_commons::base::MutexLock lock(mutex_);
            if (!names_.empty()) {
                std::string name = std::move(names_.front());
                names_.pop_front();
                return name;
            }
        }
        return FileOperations::new_name_part(length);
    }

private:
    mutable installer_commons::base::Mutex mutex_;
    mutable std::deque<std::string> names_ INSTALLER_GUARDED_BY(mutex_);
};

}  // namespace installer_tests
