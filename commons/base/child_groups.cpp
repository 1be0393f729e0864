#include "commons/base/child_groups.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commons/base/mutex.h"
#include "commons/base/thread_annotations.h"

namespace installer_commons::base {
namespace {

// The groups are written into a table shared with the watcher, one line of
// eight bytes per slot ("   4711\n", or blanks when free), each written with
// one aligned store, so that watching costs no system call and no wake-up of
// the watcher, and a process killed in the middle of a write never leaves a
// torn number behind.
constexpr std::size_t slots = 1024;
constexpr std::size_t slot_bytes = 8;

std::uint64_t slot_word(const char (&text)[slot_bytes + 1]) {
    std::uint64_t word = 0;
    std::memcpy(&word, text, slot_bytes);
    return word;
}

const std::uint64_t free_slot = slot_word("       \n");

std::uint64_t slot_text(pid_t group) {
    char text[slot_bytes + 1];
    std::snprintf(text, sizeof text, "%7d\n", static_cast<int>(group));
    return slot_word(text);
}

// Waits for the end of its standard input, which comes when this process
// ends in any way, then kills the groups the table still holds. It ignores
// the signals a terminal or a session's end would send, so that only the end
// of this process ends it, and it uses builtins only.
constexpr const char* watcher_script = R"(trap '' HUP INT QUIT TERM PIPE
while read -r _; do :; done
while read -r held <&3; do [ -n "$held" ] && kill -KILL "-$held" 2>/dev/null; done
)";

class Watcher {
public:
    static Watcher& instance() {
        // Never destroyed: children may still be reaped while static
        // objects are being destroyed at exit.
        static Watcher* watcher = new Watcher;
        return *watcher;
    }

    void watch(pid_t group) {
        MutexLock lock(mutex_);
        if (!started_) start();
        if (!table_ || static_cast<unsigned>(group) > 9'999'999u) return;
        for (std::size_t i = 0; i < slots; ++i) {
            std::atomic_ref<std::uint64_t> slot(table_[i]);
            if (slot.load(std::memory_order_relaxed) == free_slot) {
                slot.store(slot_text(group), std::memory_order_release);
                return;
            }
        }
    }

    void forget(pid_t group) {
        MutexLock lock(mutex_);
        if (!table_) return;
        const std::uint64_t held = slot_text(group);
        for (std::size_t i = 0; i < slots; ++i) {
            std::atomic_ref<std::uint64_t> slot(table_[i]);
            if (slot.load(std::memory_order_relaxed) == held) {
                slot.store(free_slot, std::memory_order_release);
                return;
            }
        }
    }

private:
    void start() INSTALLER_REQUIRES(mutex_) {
        started_ = true;
        int table_fd = ::memfd_create("child-groups", MFD_CLOEXEC);
        if (table_fd < 0) return;
        void* mapped = MAP_FAILED;
        if (::ftruncate(table_fd, slots * slot_bytes) == 0)
            mapped = ::mmap(nullptr, slots * slot_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, table_fd, 0);
        int alive[2] = {-1, -1};
        if (mapped == MAP_FAILED || ::pipe2(alive, O_CLOEXEC) != 0) {
            if (mapped != MAP_FAILED) ::munmap(mapped, slots * slot_bytes);
            ::close(table_fd);
            return;
        }
        auto* table = static_cast<std::uint64_t*>(mapped);
        for (std::size_t i = 0; i < slots; ++i) table[i] = free_slot;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, alive[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, table_fd, 3);
        posix_spawn_file_actions_addclosefrom_np(&actions, 4);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // A group of its own, so that ending a child's group never ends it;
        // no blocked signals whatever this thread blocks.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
        posix_spawnattr_setpgroup(&attributes, 0);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        char shell[] = "sh";
        char option[] = "-c";
        char* argv[] = {shell, option, const_cast<char*>(watcher_script), nullptr};
        // It outlives this process for a moment: it gets none of this
        // process's environment, which may hold secrets.
        char path[] = "PATH=/usr/bin:/bin";
        char* envp[] = {path, nullptr};
        pid_t pid = 0;
        int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, envp);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(alive[0]);
        ::close(table_fd);
        if (spawned != 0) {
            ::close(alive[1]);
            ::munmap(mapped, slots * slot_bytes);
            return;
        }
        // Kept open, and never written, for this process's life: the
        // watcher's input ends with it.
        alive_ = alive[1];
        table_ = table;
    }

    Mutex mutex_;
    bool started_ INSTALLER_GUARDED_BY(mutex_) = false;
    int alive_ INSTALLER_GUARDED_BY(mutex_) = -1;
    std::uint64_t* table_ INSTALLER_GUARDED_BY(mutex_) = nullptr;
};

}  // namespace

void watch_child_group(pid_t group) { Watcher::instance().watch(group); }

void forget_child_group(pid_t group) { Watcher::instance().forget(group); }

}  // namespace installer_commons::base
