/*
 * Builds the callables that templates reach by plain name and looks them up through find_global().
 * Each global is a Function around one maker here; a call passes its arguments by value together
 * with the CallSite, which gives access to the settings, the random generator and the charges
 * against the limits. Makers check their arguments first and then return either plain JSON data or
 * a shared object. Namespaces, cyclers and joiners keep state between calls, so every holder of
 * the same object sees its changes, while the globals themselves keep none.
 */
#include "commons/platform/templating/globals.h"

#include "commons/platform/templating/failure.h"
#include "commons/platform/templating/filter_support.h"
#include "commons/platform/templating/python_text.h"

#include <fmt/core.h>

#include <array>
#include <limits>
#include <memory>

namespace installer_commons::platform::templating::detail {

// Keywords are refused before the positional count is looked at. Equal bounds choose the shorter
// message: a cycler's next(1) reports "next() takes 0 arguments, 1 given".
void expect_positional(std::string_view function, const Arguments& arguments, std::size_t least, std::size_t most,
                       const CallSite& site) {
    if (!arguments.keywords.empty()) invalid(site, fmt::format("{}() takes no keyword arguments", function));
    const std::size_t given = arguments.positional.size();
    if (given < least || given > most) {
        invalid(site, least == most
                          ? fmt::format("{}() takes {} arguments, {} given", function, least, given)
                          : fmt::format("{}() takes {} to {} arguments, {} given", function, least, most, given));
    }
}

// Looks up by string_view without building a string, which the map's std::less<> allows. A name
// that was not set gives nullopt, and a found value is copied out, so a later assign() does not
// change what the caller holds.
std::optional<Value> Namespace::attribute(std::string_view name) const {
    auto found = members_.find(name);
    if (found == members_.end()) return std::nullopt;
    return found->second;
}

namespace {

// The undefined and object checks must come before json(), since only plain data may pass. The
// result is a reference obtained from `value`, and callers here use it only while that value is
// alive.
const Json& defined_argument(const Value& value, const CallSite& site) {
    if (value.is_undefined()) undefined_error(site, value);
    if (value.is_object()) invalid(site, fmt::format("{} cannot be an argument here", value.object().kind_phrase()));
    return value.json();
}

std::int64_t integer(const Value& value, std::string_view function, const CallSite& site) {
    const Json& json = defined_argument(value, site);
    // Booleans count as integers, as in Python, so range(true) has one item, 0.
    if (json.is_boolean()) return json.get<bool>() ? 1 : 0;
    // Unsigned JSON numbers above the signed 64-bit maximum are refused here, because the
    // conversion below would otherwise turn them into a different number.
    if (!json.is_number_integer() ||
        (json.is_number_unsigned() && json.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())) {
        invalid(site, fmt::format("{}() needs integers, not {}", function, type_name(json)));
    }
    return json.get<std::int64_t>();
}

Value range(Arguments arguments, const CallSite& site) {
    expect_positional("range", arguments, 1, 3, site);
    std::vector<std::int64_t> bounds;
    for (const Value& argument : arguments.positional) bounds.push_back(integer(argument, "range", site));
    using Bound = __int128;
    // One argument is the stop, two are start and stop, and three add the step. The arithmetic is
    // 128 bits wide because the distance between two 64-bit bounds, or the negation of the lowest
    // step, can overflow 64 bits.
    Bound start = bounds.size() == 1 ? 0 : bounds[0];
    Bound stop = bounds.size() == 1 ? bounds[0] : bounds[1];
    Bound step = bounds.size() == 3 ? bounds[2] : 1;
    // The length divides by the step, so zero has to be stopped first.
    if (step == 0) invalid(site, "range() step must not be zero");
    // Rounds the division up, so a last partial step still counts. range(1, 10, 3) gives (10 - 1 +
    // 3 - 1) / 3 = 3 items: 1, 4, 7. range(10, 0, -4) gives (10 - 0 + 4 - 1) / 4 = 3 items: 10, 6,
    // 2. Bounds that lie the wrong way round for the step give an empty list.
    Bound length = step > 0 ? (stop > start ? (stop - start + step - 1) / step : 0)
                            : (start > stop ? (start - stop - step - 1) / -step : 0);
    const std::size_t limit = site.runtime.settings().max_range_length;
    if (length > static_cast<Bound>(limit)) {
        raise(TemplateErrorKind::size_limit,
              fmt::format("a range of {} items exceeds the limit of {}", static_cast<std::uint64_t>(length), limit),
              site.template_name(), site.line);
    }
    // Charged from the computed length before the list is built, so a refused range costs no
    // memory. The limit check above has to come first, as it also keeps the cast to size_t exact.
    site.charge_made(static_cast<std::size_t>(length) * sizeof(Json));
    Json list = Json::array();
    for (Bound i = 0; i < length; ++i) list.push_back(static_cast<std::int64_t>(start + i * step));
    return Value::of(std::move(list), Extent{1, 1 + static_cast<std::uint64_t>(length)});
}

// The entries dict() and namespace() take: a mapping or a list of pairs,
// then keywords, later ones replacing earlier ones.
std::vector<std::pair<std::string, Value>> entries(std::string_view function, Arguments arguments,
                                                   const CallSite& site) {
    if (arguments.positional.size() > 1)
        invalid(site, fmt::format("{}() takes at most 1 positional argument, {} given", function,
                                  arguments.positional.size()));
    // Keeps duplicates in order and leaves it to the caller to settle them. namespace([["a", 1]],
    // a=2) yields both entries, and assigning them in turn leaves a as 2.
    std::vector<std::pair<std::string, Value>> found;
    const auto key_of = [&](const Value& key) {
        const Json& json = defined_argument(key, site);
        if (json.is_array() || json.is_object())
            invalid(site, fmt::format("{}() cannot use a {} as a key", function, type_name(json)));
        // Strings are used as they are and other scalars by their printed text, so different keys
        // that print alike become the same name.
        return json.is_string() ? json.get<std::string>() : printed(json);
    };
    if (!arguments.positional.empty()) {
        const Value& source = arguments.positional.front();
        // A JSON object supplies its own keys and values. Everything else goes through items_of(),
        // and each item must itself split into exactly two items.
        if (source.is_json() && source.json().is_object()) {
            for (auto it = source.json().begin(); it != source.json().end(); ++it)
                found.emplace_back(it.key(), source.child(*it));
        } else {
            for (const Value& item : items_of(source, function, site)) {
                InputItems pair = items_of(item, function, site);
                if (pair.size() != 2)
                    invalid(site,
                            fmt::format("{}() needs pairs of a key and a value, not {} items", function, pair.size()));
                found.emplace_back(key_of(pair[0]), pair[1]);
            }
        }
    }
    for (auto& [keyword, value] : arguments.keywords) found.emplace_back(std::move(keyword), std::move(value));
    // Counts every entry found, including those that a later duplicate will replace.
    site.charge_items(found.size());
    return found;
}

Value make_dict(Arguments arguments, const CallSite& site) {
    return make_mapping(entries("dict", std::move(arguments), site), site);
}

Value make_namespace(Arguments arguments, const CallSite& site) {
    auto names = std::make_shared<Namespace>();
    // Registered with the runtime before any member is set. assign() accepts values that can hold
    // this same namespace, a cycle that shared_ptr counting alone does not free; drop_values() is
    // what empties the members.
    site.runtime.made_changeable(names);
    for (auto& [key, value] : entries("namespace", std::move(arguments), site)) names->assign(key, std::move(value));
    return Value::object(std::move(names));
}

// cycler(a, b, ...): next() gives the current item and moves on, reset()
// goes back to the first, current is the item next() gives next.
class Cycler : public Object, public std::enable_shared_from_this<Cycler> {
public:
    // `items` must not be empty, since `current` indexes it and `next` divides by its size.
    // make_cycler() checks this.
    explicit Cycler(std::vector<Value> items) : items_(std::move(items)) {}
    std::string kind_phrase() const override { return "a cycler"; }

