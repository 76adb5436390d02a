# cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=fw::page::bridge_script -P embed_text.cmake
# Writes a C++ source whose function NAME returns the file's bytes as a std::string.
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_len)
math(EXPR byte_len "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
string(REGEX REPLACE "::[^:]*$" "" ns "${NAME}")
string(REGEX REPLACE "^.*::" "" fn "${NAME}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.\n#include <string>\nnamespace ${ns} {\nnamespace {\nconst char kData[] = {${bytes} 0};\n}\nconst std::string& ${fn}() {\n  static const std::string text(kData, ${byte_len});\n  return text;\n}\n}  // namespace ${ns}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
