// installer-cel-evaluator: evaluates one map of a catalog's CEL expressions
// in a process of its own, so that an expression no bound of the evaluator
// foresaw costs at most this process, never the program that holds the
// operator's keys and passwords (transform.h). It reads the request on its
// standard input (transform_protocol.h), binds its data as `data`,
// evaluates the expressions in order, each with the evaluator's own bounds,
// converts each result to JSON within the bound of the map's results, and
// writes each expression's line as soon as it is done. It caps its own
// memory before it reads anything (base/separate_program_main.h); its time
// and its stop are kept by the program that started it, which ends it.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "commons/base/protocol_json.h"
#include "commons/base/resident_memory.h"
#include "commons/base/secret_text.h"
#include "commons/base/separate_program.h"
#include "commons/base/separate_program_main.h"
#include "commons/engine/catalog/transform_protocol.h"
#include "commons/platform/cel/evaluator.h"
#include "commons/platform/cel/expression.h"
#include "commons/platform/cel/json.h"

namespace base = installer_commons::base;
namespace catalog = installer_commons::engine::catalog;
namespace cel = installer_commons::platform::cel;

namespace {

// The data may hold secrets; its texts are overwritten before the memory
// goes back, where a later allocation of this process would find them. The
// texts are shared only within the bound tree, which this owns.
void wipe_cel_value(const cel::Value& value) {
    const auto wipe = [](const std::string& text) { base::wipe_memory(const_cast<char*>(text.data()), text.size()); };
    switch (value.kind()) {
        case cel::ValueKind::string: wipe(value.as_string()); break;
        case cel::ValueKind::bytes: wipe(value.as_bytes()); break;
        case cel::ValueKind::list:
            for (const cel::Value& element : value.as_list()) wipe_cel_value(element);
            break;
        case cel::ValueKind::map:
            // Keys too: the walk is the map's last use, its order no longer matters.
            for (const auto& [key, member] : value.as_map()) {
                wipe_cel_value(key);
                wipe_cel_value(member);
            }
            break;
        default: break;
    }
}

bool finish() { return base::write_separate_answer(catalog::end_line(base::peak_resident_bytes(::getpid()))); }

int evaluate(std::string& text) {
    auto request = catalog::decode_transform_request(text);
    // The request may hold secrets; it is wiped before its memory goes back.
    base::wipe_memory(text.data(), text.size());
    std::string().swap(text);
    if (!request) {
        // Never the parser's text: it may quote the data.
        std::fprintf(stderr, "%s: the request cannot be read\n", catalog::cel_evaluator_name.data());
        return base::separate_program_bad_request_exit;
    }
    auto bound = cel::value_from_json(request->data, catalog::max_transform_json_depth);
    base::wipe_json_strings(request->data);
    request->data = nullptr;
    if (!bound) return base::write_separate_answer(catalog::bind_failure_line(bound.error())) && finish() ? 0 : 1;
    const cel::Activation activation(std::move(*bound));
    struct WipeBound {
        const cel::Activation& activation;
        ~WipeBound() { wipe_cel_value(*activation.data()); }
    } wipe_bound{activation};

    // One bound for the results of all expressions together: each is
    // bounded on its own, but a map of many must not add up to an answer
    // without end.
    std::size_t result_budget = catalog::max_transform_result_bytes;
    for (const std::string& source : request->expressions) {
        std::string line;
        bool failed = false;
        auto parsed = cel::Expression::parse(source);
        if (!parsed) {
            line = catalog::error_line(catalog::TransformStage::parse, parsed.error());
            failed = true;
        } else if (auto result = cel::evaluate(*parsed, activation); !result) {
            line = catalog::error_line(catalog::TransformStage::evaluate, result.error());
            failed = true;
        } else if (request->mode == catalog::TransformMode::check) {
            line = catalog::passed_line();
        } else {
            std::size_t used = 0;
            auto converted = cel::value_to_json(*result, catalog::max_transform_json_depth, result_budget, &used);
            if (converted) {
                line = catalog::value_line(*converted);
                base::wipe_json_strings(*converted);
            }
            // The budget counts the value's text and elements; its line may
            // be longer still where its texts are escaped.
            if (converted && line.size() > result_budget)
                converted =
                    std::unexpected(cel::CelError{cel::CelErrorKind::limit_exceeded, "value too large for JSON", {}});
            if (!converted) {
                line = catalog::error_line(catalog::TransformStage::convert, converted.error());
                failed = true;
            } else {
                result_budget -= std::max(used, line.size());
            }
        }
        if (failed && base::separate_program_ran_out_of_memory()) return base::separate_program_out_of_memory_exit;
        const bool written = base::write_separate_answer(line);
        base::wipe_memory(line.data(), line.size());
        if (!written) return 1;
        if (failed && request->mode == catalog::TransformMode::apply) break;
    }
    return finish() ? 0 : 1;
}

}  // namespace

int main() {
    return base::separate_program_main(catalog::cel_evaluator_name.data(), catalog::max_transform_request_bytes,
                                       evaluate);
}