    std::optional<Value> attribute(std::string_view name) const override {
        // The returned functions change the position although this method is const; the cast is
        // valid because make_cycler() creates the object non-const. They hold a shared pointer, so
        // a stored `next` keeps its cycler alive. shared_from_this() runs for every name, so a
        // Cycler must be owned by a shared_ptr.
        auto self = std::const_pointer_cast<Cycler>(shared_from_this());
        if (name == "current") return items_[position_];
        if (name == "pos") return Value::of(position_);
        if (name == "next") {
            return Value::object(std::make_shared<Function>("next", [self](Arguments arguments, const CallSite& site) {
                expect_positional("next", arguments, 0, 0, site);
                // Copied before the position moves on. With items a and b, the position goes 0, 1,
                // 0 and the calls return a, b, a.
                Value current = self->items_[self->position_];
                self->position_ = (self->position_ + 1) % self->items_.size();
                return current;
            }));
        }
        if (name == "reset") {
            return Value::object(std::make_shared<Function>("reset", [self](Arguments arguments, const CallSite& site) {
                expect_positional("reset", arguments, 0, 0, site);
                self->position_ = 0;
                return Value::of(nullptr);
            }));
        }
        return std::nullopt;
    }

private:
    std::vector<Value> items_;
    std::size_t position_ = 0;
};

Value make_cycler(Arguments arguments, const CallSite& site) {
    if (!arguments.keywords.empty()) invalid(site, "cycler() takes no keyword arguments");
    if (arguments.positional.empty()) invalid(site, "cycler() needs at least one item");
    return Value::object(std::make_shared<Cycler>(std::move(arguments.positional)));
}

// joiner(sep): calling it gives nothing the first time and `sep` after.
class Joiner : public Callable {
public:
    explicit Joiner(Value separator) : separator_(std::move(separator)) {}
    std::string kind_phrase() const override { return "a joiner"; }
    Value call(Arguments arguments, const CallSite& site) override {
        // Checked before `used_` is set, so a call with wrong arguments does not use up the empty
        // first result.
        expect_positional("joiner", arguments, 0, 0, site);
        if (!used_) {
            used_ = true;
            return Value::of("");
        }
        return separator_;
    }

private:
    Value separator_;
    bool used_ = false;
};

// A parameter's place in this array is its index in the bound arguments.
constexpr std::array<std::string_view, 1> joiner_parameters{"sep"};

Value make_joiner(Arguments arguments, const CallSite& site) {
    BoundArguments bound = bind_arguments("function", "joiner", joiner_parameters, false, std::move(arguments), site);
    return Value::object(std::make_shared<Joiner>(bound.has(0) ? bound[0] : Value::of(", ")));
}

// Words of the classic placeholder text.
constexpr std::array<std::string_view, 69> lorem_words{
    "lorem",      "ipsum",        "dolor",
    "sit",        "amet",         "consectetur",
    "adipiscing", "elit",         "sed",
    "do",         "eiusmod",      "tempor",
    "incididunt", "ut",           "labore",
    "et",         "dolore",       "magna",
    "aliqua",     "enim",         "ad",
    "minim",      "veniam",       "quis",
    "nostrud",    "exercitation", "ullamco",
    "laboris",    "nisi",         "aliquip",
    "ex",         "ea",           "commodo",
    "consequat",  "duis",         "aute",
    "irure",      "in",           "reprehenderit",
    "voluptate",  "velit",        "esse",
    "cillum",     "fugiat",       "nulla",
    "pariatur",   "excepteur",    "sint",
    "occaecat",   "cupidatat",    "non",
    "proident",   "sunt",         "culpa",
    "qui",        "officia",      "deserunt",
    "mollit",     "anim",         "id",
    "est",        "laborum",      "perspiciatis",
    "unde",       "omnis",        "iste",
    "natus",      "error",        "voluptatem",
};

// The order matters: lipsum() reads these parameters by index, 0 to 3.
constexpr std::array<std::string_view, 4> lipsum_parameters{"n", "html", "min", "max"};

// lipsum(n=5, html=True, min=20, max=100): n paragraphs of placeholder
// text, each of min to max - 1 words, with commas and sentences placed as
// Jinja places them; as HTML paragraphs (marked safe) unless html is false.
Value lipsum(Arguments arguments, const CallSite& site) {
    BoundArguments bound = bind_arguments("function", "lipsum", lipsum_parameters, false, std::move(arguments), site);
    const std::int64_t count = bound.has(0) ? integer(bound[0], "lipsum", site) : 5;
    const bool html = bound.has(1) ? truthy(defined_argument(bound[1], site)) : true;
    const std::int64_t least = bound.has(2) ? integer(bound[2], "lipsum", site) : 20;
    const std::int64_t most = bound.has(3) ? integer(bound[3], "lipsum", site) : 100;
    std::mt19937_64& random = site.runtime.random();
    const auto below = [&](std::int64_t low, std::int64_t high) {
        // The upper end is exclusive, so an empty range has to be refused before the distribution
        // is built with high - 1. As this runs once per paragraph, min and max are not compared
        // when n is zero or negative.
        if (low >= high) invalid(site, fmt::format("lipsum() needs min below max, not {} and {}", low, high));
        return std::uniform_int_distribution<std::int64_t>(low, high - 1)(random);
    };
    std::vector<std::string> paragraphs;
    std::size_t size = 0;
    for (std::int64_t paragraph = 0; paragraph < count; ++paragraph) {
        bool capitalize = true;
        std::int64_t last_comma = 0;
        std::int64_t last_fullstop = 0;
        std::string_view last;
        std::string text;
        const std::int64_t words = below(least, most);
        for (std::int64_t index = 0; index < words; ++index) {
            site.charge();
            std::string_view picked;
            // Draws again until the word differs from the previous one, so no word appears twice
            // in a row. `last` starts empty, so the first draw of a paragraph is accepted.
            do {
                picked = lorem_words[std::uniform_int_distribution<std::size_t>(0, lorem_words.size() - 1)(random)];
            } while (picked == last);
            last = picked;
            std::string word(picked);
            if (capitalize) {
                word[0] = ascii_upper(word[0]);
                capitalize = false;
            }
            // The distance is drawn anew for each word, from 3 to 7. After a comma at index 0 or
            // at the start, the earliest next one is at index 4, as 4 - 3 > 0. Each comma also
            // moves the full stop mark by two, which delays the end of the sentence.
            if (index - below(3, 8) > last_comma) {
                last_comma = index;
                last_fullstop += 2;
                word += ',';
            }
            if (index - below(10, 20) > last_fullstop) {
                last_comma = last_fullstop = index;
                word += '.';
                capitalize = true;
            }
            if (!text.empty()) text += ' ';
            text += word;
            // Includes the finished paragraphs, so oversized output fails while it is being made
            // and not only after it is joined.
            check_size(size + text.size(), site);
        }
        // Ends each paragraph with a full stop, replacing a trailing comma. A paragraph of zero
        // words, possible with min=0, becomes a lone full stop.
        if (text.ends_with(',')) text.back() = '.';
        else if (!text.ends_with('.')) text += '.';
        // The 9 covers the 7 characters of the paragraph tags and at most 2 newlines between
        // paragraphs.
        size += text.size() + 9;
        // Charged per paragraph as well as per word, so paragraphs without words still count.
        site.charge();
        paragraphs.push_back(std::move(text));
    }
    std::string out;
    for (const std::string& text : paragraphs) {
        if (html) out += (out.empty() ? "" : "\n") + ("<p>" + html_escaped(text) + "</p>");
        else out += (out.empty() ? "" : "\n\n") + text;
    }
    check_size(out.size(), site);
    return html ? Value::markup(std::move(out)) : Value::of(std::move(out));
}

}  // namespace

std::optional<Value> find_global(std::string_view name) {
    // Built once, on the first call, and shared by all later ones. That works because the makers
    // take everything that varies from their arguments and the call site. A new global also needs
    // the array size raised.
    static const std::array<std::pair<std::string_view, Value>, 6> globals{{
        {"cycler", Value::object(std::make_shared<Function>("cycler", make_cycler))},
        {"dict", Value::object(std::make_shared<Function>("dict", make_dict))},
        {"joiner", Value::object(std::make_shared<Function>("joiner", make_joiner))},
        {"lipsum", Value::object(std::make_shared<Function>("lipsum", lipsum))},
        {"namespace", Value::object(std::make_shared<Function>("namespace", make_namespace))},
        {"range", Value::object(std::make_shared<Function>("range", range))},
    }};
    for (const auto& [global_name, value] : globals) {
        if (global_name == name) return value;
    }
    return std::nullopt;
}

}  // namespace installer_commons::platform::templating::detail
