#include "commons/platform/templating/separate_rendering.h"

#include <signal.h>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "commons/base/process.h"
#include "commons/platform/templating/renderer_protocol.h"

namespace installer_commons::platform::templating {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TemplateSettings bracket_settings() {
    TemplateSettings settings;
    settings.delimiters = Delimiters{"[[", "]]", "[%", "%]", "[#", "#]"};
    settings.time_limit = 5000ms;
    return settings;
}

SeparateRendering real_renderer() {
    auto renderer = find_template_renderer();
    EXPECT_TRUE(renderer.has_value()) << "the template renderer was not built";
    return SeparateRendering{renderer.value_or("")};
}

SeparateRenderingOutcome render_apart(std::string_view source, const TemplateSettings& settings,
                                      const SeparateRendering& how = real_renderer(), std::stop_token stop = {}) {
    const json context{{"values", {{"name", "Zoë"}, {"list", {1, 2, 3}}}}};
    return render_template_separately(source, "<string>", context, settings, std::move(stop), how);
}

TemplateError bound_error(TemplateErrorKind kind, std::string detail) {
    return TemplateError{kind, std::move(detail), "<string>", 0};
}

// The renderer answers what the engine gives in this process, texts and
// errors with their lines alike.
TEST(SeparateRendering, AnswersWhatTheEngineGivesInProcess) {
    const std::vector<std::string> sources{
        "[[ values.name ]] has [[ values.list|sum ]]\n[% for i in values.list %][[ i ]],[% endfor %]",
        std::string("bytes \0 \x01 kept", 15),
        "",
        "line\n[[ values.missing.x ]]",
        "[% if %]",
        "[[ 1|nosuchfilter ]]",
        "[% for i in range(100000) %][% for j in range(100000) %][% endfor %][% endfor %]",
    };
    TemplateSettings settings = bracket_settings();
    settings.max_work_steps = 100000;
    for (const std::string& source : sources) {
        SCOPED_TRACE(source);
        const json context{{"values", {{"name", "Zoë"}, {"list", {1, 2, 3}}}}};
        auto in_process = render_template(source, "<string>", context, settings);
        auto apart = render_apart(source, settings);
        EXPECT_EQ(apart.rendered, in_process);
        EXPECT_GT(apart.peak_resident_bytes, 0u);
    }
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the renderer has while it waits for its request: its three pipes, no
// variable, "/" as its folder, and its memory already capped.
TEST(SeparateRendering, TheRendererGetsItsPipesAndNothingElse) {
    SeparateRendering how = real_renderer();
    std::vector<std::string> descriptors;
    std::string environment = "unread";
    std::string folder;
    std::string limits;
    how.on_start = [&](int pid) {
        const std::string proc = "/proc/" + std::to_string(pid);
        // Its request is written only once this returns: it blocks reading
        // it (system call 0 on descriptor 0) once it has started.
        for (int tries = 0; tries < 2000 && !read_text(proc + "/syscall").starts_with("0 0x0 "); ++tries)
            std::this_thread::sleep_for(5ms);
        for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd"))
            descriptors.push_back(entry.path().filename().string());
        std::sort(descriptors.begin(), descriptors.end());
        environment = read_text(proc + "/environ");
        folder = std::filesystem::read_symlink(proc + "/cwd").string();
        limits = read_text(proc + "/limits");
    };
    auto outcome = render_apart("[[ 1 ]]", bracket_settings(), how);
    EXPECT_EQ(outcome.rendered, "1");
    EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(environment, "");
    EXPECT_EQ(folder, "/");
    if (renderer_caps_its_address_space) {
        EXPECT_TRUE(std::regex_search(limits, std::regex("Max address space +268435456 +268435456 +bytes"))) << limits;
    }
}

// A renderer that never answers (stopped here, as a template the engine never
// charges would keep it busy) is ended by the time limit.
TEST(SeparateRendering, TheTimeLimitEndsARendererThatNeverAnswers) {
    TemplateSettings settings = bracket_settings();
    settings.time_limit = 200ms;
    SeparateRendering how = real_renderer();
    how.on_start = [](int pid) { ::kill(pid, SIGSTOP); };
    auto outcome = render_apart("[[ 1 ]]", settings, how);
    EXPECT_EQ(outcome.rendered, std::unexpected(bound_error(TemplateErrorKind::work_limit,
                                                            "rendering takes more than the time limit of 200 ms")));

    // A template that would run for hours ends by the time limit too, by the
    // engine's own or, where the engine does not see its work, from outside.
    settings.max_work_steps = std::numeric_limits<std::size_t>::max();
    outcome = render_apart("[[ range(100000)|map(attribute='.' * 10000, default=0)|list|length ]]", settings);
    ASSERT_FALSE(outcome.rendered.has_value());
    EXPECT_EQ(outcome.rendered.error().kind, TemplateErrorKind::work_limit);
}

TEST(SeparateRendering, TheStopEndsTheRenderer) {
    std::stop_source stop;
    SeparateRendering how = real_renderer();
    how.on_start = [&](int pid) {
        ::kill(pid, SIGSTOP);
        stop.request_stop();
    };
    auto outcome = render_apart("[[ 1 ]]", bracket_settings(), how, stop.get_token());
    EXPECT_EQ(outcome.rendered, std::unexpected(bound_error(TemplateErrorKind::stopped, "rendering was stopped")));
}

// Five texts of 60 MB, each within the engine's size bound, with a budget
// that never runs out: only the memory cap ends it.
TEST(SeparateRendering, TheMemoryCapEndsARenderingThatNeedsMore) {
    TemplateSettings settings = bracket_settings();
    settings.max_work_steps = std::numeric_limits<std::size_t>::max();
    settings.time_limit = 60s;  // a safety net only
    auto outcome = render_apart(
        "[% set a = 'x' * 60000000 %][% set b = a ~ 'y' %][% set c = b ~ 'y' %][% set d = c ~ 'y' %]"
        "[% set e = d ~ 'y' %][[ (a|length) + (e|length) ]]",
        settings);
    EXPECT_EQ(outcome.rendered, std::unexpected(bound_error(TemplateErrorKind::memory_limit,
                                                            "rendering needs more memory than its cap of 256 MB")));
}

// A renderer ended by a signal (as a crash of the engine ends it) is an error
// naming the signal; this process goes on, and the next rendering renders.
TEST(SeparateRendering, ARendererEndedByASignalIsAnError) {
    SeparateRendering how = real_renderer();
    how.on_start = [](int pid) { ::kill(pid, SIGKILL); };
    auto outcome = render_apart("[[ 1 ]]", bracket_settings(), how);
    EXPECT_EQ(outcome.rendered, std::unexpected(bound_error(TemplateErrorKind::process_failed,
                                                            "the renderer was ended by signal SIGKILL (Killed)")));
    EXPECT_EQ(render_apart("[[ 1 ]]", bracket_settings()).rendered, "1");
}

// Programs that are not a renderer stand in for one that answers wrongly.
TEST(SeparateRendering, AWrongAnswerIsAnError) {
    auto cat = base::find_program("cat");
    auto true_program = base::find_program("true");
    ASSERT_TRUE(cat && true_program);
    TemplateSettings settings = bracket_settings();
    // cat answers the request itself, which is longer than this bound allows.
    settings.max_output_bytes = 10;
    auto outcome = render_apart(std::string(100000, 'x'), settings, SeparateRendering{*cat});
    EXPECT_EQ(outcome.rendered,
              std::unexpected(bound_error(TemplateErrorKind::size_limit,
                                          fmt::format("the renderer's answer is larger than the {} bytes it may take",
                                                      max_answer_bytes(settings)))));

    outcome = render_apart("x", bracket_settings(), SeparateRendering{*true_program});
    EXPECT_EQ(outcome.rendered,
              std::unexpected(bound_error(TemplateErrorKind::process_failed,
                                          "the renderer's answer cannot be read: it has no header line")));

    outcome = render_apart("x", bracket_settings(), SeparateRendering{"/nonexistent/renderer"});
    ASSERT_FALSE(outcome.rendered.has_value());
    EXPECT_EQ(outcome.rendered.error().kind, TemplateErrorKind::process_failed);
    EXPECT_TRUE(outcome.rendered.error().detail.starts_with(
        "the template renderer '/nonexistent/renderer' could not be started: "))
        << outcome.rendered.error().detail;
}

// The answer is read as the renderer may give it and no other way: a count
// must be a whole number (a float there would be undefined behaviour to
// convert), the rendered text within the bound the request set, and an
// error's texts reach the caller cut short and escaped.
TEST(RendererAnswer, IsReadWithinItsBounds) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"a body past the bound",
         R"({"peak_resident_bytes":1,"rendered_bytes":11})" + std::string("\n") + std::string(11, 'x'),
         "it announces 11 bytes, more than the 10 bytes of output allowed"},
        {"a body shorter than announced", R"({"peak_resident_bytes":1,"rendered_bytes":5})" + std::string("\nab"),
         "it announces 5 bytes and holds 2"},
        {"a float count", R"({"peak_resident_bytes":1e300,"rendered_bytes":0})" + std::string("\n"),
         "its 'peak_resident_bytes' is not a whole number"},
        {"a negative count", R"({"peak_resident_bytes":1,"rendered_bytes":-1})" + std::string("\n"),
         "its 'rendered_bytes' is not a whole number"},
        {"a float line",
         R"({"peak_resident_bytes":1,"error":{"kind":"syntax","detail":"d","template":"t","line":1.5}})" +
             std::string("\n"),
         "its 'line' is not a whole number"},
        {"an unknown kind",
         R"({"peak_resident_bytes":1,"error":{"kind":"odd","detail":"d","template":"t","line":1}})" + std::string("\n"),
         "it names no kind of error it may give"},
        {"a header nested deep", R"({"peak_resident_bytes":1,"error":{"kind":[[1]]}})" + std::string("\n"),
         "its header nests deeper than a header does"},
        {"a header that is no JSON", "{peak}\n", "its header is not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = decode_answer(c.text, 10);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), c.error);
    }

