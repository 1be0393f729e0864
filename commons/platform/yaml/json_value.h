#pragma once
// A JSON value held by records that many files include, without pulling the
// JSON library's full header into each of them. Immutable once made; copies
// share it.

#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace installer_commons::platform::yaml {

class JsonValue {
public:
    JsonValue();  // null
    explicit JsonValue(nlohmann::json value);

    // Include <nlohmann/json.hpp> to use the value.
    const nlohmann::json& get() const { return *value_; }

    friend bool operator==(const JsonValue& a, const JsonValue& b);

private:
    std::shared_ptr<const nlohmann::json> value_;
};

}  // namespace installer_commons::platform::yaml
