#include "commons/platform/yaml/json_value.h"

#include <nlohmann/json.hpp>

namespace installer_commons::platform::yaml {

namespace {
const std::shared_ptr<const nlohmann::json>& null_value() {
    static const auto value = std::make_shared<const nlohmann::json>();
    return value;
}
}  // namespace

JsonValue::JsonValue() : value_(null_value()) {}

JsonValue::JsonValue(nlohmann::json value) : value_(std::make_shared<const nlohmann::json>(std::move(value))) {}

bool operator==(const JsonValue& a, const JsonValue& b) { return a.value_ == b.value_ || *a.value_ == *b.value_; }

}  // namespace installer_commons::platform::yaml
