#pragma once
// The field error report every input check answers with: field name to the
// list of rules that failed, or to the nested report of a sub-record. The
// front-end commands turn it into their JSON answer.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace installer_commons::config {

// A parameter of a failed rule: the offending input ("value") as a text or a
// number, the bounds ("min", "max") as numbers.
using FieldErrorParam = std::variant<std::string, std::int64_t, double, bool>;

// One failed rule.
struct FieldError {
    std::string code;                    // "domain_tld", "path_does_not_exist", ...
    std::optional<std::string> message;  // sentence for the operator; absent for some rules
    std::map<std::string, FieldErrorParam, std::less<>> params;

    FieldError() = default;
    explicit FieldError(std::string code_, std::optional<std::string> message_ = std::nullopt)
        : code(std::move(code_)), message(std::move(message_)) {}

    FieldError&& with_param(std::string name, FieldErrorParam value) && {
        params.insert_or_assign(std::move(name), std::move(value));
        return std::move(*this);
    }

    friend bool operator==(const FieldError&, const FieldError&) = default;
};

class FieldErrors;

// What a report holds under one field name: its errors in the order they were
// added, or the report of the sub-record the field holds.
class FieldErrorsEntry {
public:
    const std::vector<FieldError>* errors() const { return nested_ ? nullptr : &errors_; }
    const FieldErrors* nested() const { return nested_.get(); }

private:
    friend class FieldErrors;
    std::vector<FieldError> errors_;
    // Immutable once added, so copies of a report may share it.
    std::shared_ptr<const FieldErrors> nested_;
};

class FieldErrors {
public:
    // The field for errors about a record as a whole rather than one field.
    static constexpr std::string_view all_fields = "__all__";

    // Appends to the field's list, creating it when needed.
    void add(std::string_view field, FieldError error);
    // Adds a sub-record's report under the field holding the sub-record;
    // nothing is added when it has no errors.
    void add_nested(std::string_view field, FieldErrors nested);

    const FieldErrorsEntry* find(std::string_view field) const;
    // The errors of a list entry; null for a missing field or a nested one.
    const std::vector<FieldError>* errors(std::string_view field) const;

    // Every field whose entry is a list, each with its errors.
    std::vector<std::pair<std::string_view, const std::vector<FieldError>*>> field_errors() const;
    // Every entry, lists and nested alike.
    const std::map<std::string, FieldErrorsEntry, std::less<>>& entries() const { return entries_; }

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }

private:
    std::map<std::string, FieldErrorsEntry, std::less<>> entries_;
};

// A check's answer: nothing when the input passes, else a non-empty report.
using ValidationResult = std::optional<FieldErrors>;

}  // namespace installer_commons::config
