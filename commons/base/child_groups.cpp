#include "commons/base/child_groups.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "commons/base/concurrency.h"
#include "commons/base/mutex.h"
#include "commons/base/thread_annotations.h"

namespace installer_commons::base {
namespace {

using namespace std::chrono_literals;

// The table shared with the watcher holds process groups (the children's) in
// its first slots and single processes (those taken in) in the rest, one line
// of eight bytes per slot ("   4711\n", or blanks when free), each written
// with one aligned store, so that watching costs no system call and no
// wake-up of the watcher, and a process killed in the middle of a write never
// leaves a torn number behind.
constexpr std::size_t group_slots = 1024;
constexpr std::size_t process_slots = 1024;
constexpr std::size_t slots = group_slots + process_slots;
constexpr std::size_t slot_bytes = 8;

std::uint64_t slot_word(const char (&text)[slot_bytes + 1]) {
    std::uint64_t word = 0;
    std::memcpy(&word, text, slot_bytes);
    return word;
}

const std::uint64_t free_slot = slot_word("       \n");

std::uint64_t slot_text(pid_t number) {
    char text[slot_bytes + 1];
    std::snprintf(text, sizeof text, "%7d\n", static_cast<int>(number));
    return slot_word(text);
}

// Waits for the end of its standard input, which comes when this process
// ends in any way, then ends what the table still holds. Each entry is ended
// with its whole tree: every process is stopped before its children are
// read, so that none can start another or hand its orphans to init while the
// tree is read, and all are killed at the end, the groups as well. It
// ignores the signals a terminal or a session's end would send, so that only
// the end of this process ends it, and it uses builtins only.
constexpr const char* watcher_script = R"(trap '' HUP INT QUIT TERM PIPE
while read -r _; do :; done
n=0 ends=
while read -r held <&3; do
  n=$((n + 1))
  [ -n "$held" ] || continue
  [ $n -gt 1024 ] || ends="$ends -$held"
  set -- $held
  while [ $# -gt 0 ]; do
    if kill -STOP $1 2>/dev/null; then
      ends="$ends $1"
      for list in /proc/$1/task/*/children; do
        kids=
        read -r kids <$list
        set -- "$@" $kids
      done
    fi
    shift
  done
done
for end in $ends; do kill -KILL $end; done
)";
static_assert(group_slots == 1024, "the watcher's script counts the group slots");

class Watcher {
public:
    static Watcher& instance() {
        // Never destroyed: children may still be reaped while static
        // objects are being destroyed at exit.
        static Watcher* watcher = new Watcher;
        return *watcher;
    }

    bool prepare() {
        MutexLock lock(mutex_);
        if (!started_) start();
        return table_ != nullptr;
    }

    void watch_group(pid_t group) { hold(group, 0, group_slots); }
    void forget_group(pid_t group) { release(group, 0, group_slots); }
    void watch_process(pid_t pid) { hold(pid, group_slots, slots); }
    void forget_process(pid_t pid) { release(pid, group_slots, slots); }

private:
    void hold(pid_t number, std::size_t first, std::size_t end) {
        MutexLock lock(mutex_);
        if (!started_) start();
        if (!table_ || number <= 0 || static_cast<unsigned>(number) > 9'999'999u) return;
        for (std::size_t i = first; i < end; ++i) {
            std::atomic_ref<std::uint64_t> slot(table_[i]);
            if (slot.load(std::memory_order_relaxed) == free_slot) {
                slot.store(slot_text(number), std::memory_order_release);
                return;
            }
        }
    }

    void release(pid_t number, std::size_t first, std::size_t end) {
        MutexLock lock(mutex_);
        if (!table_) return;
        const std::uint64_t held = slot_text(number);
        for (std::size_t i = first; i < end; ++i) {
            std::atomic_ref<std::uint64_t> slot(table_[i]);
            if (slot.load(std::memory_order_relaxed) == held) {
                slot.store(free_slot, std::memory_order_release);
                return;
            }
        }
    }

    void start() INSTALLER_REQUIRES(mutex_) {
        started_ = true;
        // What a child leaves behind when it ends becomes a child of this
        // process rather than of init: it stays within reach (take_in_leftovers).
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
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

// ---- the process tree, as /proc shows it

OwnedFd open_process(pid_t pid) { return OwnedFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool signal_process(const OwnedFd& process, int signal) {
    return ::syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0) == 0;
}

// The numbers in a file of /proc that lists them separated by spaces.
void read_numbers(const std::string& file, std::vector<pid_t>& out) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const char* at = text.data();
    const char* end = at + text.size();
    while (at < end) {
        pid_t number = 0;
        auto [next, error] = std::from_chars(at, end, number);
        if (error == std::errc() && number > 0) out.push_back(number);
        at = next == at ? at + 1 : next;
    }
}

// The children of every thread of `pid`: those it started and the orphans
// handed to it. A thread's list is read at /proc/<thread>/task/<thread>, not at
// /proc/<pid>/task/<thread>: what was looked up below the latter is dropped
// both by the thread as it ends and by the reap of the process, and the reap
// then spins until the ending thread is done, which under load held the thread
// reaping an already dead multi-threaded child for hundreds of milliseconds.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = ::opendir(tasks.c_str());
    if (folder == nullptr) return children;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        const std::string thread = entry->d_name;
        read_numbers("/proc/" + thread + "/task/" + thread + "/children", children);
    }
    ::closedir(folder);
    return children;
}

struct ProcessIds {
    pid_t group = 0;
    pid_t session = 0;
};

std::optional<ProcessIds> ids_of(pid_t pid) {
    const std::string file = "/proc/" + std::to_string(pid) + "/stat";
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[1024];
    ssize_t n = 0;
    while ((n = ::read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (n <= 0) return std::nullopt;
    text[n] = '\0';
    // The name in parentheses may hold anything, parentheses too: the fields
    // after the last one are state, parent, group and session.
    const char* name_end = std::strrchr(text, ')');
    ProcessIds ids;
    char state = 0;
    int parent = 0;
    if (name_end == nullptr ||
        std::sscanf(name_end + 1, " %c %d %d %d", &state, &parent, &ids.group, &ids.session) != 4)
        return std::nullopt;
    return ids;
}

// ---- what the children leave behind

// The processes this process took in, each with its process descriptor,
// reaped by a thread of their own as they end. A process killed below a
// child may still be held, as a zombie, by a parent that is dying too: it is
// looked at again until it has become this process's child or is gone.
class Keeper {
public:
    static Keeper& instance() {
        // Never destroyed, as the watcher.
        static Keeper* keeper = new Keeper;
        return *keeper;
    }

    void take_in(pid_t group, std::vector<ProcessDescriptor> ended) {
        // Orphans are handed to the first thread of this process that still
        // runs: the main thread, which lives as long as the process.
        const pid_t self = ::getpid();
        std::vector<pid_t> children;
        read_numbers("/proc/" + std::to_string(self) + "/task/" + std::to_string(self) + "/children", children);
        MutexLock lock(mutex_);
        for (auto& process : ended) take(std::move(process), false);
        forget_gone(children);
        for (pid_t child : children) {
            if (taken_.contains(child)) continue;
            auto known = looked_at_.find(child);
            if (known == looked_at_.end()) {
                // The descriptor first: the numbers read after it are this
                // process's.
                OwnedFd process = open_process(child);
                auto ids = process ? ids_of(child) : std::nullopt;
                if (!ids) continue;
                known = looked_at_.emplace(child, LookedAt{std::move(process), *ids}).first;
            }
            // The group's number is still taken while any member is left, so
            // no other process can be in it; this process starts nothing in
            // a session of its own but through its children.
            const ProcessIds ids = known->second.ids;
            if (ids.group != group && ids.session == own_session_) continue;
            take({child, std::move(known->second.descriptor)}, ids.group != group);
            looked_at_.erase(known);
        }
    }

private:
    // A process ended below a child is this process's to reap or gone well
    // within this; one still held elsewhere after it is left to its holder.
    static constexpr auto settle_limit = 30s;
    static constexpr auto settle_look = 100ms;

    struct Taken {
        OwnedFd descriptor;
        bool held;
        Deadline give_up;
        bool looked_at_later = false;  // ended, not yet collected: looked at on a timer
    };

    // A child of this process that was not to be taken in when last looked
    // at (one this process started itself, or of a group not yet reaped),
    // kept with what it was, so that the next look at the children costs no
    // system call for it. The runner's children keep their session: a
    // group leader cannot make a session of its own.
    struct LookedAt {
        OwnedFd descriptor;
        ProcessIds ids;
    };

    // `held`: in the watcher's table until it is reaped.
    void take(ProcessDescriptor process, bool held) INSTALLER_REQUIRES(mutex_) {
        if (taken_.contains(process.pid)) return;
        if (held) Watcher::instance().watch_process(process.pid);
        taken_.emplace(process.pid, Taken{std::move(process.descriptor), held, Deadline::after(settle_limit)});
        if (!wake_) start();
        std::uint64_t one = 1;
        if (::write(wake_.get(), &one, sizeof one) < 0) {
            // The counter cannot overflow from these writes; nothing to do.
        }
    }

    // Drops what has ended or is no longer a child (one look for all), so
    // that a number given to another process is looked at afresh.
    void forget_gone(const std::vector<pid_t>& children) INSTALLER_REQUIRES(mutex_) {
        std::vector<pollfd> known;
        for (auto& [pid, looked_at] : looked_at_) known.push_back(pollfd{looked_at.descriptor.get(), POLLIN, 0});
        if (known.empty() || ::poll(known.data(), known.size(), 0) < 0) return;
        const std::set<pid_t> current(children.begin(), children.end());
        std::size_t index = 0;
        for (auto it = looked_at_.begin(); it != looked_at_.end(); ++index)
            it = known[index].revents != 0 || !current.contains(it->first) ? looked_at_.erase(it) : std::next(it);
    }

    void start() INSTALLER_REQUIRES(mutex_) {
        wake_ = OwnedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake_) return;
        std::thread([this] { reap_forever(); }).detach();
    }

    [[noreturn]] void reap_forever() {
        std::vector<pollfd> watched;
        while (true) {
            int timeout = -1;
            int wake = -1;
            {
                MutexLock lock(mutex_);
                wake = wake_.get();
                watched.assign(1, pollfd{wake, POLLIN, 0});
                for (auto it = taken_.begin(); it != taken_.end();)
                    it = settled(it->first, it->second) ? taken_.erase(it) : std::next(it);
                for (auto& [pid, taken] : taken_) {
                    if (taken.looked_at_later) timeout = static_cast<int>(settle_look.count());
                    else watched.push_back(pollfd{taken.descriptor.get(), POLLIN, 0});
                }
            }
            // Only this thread closes the descriptors, so those polled stay open.
            if (::poll(watched.data(), watched.size(), timeout) > 0 && (watched[0].revents & POLLIN)) {
                std::uint64_t count = 0;
                if (::read(wake, &count, sizeof count) < 0) {
                    // Another look found nothing to read: nothing to reset.
                }
            }
        }
    }

    // True once the process is reaped or gone.
    static bool settled(pid_t pid, Taken& taken) {
        pollfd ended{taken.descriptor.get(), POLLIN, 0};
        if (::poll(&ended, 1, 0) <= 0) return false;  // still running
        if (taken.held) {
            // Out of the watcher's table before the reap frees the number.
            Watcher::instance().forget_process(pid);
            taken.held = false;
        }
        siginfo_t info{};
        if (::waitid(P_PIDFD, static_cast<id_t>(taken.descriptor.get()), &info, WEXITED | WNOHANG) == 0) {
            if (info.si_pid != 0) return true;
        } else if (errno == ECHILD) {
            // Not this process's child: a parent below still holds it, or
            // has reaped it already.
            if (!signal_process(taken.descriptor, 0)) return true;
            taken.looked_at_later = true;
            return taken.give_up.expired();
        }
        // Ended, yet not collected: looked at again later, never in a loop
        // around a descriptor that stays readable.
        taken.looked_at_later = true;
        return false;
    }

    const pid_t own_session_ = ::getsid(0);
    Mutex mutex_;
    OwnedFd wake_ INSTALLER_GUARDED_BY(mutex_);
    std::map<pid_t, Taken> taken_ INSTALLER_GUARDED_BY(mutex_);
    std::map<pid_t, LookedAt> looked_at_ INSTALLER_GUARDED_BY(mutex_);
};

}  // namespace

bool prepare_child_groups() { return Watcher::instance().prepare(); }

void watch_child_group(pid_t group) { Watcher::instance().watch_group(group); }

void forget_child_group(pid_t group) { Watcher::instance().forget_group(group); }

std::vector<ProcessDescriptor> end_escaped_descendants(pid_t group) {
    // Bounds on the work: a tree this large, or one whose group keeps
    // starting processes that leave it, is not waited for beyond them.
    constexpr std::size_t max_processes = 4096;
    constexpr int max_passes = 4;
    std::vector<ProcessDescriptor> ended;
    std::set<pid_t> stopped;
    // Members of the group run on (they get the group's signals), so one may
    // start another leaver while the tree is read: the tree is read again
    // until a pass finds none. A leaver is stopped before its own children
    // are read, and then starts nothing.
    for (int pass = 0; pass < max_passes; ++pass) {
        bool found = false;
        std::vector<pid_t> pending{group};
        std::set<pid_t> seen;
        while (!pending.empty() && seen.size() < max_processes) {
            const pid_t pid = pending.back();
            pending.pop_back();
            if (!seen.insert(pid).second) continue;
            if (pid != group && !stopped.contains(pid)) {
                OwnedFd process = open_process(pid);
                auto ids = process ? ids_of(pid) : std::nullopt;
                if (!ids) continue;  // gone
                if (ids->group != group) {
                    signal_process(process, SIGSTOP);
                    stopped.insert(pid);
                    ended.push_back({pid, std::move(process)});
                    found = true;
                }
            }
            auto children = children_of(pid);
            pending.insert(pending.end(), children.begin(), children.end());
        }
        if (!found) break;
    }
    for (auto& process : ended) signal_process(process.descriptor, SIGKILL);
    return ended;
}

void take_in_leftovers(pid_t group, std::vector<ProcessDescriptor> ended) {
    Keeper::instance().take_in(group, std::move(ended));
}

}  // namespace installer_commons::base
