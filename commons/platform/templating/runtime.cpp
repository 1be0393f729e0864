/*
 * Holds a rendering to its limits of work, size and nesting, and raises a template error where one
 * is passed. The steps are counted in one Runtime, which the filters, tests and functions reach
 * through their CallSite. Helpers that make text or containers check the size first and then
 * charge for it, so a value that is too large is refused before it is built. Where a cost is known
 * only afterwards, as in measuring or comparing, the charge follows the work.
 */
#include "commons/platform/templating/runtime.h"

#include "commons/base/utf8.h"
#include "commons/platform/templating/failure.h"
#include "commons/platform/templating/globals.h"
#include "commons/platform/templating/python_text.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>

namespace installer_commons::platform::templating::detail {

// The list holds weak pointers, so it keeps nothing alive by itself, and lock() gives nothing for
// an object already gone. `object` holds each one while it is emptied; without it, an object held
// only by itself could be destroyed in the middle of its own drop_values().
Runtime::~Runtime() {
    // Emptying one object can end another it alone held: that one's
    // pointer has expired by the time it comes up.
    for (const auto& made : changeable_)
        if (auto object = made.lock()) object->drop_values();
}

// Joins two 32-bit draws into one 64-bit seed: 1 and 2 give 0x100000002. Later calls return the
// same generator, so draws within a rendering continue one sequence.
std::mt19937_64& Runtime::random() {
    if (!random_) {
        std::random_device device;
        random_.emplace((static_cast<std::uint64_t>(device()) << 32) ^ device());
    }
    return *random_;
}

// Reached when the sum of steps is above the limit; a rendering that spends exactly the limit
// still passes.
void Runtime::work_limit(std::size_t line) const {
    raise(TemplateErrorKind::work_limit,
          fmt::format("rendering takes more than the limit of {} steps", settings_.max_work_steps), template_name_,
          line);
}

void Runtime::stopped(std::size_t line) const {
    raise(TemplateErrorKind::stopped, "rendering was stopped", template_name_, line);
}

// A `from` past the end is refused first, as the remaining length would wrap below zero. An empty
// `sought` is found at `from`, even at the very end. The result counts from the start of `text`,
// not from `from`: "b" in "abcb" from 2 gives 3.
std::size_t find_text(std::string_view text, std::string_view sought, std::size_t from) {
    if (from > text.size()) return std::string_view::npos;
    if (sought.empty()) return from;
    const void* found = memmem(text.data() + from, text.size() - from, sought.data(), sought.size());
    return found == nullptr ? std::string_view::npos
                            : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
}

void invalid(const CallSite& site, std::string detail) {
    raise(TemplateErrorKind::invalid_operation, std::move(detail), site.template_name(), site.line);
}

void undefined_error(const CallSite& site, const Value& value) {
    raise(TemplateErrorKind::undefined_value, value.undefined_reason(), site.template_name(), site.line);
}

// A size equal to the limit passes. Callers give the size a result would have, so that the failure
// comes before the memory is taken.
void check_size(std::size_t size, const CallSite& site) {
    if (size > site.max_bytes()) {
        raise(TemplateErrorKind::size_limit,
              fmt::format("a value of {} bytes or items exceeds the limit of {}", size, site.max_bytes()),
              site.template_name(), site.line);
    }
}

// Values that are not JSON count with the default Extent, and a value that knows its extent costs
// nothing here. Otherwise the whole value is walked, and the charge follows because the weight is
// known only then.
Extent extent_of(const Value& value, const CallSite& site) {
    if (!value.is_json()) return Extent{};
    if (auto known = value.extent()) return *known;
    // Clamped before narrowing to 32 bits, where a limit of 4294967296 would otherwise become 0.
    const auto limit = static_cast<std::uint32_t>(std::min<std::size_t>(site.nesting_limit(), UINT32_MAX - 2));
    const Extent extent = measure(value.json(), limit);
    site.charge_items(extent.weight);
    return extent;
}

// `contents` has the depth of the deepest element and the weight of all together; the container
// adds one to each. With a nesting limit of 3, contents of depth 2 pass and depth 3 fails. The
// weight test refuses equality because of that added one: with a bound of 6400 bytes, contents of
// weight 99 make a container of 100, and 100 is refused.
Extent container_extent(Extent contents, const CallSite& site) {
    if (contents.depth + std::size_t{1} > site.nesting_limit()) {
        raise(TemplateErrorKind::nesting_limit,
              fmt::format("a list or mapping would nest deeper than the limit of {}", site.nesting_limit()),
              site.template_name(), site.line);
    }
    // A weight stands for a value or 64 bytes of text, each taking 64 bytes
    // or more: many short texts weigh little by their length alone.
    if (contents.weight >= site.max_bytes() / 64) {
        raise(TemplateErrorKind::size_limit,
              fmt::format("a list or mapping of {} values and texts would exceed the limit of {} bytes",
                          contents.weight, site.max_bytes()),
              site.template_name(), site.line);
    }
    site.charge_made_items(contents.weight);
    return Extent{contents.depth + 1, contents.weight + 1};
}

// Depth is the maximum over the elements and weight their sum, so an empty list comes out with
// depth 1 and weight 1.
Extent container_extent(const std::vector<Value>& elements, const CallSite& site) {
    Extent contents{0, 0};
    for (const Value& element : elements) {
        const Extent inner = extent_of(element, site);
        contents.depth = std::max(contents.depth, inner.depth);
        contents.weight += inner.weight;
    }
    return container_extent(contents, site);
}

Extent mapping_extent(const std::vector<std::pair<std::string, Value>>& entries, const CallSite& site) {
    Extent contents{0, 0};
    for (const auto& [key, value] : entries) {
        const Extent inner = extent_of(value, site);
        contents.depth = std::max(contents.depth, inner.depth);
        // Whole blocks of 64 bytes count for a key: one of 130 bytes adds 2, one under 64 adds
        // nothing beyond its value's weight.
        contents.weight += inner.weight + key.size() / 64;
    }
    return container_extent(contents, site);
}

void check_item_count(std::size_t count, const CallSite& site) {
    // An item costs about this many bytes while it lives (a character of a
    // text taken apart, twice as many).
    constexpr std::size_t item_bytes = 128;
    // With a bound of 1048576 bytes, 8192 items pass and 8193 are refused. The refusal comes
    // before the charge, so it is reported as a size limit and not as a work limit.
    if (count > site.max_bytes() / item_bytes) {
        raise(TemplateErrorKind::size_limit,
              fmt::format("{} items exceed the limit of {} items a value may be taken apart into", count,
                          site.max_bytes() / item_bytes),
              site.template_name(), site.line);
    }
    site.charge_made_items(count);
}

namespace {

// At least the length of the JSON text nlohmann writes for a string (its
// quotes and escapes, U+FFFD for each byte of an invalid sequence).
std::size_t printed_string_size(std::string_view text) {
    // Starts with the two quotes: a"b counts 2 + 1 + 2 + 1 = 6.
    std::size_t size = 2;
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            size += byte < 0x20 ? 6 : (byte == '"' || byte == '\\') ? 2 : 1;
            ++at;
            continue;
        }
        const std::size_t start = at;
        // decode_utf8 moves `at` past what it read, so the difference is the sequence's length. An
        // invalid one counts 3, the bytes of U+FFFD in UTF-8.
        size += base::decode_utf8(text, at) ? at - start : 3;
    }
    return size;
}

