/*
 * Describes one chart release, turns it into helm's arguments, and tells whether the values helm
 * reports are the ones a deploy would send. The one-argument from_chart writes the chart's values
 * as text and hands over to the other overload, which copies the fields. helm_args takes its third
 * argument from chart_reference and passes on its failure. values_equal depends on the values text
 * having the form dump() writes.
 */
#include "commons/engine/helm/helm_release.h"

#include <memory>
#include <utility>
#include <variant>

#include "commons/engine/helm/helm_client.h"

namespace installer_commons::engine::helm {

using nlohmann::json;

HelmResult<HelmRelease> HelmRelease::from_chart(const catalog::Chart& chart) {
    std::string values;
    try {
        // dump() throws on text that is not UTF-8; the catch turns that into a parse error, with
        // the library's prefix left in the message.
        values = chart.values ? chart.values->dump() : "null";
    } catch (const json::exception& error) {
        return std::unexpected(HelmError::parse(error.what()));
    }
    return from_chart(chart, std::move(values));
}

HelmRelease HelmRelease::from_chart(const catalog::Chart& chart, std::string values) {
    // Fields not assigned below keep their defaults: no values files, set values or repository
    // name, and create_namespace and wait on.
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
        // Presence decides, not content: an empty name is still used and gives "/redis".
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
    // std::get throws if the location holds some other alternative, so a new kind of location
    // needs its own branch above.
    return std::get<catalog::ChartLocation::Local>(location.kind).path;
}

// The `values` text is not looked at here; it reaches helm only if its file's path is in
// values_files.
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
    // The order is kept because helm lets a later values file override an earlier one.
    for (const auto& file : values_files) {
        args.emplace_back("--values");
        args.push_back(file.string());
    }
    // The timeout goes out only together with --wait; without waiting it is dropped.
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

namespace {

// Takes the serializer's output and only compares it with the given text.
class TextComparison final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit TextComparison(std::string_view given) : given_(given) {}

    void write_character(char c) override { write_characters(&c, 1); }
    void write_characters(const char* text, std::size_t length) override {
        // at_ moves only over matched text, so it never passes the end and substr cannot throw.
        // Near the end substr gives a shorter piece, which fails to match. After one mismatch the
        // rest is ignored.
        if (same_ && given_.substr(at_, length) == std::string_view(text, length)) at_ += length;
        else same_ = false;
    }
    // The position test refuses a given text that goes on after the written one ends.
    bool same() const { return same_ && at_ == given_.size(); }

private:
    std::string_view given_;
    std::size_t at_ = 0;
    bool same_ = true;
};

}  // namespace

bool values_equal(const json& reported, std::string_view given) {
    // The serializer takes a shared pointer to its output; this copy is kept to ask for the result
    // afterwards.
    auto comparison = std::make_shared<TextComparison>(given);
    try {
        nlohmann::detail::serializer<json> writer(comparison, ' ', json::error_handler_t::strict);
        // Not pretty, no ASCII escaping, no indent: the settings of a plain dump(). Any other
        // choice would make equal values look changed.
        writer.dump(reported, false, false, 0);
    } catch (const json::exception&) {
        // Reported values the writer refuses (a text that is not UTF-8)
        // cannot be the text helm was given.
        return false;
    }
    return comparison->same();
}

}  // namespace installer_commons::engine::helm
