#pragma once
// Python's ways of writing values that Jinja's filters and operators expose:
// repr() and pprint's layout of it (the pprint filter, "%r"), and
// printf-style formatting (the format filter and the % operator). Values
// print in the engine's own form where Python would use str() (see the
// README), and in Python's where a filter exists to show Python's.
// Internal to the template engine.

#include "commons/platform/templating/runtime.h"
#include "commons/platform/templating/value.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace installer_commons::platform::templating::detail {

// repr() of a value: 'text', True, None, [1, 'a'], {'k': 2}, Markup('x').
std::string python_repr(const Value& value, const CallSite& site);
// str() of a value, for the tests that ask about a text's case: texts as
// they are, the others as repr() writes them (None, True, [1, 2]).
std::string python_str(const Value& value, const CallSite& site);
// pprint.pformat(): repr() laid out in lines of at most 80 columns, with
// mapping keys sorted.
std::string pretty_format(const Value& value, const CallSite& site);

// `format % arguments` as Python formats a string (`format` is a string):
// with `as_tuple` the arguments are a tuple (the positional arguments of the
// format filter, a tuple literal), else the one argument, which may be a
// mapping for %(name)s. A format marked safe escapes what it inserts, and
// gives a marked text.
Value percent_format(const Value& format, std::vector<Value> arguments, bool as_tuple, const CallSite& site);
// `format % mapping` with the mapping's members as values, which may be
// undefined until a conversion uses them (the format filter's keywords).
Value percent_format(const Value& format, std::vector<std::pair<std::string, Value>> named, const CallSite& site);

// HTML-escaped text as Jinja's escape filter writes it: & < > ' ".
std::string html_escaped(std::string_view text);
// The length of html_escaped(text), found without making it.
std::size_t html_escaped_size(std::string_view text);

}  // namespace installer_commons::platform::templating::detail
