# Turns the catalog text into a C++ source holding it as a byte array, so the
# text is compiled into the program byte for byte (no escaping to get wrong).
#   cmake -DINPUT=<yaml> -DOUTPUT=<cpp> -P embed_catalog.cmake
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){24})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from embedded_catalog.yaml at build time; do not edit.
#include \"commons/engine/catalog/embedded_catalog.h\"

namespace installer_commons::engine::catalog {
namespace {
constexpr char kCatalog[${size} + 1] = {
    ${bytes}'\\0'};
}  // namespace

std::string_view embedded_catalog_text() { return {kCatalog, ${size}}; }

}  // namespace installer_commons::engine::catalog
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
