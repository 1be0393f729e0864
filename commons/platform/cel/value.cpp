/*
 * Orders, matches, looks up and prints the language's values. Integers, unsigned integers and
 * doubles go through one exact numeric comparison, on which ordering, equality and the order of
 * map keys all rest, so 1, 1u and 1.0 agree everywhere. Key lookup first turns a whole double into
 * an integer, because doubles are not keys themselves. Equality is one recursive walk behind two
 * entry points, with and without a cost meter; with one, a false result means "different" only if
 * the meter has not refused. The printer recurses through lists and maps in the same way.
 */
#include "commons/platform/cel/value.h"

#include "commons/platform/cel/functions.h"
#include "commons/platform/cel/time.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace installer_commons::platform::cel {
namespace {

std::partial_ordering compare_int_uint(std::int64_t a, std::uint64_t b) {
    // The sign is settled first, because the cast below would turn -1 into 2^64-1 and make it the
    // larger.
    if (a < 0) return std::partial_ordering::less;
    return static_cast<std::uint64_t>(a) <=> b;
}

// Exact comparison of an integer with a double: no rounding of large
// integers into doubles, so 2^53+1 stays greater than 2^53.
std::partial_ordering compare_int_double(std::int64_t a, double b) {
    // NaN must leave before the range checks: it would pass both of them, and casting it to an
    // integer is undefined.
    if (std::isnan(b)) return std::partial_ordering::unordered;
    // 2^63 is exact as a double, while the largest int64 is not and would round up to it.
    // Everything that gets past both bounds fits the cast, -2^63 included.
    if (b >= 9223372036854775808.0) return std::partial_ordering::less;
    if (b < -9223372036854775808.0) return std::partial_ordering::greater;
    const double whole = std::trunc(b);
    const auto whole_int = static_cast<std::int64_t>(whole);
    // Whole parts that differ decide alone, since truncation never moves b past an integer.
    // Otherwise the fraction decides: for 3 and 3.5 it is 0 against 0.5, less; for -3 and -3.5 it
    // is 0 against -0.5, greater.
    if (a != whole_int) return a <=> whole_int;
    return 0.0 <=> (b - whole);
}

std::partial_ordering compare_uint_double(std::uint64_t a, double b) {
    if (std::isnan(b)) return std::partial_ordering::unordered;
    // Any negative double lies below every unsigned value and must not reach the cast. Negative
    // zero is not below 0 and goes on to compare equal to 0.
    if (b < 0) return std::partial_ordering::greater;
    // 2^64, again the first double that no longer fits.
    if (b >= 18446744073709551616.0) return std::partial_ordering::less;
    const double whole = std::trunc(b);
    const auto whole_uint = static_cast<std::uint64_t>(whole);
    if (a != whole_uint) return a <=> whole_uint;
    return 0.0 <=> (b - whole);
}

// Swaps less and greater and leaves equivalent and unordered as they are, so each mixed pair needs
// a helper for one direction only.
std::partial_ordering reverse(std::partial_ordering o) { return 0 <=> o; }

// No value means that an operand is not a number; a NaN gives a value, unordered. Callers that
// have checked both kinds may therefore dereference the result.
std::optional<std::partial_ordering> compare_numbers(const Value& a, const Value& b) {
    switch (a.kind()) {
        case ValueKind::int64:
            switch (b.kind()) {
                case ValueKind::int64: return a.as_int() <=> b.as_int();
                case ValueKind::uint64: return compare_int_uint(a.as_int(), b.as_uint());
                case ValueKind::double_: return compare_int_double(a.as_int(), b.as_double());
                default: return std::nullopt;
            }
        case ValueKind::uint64:
            switch (b.kind()) {
                // The helper takes the signed operand first, so the operands are swapped and the
                // answer is turned back.
                case ValueKind::int64: return reverse(compare_int_uint(b.as_int(), a.as_uint()));
                case ValueKind::uint64: return a.as_uint() <=> b.as_uint();
                case ValueKind::double_: return compare_uint_double(a.as_uint(), b.as_double());
                default: return std::nullopt;
            }
        case ValueKind::double_:
            switch (b.kind()) {
                case ValueKind::int64: return reverse(compare_int_double(b.as_int(), a.as_double()));
                case ValueKind::uint64: return reverse(compare_uint_double(b.as_uint(), a.as_double()));
                case ValueKind::double_: return a.as_double() <=> b.as_double();
                default: return std::nullopt;
            }
        default: return std::nullopt;
    }
}

bool is_number(const Value& v) { return v.is(ValueKind::int64) || v.is(ValueKind::uint64) || v.is(ValueKind::double_); }

// The first criterion of the key order: booleans, then numbers, then strings. Both integer kinds
// share a rank, so that 1 and 1u are compared by value and count as the same key.
int key_rank(const Value& v) {
    switch (v.kind()) {
        case ValueKind::boolean: return 0;
        case ValueKind::int64:
        case ValueKind::uint64: return 1;
        default: return 2;
    }
}

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    // Read as unsigned, so that bytes from 0x80 up do not turn negative and fall under the control
    // characters below.
    for (const unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                // Other control characters become two hex digits, such as \x01. Bytes from 0x80 up
                // go out unchanged, which keeps UTF-8 text readable.
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
}

}  // namespace

