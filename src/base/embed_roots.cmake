# Turns the PEM bundle of public web roots into a C++ source file, so the
# executable carries its own trust store and never reads the system's.
# Usage: cmake -DINPUT=<pem> -DOUTPUT=<cpp> -P embed_roots.cmake
file(READ "${INPUT}" pem)
string(FIND "${pem}" ")ROOTS\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the literal's delimiter")
endif()
string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" first)
if(first EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds no certificate")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; never edited by hand.\n"
  "#include <string_view>\n"
  "namespace talvenor::detail {\n"
  "extern const std::string_view BUILTIN_ROOTS;\n"
  "const std::string_view BUILTIN_ROOTS = R\"ROOTS(${pem})ROOTS\";\n"
  "}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
