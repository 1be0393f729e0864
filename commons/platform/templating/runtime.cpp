#include "commons/platform/templating/runtime.h"

#include "commons/platform/templating/failure.h"

#include <fmt/core.h>

#include <algorithm>

namespace installer_commons::platform::templating::detail {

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

std::uint32_t nesting_depth(const Value& value, const CallSite& site) {
    if (!value.is_json()) return 0;
    if (value.depth_bound() != Value::unknown_depth) return value.depth_bound();
    const auto limit = static_cast<std::uint32_t>(std::min<std::size_t>(site.nesting_limit(), UINT32_MAX - 2));
    std::size_t visited = 0;
    const std::uint32_t depth = detail::nesting_depth(value.json(), limit, visited);
    site.charge_items(visited);
    return depth;
}

std::uint32_t container_depth(std::uint32_t deepest_element, const CallSite& site) {
    if (deepest_element + std::size_t{1} > site.nesting_limit()) {
        raise(TemplateErrorKind::nesting_limit,
              fmt::format("a list or mapping would nest deeper than the limit of {}", site.nesting_limit()),
              site.template_name(), site.line);
    }
    return deepest_element + 1;
}

std::uint32_t container_depth(const std::vector<Value>& elements, const CallSite& site) {
    std::uint32_t deepest = 0;
    for (const Value& element : elements) deepest = std::max(deepest, nesting_depth(element, site));
    return container_depth(deepest, site);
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