// At least the length of the compact JSON text of `json`, counted no
// further than just past `limit`.
std::size_t printed_size(const Json& json, std::size_t limit) {
    switch (json.type()) {
        case Json::value_t::string: return printed_string_size(json.get_ref<const std::string&>());
        case Json::value_t::array:
        case Json::value_t::object: {
            std::size_t size = 2;
            // Stops once the count passes the limit, so a huge list is not walked to its end just
            // to be refused.
            for (auto it = json.begin(); it != json.end() && size <= limit; ++it) {
                // The 1 is for a comma, counted for the first element too. With 24 for a number,
                // {"a":1} is estimated at 2 + 25 + 4 = 31 bytes, though it takes 7.
                size += 1 + printed_size(*it, limit);
                // Adds the colon and the key. key() may be asked of an object's iterator only; on
                // an array nlohmann throws.
                if (json.is_object()) size += 1 + printed_string_size(it.key());
            }
            return size;
        }
        // The longest number: -1.7976931348623157e+308.
        default: return 24;
    }
}

// A list or mapping is written whole before it can be measured, so its
// text is estimated first.
void check_printed(const Json& json, std::size_t room, const CallSite& site) {
    if (!json.is_array() && !json.is_object()) return;
    const std::size_t size = printed_size(json, room);
    site.charge_text(size);
    // The bound less `room` is what the output already holds, so the error names the whole size:
    // with a bound of 1000, 900 bytes written and an estimate of 150, it reports 1050.
    if (size > room) check_size(site.max_bytes() - room + size, site);
}

}  // namespace

std::string printed_within(const Json& json, const CallSite& site) {
    std::string out;
    append_printed_within(out, json, site);
    return out;
}

void append_printed_within(std::string& out, const Json& json, const CallSite& site) {
    // The min keeps `room` at 0 when `out` is already past the bound, where a plain subtraction
    // would wrap to a huge number.
    const std::size_t room = site.max_bytes() - std::min(out.size(), site.max_bytes());
    if (json.is_string()) {
        // A text on its own is appended as it is, without quotes or JSON escapes.
        append_within(out, json.get_ref<const std::string&>(), false, site);
        return;
    }
    check_printed(json, room, site);
    const std::size_t before = out.size();
    append_printed(out, json);
    // Measures what was really written, which also covers numbers and other plain values that
    // check_printed lets through unmeasured.
    check_size(out.size(), site);
    site.charge_made(out.size() - before);
}

void append_within(std::string& out, std::string_view text, bool escape, const CallSite& site) {
    // The escaped length is computed first, so that no escaped copy is built for a text that would
    // not fit.
    const std::size_t size = escape ? html_escaped_size(text) : text.size();
    check_size(out.size() + size, site);
    site.charge_made(size);
    if (escape) out += html_escaped(text);
    else out += text;
}

// The comparison notes in `reading` how much it went through, and the charge comes after it, so an
// early difference costs little.
bool equal_charged(const Value& left, const Value& right, const CallSite& site) {
    Reading reading;
    const bool same = equal(left, right, reading);
    site.charge_read(reading);
    return same;
}

std::optional<std::partial_ordering> order_charged(const Json& left, const Json& right, const CallSite& site) {
    Reading reading;
    auto ordering = order(left, right, reading);
    site.charge_read(reading);
    return ordering;
}

// Gives back a reference obtained from `value`, so the caller has to copy it while `value` lives.
const Json& storable(const Value& value, const CallSite& site) {
    if (value.is_undefined()) {
        // A lenient undefined value fails as an invalid operation with its reason quoted, any
        // other as an undefined value. Both calls throw, so json() is not reached for either.
        if (value.is_lenient_undefined())
            invalid(site, "a list or mapping cannot hold an undefined value (" + value.undefined_reason() + ")");
        undefined_error(site, value);
    }
    if (value.is_object()) invalid(site, fmt::format("a list or mapping cannot hold {}", value.object().kind_phrase()));
    return value.json();
}

}  // namespace installer_commons::platform::templating::detail
