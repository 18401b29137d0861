# Turns the machine's Mozilla CA bundle (PEM) into a C++ source holding it as bytes, so the
# daemon carries its public roots compiled in and never reads a CA path at run time.
# Usage: cmake -DIN=<bundle.pem> -DOUT=<file.cpp> -P embed_roots.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
if(hex_len EQUAL 0)
  message(FATAL_ERROR "CA bundle ${IN} is empty")
endif()
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the array into lines so compilers and editors cope with the file.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN} at build time. Do not edit.\n"
"#include <cstddef>\n"
"namespace orlin::auth::detail {\n"
"extern const unsigned char kPublicRootsPem[] = {\n${bytes}\n0x00};\n"
"extern const std::size_t kPublicRootsPemSize = ${size};\n"
"}  // namespace orlin::auth::detail\n")
file(RENAME "${OUT}.tmp" "${OUT}")