    const json error{{"peak_resident_bytes", 1},
                     {"error",
                      {{"kind", "undefined_value"},
                       {"detail", "'\x1b[2J\r\u202e" + std::string(5000, 'd') + "' is undefined"},
                       {"template", "<string>\x07"},
                       {"line", 3}}}};
    auto answer = decode_answer(error.dump() + "\n", 10);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_FALSE(answer->rendered.has_value());
    const TemplateError& read = answer->rendered.error();
    EXPECT_EQ(read.kind, TemplateErrorKind::undefined_value);
    EXPECT_TRUE(read.detail.starts_with("'\\u{1b}[2J\\r\\u{202e}ddd")) << read.detail;
    EXPECT_TRUE(read.detail.ends_with("ddd…")) << read.detail;
    EXPECT_LT(read.detail.size(), 2100u);
    EXPECT_EQ(read.template_name, "<string>\\u{7}");
    EXPECT_EQ(read.line, 3u);

    answer = decode_answer(
        R"({"peak_resident_bytes":7,"rendered_bytes":10})" + std::string("\n") + std::string(10, 'x'), 10);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->rendered, std::string(10, 'x'));
    EXPECT_EQ(answer->peak_resident_bytes, 7u);
}

}  // namespace
}  // namespace installer_commons::platform::templating
