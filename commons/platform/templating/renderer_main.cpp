// installer-template-renderer: renders one template in a process of its own,
// so that a template no bound of the engine foresaw costs at most this
// process, never the program that holds the operator's keys and passwords
// (separate_rendering.h). It reads the request on its standard input
// (renderer_protocol.h), renders it with the engine as that program would,
// writes the answer on its standard output and ends. It caps its own memory
// before it reads anything (base/separate_program_main.h); its time and its
// stop are kept by the program that started it, which ends it.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "commons/base/resident_memory.h"
#include "commons/base/separate_program_main.h"
#include "commons/platform/templating/renderer_protocol.h"
#include "commons/platform/templating/template.h"

namespace base = installer_commons::base;
namespace templating = installer_commons::platform::templating;

namespace {

int render(std::string& text) {
    auto request = templating::decode_request(text);
    std::string().swap(text);
    if (!request) {
        std::fprintf(stderr, "%s: the request cannot be read: %s\n", templating::template_renderer_name.data(),
                     request.error().c_str());
        return templating::renderer_bad_request_exit;
    }
    const auto rendered =
        templating::render_template(request->source, std::move(request->name), request->context, request->settings);
    if (!rendered && base::separate_program_ran_out_of_memory()) return templating::renderer_out_of_memory_exit;
    const std::string header = templating::answer_header(rendered, base::peak_resident_bytes(::getpid()));
    return base::write_separate_answer(header) && (!rendered || base::write_separate_answer(*rendered)) ? 0 : 1;
}

}  // namespace

int main() {
    return base::separate_program_main(templating::template_renderer_name.data(), templating::max_request_bytes,
                                       render);
}
