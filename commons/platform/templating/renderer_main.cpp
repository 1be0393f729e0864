// installer-template-renderer: renders one template in a process of its own,
// so that a template no bound of the engine foresaw costs at most this
// process, never the program that holds the operator's keys and passwords
// (separate_rendering.h). It reads the request on its standard input
// (renderer_protocol.h), renders it with the engine as that program would,
// writes the answer on its standard output and ends. It caps its own memory
// before it reads anything; its time and its stop are kept by the program
// that started it, which ends it.

#include <errno.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "commons/base/resident_memory.h"
#include "commons/platform/templating/renderer_protocol.h"
#include "commons/platform/templating/template.h"

namespace templating = installer_commons::platform::templating;

namespace {

std::atomic<bool> out_of_memory{false};

// An allocation past the cap fails here before it reaches the engine as
// std::bad_alloc, whose own error cannot say that the cap was reached.
void note_out_of_memory() {
    out_of_memory = true;
    throw std::bad_alloc();
}

std::terminate_handler default_terminate = nullptr;

// An allocation past the cap that fails where no exception may pass (a
// destructor, the time limit's thread) ends the program here: still the
// memory cap, not a crash.
[[noreturn]] void end_after_out_of_memory() {
    if (out_of_memory) ::_exit(templating::renderer_out_of_memory_exit);
    default_terminate();
    std::abort();
}

bool cap_memory() {
    if constexpr (!templating::renderer_caps_its_address_space) return true;
    // One heap arena: each further thread's arena would reserve 64 MB of the
    // capped address space before holding a byte.
    ::mallopt(M_ARENA_MAX, 1);
    const rlimit cap{templating::renderer_memory_cap, templating::renderer_memory_cap};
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

bool write_answer(std::string_view answer) {
    while (!answer.empty()) {
        const ssize_t n = ::write(1, answer.data(), answer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        answer.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int render() {
    std::string text;
    if (!read_request(text, templating::max_request_bytes)) {
        std::fputs("installer-template-renderer: the request cannot be read or is too large\n", stderr);
        return templating::renderer_bad_request_exit;
    }
    auto request = templating::decode_request(text);
    std::string().swap(text);
    if (!request) {
        std::fprintf(stderr, "installer-template-renderer: the request cannot be read: %s\n", request.error().c_str());
        return templating::renderer_bad_request_exit;
    }
    const auto rendered =
        templating::render_template(request->source, std::move(request->name), request->context, request->settings);
    if (!rendered && out_of_memory) return templating::renderer_out_of_memory_exit;
    const std::string header =
        templating::answer_header(rendered, installer_commons::base::peak_resident_bytes(::getpid()));
    return write_answer(header) && (!rendered || write_answer(*rendered)) ? 0 : 1;
}

}  // namespace

int main() {
    if (!cap_memory()) {
        std::perror("installer-template-renderer: cannot cap its memory");
        return 1;
    }
    std::set_new_handler(note_out_of_memory);
    default_terminate = std::set_terminate(end_after_out_of_memory);
    try {
        return render();
    } catch (const std::bad_alloc&) {
        return templating::renderer_out_of_memory_exit;
    }
}
