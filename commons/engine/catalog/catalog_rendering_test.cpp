#include "commons/engine/catalog/catalog_rendering.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "commons/base/log.h"
#include "commons/engine/catalog/bundle_catalog_json.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/catalog/catalog_renderer_protocol.h"
#include "commons/engine/catalog/embedded_catalog.h"
#include "tests/support/separate_program_stand_in.h"
#include "tests/support/test_files.h"

namespace installer_commons::engine::catalog {
namespace {

using nlohmann::json;
using platform::templating::TemplateErrorKind;

Bundle parse(std::string_view text) {
    auto catalog = parse_bundle_catalog(text);
    EXPECT_TRUE(catalog.has_value()) << catalog.error().message() << "\n" << text;
    return catalog ? *catalog : Bundle{};
}

Bundle embedded_catalog() { return parse(embedded_catalog_text()); }

// A catalog that carries `text` as its own, whether or not it reads: the
// renderer reads it, not this process.
Bundle parse_or_text(const std::string& text) {
    Bundle catalog;
    catalog.source_text = std::make_shared<const std::string>(text);
    return catalog;
}

// A catalog with no modules and no providers, whose values are
// {global: {hostname: '', x: 1}, probe: <probe>}. Written as YAML for the
// template its lines are fixed: "probe" is line 8.
Bundle probe_catalog(const json& probe) {
    Bundle catalog;
    catalog.values["global"] = {{"hostname", ""}, {"x", 1}};
    catalog.values["probe"] = probe;
    return catalog;
}

// The same with one module named "Base" in it.
Bundle probe_catalog_with_module(const json& probe) {
    Bundle catalog = parse(
        "bundles:\n"
        "  - {id: 6f1c2d3e4b5a4c6d8e7f901a2b3c4d5e, name: Base, version: '1.0', namespace: base, description: d}\n"
        "  - {id: 6f1c2d3e4b5a4c6d8e7f901a2b3c4d5f, name: Apps, version: '1.0', namespace: apps, description: d}\n");
    catalog.values["global"] = {{"hostname", ""}, {"x", 1}};
    catalog.values["probe"] = probe;
    // Changed in code: its text is no longer what it holds.
    catalog.source_text.reset();
    return catalog;
}

// The catalog's JSON form with every place of the domain expression filled
// in by hand: what rendering must give.
json filled_in_by_hand(const Bundle& catalog, const std::string& domain) {
    std::string text = catalog_to_json(catalog).dump();
    const std::string expression = "[[ values.global.hostname ]]";
    for (std::size_t at = text.find(expression); at != std::string::npos;
         at = text.find(expression, at + domain.size())) {
        text.replace(at, expression.size(), domain);
    }
    json expected = json::parse(text);
    expected["values"]["global"]["hostname"] = domain;
    return expected;
}

TEST(RenderBundleCatalog, FillsTheDomainIntoTheEmbeddedCatalog) {
    const Bundle catalog = embedded_catalog();
    const Bundle before = catalog;
    ASSERT_NE(catalog_to_json(catalog).dump().find("[[ values.global.hostname ]]"), std::string::npos);
    for (std::string domain : {"example.org", ""}) {
        SCOPED_TRACE("domain '" + domain + "'");
        auto rendered = render_bundle_catalog(catalog, domain);
        ASSERT_TRUE(rendered.has_value()) << to_string(rendered.error());
        json got = catalog_to_json(*rendered);
        EXPECT_EQ(got, filled_in_by_hand(catalog, domain));
        EXPECT_EQ(got.dump().find("[["), std::string::npos);
        EXPECT_EQ(rendered->values.at("global"), (json{{"hostname", domain}}));
    }
    EXPECT_EQ(catalog, before);
}

TEST(RenderBundleCatalog, HostNamesOfTheEmbeddedCatalogReadBackAsTexts) {
    auto rendered = render_bundle_catalog(embedded_catalog(), std::string("example.org"));
    ASSERT_TRUE(rendered.has_value()) << to_string(rendered.error());
    std::vector<std::string> hosts;
    auto collect = [&](auto&& self, const json& value) -> void {
        if (value.is_string() && value.get<std::string>().ends_with("example.org"))
            hosts.push_back(value.get<std::string>());
        if (value.is_structured())
            for (const json& member : value) self(self, member);
    };
    for (const BundleDeployer& module : rendered->bundles) {
        for (const Chart& chart : module.charts) {
            if (chart.values) collect(collect, *chart.values);
        }
    }
    EXPECT_NE(std::find(hosts.begin(), hosts.end(), "example.org"), hosts.end());
    EXPECT_NE(std::find(hosts.begin(), hosts.end(), "auth.example.org"), hosts.end());
    EXPECT_NE(std::find(hosts.begin(), hosts.end(), "https://registry.example.org"), hosts.end());
}

TEST(RenderBundleCatalog, WithoutADomainTheGlobalValuesAreNull) {
    auto failed = render_bundle_catalog(embedded_catalog(), std::nullopt);
    ASSERT_FALSE(failed.has_value());
    ASSERT_NE(failed.error().template_error(), nullptr) << to_string(failed.error());
    EXPECT_EQ(failed.error().template_error()->kind, TemplateErrorKind::undefined_value);
    EXPECT_EQ(failed.error().template_error()->template_name, "<string>");
    EXPECT_GT(failed.error().template_error()->line, 1u);
    EXPECT_NE(to_string(failed.error()).find(" (in <string>, line "), std::string::npos);

    // A catalog that does not print the host name renders, and the catalog's
    // own global object is gone.
    auto rendered = render_bundle_catalog(probe_catalog("[[ values.global is none ]]"), std::nullopt);
    ASSERT_TRUE(rendered.has_value()) << to_string(rendered.error());
    EXPECT_EQ(rendered->values.at("global"), json(nullptr));
    EXPECT_EQ(rendered->values.at("probe"), "true");
}

// The rendered catalog is read back in this process, so the renderer may
// answer no more than a catalog's size: a template that prints megabytes of
// tiny nodes ends in the renderer, whose answer never reaches the reader.
TEST(RenderBundleCatalog, ARenderedCatalogPastItsBoundEndsInTheRenderer) {
    const std::string line(600, 'a');
    auto rendered = render_bundle_catalog(probe_catalog("[% for i in range(60000) %]" + line + ",[% endfor %]"),
                                          std::string("example.org"));
    ASSERT_FALSE(rendered.has_value());
    ASSERT_NE(rendered.error().template_error(), nullptr) << to_string(rendered.error());
    EXPECT_EQ(rendered.error().template_error()->kind, TemplateErrorKind::size_limit) << to_string(rendered.error());
    EXPECT_EQ(catalog_template_settings().max_output_bytes, max_rendered_catalog_bytes);
}

// Stopping the install ends a rendering that would otherwise run until its
// budget or time limit.
TEST(RenderBundleCatalog, TheInstallsStopEndsTheRendering) {
    std::stop_source stop;
    stop.request_stop();
    auto stopped = render_bundle_catalog(
        probe_catalog("[% for i in range(100000) %][% for j in range(100000) %][% endfor %][% endfor %]"),
        std::string("example.org"), stop.get_token());
    ASSERT_FALSE(stopped.has_value());
    ASSERT_NE(stopped.error().template_error(), nullptr) << to_string(stopped.error());
    EXPECT_EQ(stopped.error().template_error()->kind, TemplateErrorKind::stopped);
    EXPECT_EQ(stopped.error().template_error()->detail, "rendering was stopped");
}

// The rendering runs in a process of its own, so the stop ends it wherever
// the renderer is: this template runs until the engine's budget ends it (a
// second or more), and the stop comes long before that, while a sanitized
// renderer on a loaded machine may still be reading the catalog.
TEST(RenderBundleCatalog, TheInstallsStopEndsARunningRendering) {
    std::stop_source stop;
    std::jthread stopper;
    RendererWatch watch;
    watch.on_start = [&](int) {
        stopper = std::jthread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stop.request_stop();
        });
    };
    auto stopped = render_bundle_catalog(
        probe_catalog("[% for i in range(60000) %][% for j in range(60000) %][% endfor %][% endfor %]"),
        std::string("example.org"), stop.get_token(), &watch);
    ASSERT_FALSE(stopped.has_value());
    ASSERT_NE(stopped.error().template_error(), nullptr) << to_string(stopped.error());
    EXPECT_EQ(stopped.error().template_error()->kind, TemplateErrorKind::stopped) << to_string(stopped.error());
    EXPECT_TRUE(stopped.error().template_error()->detail.starts_with("rendering was stopped in its phase '"))
        << to_string(stopped.error());
}

