#pragma once
// Starting a child: everything it is started with prepared beforehand (the
// plan: program, arguments, environment, how its standard streams are
// connected), then vfork and exec. Part of the real process runner
// (process.cpp).

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "commons/base/child_environment.h"
#include "commons/base/environment.h"
#include "commons/base/error.h"
#include "commons/base/owned_fd.h"
#include "commons/base/process.h"

namespace installer_commons::base::child {

// A captured stream nobody reads line by line gets a pipe made to hold this
// much, when the system allows it, so that a child rarely fills one: such
// pipes are looked at seconds apart (child_supervision.cpp), and a child
// answering within that time (most tool runs) wakes this process once. Not
// more: the kernel keeps a pipe's table of buffers in its small-object caches
// up to this size, and a larger table is taken from and given back to the
// page allocator for every pipe, which cost more than the looks it spares.
inline constexpr int roomy_pipe_bytes = 512 * 1024;

// What the child does with its descriptors before the program starts, in
// order. Prepared in full beforehand: the child may not allocate.
struct FileActions {
    struct Action {
        enum class Kind { open, dup2, chdir };
        Kind kind;
        int fd;            // the child's descriptor (open, dup2)
        int source;        // dup2
        const char* path;  // open, chdir; outlives the start
        int flags;         // open
    };
    std::vector<Action> actions;

    void open(int fd, const char* path, int flags) { actions.push_back({Action::Kind::open, fd, -1, path, flags}); }
    void dup2(int source, int fd) { actions.push_back({Action::Kind::dup2, fd, source, nullptr, 0}); }
    void chdir(const char* path) { actions.push_back({Action::Kind::chdir, -1, -1, path, 0}); }
};

// One captured output stream of the child: the parent's end of its pipe and
// where what is read goes.
struct Stream {
    OwnedFd fd;
    OutputStream which;
    std::string* sink;
    std::size_t limit;
    std::size_t* dropped;
    std::string partial_line;
    std::size_t received = 0;
    bool roomy = false;  // holds roomy_pipe_bytes
};

// The program, its arguments and environment, and how its standard streams
// are connected. Pipe ends the parent keeps are in `input_writer` and
// `streams`; the child's ends are closed once it has its copies.
struct LaunchPlan {
    std::filesystem::path program;
    std::vector<std::string> argv_storage;
    std::vector<char*> argv;
    ChildEnvironment environment;
    FileActions files;
    OwnedFd input_writer;
    std::vector<OwnedFd> child_ends;
    std::vector<Stream> streams;
    // Without the watcher (child_groups.h) the child asks for a parent-death
    // signal instead.
    bool die_with_parent = true;
};

// Captured output lands in `result`, which must outlive the plan.
Status plan_launch(const Command& command, const Environment& own, ProcessOutput& result, LaunchPlan& plan);

// Starts the child and closes the parent's copies of its ends and of its
// environment, whether or not it started. vfork rather than posix_spawn:
// no stack to map and unmap for every child, whose unmapping costs a TLB
// shootdown across every processor this process's threads ran on.
Result<pid_t> spawn_child(LaunchPlan& plan);

}  // namespace installer_commons::base::child
