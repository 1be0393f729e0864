#include "commons/platform/templating/runtime.h"

#include "commons/platform/templating/failure.h"
#include "commons/platform/templating/globals.h"

#include <fmt/core.h>

#include <algorithm>

namespace installer_commons::platform::templating::detail {

Runtime::~Runtime() {
    // Emptying one namespace can end another it alone held: that one's
    // pointer has expired by the time it comes up.
    for (const auto& made : namespaces_)
        if (auto names = made.lock()) names->clear();
}

std::mt19937_64& Runtime::random() {
    if (!random_) {
        std::random_device device;
        random_.emplace((static_cast<std::uint64_t>(device()) << 32) ^ device());
    }
    return *random_;
}

void Runtime::work_limit(std::size_t line) const {
    raise(TemplateErrorKind::work_limit,
          fmt::format("rendering takes more than the limit of {} steps", settings_.max_work_steps), template_name_,
          line);
}

void invalid(const CallSite& site, std::string detail) {
    raise(TemplateErrorKind::invalid_operation, std::move(detail), site.template_name(), site.line);
}

void undefined_error(const CallSite& site, const Value& value) {
    raise(TemplateErrorKind::undefined_value, value.undefined_reason(), site.template_name(), site.line);
}

void check_size(std::size_t size, const CallSite& site) {
    if (size > site.max_bytes()) {
        raise(TemplateErrorKind::size_limit,
              fmt::format("a value of {} bytes or items exceeds the limit of {}", size, site.max_bytes()),
              site.template_name(), site.line);
    }
}

Extent extent_of(const Value& value, const CallSite& site) {
    if (!value.is_json()) return Extent{};
    if (auto known = value.extent()) return *known;
    const auto limit = static_cast<std::uint32_t>(std::min<std::size_t>(site.nesting_limit(), UINT32_MAX - 2));
    const Extent extent = measure(value.json(), limit);
    site.charge_items(extent.weight);
    return extent;
}

Extent container_extent(Extent contents, const CallSite& site) {
    if (contents.depth + std::size_t{1} > site.nesting_limit()) {
        raise(TemplateErrorKind::nesting_limit,
              fmt::format("a list or mapping would nest deeper than the limit of {}", site.nesting_limit()),
              site.template_name(), site.line);
    }
    site.charge_items(contents.weight);
    return Extent{contents.depth + 1, contents.weight + 1};
}

Extent container_extent(const std::vector<Value>& elements, const CallSite& site) {
    Extent contents{0, 0};
    for (const Value& element : elements) {
        const Extent inner = extent_of(element, site);
        contents.depth = std::max(contents.depth, inner.depth);
        contents.weight += inner.weight;
    }
    return container_extent(contents, site);
}

void check_item_count(std::size_t count, const CallSite& site) {
    // An item costs about this many bytes while it lives.
    constexpr std::size_t item_bytes = 64;
    if (count > site.max_bytes() / item_bytes) {
        raise(TemplateErrorKind::size_limit,
              fmt::format("{} items exceed the limit of {} items a value may be taken apart into", count,
                          site.max_bytes() / item_bytes),
              site.template_name(), site.line);
    }
    site.charge_items(count);
}

const Json& storable(const Value& value, const CallSite& site) {
    if (value.is_undefined()) {
        if (value.is_lenient_undefined())
            invalid(site, "a list or mapping cannot hold an undefined value (" + value.undefined_reason() + ")");
        undefined_error(site, value);
    }
    if (value.is_object()) invalid(site, fmt::format("a list or mapping cannot hold {}", value.object().kind_phrase()));
    return value.json();
}

}  // namespace installer_commons::platform::templating::detail