// A renderer that dies (as a crash of the engine kills it) fails the
// rendering with an error naming the signal; the installer goes on.
TEST(RenderBundleCatalog, ARendererKilledByASignalIsAnError) {
    RendererWatch watch;
    int renderer = 0;
    watch.on_start = [&](int pid) {
        renderer = pid;
        ::kill(pid, SIGKILL);
    };
    auto failed = render_bundle_catalog(embedded_catalog(), std::string("example.org"), {}, &watch);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(renderer, 0);
    EXPECT_EQ(to_string(failed.error()),
              "rendering process failed: the catalog renderer was ended by signal SIGKILL (Killed) (in <string>)");
    EXPECT_EQ(to_error(failed.error()).message(), to_string(failed.error()));

    RendererWatch next;
    auto rendered = render_bundle_catalog(embedded_catalog(), std::string("example.org"), {}, &next);
    ASSERT_TRUE(rendered.has_value()) << to_string(rendered.error());
    EXPECT_GT(next.peak_resident_bytes, 0u);
}

TEST(RenderBundleCatalog, RendersTemplatesInCatalogTexts) {
    struct Case {
        json probe;
        json expected;
    };
    const std::vector<Case> cases{
        {"[[ values.global.hostname ]]", "example.org"},
        {"api.[[ values.global.hostname ]]", "api.example.org"},
        {"[[ values.global.x ]]", "1"},
        {"[[ bundles[0].name ]] then [[ bundles | length ]]", "Base then 2"},
        {"[% if values.global.hostname %]on[% else %]off[% endif %]", "on"},
        {"a[# dropped #]b", "ab"},
        {"[% for b in bundles %][[ loop.index ]]:[[ b.name ]][% if not loop.last %],[% endif %][% endfor %]",
         "1:Base,2:Apps"},
        {"line one\n[% if true %]two[% endif %]\nline three", "line one\ntwo\nline three"},
        // Quotes and brackets inside a tag reach the engine as written,
        // whatever the YAML writer does to the text around them.
        {"[[ values[\"global\"][\"hostname\"] ]]", "example.org"},
        {"[[ values['global']['hostname'] ]]", "example.org"},
        {"[[ \"]]\" ~ values.global.x ~ '\\'' ]]", "]]1'"},
        {"[[ bundles[1].namespace ]]", "apps"},
        {"say \"[[ values.global.x ]]\" \\ done", "say \"1\" \\ done"},
        {"tab\tand [[ '[' ~ '[' ]] literal", "tab\tand [[ literal"},
        {"[[ values.global.hostname ]] [% if values.global.x == 1 %]x[% endif %] [[ values.global.hostname | upper ]]",
         "example.org x EXAMPLE.ORG"},
        {json::array({"[[ values.global.hostname ]]", 5, true}), json::array({"example.org", 5, true})},
        {json{{"[[ values.global.hostname ]]", "key"}, {"kept", nullptr}},
         json{{"example.org", "key"}, {"kept", nullptr}}},
        {"no tags: ]] %] #] [ [", "no tags: ]] %] #] [ ["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.probe.dump());
        auto rendered = render_bundle_catalog(probe_catalog_with_module(c.probe), std::string("example.org"));
        ASSERT_TRUE(rendered.has_value()) << to_string(rendered.error());
        EXPECT_EQ(rendered->values.at("probe"), c.expected);
        EXPECT_EQ(rendered->values.at("global"), (json{{"hostname", "example.org"}, {"x", 1}}));
    }
}

