# Writes a header with each web asset as a raw string constant.
# Inputs: OUT (header path), SRC (source root), FILES (list of .js files).
set(body "// Generated from the .js files under src/. Do not edit.\n#pragma once\n#include <string_view>\nnamespace velkor::assets {\n")
foreach(f ${FILES})
  file(RELATIVE_PATH rel ${SRC} ${f})
  string(MAKE_C_IDENTIFIER ${rel} ident)
  file(READ ${f} content)
  string(APPEND body "inline constexpr std::string_view ${ident} = R\"velkorasset(${content})velkorasset\";\n")
endforeach()
string(APPEND body "}\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
