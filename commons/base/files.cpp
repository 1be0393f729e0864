/*
 * Creates temporary files and folders under random names, replaces files atomically and resolves
 * the home folder. Creation draws a name, asks the system to make the entry only if it is new, and
 * draws again on a clash. The resulting owner removes its entry on destruction unless `keep()` was
 * called, and an empty path marks an owner with nothing left to remove. The atomic write builds on
 * this: any failure before the rename returns early, and the temporary file goes with its owner.
 */
#include "commons/base/files.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "commons/base/environment.h"
#include "commons/base/os_error.h"

namespace installer_commons::base {
namespace {

constexpr std::string_view name_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Names are drawn until one is free; an attacker who pre-creates names can
// only make creation fail, never make us open their file.
constexpr int name_attempts = 100;

// Joins the parts without a separator: for the target "meta.yaml" the atomic write passes
// ".meta.yaml.tmp", giving a name such as ".meta.yaml.tmpaB3xY9". The random part comes from
// `files`, so a test can force a clash.
std::filesystem::path candidate(const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix,
                                const FileOperations& files) {
    std::string name(prefix);
    name += files.new_name_part(6);
    name += suffix;
    return folder / name;
}

Error path_error(std::string_view what, const std::filesystem::path& path, int errnum) {
    return os_error(errnum).context(std::string(what) + " '" + path.string() + "'");
}

Status write_all_fd(int fd, std::string_view bytes) {
    std::size_t written = 0;
    // A short write resumes where it stopped: if 4 of 10 bytes went out, the next call starts at
    // offset 4 with 6 left. An interrupted call is repeated from the same offset.
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        written += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::string random_name_part(std::size_t length) {
    std::string out;
    out.reserve(length);
    unsigned char buffer[64];
    // One buffer usually covers a short name; another is drawn when the length exceeds it or too
    // many bytes were dropped.
    while (out.size() < length) {
        if (RAND_bytes(buffer, sizeof buffer) != 1) throw std::bad_alloc();  // the generator cannot fail short of that
        for (unsigned char byte : buffer) {
            // 248 = 4 * 62: dropping the bytes above keeps every character
            // equally likely.
            if (byte >= 248) continue;
            // Byte 65 gives index 3, 'D'; the highest byte kept, 247, gives index 61, '9'.
            out.push_back(name_alphabet[byte % name_alphabet.size()]);
            if (out.size() == length) break;
        }
    }
    return out;
}

std::string FileOperations::new_name_part(std::size_t length) const { return random_name_part(length); }

Status FileOperations::write_all(int fd, std::string_view bytes) const { return write_all_fd(fd, bytes); }

const FileOperations& real_file_operations() {
    // Built on first use, which the language makes thread-safe, and alive until the program exits,
    // so callers may hold the reference.
    static const FileOperations real;
    return real;
}

std::filesystem::path system_temp_dir() {
    const Environment environment = Environment::read_process();
    auto tmpdir = environment.variable("TMPDIR");
    // A relative or empty TMPDIR is passed over, so the result does not depend on the working
    // folder.
    if (tmpdir && tmpdir->starts_with('/')) return std::filesystem::path(*tmpdir);
    return "/tmp";
}

// ---- TempFile ----

Result<TempFile> TempFile::create(const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix,
                                  const FileOperations& files) {
    // Only clashes reach the end of the loop, as other errors return at once with the path tried;
    // after 100 clashes the message names the folder instead.
    int last_error = EEXIST;
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        auto path = candidate(folder, prefix, suffix, files);
        // O_EXCL makes the check for an existing entry and the creation a single step, so no other
        // process can slip in between.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) return TempFile(std::move(path), OwnedFd(fd));
        last_error = errno;
        if (last_error != EEXIST) {
            return std::unexpected(path_error("Failed to create temporary file", path, last_error));
        }
    }
    return std::unexpected(path_error("Failed to create temporary file in", folder, last_error));
}

// Emptying the source's path keeps its destructor from unlinking the file that now belongs here.
TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)), kept_(other.kept_) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        // The file held so far is closed, and removed unless kept, before the new one is taken
        // over.
        discard();
        path_ = std::exchange(other.path_, {});
        fd_ = std::move(other.fd_);
        kept_ = other.kept_;
    }
    return *this;
}

TempFile::~TempFile() { discard(); }

// Shared by the destructor and move assignment, which cannot report, so a failed unlink is
// ignored. Clearing the path makes a second call do nothing.
void TempFile::discard() noexcept {
    fd_.reset();
    if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

Status TempFile::write_all(std::string_view bytes) {
    auto written = write_all_fd(fd_.get(), bytes);
    if (!written)
        return std::unexpected(std::move(written.error()).context("Failed to write '" + path_.string() + "'"));
    return {};
}

Status TempFile::sync() {
    if (::fsync(fd_.get()) != 0) return std::unexpected(path_error("Failed to flush", path_, errno));
    return {};
}

const std::filesystem::path& TempFile::keep() {
    kept_ = true;
    return path_;
}

Status TempFile::remove() {
    // The descriptor is closed even for a kept file; only the unlink is skipped then.
    fd_.reset();
    if (path_.empty() || kept_) return {};
    // The path is given up before the attempt, so a failed removal is reported once and the
    // destructor does not try again. A file that is already gone counts as removed.
    auto path = std::exchange(path_, {});
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(path_error("Failed to remove", path, errno));
    }
    return {};
}