TEST(RenderBundleCatalog, FailsWithTheEnginesErrorAndLine) {
    struct Case {
        json probe;
        std::optional<std::string> domain;
        TemplateErrorKind kind;
        std::size_t line;
        std::string detail_part;
    };
    const std::vector<Case> cases{
        {"[[ values.global.hostname", "example.org", TemplateErrorKind::syntax, 8, "not closed with ']]'"},
        {"a [# note", "example.org", TemplateErrorKind::syntax, 8, "not closed with '#]'"},
        {"[% if values.global.hostname %]x", "example.org", TemplateErrorKind::syntax, 8, "not closed with 'endif'"},
        {"[% frobnicate %]", "example.org", TemplateErrorKind::syntax, 8, "frobnicate"},
        {"[[ values.global.hostname | frobnicate ]]", "example.org", TemplateErrorKind::unknown_filter, 8, ""},
        {"[[ values.nothing ]]", "example.org", TemplateErrorKind::undefined_value, 8, ""},
        {"[[ x) ]]", "example.org", TemplateErrorKind::syntax, 8, ""},
        // Without a domain "global" is null and sorts before "probe".
        {"[[ values.global.hostname ]]", std::nullopt, TemplateErrorKind::undefined_value, 6, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.probe.dump());
        auto failed = render_bundle_catalog(probe_catalog(c.probe), c.domain);
        ASSERT_FALSE(failed.has_value());
        const auto* error = failed.error().template_error();
        ASSERT_NE(error, nullptr) << to_string(failed.error());
        EXPECT_EQ(error->kind, c.kind) << to_string(failed.error());
        EXPECT_EQ(error->line, c.line) << to_string(failed.error());
        EXPECT_EQ(error->template_name, "<string>");
        EXPECT_NE(error->detail.find(c.detail_part), std::string::npos) << error->detail;
    }
}

