/*
 * Builds and reads a report that maps each field name to either a list of errors or one nested
 * report. Both adders create the entry on first use, and the readers tell the two forms apart by
 * whether the nested pointer is set.
 */
#include "commons/config/validation.h"

#include <cassert>

namespace installer_commons::config {

void FieldErrors::add(std::string_view field, FieldError error) {
    auto it = entries_.find(field);
    if (it == entries_.end()) it = entries_.emplace(std::string(field), FieldErrorsEntry{}).first;
    // Each field name is used with one form only; the checks never mix them.
    assert(!it->second.nested_ && "list error added to a nested field");
    it->second.errors_.push_back(std::move(error));
}

void FieldErrors::add_nested(std::string_view field, FieldErrors nested) {
    if (nested.empty()) return;
    auto it = entries_.find(field);
    if (it == entries_.end()) it = entries_.emplace(std::string(field), FieldErrorsEntry{}).first;
    assert(it->second.errors_.empty() && "nested report added to a list field");
    // A second nested report for the same field replaces the first; the two are not merged.
    it->second.nested_ = std::make_shared<const FieldErrors>(std::move(nested));
}

const FieldErrorsEntry* FieldErrors::find(std::string_view field) const {
    auto it = entries_.find(field);
    return it == entries_.end() ? nullptr : &it->second;
}

const std::vector<FieldError>* FieldErrors::errors(std::string_view field) const {
    const FieldErrorsEntry* entry = find(field);
    return entry ? entry->errors() : nullptr;
}

// The views and pointers lead into `entries_`, so they must not outlive this report. Fields come
// in the map's name order.
std::vector<std::pair<std::string_view, const std::vector<FieldError>*>> FieldErrors::field_errors() const {
    std::vector<std::pair<std::string_view, const std::vector<FieldError>*>> lists;
    for (const auto& [field, entry] : entries_) {
        if (const auto* errors = entry.errors()) lists.emplace_back(field, errors);
    }
    return lists;
}

}  // namespace installer_commons::config
