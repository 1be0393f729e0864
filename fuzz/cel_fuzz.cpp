// CEL: compile and evaluate over a small `data` under the default limits and
// a time limit, as the evaluator's process has one: a loop of matches RE2
// runs off its DFA is charged by its texts alone and ends there, well within
// libFuzzer's timeout.
#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/base/concurrency.h"
#include "commons/platform/cel/evaluator.h"
#include "commons/platform/cel/expression.h"
#include "commons/platform/cel/json.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace installer_commons::platform::cel;
    static const Value context = *value_from_json(nlohmann::json{
        {"name", "core"}, {"replicas", 3}, {"ratio", 0.5}, {"tags", {"a", "b"}}, {"spec", {{"namespace", "x"}}}});
    auto parsed = Expression::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    (void)evaluate(*parsed, Activation(context), {}, {},
                   installer_commons::base::Deadline::after(std::chrono::seconds(2)));
    return 0;
}
