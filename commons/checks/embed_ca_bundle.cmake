# Writes a C++ source holding the certificates of a PEM bundle (Debian's
# ca-certificates list, the Mozilla selection) so that the SMTP check trusts a
# fixed list of well-known public authorities, not whatever the machine's
# store holds at run time.
#
#   cmake -DINPUT=/etc/ssl/certs/ca-certificates.crt -DOUTPUT=out.cpp -P embed_ca_bundle.cmake
file(READ "${INPUT}" _bundle)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" _certificates "${_bundle}")
list(LENGTH _certificates _count)
if(_count EQUAL 0)
  message(FATAL_ERROR "No certificate found in ${INPUT}")
endif()
set(_source "// Generated from ${INPUT} at build time; do not edit.\n")
string(APPEND _source "#include \"commons/checks/public_certificate_authorities.h\"\n\n")
string(APPEND _source "namespace installer_commons::checks {\n\n")
string(APPEND _source "std::string_view public_certificate_authorities_pem() {\n")
string(APPEND _source "    // ${_count} certificates.\n")
string(APPEND _source "    static constexpr char text[] =\n")
foreach(_certificate IN LISTS _certificates)
  # Base64 and the armour lines hold no character a raw literal would need
  # to escape, nor the closing delimiter.
  string(REPLACE "\r" "" _certificate "${_certificate}")
  string(APPEND _source "        R\"pem(${_certificate}\n)pem\"\n")
endforeach()
string(APPEND _source "        ;\n")
string(APPEND _source "    return {text, sizeof text - 1};\n}\n\n")
string(APPEND _source "std::size_t public_certificate_authority_count() { return ${_count}; }\n\n")
string(APPEND _source "}  // namespace installer_commons::checks\n")
file(WRITE "${OUTPUT}.tmp" "${_source}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
