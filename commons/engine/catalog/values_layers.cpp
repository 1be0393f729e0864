#include "commons/engine/catalog/values_layers.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/json_string.h"
#include "commons/base/utf8.h"

namespace installer_commons::engine::catalog {
namespace {

using nlohmann::json;

// One layer's next member in an object that several layers merge.
struct Cursor {
    json::const_iterator at;
    json::const_iterator end;
    std::size_t layer;
};

// The standard heap keeps its greatest element first: "greater" here is a
// later key, and among equal keys a higher layer, so that members come out
// in key order and each key's values in layer order.
struct LaterMember {
    bool operator()(const Cursor& a, const Cursor& b) const {
        const int order = a.at.key().compare(b.at.key());
        return order != 0 ? order > 0 : a.layer > b.layer;
    }
};

// Walks the value that merging `layers` one after the other would make,
// depth first, and tells `visitor` what it meets: whole(value) where the
// value is one layer's as it stands; open_object(), then member(key) before
// each member's own walk, then close_object() where objects of several
// layers merge key by key. Objects' members come in key order, as the
// objects keep them. A work list instead of recursion: values nest as deep
// as their authors like. Ends early once visitor.done().
template <typename Visitor>
void walk_merged(ValuesLayers layers, Visitor& visitor) {
    static const json null_value;
    if (layers.empty()) {
        visitor.whole(null_value);
        return;
    }
    std::vector<std::vector<Cursor>> objects;
    // What the layers hold at one place, in layer order: the highest that is
    // no object replaces everything below it, and the objects above it merge.
    const auto enter = [&](std::span<const json* const> here) {
        std::size_t from = here.size();
        while (from > 0 && here[from - 1]->is_object()) --from;
        if (from == here.size()) return visitor.whole(*here.back());
        if (here.size() - from == 1) return visitor.whole(*here[from]);
        visitor.open_object();
        std::vector<Cursor> members;
        members.reserve(here.size() - from);
        for (std::size_t i = from; i < here.size(); ++i)
            if (!here[i]->empty()) members.push_back(Cursor{here[i]->cbegin(), here[i]->cend(), i});
        std::make_heap(members.begin(), members.end(), LaterMember{});
        objects.push_back(std::move(members));
    };

    enter(layers);
    std::vector<const json*> values;
    while (!objects.empty() && !visitor.done()) {
        std::vector<Cursor>& members = objects.back();
        if (members.empty()) {
            visitor.close_object();
            objects.pop_back();
            continue;
        }
        values.clear();
        const std::string* key = nullptr;
        do {
            std::pop_heap(members.begin(), members.end(), LaterMember{});
            Cursor& next = members.back();
            // Map nodes stay where they are: the key outlives the cursor's step.
            if (!key) key = &next.at.key();
            values.push_back(&*next.at);
            if (++next.at == next.end) members.pop_back();
            else std::push_heap(members.begin(), members.end(), LaterMember{});
        } while (!members.empty() && members.front().at.key() == *key);
        visitor.member(*key);
        enter(values);
    }
}

// Writes the merged values' compact text as the walk meets them. One
// serializer for the whole walk, appending to the text as it goes: a value
// taken whole is written where it stands, never copied first.
class TextWriter {
public:
    explicit TextWriter(std::string& text)
        : text_(text),
          serializer_(nlohmann::detail::output_adapter<char, std::string>(text), ' ', json::error_handler_t::strict) {}