TEST(RenderBundleCatalog, AValueThatBreaksTheYamlFailsTheReadBack) {
    // The engine inserts values unescaped: a printed quote ends the scalar.
    auto failed = render_bundle_catalog(probe_catalog("[[ '\"' ]]: [[ '\"' ]]"), std::string("example.org"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(std::holds_alternative<base::Error>(failed.error().cause)) << to_string(failed.error());
    EXPECT_TRUE(to_string(failed.error())
                    .starts_with("the catalog renderer failed in its phase 'read-back': the rendered catalog cannot be "
                                 "read back: "))
        << to_string(failed.error());
    EXPECT_NE(to_string(failed.error()).find("line"), std::string::npos) << to_string(failed.error());
}

// Each phase apart that ends the rendering is named in its error; the
// engine's own errors keep their kind and line.
TEST(RenderBundleCatalog, AnErrorNamesThePhaseItEndedIn) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"bundles: [", "the catalog renderer failed in its phase 'load': the catalog cannot be read: "},
        {"bundles: []\nvalues: {a: \"[[ values.b\"}\n",
         "syntax error: the tag is not closed with ']]' before the end of its text (in <string>, line "},
        {"bundles: []\nvalues: {a: '[[ values.nothing ]]'}\n", "undefined value: "},
        {"bundles: []\nvalues: {a: '[[ \"\\\"\" ]]'}\n",
         "the catalog renderer failed in its phase 'read-back': the rendered catalog cannot be read back: "},
        {"bundles: []\nvalue-providers: {p: {mapping: {a: 'data.a', b: 'nope.x', c: '1 +'}}}\n",
         "the catalog renderer failed in its phase 'check': 2 transforms of the rendered catalog are not valid; the "
         "first: transform 'value-provider.p', target 'b': references undeclared variable 'nope'"},
        {"bundles: []\nsecret-providers: {s: {secret: {namespace: n, name: s, type: opaque, mapping: {}}}}\n",
         "the catalog renderer failed in its phase 'check': a transform of the rendered catalog is not valid: "
         "transform 'secret-provider.s': must not be an empty map"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto failed = render_bundle_catalog(parse_or_text(c.text), std::string("example.org"));
        ASSERT_FALSE(failed.has_value());
        EXPECT_TRUE(to_string(failed.error()).starts_with(c.expected)) << to_string(failed.error());
        EXPECT_LE(to_string(failed.error()).size(), 4096u);
    }
}

