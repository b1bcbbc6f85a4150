file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}
"#include <string_view>\n"
"namespace {\n"
"alignas(16) constexpr unsigned char ${NAME}_bytes[] = {${bytes}};\n"
"}\n"
"std::string_view embedded_${NAME}() {\n"
"  return {reinterpret_cast<const char*>(${NAME}_bytes), ${size}};\n"
"}\n")
