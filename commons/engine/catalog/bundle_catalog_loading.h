#pragma once
// Where the catalog comes from: the file named by the bundle option, else the
// file named by INSTALLER_BUNDLE, else the catalog compiled into the program.
// A chosen file that cannot be read or parsed fails the load; the next source
// is never tried in its place. Nothing is cached: every call reads afresh.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "commons/base/environment.h"
#include "commons/base/error.h"
#include "commons/engine/catalog/bundle_catalog.h"

namespace installer_commons::engine::catalog {

// The command-line option bundle (short b) is stored in the program's record
// under this variable's name.
inline constexpr const char* bundle_environment_variable = "INSTALLER_BUNDLE";

// A catalog is a few hundred kilobytes. The installer reads it whole, renders
// it and reads the rendering back, each a multiple of the file in memory, so
// a file past this is refused as it is read, before the rest of it is.
inline constexpr std::size_t max_catalog_file_bytes = 4 * 1024 * 1024;

// The file the catalog is read from (the option's, else the variable's), or
// none for the catalog compiled into the program.
std::optional<std::string> chosen_catalog_file(const base::Environment& environment);

// Reads the catalog from the first source that applies, the option and the
// variable taken from the given environment. The error's text is the read
// error's (the operating system's text, "stream did not contain valid UTF-8",
// or that the file is larger than max_catalog_file_bytes, naming it) or the
// YAML reader's, with no context of its own added.
base::Result<Bundle> load_bundle_catalog(const base::Environment& environment);

// The same with the two file sources given; nothing in a source means it is
// not set (an empty path is still a path, and fails to read).
base::Result<Bundle> load_bundle_catalog(const std::optional<std::string>& option_path,
                                         const std::optional<std::string>& environment_path);

// Reads one catalog document from the text. A text with no document (the
// empty text included) or with more than one fails. The text may stand for
// as many nodes as an ordinary catalog file of its size holds (counted up to
// max_catalog_file_bytes), and for at least the YAML reader's bound of a
// small document.
base::Result<Bundle> parse_bundle_catalog(std::string_view text);

// The same for the rendering of a catalog whose template took `source_bytes`:
// rendering fills values into the template's scalars, so the rendered
// catalog stands for as many nodes as its source may, however long the
// rendered values grew.
base::Result<Bundle> parse_bundle_catalog(std::string_view text, std::size_t source_bytes);

}  // namespace installer_commons::engine::catalog