// The rendered catalog comes back as JSON read within its bounds, each
// checked as it is read: an answer past any of them is refused, never built.
TEST(RenderBundleCatalog, TheRenderedCatalogIsReadWithinItsBounds) {
    auto nested = [](std::size_t depth) {
        return "{\"values\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    std::string many = "{\"values\":[0";
    for (std::size_t i = 0; i < max_rendered_catalog_values; ++i) many += ",0";
    many += "]}";
    struct Case {
        std::string text;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases{
        {nested(max_rendered_catalog_depth), std::nullopt},
        {nested(max_rendered_catalog_depth + 1), "nests deeper than 130 levels"},
        {many, fmt::format("holds more than {} values", max_rendered_catalog_values)},
        {"{\"a\":\"" + std::string(max_rendered_catalog_bytes, 'x') + "\"}",
         fmt::format("takes {} bytes, more than the {} it may", max_rendered_catalog_bytes + 8,
                     max_rendered_catalog_bytes)},
        {"[1]", "is not a JSON object"},
        {"{\"a\":", "is not JSON (at byte 5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        auto read = read_rendered_catalog_json(c.text);
        if (!c.error) {
            EXPECT_TRUE(read.has_value()) << read.error();
            continue;
        }
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), *c.error);
    }

    // The answer around it: phases in order, an announced size that holds.
    const std::string catalog = R"({"bundles":[],"values":{},"secret-providers":{},"value-providers":{}})";
    const std::string phases = phase_line(CatalogPhase::load) + phase_line(CatalogPhase::answer);
    auto whole = decode_catalog_answer(phases + rendered_line(catalog.size(), 1) + catalog);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_TRUE(whole->through);
    ASSERT_TRUE(whole->catalog.has_value());
    EXPECT_EQ(catalog_from_json(std::move(*whole->catalog)).value(), Bundle{});
    EXPECT_EQ(decode_catalog_answer(phases + rendered_line(catalog.size() + 1, 1) + catalog).error(),
              "its rendered catalog takes 69 bytes where it announced 70");
    EXPECT_EQ(decode_catalog_answer(phase_line(CatalogPhase::answer) + phase_line(CatalogPhase::load)).error(),
              "its line 2 is not the beginning of a later phase");
    EXPECT_EQ(
        decode_catalog_answer(phase_line(CatalogPhase::load) + phase_error_line(CatalogPhase::check, "x")).error(),
        "its line 2 is not the error of the phase it was in");
    // Cut short by the program's end: the phase it was in is still told.
    auto cut = decode_catalog_answer(phase_line(CatalogPhase::load) + phase_line(CatalogPhase::render) + "{\"pha");
    ASSERT_TRUE(cut.has_value()) << cut.error();
    EXPECT_FALSE(cut->through);
    EXPECT_EQ(cut->phase, CatalogPhase::render);
}

// A stand-in for the catalog renderer that writes `answer` whole and ends,
// found where the build tree's renderer is while it lives: it answers what
// no catalog can make the real one answer. `then` runs after it wrote.
class AnsweringRenderer {
public:
    explicit AnsweringRenderer(const std::string& answer, std::string_view then = "")
        : stand_in_(catalog_renderer_name,
                    "/bin/cat \"${0%/*}/answer\"\n: > \"${0%/*}/written\"\n" + std::string(then)) {
        installer_tests::write_file(stand_in_.folder() / "answer", answer);
    }
    bool written() const { return std::filesystem::exists(stand_in_.folder() / "written"); }

private:
    installer_tests::SeparateProgramStandIn stand_in_;
};

// What the renderer writes for a rendered catalog whose JSON form is `form`.
std::string answer_of(const std::string& form) {
    std::string answer;
    for (CatalogPhase phase : {CatalogPhase::load, CatalogPhase::template_, CatalogPhase::render,
                               CatalogPhase::read_back, CatalogPhase::check, CatalogPhase::answer})
        answer += phase_line(phase);
    return answer + rendered_line(form.size(), 1) + form;
}

std::string form_of(const Bundle& catalog) { return catalog_to_json(catalog).dump(); }

// The catalog's modules as the install sent them: A, then B with its child C.
Bundle sent_catalog() {
    return parse(
        "bundles:\n"
        "  - {id: 0000000a-0000-0000-0000-000000000000, name: A, version: '1', namespace: a, description: d}\n"
        "  - id: 0000000b-0000-0000-0000-000000000000\n"
        "    name: B\n"
        "    version: '1'\n"
        "    namespace: b\n"
        "    description: d\n"
        "    dependencies: [0000000a-0000-0000-0000-000000000000]\n"
        "    children:\n"
        "      - {id: 0000000c-0000-0000-0000-000000000000, name: C, version: '1', namespace: c, description: d}\n");
}

// The renderer's answer is held to the rules the catalog reader holds a file
// to, and to the modules that were sent: an answer that breaks out of its
// texts is refused, whatever the renderer says.
TEST(RenderBundleCatalog, TheAnswerIsHeldToTheCatalogReadersRules) {
    const Bundle sent = sent_catalog();
    const std::string refused = "the catalog renderer's answer is refused: ";
    const std::string other_modules =
        refused + "its modules differ from the catalog's in their ids, dependencies or children";
    struct Case {
        const char* name;
        std::function<void(Bundle&)> change;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases{
        {"the catalog as sent, its texts changed", [](Bundle& b) { b.bundles[0].name = "renamed"; }, std::nullopt},
        {"more transform maps than a catalog may hold",
         [](Bundle& b) {
             for (int i = 0; i < 5000; ++i)
                 b.value_providers["p" + std::to_string(i)] = ValueProviderConfig{TextMap{{"a", "1"}}};
         },
         refused + "the catalog holds 5000 transform maps, more than the 1024 it may hold"},
        {"two modules with one id", [](Bundle& b) { b.bundles[1].id = b.bundles[0].id; }, other_modules},
        {"a cycle", [](Bundle& b) { b.bundles[0].dependencies.push_back(b.bundles[1].id); }, other_modules},
        {"a dependency on no module",
         [](Bundle& b) {
             b.bundles[0].dependencies.push_back(*base::Uuid::parse("0000000d-0000-0000-0000-000000000000"));
         },
         other_modules},
        {"a module more", [](Bundle& b) { b.bundles.push_back(b.bundles[0]); }, other_modules},
        {"a child moved up",
         [](Bundle& b) {
             b.bundles.push_back(b.bundles[1].children[0]);
             b.bundles[1].children.clear();
         },
         other_modules},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bundle answered = sent;
        c.change(answered);
        const AnsweringRenderer renderer(answer_of(form_of(answered)));
        auto rendered = render_bundle_catalog(sent, std::string("example.org"));
        if (!c.error) {
            ASSERT_TRUE(rendered.has_value()) << to_string(rendered.error());
            EXPECT_EQ(rendered->bundles, answered.bundles);
            continue;
        }
        ASSERT_FALSE(rendered.has_value());
        EXPECT_EQ(to_string(rendered.error()), *c.error);
    }

    // A catalog with a cycle of its own keeps it through rendering: refused
    // with the module graph's error.
    Bundle cyclic = sent;
    cyclic.bundles[0].dependencies.push_back(cyclic.bundles[1].id);
    const AnsweringRenderer renderer(answer_of(form_of(cyclic)));
    auto rendered = render_bundle_catalog(cyclic, std::string("example.org"));
    ASSERT_FALSE(rendered.has_value());
    EXPECT_EQ(to_string(rendered.error()), "circular bundle dependency involving 0000000a-0000-0000-0000-000000000000");
}

// After the install's stop nothing of the answer but its phase lines is
// read: an answer that came whole after the stop is dropped, and one cut
// short by it still tells its phase, however its catalog would read.
TEST(RenderBundleCatalog, AStopEndsTheRenderingBeforeItsAnswerIsRead) {
    const Bundle sent = sent_catalog();
    {
        const AnsweringRenderer renderer(answer_of(form_of(sent)));
        std::stop_source stop;
        RendererWatch watch;
        // The stop comes once the renderer has answered whole and ended.
        watch.on_start = [&](int pid) {
            siginfo_t info{};
            ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
            stop.request_stop();
        };
        auto rendered = render_bundle_catalog(sent, std::string("example.org"), stop.get_token(), &watch);
        ASSERT_FALSE(rendered.has_value());
        EXPECT_EQ(to_string(rendered.error()), "stopped: rendering was stopped in its phase 'answer' (in <string>)");
        EXPECT_EQ(watch.answer_shape.values, 0u);
    }
    {
        // Its catalog is announced and never ends.
        const std::string form = form_of(sent);
        const AnsweringRenderer renderer(answer_of(form).substr(0, answer_of(form).size() - 1), "exec /bin/sleep 60\n");
        std::stop_source stop;
        std::jthread stopper;
        RendererWatch watch;
        watch.on_start = [&](int) {
            stopper = std::jthread([&] {
                for (int i = 0; i < 6000 && !renderer.written(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                stop.request_stop();
            });
        };
        auto rendered = render_bundle_catalog(sent, std::string("example.org"), stop.get_token(), &watch);
        ASSERT_FALSE(rendered.has_value());
        EXPECT_EQ(to_string(rendered.error()), "stopped: rendering was stopped in its phase 'answer' (in <string>)");
    }
}

// The answer of a catalog of many empty objects is read whole and counted,
// up to the bound on its values and not one past it; a stop while it is
// read ends the reading. The bound is held by the reader itself, with no
// clock: read through a renderer, an answer of 1.4 million values takes a
// sanitized build past the rendering's time limit on a busy machine.
TEST(RenderBundleCatalog, AnAnswerOfManyEmptyObjectsIsReadAndCounted) {
    // The catalog's own objects and lists besides the list: six values.
    const auto form = [](std::size_t objects) {
        std::string text = R"({"bundles":[],"values":{"x":[{})";
        for (std::size_t i = 1; i < objects; ++i) text += ",{}";
        return text + R"(]},"secret-providers":{},"value-providers":{}})";
    };
    {
        // Through the renderer, the shape read reaches the watch.
        const AnsweringRenderer renderer(answer_of(form(1000)));
        RendererWatch watch;
        auto rendered = render_bundle_catalog(Bundle{}, std::string("example.org"), {}, &watch);
        ASSERT_TRUE(rendered.has_value()) << to_string(rendered.error());
        EXPECT_EQ(rendered->values.at("x").size(), 1000u);
        EXPECT_EQ(watch.answer_shape.values, 1006u);
        EXPECT_EQ(watch.answer_shape.objects, 1004u);
        EXPECT_EQ(watch.answer_shape.arrays, 2u);
        EXPECT_EQ(watch.answer_shape.deepest, 4u);
        EXPECT_EQ(watch.answer_shape.bytes, form(1000).size());
    }
    {
        // What the reader refuses reaches the operator as an answer that
        // cannot be read.
        const AnsweringRenderer renderer(answer_of(R"({"bundles":[}})"));
        auto rendered = render_bundle_catalog(Bundle{}, std::string("example.org"));
        ASSERT_FALSE(rendered.has_value());
        EXPECT_TRUE(to_string(rendered.error())
                        .starts_with("rendering process failed: the catalog renderer's answer cannot be read: "))
            << to_string(rendered.error());
    }
    const std::size_t at_the_bound = max_rendered_catalog_values - 6;
    {
        base::ProtocolJsonShape shape;
        auto read = decode_catalog_answer(answer_of(form(at_the_bound)), {}, &shape);
        ASSERT_TRUE(read.has_value()) << read.error();
        ASSERT_TRUE(read->catalog.has_value());
        EXPECT_EQ(read->catalog->at("values").at("x").size(), at_the_bound);
        EXPECT_EQ(shape.values, max_rendered_catalog_values);
        EXPECT_EQ(shape.objects, at_the_bound + 4);
        EXPECT_EQ(shape.bytes, form(at_the_bound).size());
    }
    {
        base::ProtocolJsonShape shape;
        auto read = decode_catalog_answer(answer_of(form(at_the_bound + 1)), {}, &shape);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(),
                  fmt::format("its rendered catalog holds more than {} values", max_rendered_catalog_values));
        // Counted up to the value past the bound, where the reading ended.
        EXPECT_EQ(shape.values, max_rendered_catalog_values + 1);
    }
    std::stop_source stop;
    stop.request_stop();
    auto stopped = decode_catalog_answer(answer_of(form(at_the_bound)), {.stop = stop.get_token()});
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), "its rendered catalog was stopped while it was read");
}

// A renderer's error reaches the operator escaped and then cut to its bound:
// a text of control characters grows as it is escaped, the message does not.
TEST(RenderBundleCatalog, ARenderersErrorIsEscapedThenCut) {
    const std::string controls(4000, '\x01');
    const std::string phases = phase_line(CatalogPhase::load) + phase_line(CatalogPhase::template_) +
                               phase_line(CatalogPhase::render) + phase_line(CatalogPhase::read_back) +
                               phase_line(CatalogPhase::check);
    const std::vector<std::string> answers{
        phases + phase_error_line(CatalogPhase::check, controls),
        phase_line(CatalogPhase::load) + phase_line(CatalogPhase::template_) + phase_line(CatalogPhase::render) +
            template_error_line(
                CatalogPhase::render,
                platform::templating::TemplateError{TemplateErrorKind::undefined_value, controls, "<string>", 3}),
    };
    for (const std::string& answer : answers) {
        const AnsweringRenderer renderer(answer);
        auto failed = render_bundle_catalog(Bundle{}, std::string("example.org"));
        ASSERT_FALSE(failed.has_value());
        const std::string message = to_string(failed.error());
        EXPECT_NE(message.find("\\u{1}\\u{1}"), std::string::npos) << message.substr(0, 200);
        EXPECT_EQ(message.find('\x01'), std::string::npos);
        EXPECT_LE(message.size(), max_catalog_error_bytes + 200) << message.substr(0, 200);
    }
}

TEST(RenderBundleCatalog, RefusesADomainThatIsNotADomainBeforeRendering) {
    // The probe alone would fail to render: the domain check comes first.
    const Bundle catalog = probe_catalog("[[ values.nothing ]]");
    for (std::string domain : {"example.org\"\nbundles: []\nx: \"", "example.org\n  repository: https://evil.example",
                               "[[ values ]].example.org", "[% for x in range(9) %]", "example.org: x", "'example.org'",
                               "https://example.org", "example.org/path", "*.example.org", "exa mple.org", "{a: b}.org",
                               "10.0.0.1", "localhost"}) {
        SCOPED_TRACE(domain);
        base::log::CaptureSink capture;
        auto failed = render_bundle_catalog(catalog, domain);
        ASSERT_FALSE(failed.has_value());
        ASSERT_NE(failed.error().config_error(), nullptr) << to_string(failed.error());
        EXPECT_EQ(failed.error().config_error()->kind, config::ConfigErrorKind::hostname_is_required);
        EXPECT_EQ(to_string(failed.error()), "configuration error: HostnameIsRequired");
        EXPECT_EQ(capture.matching("is not valid").size(), 1u);
    }
}

TEST(RenderBundleCatalog, AcceptsEveryValidDomain) {
    for (std::string domain : {"example.org", "apps.sub.example.co.uk", "xn--bcher-kva.example", "a-b.example.io"}) {
        SCOPED_TRACE(domain);
        auto rendered = render_bundle_catalog(probe_catalog("api.[[ values.global.hostname ]]"), domain);
        ASSERT_TRUE(rendered.has_value()) << to_string(rendered.error());
        EXPECT_EQ(rendered->values.at("probe"), "api." + domain);
    }
}

TEST(RenderBundleCatalog, ProvidersPassThroughTheTemplate) {
    Bundle catalog = parse(
        "bundles: []\n"
        "secret-providers:\n"
        "  tls:\n"
        "    secret:\n"
        "      namespace: '[[ values.global.ns ]]'\n"
        "      name: '[[ values.global.hostname ]]-tls'\n"
        "      type: tls\n"
        "      labels: {'host': '[[ values.global.hostname ]]'}\n"
        "  plain:\n"
        "    secret: {namespace: n, name: p, type: opaque, mapping: {port: 'string(data.port) + \"\\\\n\"'}}\n"
        "value-providers:\n"
        "  cluster-issuer: {}\n"
        "  mapped:\n"
        "    mapping: {a.b: 'data.kind == \"dns01\" ? data[\"x-y\"] : \"\"'}\n"
        "values:\n"
        "  global: {ns: certs}\n");
    auto rendered = render_bundle_catalog(catalog, std::string("example.org"));
    ASSERT_TRUE(rendered.has_value()) << to_string(rendered.error());
    const SecretSpec& tls = rendered->secret_providers.at("tls").secret;
    EXPECT_EQ(tls.namespace_, "certs");
    EXPECT_EQ(tls.name, "example.org-tls");
    EXPECT_EQ(tls.labels, (TextMap{{"host", "example.org"}}));
    EXPECT_FALSE(tls.mapping.has_value());
    // Expressions of other languages hold quotes and escapes and no tags:
    // they come back exactly as written.
    EXPECT_EQ(rendered->secret_providers.at("plain"), catalog.secret_providers.at("plain"));
    EXPECT_EQ(rendered->value_providers, catalog.value_providers);
    EXPECT_FALSE(rendered->value_providers.at("cluster-issuer").mapping.has_value());

    // Without providers the sections render empty and read back empty.
    auto bare = render_bundle_catalog(probe_catalog("[[ values.global.x ]]"), std::string("example.org"));
    ASSERT_TRUE(bare.has_value()) << to_string(bare.error());
    EXPECT_TRUE(bare->secret_providers.empty());
    EXPECT_TRUE(bare->value_providers.empty());
}

TEST(RenderBundleCatalog, PlaceholderLookalikesInTheCatalogStayAsWritten) {
    // Texts that look like the rendering's own stand-ins for tags.
    Bundle catalog = probe_catalog(json::array({"@@tmpltag0-0@@", "@@tmpltag1-0@@ [[ values.global.x ]]", "tmpltag2"}));
    auto rendered = render_bundle_catalog(catalog, std::string("example.org"));
    ASSERT_TRUE(rendered.has_value()) << to_string(rendered.error());
    EXPECT_EQ(rendered->values.at("probe"), json::array({"@@tmpltag0-0@@", "@@tmpltag1-0@@ 1", "tmpltag2"}));
}

}  // namespace
}  // namespace installer_commons::engine::catalog
