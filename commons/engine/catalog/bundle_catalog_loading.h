#pragma once
// Where the catalog comes from: the file named by the bundle option, else the
// file named by INSTALLER_BUNDLE, else the catalog compiled into the program.
// A chosen file that cannot be read or parsed fails the load; the next source
// is never tried in its place. Nothing is cached: every call reads afresh.

#include <cstddef>
#include <memory>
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
// The text a catalog may stand for once its aliases are expanded: as much
// as a file at its bound holds, and as much again. Its rendering holds that
// text several times over (its template, the rendering, the rendering read
// back, the answer), within the renderer's 256 MB.
inline constexpr std::size_t max_catalog_text_bytes = 2 * max_catalog_file_bytes;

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
// max_catalog_file_bytes), at least the YAML reader's bound of a small
// document, and for max_catalog_text_bytes of text. A catalog that would grow past a rendered catalog's
// bounds once written out for its rendering fails too, naming the bound
// (catalog_footprint.h): what is read here renders unless its templates add
// to it.
base::Result<Bundle> parse_bundle_catalog(std::string_view text);
// The same, keeping `text` itself as the catalog's source text, not a copy.
base::Result<Bundle> parse_bundle_catalog(std::shared_ptr<const std::string> text);

// The same for the rendering of a catalog, read within a rendered catalog's
// bounds (catalog_renderer_protocol.h): at most max_rendered_catalog_values
// nodes, aliases expanded, and max_rendered_catalog_bytes of text, however
// few its template held. The text is let go of once read, before the
// catalog's values are made; the catalog keeps no source text: a rendering
// is not rendered again.
base::Result<Bundle> parse_rendered_bundle_catalog(std::string text);

}  // namespace installer_commons::engine::catalog
