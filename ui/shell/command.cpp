/*
 * Funnels every way of answering a call into send, which empties the sink before calling it, so a
 * later answer or the destructor finds nothing left to do.
 */
#include "ui/shell/command.h"

#include <nlohmann/json.hpp>

namespace installer_ui_lib::shell {

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        if (sink_) send(false, nlohmann::json("command dropped without an answer").dump());
        sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
}

Reply::~Reply() {
    if (sink_) send(false, nlohmann::json("command dropped without an answer").dump());
}

void Reply::resolve(const nlohmann::json& value) {
    // Invalid UTF-8 inside a string becomes U+FFFD; with the default error handler dump would
    // throw instead.
    send(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Reply::resolve_json_text(std::string json_text) {
    if (!nlohmann::json::accept(json_text)) {
        reject_text("the command's answer is not one JSON value");
        return;
    }
    send(true, std::move(json_text));
}

void Reply::reject(const nlohmann::json& value) {
    send(false, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Reply::reject_text(std::string_view text) { reject(nlohmann::json(std::string(text))); }

void Reply::send(bool ok, std::string json) {
    if (!sink_) return;
    auto sink = std::move(sink_);
    // A moved-from std::function is left in an unspecified state, so this assignment is what makes
    // answered() reliably true.
    sink_ = nullptr;
    sink(ok, std::move(json));
}

}  // namespace installer_ui_lib::shell