// ---- TempDir ----

Result<TempDir> TempDir::create(const std::filesystem::path& parent, std::string_view prefix, std::string_view suffix) {
    int last_error = EEXIST;
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        auto path = candidate(parent, prefix, suffix, real_file_operations());
        // `mkdir` fails with EEXIST when anything has that name, so success means the folder is
        // new.
        if (::mkdir(path.c_str(), 0700) == 0) {
            // mkdir's mode passes through the umask, which can only take bits
            // away; chmod states the intent exactly.
            ::chmod(path.c_str(), 0700);
            return TempDir(std::move(path));
        }
        last_error = errno;
        if (last_error != EEXIST) {
            return std::unexpected(path_error("Failed to create temporary folder", path, last_error));
        }
    }
    return std::unexpected(path_error("Failed to create temporary folder in", parent, last_error));
}

// As with `TempFile`, the source is left with an empty path and removes nothing.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})), kept_(other.kept_) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::exchange(other.path_, {});
        kept_ = other.kept_;
    }
    return *this;
}

TempDir::~TempDir() { discard(); }

void TempDir::discard() noexcept {
    if (!kept_ && !path_.empty()) {
        // The overload taking an error code does not throw on file system errors, which matters in
        // a noexcept function run by the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    path_.clear();
}

const std::filesystem::path& TempDir::keep() {
    kept_ = true;
    return path_;
}

Status TempDir::remove() {
    if (path_.empty() || kept_) return {};
    // Taking the path first makes a second `remove()` a successful no-op, and leaves the
    // destructor nothing to do after a failure.
    auto path = std::exchange(path_, {});
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) return std::unexpected(path_error("Failed to remove", path, error.value()));
    return {};
}

// ---- atomic write ----

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, const FileOperations& files) {
    // Hides the namespace's `fail` within this function, so that each step's cause gets the same
    // outer message naming the target.
    auto fail = [&](Error cause) -> Status {
        return std::unexpected(std::move(cause).context("Failed to write '" + target.string() + "'"));
    };
    std::filesystem::path folder = target.parent_path();
    // A bare name such as "config.yaml" has an empty parent, which could not be opened for the
    // flush at the end.
    if (folder.empty()) folder = ".";
    // The temporary file sits beside the target because rename is atomic only
    // within one file system.
    auto temp = TempFile::create(folder, "." + target.filename().string() + ".tmp", "", files);
    if (!temp) return fail(std::move(temp.error()));

    if (auto written = files.write_all(temp->fd(), bytes); !written) {
        return fail(std::move(written.error()));
    }
    // Mode and data are settled before the rename, so the target's name never leads to a file with
    // other permissions or with contents not yet flushed.
    if (::fchmod(temp->fd(), 0600) != 0) return fail(os_error(errno));
    if (::fsync(temp->fd()) != 0) return fail(os_error(errno));
    if (::rename(temp->path().c_str(), target.c_str()) != 0) return fail(os_error(errno));
    // Must come before `remove()`: the old name is free after the rename, and an unlink could hit
    // an entry someone else has since made there.
    temp->keep();
    (void)temp->remove();  // closes; the name now belongs to the target

    OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(os_error(errno));
    // Some file systems cannot flush a folder and say so with EINVAL; the
    // rename is then as durable as that file system allows.
    if (::fsync(dir.get()) != 0 && errno != EINVAL) return fail(os_error(errno));
    return {};
}

// ---- home folder ----

std::optional<std::string> home_dir() { return home_dir(Environment::read_process()); }

std::optional<std::string> home_dir(const Environment& environment) {
    if (auto home = environment.variable("HOME"); home && !home->empty()) return std::string(*home);
    // `sysconf` returns -1 when it knows no limit, and the buffer then gets 16384 bytes.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry also yields 0, but with `found` null, so both are checked. `pw_dir`
    // points into `buffer`, hence the copy returned.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] != '\0') {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

std::string expand_tilde(std::string_view path) {
    // Paths without a leading "~" return here, sparing them the home lookup.
    if (path.empty() || path.front() != '~') return std::string(path);
    return expand_tilde(path, home_dir());
}

// With the home "/home/u/", both "~/x" and "~\x" give "/home/u/x"; with the home "/", they give
// "/x". "~" alone returns the home unchanged, trailing slashes included.
std::string expand_tilde(std::string_view path, const std::optional<std::string>& home) {
    if (!home || path.empty() || path.front() != '~') return std::string(path);
    if (path.size() == 1) return *home;
    if (path[1] != '/' && path[1] != '\\') return std::string(path);
    std::string out = *home;
    // A home of "/" must not give "//x".
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (out != "/") out += '/';
    // At least two characters are certain here, so `substr(2)` is in range; for "~/" it is empty
    // and the result ends in a slash.
    out += path.substr(2);
    return out;
}

}  // namespace installer_commons::base
