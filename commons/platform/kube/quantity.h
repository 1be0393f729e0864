#pragma once
// Kubernetes resource quantities ("500m", "4Gi", "1.5e3"): the notation of the
// Kubernetes API, checked and turned into a number. The catalog keeps the
// text exactly as written; the number serves only where a caller compares or
// sums needs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace installer_commons::platform::kube {

// A parsed quantity: sign * digits * 10^decimal_exponent * 2^binary_exponent,
// where digits holds the significant decimal digits without leading zeros
// ("0" for zero).
struct QuantityValue {
    bool negative = false;
    std::string digits = "0";
    int decimal_exponent = 0;
    int binary_exponent = 0;

    // The value as a floating-point number (cores for cpu, bytes for memory
    // and storage); precise enough for display and resource comparisons.
    double as_double() const;

    friend bool operator==(const QuantityValue&, const QuantityValue&) = default;
};

// Parses the full text. Faults: "quantity parsing failed" when the text does
// not follow the notation, "decimal parsing failed" when its number has more
// significant digits or a larger exponent than a quantity can carry.
std::expected<QuantityValue, std::string> parse_quantity(std::string_view text);

// The value rounded down to a whole number (the whole bytes of a memory
// quantity), computed from its exact digits: "1.5Gi" gives 1610612736.
// Nothing when the value is negative or does not fit 64 bits.
std::optional<std::uint64_t> whole_floor(const QuantityValue& value);

// The plain decimal form of a value without suffix ("1500", "0.25", "-3"), as
// the Kubernetes notation accepts it back; a value whose plain form would hold
// more significant digits than a quantity carries keeps its binary suffix
// ("9999999999999Pi"), so what is written always parses back.
std::string write_quantity(const QuantityValue& value);

}  // namespace installer_commons::platform::kube
