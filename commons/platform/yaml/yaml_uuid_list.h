#pragma once
// Reads a list of UUIDs, for the modules chosen in the configuration and for
// the bundle catalog.

#include <vector>

#include "commons/base/uuid.h"
#include "commons/platform/yaml/record_reader.h"

namespace installer_commons::platform::yaml {

// A sequence of scalars, each a UUID in one of its standard text forms (32
// hexadecimal digits, hyphenated, braced, or a URN; digits in either case).
// A bad text fails with "UUID parsing failed: {reason}"; an element that is
// not a scalar fails expecting "a formatted UUID string"; a value that is not
// a sequence fails expecting "a sequence". A key followed by nothing is an
// empty list. The list keeps the document's order and its repeats.
ReadResult<std::vector<base::Uuid>> yaml_deserialize_uuid_list(const Node& node, const ReadForm& form = {});

// One UUID scalar, with the same messages.
ReadResult<base::Uuid> read_uuid(const Node& node, const ReadForm& form = {});

}  // namespace installer_commons::platform::yaml
