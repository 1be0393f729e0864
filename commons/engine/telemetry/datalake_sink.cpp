/*
 * Turns a telemetry event into a JSON body, posts it once and logs how that went. The constructor
 * settles the events URL and the client's limits; send then takes the times and an id, and
 * datalake_body wraps the object from event_data in a list of one record. Values inside that
 * object are strings, so lists are first turned into JSON text of their own. A failed delivery
 * ends in a log record and is not returned, so the caller has no result to check.
 */
#include "commons/engine/telemetry/datalake_sink.h"

#include "commons/base/log.h"
#include "commons/config/unicode_text.h"
#include "commons/platform/http/status.h"
#include "commons/platform/url/url.h"

namespace installer_commons::engine::telemetry {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact, and never throwing on text that is not UTF-8.
template <typename J>
std::string compact(const J& value) {
    return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

std::int64_t unix_millis(base::SystemTime time) {
    // The cast cuts off what is below a millisecond: 1.9996 s after the epoch gives 1999.
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// The list comes back as text, so in the finished body it is a quoted string with its inner quotes
// escaped, and a receiver has to parse it a second time.
std::string steps_text(const std::vector<StepRecord>& steps) {
    OrderedJson list = OrderedJson::array();
    for (const auto& step : steps) {
        // OrderedJson writes members in the order they are assigned, so the order of the lines
        // below is the order in the text. An unset duration or error category leaves its key out;
        // it is not written as null.
        OrderedJson object = OrderedJson::object();
        if (step.duration_ms) object["duration_ms"] = *step.duration_ms;
        if (step.error_category) object["error_category"] = *step.error_category;
        object["id"] = step.id;
        object["name"] = step.name;
        object["outcome"] = to_string(step.outcome);
        list.push_back(std::move(object));
    }
    return compact(list);
}

std::string bundles_text(const std::vector<BundleVersion>& bundles) {
    OrderedJson list = OrderedJson::array();
    // The library makes an object of a braced list whose items are pairs starting with a string,
    // which gives {"name":…,"version":…} for each bundle.
    for (const auto& bundle : bundles) list.push_back(OrderedJson{{"name", bundle.name}, {"version", bundle.version}});
    return compact(list);
}

std::string dependencies_text(const std::vector<DependencyVersion>& dependencies) {
    OrderedJson list = OrderedJson::array();
    // Each dependency becomes an array of two, with null in second place when the version is
    // unknown, as in [["a","1.0"],["b",null]]. Unlike an unset step member, the missing version
    // keeps its place.
    for (const auto& dependency : dependencies)
        list.push_back(OrderedJson::array(
            {dependency.name, dependency.version ? OrderedJson(*dependency.version) : OrderedJson(nullptr)}));
    return compact(list);
}

}  // namespace

nlohmann::json event_data(const TelemetryEvent& event) {
    Json data = Json::object();  // keys kept in ascending byte order
    // Tests whether a value is present, not whether it is empty: an optional holding "" is still
    // sent, while an empty deployment_id below is left out.
    auto text = [&data](const char* key, const std::optional<std::string>& value) {
        if (value) data[key] = *value;
    };
    // Numbers are sent as decimal text, so a count of 3 becomes "3" and a count of 0 is still sent
    // as "0".
    auto number = [&data](const char* key, const std::optional<std::uint64_t>& value) {
        if (value) data[key] = std::to_string(*value);
    };
    if (!event.bundles.empty()) data["bundles"] = bundles_text(event.bundles);
    if (!event.dependencies.empty()) data["dependencies"] = dependencies_text(event.dependencies);
    if (!event.deployment_id.empty()) data["deployment_id"] = event.deployment_id;
    text("domain", event.domain);
    text("error_category", event.error_category);
    text("failed_step", event.failed_step);
    text("install_kind", event.install_kind);
    text("install_mode", event.install_mode);
    data["installer_version"] = event.installer_version;
    number("k8s_cluster_size", event.k8s_cluster_size);
    text("k8s_version", event.k8s_version);
    text("provider", event.provider);
    text("ssl_option", event.ssl_option);
    if (!event.steps.empty()) data["steps"] = steps_text(event.steps);
    // The list is sent as JSON text, like the steps above.
    if (!event.validation_errors.empty()) data["validation_errors"] = compact(Json(event.validation_errors));
    number("vm_count", event.vm_count);
    return data;
}

std::string_view record_name(InstallerState state) {
    switch (state) {
        case InstallerState::complete: return "installer.installation_complete";
        case InstallerState::failed: return "installer.installation_failed";
        case InstallerState::canceled: return "installer.installation_canceled";
    }
    // Reached just for a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new state has no name here.
    return "";
}

std::string datalake_body(InstallerState state, const TelemetryEvent& event, const base::Uuid& id,
                          base::SystemTime time_triggered, base::SystemTime time_sent) {
    const Json sorted = event_data(event);
    OrderedJson data = OrderedJson::object();
    // Copies the sorted keys into an ordered object, which keeps them in that order between the
    // record's own members. get<std::string> throws on anything but a string, so a new member of
    // event_data has to be stored as text too.
    for (const auto& [key, value] : sorted.items()) data[key] = value.get<std::string>();
    OrderedJson record = OrderedJson::object();
    record["id"] = id.to_string();
    record["name"] = record_name(state);
    record["context_app_name"] = "installer";
    // Unlike the values inside data, the two times are written as JSON numbers.
    record["time_triggered"] = unix_millis(time_triggered);
    record["time_sent"] = unix_millis(time_sent);
    record["data"] = std::move(data);
    OrderedJson body = OrderedJson::object();
    body["records"] = OrderedJson::array({std::move(record)});
    return compact(body);
}

std::expected<std::string, std::string> events_url_for(std::string_view endpoint) {
    // White space around the endpoint is trimmed before parsing, so a stray line end in the
    // setting does no harm.
    auto parsed = platform::url::Url::parse(config::trim_white_space(endpoint));
    if (!parsed) return std::unexpected(parsed.error());
    // Without a host there is nothing to put the events path under, so this is an error even
    // though the text parsed.
    if (parsed->host().empty()) return std::unexpected("the URL has no host to take the events path");
    std::string url = parsed->scheme() + "://" + parsed->host();
    // A port is added only when the parsed URL reports one; 8443, for example, adds ":8443"
    // between the host and the path.
    if (parsed->port()) url += ":" + std::to_string(*parsed->port());
    url += events_path;
    return url;
}

// The clock is kept as a pointer, so it has to outlive the sink. The same time limit is given for
// connecting and for the whole request.
DatalakeSink::DatalakeSink(const TelemetryDestination& destination, base::Clock& clock)
    : client_(platform::http::ClientOptions{
          .connect_timeout = delivery_time_limit,
          .request_timeout = delivery_time_limit,
          // The reply is not read; this only keeps a talkative server in bounds.
          .max_reply_bytes = 1024 * 1024,
          .certificate_authority_pem = destination.certificate_authority_pem,
      }),
      clock_(&clock) {
    auto url = events_url_for(destination.endpoint);
    if (url) {
        events_url_ = std::move(*url);
    } else {
        // An unusable endpoint does not make construction fail: the reason goes to the debug log,
        // and send and events_url() then use the endpoint's text unchanged, without even the
        // trimming.
        base::log::debug(datalake_log_target, "Could not build datalake events URL ({}); using endpoint as-is",
                         url.error());
        events_url_ = destination.endpoint;
    }
}

void DatalakeSink::send(InstallerState state, TelemetryEvent event) {
    // Taken first, so that it marks the moment send was called.
    const base::SystemTime time_triggered = clock_->now();
    // A new id is drawn for each call, so sending the same event twice gives two distinct records.
    const base::Uuid id = base::Uuid::new_v4();
    // The body contains this time, so it has to be read before the body is built and the request
    // starts; it does not include the time spent on delivery.
    const base::SystemTime time_sent = clock_->now();
    const std::string body = datalake_body(state, event, id, time_triggered, time_sent);
    auto answer = client_.send({
        .method = "POST",
        .url = events_url_,
        .headers = {{"Content-Type", "application/json"}},
        .body = body,
    });
    // No usable reply came back; the log gets the error with its chain of causes, and the event is
    // not tried again.
    if (!answer) {
        base::log::warn(datalake_log_target, "Failed to deliver telemetry event to {}: {}", events_url_,
                        answer.error().chained_text());
    } else if (platform::http::is_success(answer->status)) {
        base::log::info(datalake_log_target, "Telemetry event delivered to {} ({})", events_url_,
                        platform::http::status_text(answer->status));
    } else {
        // The server did answer, but not with success. The event is dropped here as well, and the
        // status in the log is the only trace of it.
        base::log::warn(datalake_log_target, "Telemetry collector at {} returned non-success status {}", events_url_,
                        platform::http::status_text(answer->status));
    }
}

}  // namespace installer_commons::engine::telemetry