// The views point to literals and stay valid for the whole run. The return after the switch serves
// a value outside the enumeration.
std::string_view type_name(ValueKind kind) {
    switch (kind) {
        case ValueKind::null: return "null_type";
        case ValueKind::boolean: return "bool";
        case ValueKind::int64: return "int";
        case ValueKind::uint64: return "uint";
        case ValueKind::double_: return "double";
        case ValueKind::string: return "string";
        case ValueKind::bytes: return "bytes";
        case ValueKind::list: return "list";
        case ValueKind::map: return "map";
        case ValueKind::timestamp: return "google.protobuf.Timestamp";
        case ValueKind::duration: return "google.protobuf.Duration";
        case ValueKind::type: return "type";
    }
    return "unknown";
}

// The qualification is needed: inside the member, the plain name would find the member itself.
std::string_view Value::type_name() const { return cel::type_name(kind()); }

namespace {

// Byte order of two texts, as std::string orders them. Keys are short and
// mostly differ early: a loop over the first bytes settles them without a
// call to memcmp.
[[gnu::always_inline]] inline int compare_text(std::string_view a, std::string_view b) {
    constexpr std::size_t inline_bytes = 16;
    const std::size_t common = std::min(a.size(), b.size());
    const std::size_t head = std::min(common, inline_bytes);
    // Compared as unsigned bytes, because char may be signed and would then sort 0xc3 before 'a',
    // against the order memcmp gives to the rest.
    for (std::size_t i = 0; i < head; ++i)
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    // Only texts that agree in their first 16 bytes and both go on past them get here, and memcmp
    // starts where the loop stopped.
    if (common > head)
        if (const int order = std::memcmp(a.data() + head, b.data() + head, common - head); order != 0) return order;
    // One text is the start of the other, or they are equal: "ab" comes before "abc".
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace

// Lets a map be searched by a plain name without building a Value. It must give the same order as
// the overload for two values, or the search would take a wrong branch: booleans and numbers rank
// below strings, so they come before any name.
bool MapKeyLess::operator()(const Value& a, std::string_view b) const {
    return !a.is(ValueKind::string) || compare_text(a.as_string(), b) < 0;
}

// The mirror image: a name comes before a key only if that key is a string and greater.
bool MapKeyLess::operator()(std::string_view a, const Value& b) const {
    return b.is(ValueKind::string) && compare_text(a, b.as_string()) < 0;
}

bool MapKeyLess::operator()(const Value& a, const Value& b) const {
    // The usual case, settled before any ranks are worked out.
    if (a.is(ValueKind::string) && b.is(ValueKind::string)) return compare_text(a.as_string(), b.as_string()) < 0;
    const int ra = key_rank(a), rb = key_rank(b);
    if (ra != rb) return ra < rb;
    switch (ra) {
        case 0: return a.as_bool() < b.as_bool();
        // Rank 1 holds only the two integer kinds, so the comparison has a value and is never
        // unordered, as a map's order requires.
        case 1: return *compare_numbers(a, b) == std::partial_ordering::less;
        default: return compare_text(a.as_string(), b.as_string()) < 0;
    }
}

// Doubles are left out, although find_key accepts one as the value to look for.
bool is_map_key(const Value& v) {
    switch (v.kind()) {
        case ValueKind::boolean:
        case ValueKind::int64:
        case ValueKind::uint64:
        case ValueKind::string: return true;
        default: return false;
    }
}

// The result points into the map and lasts no longer than the entry; null means that there is no
// such key.
const Value* find_key(const Map& map, const Value& key) {
    if (key.is(ValueKind::double_)) {
        const double d = key.as_double();
        // A fraction equals no integer key. NaN leaves here too, since it differs from itself; the
        // infinities equal their own truncation and fail both ranges below.
        if (d != std::trunc(d)) return nullptr;
        // 2.0 is looked up as the integer 2, which also finds a key 2u, because the key order
        // compares the two kinds by value.
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return find_key(map, Value::int64(static_cast<std::int64_t>(d)));
        // Only values from 2^63 up to 2^64 are left for this, such as 2^63 itself.
        if (d >= 0 && d < 18446744073709551616.0) return find_key(map, Value::uint64(static_cast<std::uint64_t>(d)));
        return nullptr;
    }
    if (key.is(ValueKind::string)) return find_key(map, std::string_view(key.as_string()));
    // Must come before the search: the key order would rank a list or a null with the strings and
    // read it as text.
    if (!is_map_key(key)) return nullptr;
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

const Value* find_key(const Map& map, std::string_view name) {
    // Objects from providers are small. Comparing sizes first, a scan finds a
    // field with one comparison of its bytes where the tree's walk compares
    // the name with several keys in order.
    if (map.size() <= 8) {
        // The sizes are compared before the bytes, which also keeps memcmp within the key's text.
        for (const auto& [key, value] : map)
            if (key.is(ValueKind::string) && key.as_string().size() == name.size() &&
                std::memcmp(key.as_string().data(), name.data(), name.size()) == 0)
                return &value;
        return nullptr;
    }
    // Larger maps are searched in order, through the MapKeyLess overloads that take a name.
    const auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

// No value means that the two have no order, as with a string and a number or with two lists;
// unordered means that a NaN was involved. Lists, maps, nulls and types can be equal but not less
// or greater.
std::optional<std::partial_ordering> compare(const Value& a, const Value& b) {
    // Has to come before the test for the same kind, which would turn away 1 and 1.5.
    if (is_number(a) && is_number(b)) return compare_numbers(a, b);
    if (a.kind() != b.kind()) return std::nullopt;
    switch (a.kind()) {
        case ValueKind::boolean: return a.as_bool() <=> b.as_bool();
        // The order of the bytes, which in UTF-8 is also the order of the code points.
        case ValueKind::string: return a.as_string().compare(b.as_string()) <=> 0;
        case ValueKind::bytes: return a.as_bytes().compare(b.as_bytes()) <=> 0;
        case ValueKind::timestamp: return a.as_timestamp() <=> b.as_timestamp();
        case ValueKind::duration: return a.as_duration() <=> b.as_duration();
        default: return std::nullopt;
    }
}

namespace {

// Equality, drawing on `meter` when there is one: two lists built from shared
// parts may stand for 2^80 pairs of elements in a few kilobytes, and only the
// count of the pairs compared ends such a walk. False once the meter refuses,
// which the caller tells from a difference by the meter's state.
bool equal(const Value& a, const Value& b, detail::CostMeter* meter) {
    if (meter != nullptr) {
        // One unit for the pair and one for every 8 bytes of a's text, paid before the comparison:
        // two strings of 80 bytes cost 11.
        std::uint64_t units = 1;
        if (a.kind() == b.kind() && (a.is(ValueKind::string) || a.is(ValueKind::bytes)))
            units += (a.is(ValueKind::string) ? a.as_string().size() : a.as_bytes().size()) / 8;
        if (!meter->spend(units)) return false;
    }
    // Two NaNs are unordered, not equivalent, so a NaN does not equal even itself.
    if (is_number(a) && is_number(b)) return *compare_numbers(a, b) == std::partial_ordering::equivalent;
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case ValueKind::null: return true;
        case ValueKind::boolean: return a.as_bool() == b.as_bool();
        case ValueKind::string: return a.as_string() == b.as_string();
        case ValueKind::bytes: return a.as_bytes() == b.as_bytes();
        case ValueKind::timestamp: return a.as_timestamp() == b.as_timestamp();
        case ValueKind::duration: return a.as_duration() == b.as_duration();
        case ValueKind::type: return a.as_type() == b.as_type();
        case ValueKind::list: {
            const List& la = a.as_list();
            const List& lb = b.as_list();
            // Also what makes the index into the second list valid in both loops below.
            if (la.size() != lb.size()) return false;
            if (meter == nullptr) {
                for (std::size_t i = 0; i < la.size(); ++i)
                    if (!equal(la[i], lb[i], nullptr)) return false;
                return true;
            }
            // The pairs are charged in one add before the walk, and the text
            // they compare as it is read; only a pair of lists or maps, which
            // may share parts without end, walks on the meter again. Each
            // element's kind is read once, in the switch: names and numbers,
            // the usual elements, take one jump each.
            if (!meter->spend(la.size())) return false;
            std::uint64_t text_units = 0;
            bool same = true;
            // Stops at the first difference, so only text that was compared is counted. Strings
            // under 8 bytes add nothing to the unit already paid for their pair.
            for (std::size_t i = 0; same && i < la.size(); ++i) {
                const Value& x = la[i];
                const Value& y = lb[i];
                switch (x.kind()) {
                    case ValueKind::string:
                        if (!y.is(ValueKind::string)) {
                            same = false;
                            break;
                        }
                        text_units += x.as_string().size() / 8;
                        same = x.as_string() == y.as_string();
                        break;
                    case ValueKind::int64:
                        // An integer may still equal a uint or a double, so other kinds take the
                        // general path. It needs no meter, since x has no parts.
                        same = y.is(ValueKind::int64) ? x.as_int() == y.as_int() : equal(x, y, nullptr);
                        break;
                    case ValueKind::list:
                    // The nested call pays for its own pair again and for all below it. If the
                    // meter refuses there, the false ends this loop as a difference would.
                    case ValueKind::map: same = equal(x, y, meter); break;
                    default:
                        if (x.is(ValueKind::bytes) && y.is(ValueKind::bytes)) text_units += x.as_bytes().size() / 8;
                        // Lists and maps went to the case above, so x is a single value and the
                        // call ends after one step.
                        same = equal(x, y, nullptr);
                        break;
                }
            }
            // A difference, or a refusal the caller reads off the meter.
            return meter->spend(text_units) && same;
        }
        case ValueKind::map: {
            const Map& ma = a.as_map();
            const Map& mb = b.as_map();
            // With equal sizes and unique keys, finding each key of the first map in the second is
            // enough; no walk the other way is needed.
            if (ma.size() != mb.size()) return false;
            for (const auto& [key, value] : ma) {
                // A search by name compares text in the second map, so it is paid for before it
                // starts.
                if (meter != nullptr && key.is(ValueKind::string) && !meter->spend_lookup(key.as_string(), mb.size()))
                    return false;
                // Keys match by value, so {1: "a"} equals {1u: "a"}.
                const Value* other = find_key(mb, key);
                if (other == nullptr || !equal(value, *other, meter)) return false;
            }
            return true;
        }
        default: return false;
    }
}

}  // namespace

// Without a meter the walk runs to its end or to the first difference, however many pairs the
// shared parts stand for.
bool equals(const Value& a, const Value& b) { return equal(a, b, nullptr); }

// After false the caller has to look at the meter before it takes the values for different.
bool detail::equals(const Value& a, const Value& b, CostMeter& meter) { return equal(a, b, &meter); }

// Writes values much as literals of the language, so that kinds stay apart: 1, 1u, 1.0 and "1" all
// print differently.
std::string debug_string(const Value& v) {
    switch (v.kind()) {
        case ValueKind::null: return "null";
        case ValueKind::boolean: return v.as_bool() ? "true" : "false";
        case ValueKind::int64: return fmt::format("{}", v.as_int());
        case ValueKind::uint64: return fmt::format("{}u", v.as_uint());
        case ValueKind::double_: {
            std::string text = fmt::format("{}", v.as_double());
            // A double printed as bare digits would look like an int, so 2 becomes 2.0. Exponents
            // such as 1e+20 stay as they are, and the n in the set spares nan and inf.
            if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
            return text;
        }
        case ValueKind::string: {
            std::string out;
            append_quoted(out, v.as_string());
            return out;
        }
        case ValueKind::bytes: {
            std::string out = "b";
            append_quoted(out, v.as_bytes());
            return out;
        }
        case ValueKind::list: {
            std::string out = "[";
            for (const Value& element : v.as_list()) {
                // More than the opening bracket means that an element stands before this one.
                if (out.size() > 1) out += ", ";
                out += debug_string(element);
            }
            return out + "]";
        }
        case ValueKind::map: {
            std::string out = "{";
            // Entries come in the map's key order, not in the order they were added.
            for (const auto& [key, value] : v.as_map()) {
                if (out.size() > 1) out += ", ";
                out += debug_string(key) + ": " + debug_string(value);
            }
            return out + "}";
        }
        case ValueKind::timestamp: return "timestamp(\"" + format_timestamp(v.as_timestamp()) + "\")";
        case ValueKind::duration: return "duration(\"" + format_duration(v.as_duration()) + "\")";
        case ValueKind::type: return v.as_type();
    }
    return "?";
}

}  // namespace installer_commons::platform::cel
