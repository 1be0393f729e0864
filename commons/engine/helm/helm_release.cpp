#include "commons/engine/helm/helm_release.h"

#include <utility>
#include <variant>

#include "commons/engine/helm/helm_client.h"

namespace installer_commons::engine::helm {

using nlohmann::json;

HelmRelease HelmRelease::from_chart(const catalog::Chart& chart) {
    return from_chart(chart, chart.values.value_or(json()));
}

HelmRelease HelmRelease::from_chart(const catalog::Chart& chart, nlohmann::json values) {
    HelmRelease release;
    release.name = chart.name;
    release.location = chart.location;
    release.namespace_name = chart.namespace_.value_or("default");
    release.version = chart.version;
    release.timeout = chart.timeout && !chart.timeout->empty() ? *chart.timeout : std::string(default_release_timeout);
    release.values = std::move(values);
    return release;
}

HelmResult<std::string> HelmRelease::chart_reference() const {
    if (const auto* repository = std::get_if<catalog::ChartLocation::Repository>(&location.kind)) {
        std::string repository_part;
        if (repository_name) {
            repository_part = *repository_name;
        } else {
            auto derived = repository_name_from_url(repository->url);
            if (!derived) return std::unexpected(HelmError::other(std::move(derived.error())));
            repository_part = std::move(*derived);
        }
        return repository_part + "/" + name;
    }
    if (const auto* uri = std::get_if<catalog::ChartLocation::Uri>(&location.kind)) return uri->url.href();
    return std::get<catalog::ChartLocation::Local>(location.kind).path;
}

HelmResult<std::vector<std::string>> HelmRelease::helm_args(std::string_view subcommand,
                                                            std::string_view release_name) const {
    auto reference = chart_reference();
    if (!reference) return std::unexpected(reference.error());
    std::vector<std::string> args = {std::string(subcommand), std::string(release_name), std::move(*reference),
                                     "--namespace", namespace_name};
    if (create_namespace) args.emplace_back("--create-namespace");
    if (version) {
        args.emplace_back("--version");
        args.push_back(*version);
    }
    for (const auto& file : values_files) {
        args.emplace_back("--values");
        args.push_back(file.string());
    }
    if (wait) {
        args.emplace_back("--wait");
        args.emplace_back("--timeout");
        args.push_back(timeout);
    }
    for (const auto& [key, value] : set_values) {
        args.emplace_back("--set");
        args.push_back(key + "=" + value);
    }
    return args;
}

bool values_equal(const json& a, const json& b) {
    using Type = json::value_t;
    auto is_non_negative_integer = [](const json& v) {
        return v.type() == Type::number_unsigned || (v.type() == Type::number_integer && v.get<std::int64_t>() >= 0);
    };
    if (is_non_negative_integer(a) || is_non_negative_integer(b)) {
        if (!is_non_negative_integer(a) || !is_non_negative_integer(b)) return false;
        auto as_unsigned = [](const json& v) {
            return v.type() == Type::number_unsigned ? v.get<std::uint64_t>()
                                                     : static_cast<std::uint64_t>(v.get<std::int64_t>());
        };
        return as_unsigned(a) == as_unsigned(b);
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Type::null: return true;
        case Type::boolean: return a.get<bool>() == b.get<bool>();
        case Type::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case Type::number_integer: return a.get<std::int64_t>() == b.get<std::int64_t>();
        case Type::number_float: return a.get<double>() == b.get<double>();
        case Type::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!values_equal(a[i], b[i])) return false;
            return true;
        }
        case Type::object: {
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !values_equal(it.value(), *other)) return false;
            }
            return true;
        }
        default: return a == b;
    }
}

}  // namespace installer_commons::engine::helm