    void whole(const json& value) { serializer_.dump(value, false, false, 0); }
    void open_object() {
        text_ += '{';
        first_member_.push_back(true);
    }
    void member(const std::string& key) {
        if (!first_member_.back()) text_ += ',';
        first_member_.back() = false;
        // A key that is UTF-8 is escaped here as the serializer escapes it,
        // without being copied into a value for it; any other goes to the
        // serializer for the error it throws.
        if (base::is_valid_utf8(key)) base::append_json_string(text_, key);
        else serializer_.dump(json(key), false, false, 0);
        text_ += ':';
    }
    void close_object() {
        text_ += '}';
        first_member_.pop_back();
    }
    bool done() const { return false; }

private:
    std::string& text_;
    nlohmann::detail::serializer<json> serializer_;
    std::vector<bool> first_member_;
};

// A text as the serializer writes it: quoted, with '"' and '\' escaped, the
// controls that have a short escape as two bytes, the other controls as
// \u00XX, and every other byte as it stands.
std::uint64_t quoted_size(std::string_view text) {
    std::uint64_t size = 2 + text.size();
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\' || byte == '\b' || byte == '\f' || byte == '\n' || byte == '\r' || byte == '\t')
            size += 1;
        else if (byte < 0x20) size += 5;
    }
    return size;
}

std::uint64_t digits(std::uint64_t number) {
    std::uint64_t count = 1;
    while (number >= 10) {
        number /= 10;
        ++count;
    }
    return count;
}

std::uint64_t scalar_size(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return 4;
        case json::value_t::boolean: return value.get<bool>() ? 4 : 5;
        case json::value_t::string: return quoted_size(value.get_ref<const std::string&>());
        case json::value_t::number_unsigned: return digits(value.get<std::uint64_t>());
        case json::value_t::number_integer: {
            const auto number = value.get<std::int64_t>();
            // The magnitude of the most negative number has no signed form.
            return number < 0 ? 1 + digits(std::uint64_t(0) - static_cast<std::uint64_t>(number))
                              : digits(static_cast<std::uint64_t>(number));
        }
        case json::value_t::number_float:
            // The serializer's shortest round-trip form is its own: asked of
            // it. Values carry few numbers that are not whole.
            if (!std::isfinite(value.get<double>())) return 4;
            return value.dump().size();
        default: return value.dump().size();
    }
}

class SizeCounter {
public:
    explicit SizeCounter(std::uint64_t limit) : limit_(limit) {}

    void whole(const json& value) { count_ += text_size(value, limit_ - std::min(count_, limit_)); }
    void open_object() {
        ++count_;
        first_member_.push_back(true);
    }
    void member(const std::string& key) {
        if (!first_member_.back()) ++count_;
        first_member_.back() = false;
        count_ += quoted_size(key) + 1;
    }
    void close_object() {
        ++count_;
        first_member_.pop_back();
    }
    bool done() const { return count_ > limit_; }
    std::uint64_t count() const { return count_; }

private:
    std::uint64_t limit_;
    std::uint64_t count_ = 0;
    std::vector<bool> first_member_;
};

}  // namespace

base::Result<std::string> merged_text(ValuesLayers layers, std::uint64_t expected_size) {
    std::string text;
    text.reserve(expected_size);
    try {
        TextWriter writer(text);
        walk_merged(layers, writer);
    } catch (const json::exception& error) {
        return base::fail(error.what());
    }
    return text;
}

std::uint64_t merged_text_size(ValuesLayers layers, std::uint64_t limit) {
    SizeCounter counter(limit);
    walk_merged(layers, counter);
    return counter.count();
}

std::uint64_t text_size(const json& value, std::uint64_t limit) {
    struct Level {
        json::const_iterator at;
        json::const_iterator end;
        bool object;
        bool first = true;
    };
    std::vector<Level> levels;
    std::uint64_t count = 0;
    const auto enter = [&](const json& here) {
        if (!here.is_structured()) {
            count += scalar_size(here);
            return;
        }
        count += 2;
        if (!here.empty()) levels.push_back(Level{here.cbegin(), here.cend(), here.is_object()});
    };
    enter(value);
    while (!levels.empty() && count <= limit) {
        Level& level = levels.back();
        if (level.at == level.end) {
            levels.pop_back();
            continue;
        }
        if (!level.first) ++count;
        level.first = false;
        const json& member = *level.at;
        if (level.object) count += quoted_size(level.at.key()) + 1;
        ++level.at;
        enter(member);
    }
    return count;
}

}  // namespace installer_commons::engine::catalog
