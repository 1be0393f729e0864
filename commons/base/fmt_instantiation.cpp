// fmt's formatting core, instantiated for every program that links this
// layer's standalone part. libfmt exports it under the name g++ gives it;
// clang mangles the std::is_same<…>::value in its signature otherwise, so a
// clang build takes it only from a source of its own: elsewhere a member of
// this layer's library that uses fmt whole (the logger's), and the template
// renderer, which links no such member, would not link without this one.

#include <fmt/format.h>

template void fmt::detail::vformat_to<char>(fmt::detail::buffer<char>&, fmt::basic_string_view<char>,
                                            fmt::basic_format_args<fmt::buffer_context<char>>, fmt::detail::locale_ref);
