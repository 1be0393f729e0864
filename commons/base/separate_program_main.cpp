#include "commons/base/separate_program_main.h"

#include <errno.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "commons/base/separate_program.h"

namespace installer_commons::base {
namespace {

std::atomic<bool> out_of_memory{false};

// An allocation past the cap fails here before it reaches the program as
// std::bad_alloc, whose own error cannot say that the cap was reached.
void note_out_of_memory() {
    out_of_memory = true;
    throw std::bad_alloc();
}

std::terminate_handler default_terminate = nullptr;

// An allocation past the cap that fails where no exception may pass (a
// destructor, a thread of the program's own) ends the program here: still
// the memory cap, not a crash.
[[noreturn]] void end_after_out_of_memory() {
    if (out_of_memory) ::_exit(separate_program_out_of_memory_exit);
    default_terminate();
    std::abort();
}

bool cap_memory() {
    if constexpr (!separate_program_caps_its_address_space) return true;
    // One heap arena: each further thread's arena would reserve 64 MB of the
    // capped address space before holding a byte.
    ::mallopt(M_ARENA_MAX, 1);
    const rlimit cap{separate_program_memory_cap, separate_program_memory_cap};
    return ::setrlimit(RLIMIT_AS, &cap) == 0;
}

// Reads the whole of standard input; false past `limit` bytes or on an error.
bool read_request(std::string& text, std::size_t limit) {
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (text.size() + static_cast<std::size_t>(n) > limit) return false;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

int separate_program_main(const char* name, std::size_t max_request_bytes, int (*serve)(std::string& request)) {
    if (!cap_memory()) {
        std::fprintf(stderr, "%s: cannot cap its memory: %s\n", name, std::strerror(errno));
        return 1;
    }
    std::set_new_handler(note_out_of_memory);
    default_terminate = std::set_terminate(end_after_out_of_memory);
    try {
        std::string request;
        if (!read_request(request, max_request_bytes)) {
            std::fprintf(stderr, "%s: the request cannot be read or is too large\n", name);
            return separate_program_bad_request_exit;
        }
        return serve(request);
    } catch (const std::bad_alloc&) {
        return separate_program_out_of_memory_exit;
    }
}

bool write_separate_answer(std::string_view answer) {
    while (!answer.empty()) {
        const ssize_t n = ::write(1, answer.data(), answer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        answer.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool separate_program_ran_out_of_memory() { return out_of_memory; }

}  // namespace installer_commons::base

// Under AddressSanitizer, a program started for one request skips the leak
// check at its end, which costs more than the rest of its run: the code it
// runs is leak-checked where the test programs run it in their own process
// (the template engine's, the CEL evaluator's and the catalog's tests).
#if defined(__SANITIZE_ADDRESS__)
#define INSTALLER_SEPARATE_PROGRAM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define INSTALLER_SEPARATE_PROGRAM_ASAN 1
#endif
#endif
#ifdef INSTALLER_SEPARATE_PROGRAM_ASAN
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif
