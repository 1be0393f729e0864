#pragma once
// What one rendering carries into the filters, tests and functions it calls:
// the template's name and settings for error texts and bounds, the work
// budget every step is charged to, the stop it heeds wherever it charges, and
// a random source for the filters and functions that draw. Internal to the
// template engine.

#include "commons/platform/templating/failure.h"
#include "commons/platform/templating/template.h"
#include "commons/platform/templating/value.h"

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace installer_commons::platform::templating::detail {

class Runtime {
public:
    Runtime(const std::string& template_name, const TemplateSettings& settings, std::stop_token stop)
        : template_name_(template_name), settings_(settings), stop_(std::move(stop)) {}
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    const std::string& template_name() const { return template_name_; }
    const TemplateSettings& settings() const { return settings_; }

    // Spends `steps` of the work budget; past it, a work-limit error at
    // `line`. Every charge also heeds the stop, so that no template can keep
    // the rendering from seeing it: whatever a template does, it is charged
    // for. The stop is one atomic load; a clock read per step would cost more
    // than many steps do.
    void charge(std::size_t steps, std::size_t line) {
        steps_ += steps;
        if (steps_ > settings_.max_work_steps) work_limit(line);
        heed_stop(line);
    }
    // Past a requested stop (or the time limit, which requests it), a
    // stopped error at `line`: for a loop whose every turn looks, whether or
    // not its work is charged.
    void heed_stop(std::size_t line) const {
        if (stop_.stop_requested()) stopped(line);
    }

    // Seeded on first use, so renderings that draw nothing pay nothing.
    std::mt19937_64& random();

    // A namespace, and a loop whose changed() was given an object, are the
    // values a template can make hold themselves (`[% set ns.me = ns %]`);
    // the rendering's end empties every one it made, so no such cycle
    // outlives it.
    void made_changeable(const std::shared_ptr<Object>& object) { changeable_.push_back(object); }

private:
    [[noreturn]] void work_limit(std::size_t line) const;
    [[noreturn]] void stopped(std::size_t line) const;

    const std::string& template_name_;
    const TemplateSettings& settings_;
    const std::stop_token stop_;
    std::size_t steps_ = 0;
    std::optional<std::mt19937_64> random_;
    std::vector<std::weak_ptr<Object>> changeable_;
};

// Where a filter, test or function runs, for its errors, bounds and budget.
struct CallSite {
    Runtime& runtime;
    std::size_t line;
    // Inside an autoescape block: output is escaped, and the filters that
    // build HTML (join, replace, xmlattr, urlize) give safe texts as Jinja's
    // do there.
    bool autoescape;

    const std::string& template_name() const { return runtime.template_name(); }
    std::size_t max_bytes() const { return runtime.settings().max_output_bytes; }
    std::size_t nesting_limit() const { return runtime.settings().nesting_limit; }
    void charge(std::size_t steps = 1) const { runtime.charge(steps, line); }
    void heed_stop() const { runtime.heed_stop(line); }
    // A step is about what evaluating an expression costs. Going through
    // items or text is cheaper: a step for every 16 items or 64 bytes.
    void charge_items(std::size_t count) const { runtime.charge(1 + count / 16, line); }
    void charge_text(std::size_t bytes) const { runtime.charge(1 + bytes / 64, line); }
    // Looking for a text in another may compare what is sought at every
    // place: a pass over the text for every 64 bytes sought, rounded up. The
    // C library's search, at its slowest (the last bytes sought found at
    // every place, the first not), takes about four times a pass's time.
    void charge_search(std::size_t text, std::size_t sought) const { charge_text(4 * text * ((sought + 63) / 64)); }
    // Finding a key among a mapping's `entries` compares it, byte by byte,
    // with a key at each level of the mapping's tree.
    void charge_lookup(std::size_t key, std::size_t entries) const {
        charge_text(key * static_cast<std::size_t>(std::bit_width(entries) + 1));
    }
    // What reading two values side by side went through (see Reading):
    // comparing two values costs about twice what going through one does.
    void charge_read(const Reading& reading) const { runtime.charge(1 + reading.items / 8 + reading.bytes / 64, line); }
    // What a rendering makes is charged by its size: a step for every 16
    // bytes of text, and 4 for every value made (a value of a list, or one
    // taken out of it, holds 64 bytes or more). All a rendering can hold at
    // once it has made, so its memory stays within 16 bytes a step of the
    // budget (160 MB for the default budget), however its values are kept.
    void charge_made(std::size_t bytes) const { runtime.charge(1 + bytes / 16, line); }
    void charge_made_items(std::size_t count) const { runtime.charge(1 + count * 4, line); }
};

// The arguments of a call as written: positional ones first, then keywords.
struct Arguments {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> keywords;
};

// A callable object: the global functions, macros, the loop of a recursive
// for block, joiners and the methods of loops and cyclers.
class Callable : public Object {
public:
    bool is_callable() const override { return true; }
    virtual Value call(Arguments arguments, const CallSite& site) = 0;
};

// Where `sought` first occurs in `text` at or after `from`, or npos. The C
// library's search is linear in the text where std::string's find compares
// the whole of what is sought at every place its first byte occurs.
std::size_t find_text(std::string_view text, std::string_view sought, std::size_t from);

[[noreturn]] void invalid(const CallSite& site, std::string detail);
// The error of using `value`, which is undefined.
[[noreturn]] void undefined_error(const CallSite& site, const Value& value);
// Fails with a size-limit error when a string or list of `size` bytes or
// items would pass the bound.
void check_size(std::size_t size, const CallSite& site);
// The text of `json` as the output shows it (see append_printed), failing
// before a list or mapping whose text would pass the size bound is written.
std::string printed_within(const Json& json, const CallSite& site);
void append_printed_within(std::string& out, const Json& json, const CallSite& site);
// Appends `text` to `out`, HTML-escaped when `escape` is set, failing before
// the result would pass the size bound; the bytes made are charged.
void append_within(std::string& out, std::string_view text, bool escape, const CallSite& site);
// The extent of a value, measured (and the measuring charged) when the
// value does not know it.
Extent extent_of(const Value& value, const CallSite& site);
// The extent of a list or mapping holding `elements`, failing when it would
// nest deeper than the limit (values a template builds stay shallow enough to
// print, compare and copy without exhausting the stack) or weigh more than
// the size bound allows (a weight stands for 64 bytes or more). Charges
// making the copies of the elements it will hold.
Extent container_extent(const std::vector<Value>& elements, const CallSite& site);
Extent container_extent(Extent contents, const CallSite& site);
// The same for a mapping of these keys and values: its keys are text it
// holds and copies as well.
Extent mapping_extent(const std::vector<std::pair<std::string, Value>>& entries, const CallSite& site);
// Fails before `count` items are made one by one (iterating a text, a list
// or a mapping): charges them, and refuses more than the size bound allows
// for values of this engine's size.
void check_item_count(std::size_t count, const CallSite& site);

// equal() and order() of two values, charged by what they read.
bool equal_charged(const Value& left, const Value& right, const CallSite& site);
std::optional<std::partial_ordering> order_charged(const Json& left, const Json& right, const CallSite& site);

// The JSON value of a value about to be stored in a list or mapping: the
// undefined value cannot be, and neither can the engine's objects, which
// have no JSON form.
const Json& storable(const Value& value, const CallSite& site);

}  // namespace installer_commons::platform::templating::detail
