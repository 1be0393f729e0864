#pragma once
// Files the system owns: temporary files and folders that disappear with their
// owner, the atomic write used for every file that must not be lost half
// written, and the home folder with "~" expansion.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"
#include "commons/base/owned_fd.h"

namespace installer_commons::base {

// `length` characters drawn uniformly from A-Z, a-z and 0-9 with the
// cryptographic generator, so a name cannot be guessed by another local user
// before the file exists.
std::string random_name_part(std::size_t length = 6);

// The operations of this file that the outside world can make fail part way
// (a full disk) or that decide a rare path (a name clash). They are virtual so
// that a test hands in a subclass that fails or scripts them; every other
// caller takes real_file_operations().
class FileOperations {
public:
    FileOperations() = default;
    FileOperations(const FileOperations&) = delete;
    FileOperations& operator=(const FileOperations&) = delete;
    virtual ~FileOperations() = default;

    // The random part of a new entry's name: random_name_part(length).
    virtual std::string new_name_part(std::size_t length) const;
    // Writes every byte at the open file's position, retrying short writes.
    virtual Status write_all(int fd, std::string_view bytes) const;
};

const FileOperations& real_file_operations();

// The system's temporary folder: TMPDIR of this process's variables as they
// stand, when set to an absolute path, else /tmp.
std::filesystem::path system_temp_dir();

// A new file named prefix + six random characters + suffix, created only when
// no entry of that name exists (a clash draws a fresh name), owner-only
// (0600), and open for reading and writing. Released, it is closed and
// removed, unless keep() was called.
class TempFile {
public:
    static Result<TempFile> create(const std::filesystem::path& folder, std::string_view prefix,
                                   std::string_view suffix = "", const FileOperations& files = real_file_operations());
    // In the system's temporary folder. (create("a", "b") does not compile:
    // two texts could mean folder and prefix or prefix and suffix.)
    static Result<TempFile> create(std::string_view prefix) { return create(system_temp_dir(), prefix); }
    static Result<TempFile> create_in_system_temp(std::string_view prefix, std::string_view suffix = "") {
        return create(system_temp_dir(), prefix, suffix);
    }

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    ~TempFile();

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_.get(); }

    // Writes every byte at the current position; the message names the file.
    Status write_all(std::string_view bytes);
    // Flushes the file's data to the disk.
    Status sync();

    // Leaves the file in place when the owner goes and closes nothing yet;
    // returns its path.
    const std::filesystem::path& keep();
    // Closes and removes the file now, reporting a failure to remove it.
    Status remove();

private:
    TempFile(std::filesystem::path path, OwnedFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    void discard() noexcept;

    std::filesystem::path path_;
    OwnedFd fd_;
    bool kept_ = false;
};

// A new folder named prefix + six random characters + suffix, created only
// when new, owner-only (0700). Released, it is removed with all its content,
// unless keep() was called; a failure to remove it then is ignored.
class TempDir {
public:
    static Result<TempDir> create(const std::filesystem::path& parent, std::string_view prefix,
                                  std::string_view suffix = "");
    // In the system's temporary folder. (create("a", "b") does not compile:
    // two texts could mean folder and prefix or prefix and suffix.)
    static Result<TempDir> create(std::string_view prefix) { return create(system_temp_dir(), prefix); }
    static Result<TempDir> create_in_system_temp(std::string_view prefix, std::string_view suffix = "") {
        return create(system_temp_dir(), prefix, suffix);
    }

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& keep();
    // Removes the folder and its content now, reporting a failure.
    Status remove();

private:
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    void discard() noexcept;

    std::filesystem::path path_;
    bool kept_ = false;
};

// Replaces `target` with `bytes` so that a reader sees either the old file or
// the complete new one, never a mix, even across a crash: the bytes go into a
// temporary file in the same folder, which is flushed to the disk and renamed
// over the target, and the folder is flushed so the rename itself survives.
// The result is owner-only (0600) whatever the old file's mode was. A failure
// leaves the old file as it was and removes the temporary file; the message is
// "Failed to write '<target>'" over the operating-system cause.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             const FileOperations& files = real_file_operations());

// home_dir of environment.h over this process's variables as they stand.
std::optional<std::string> home_dir();

// "~" alone becomes the home folder; "~/" or "~\" at the start becomes the
// home folder followed by "/" and the rest, so "~\x" lands inside the home
// folder. Anything else ("~user", a "~" further in, other backslashes) stays
// as written, and so does every path when the home folder is unknown.
std::string expand_tilde(std::string_view path);
// The same rule with the home folder given, for callers that already know it.
std::string expand_tilde(std::string_view path, const std::optional<std::string>& home);

}  // namespace installer_commons::base
