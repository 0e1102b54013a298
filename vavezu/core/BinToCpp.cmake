# Writes the bytes of a binary file as a C++ array definition:
#   cmake -DIN=file.bin -DOUT=file.cpp -DNAME=kName -P BinToCpp.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],)" "\\1\n    " bytes "${bytes}")
file(WRITE ${OUT}.tmp "// Generated from ${IN} at build time; do not edit.\n#include <cstddef>\n#include <cstdint>\n\nextern const std::uint8_t ${NAME}[${size}];\nconst std::uint8_t ${NAME}[${size}] = {\n    ${bytes}\n};\nextern const std::size_t ${NAME}Size;\nconst std::size_t ${NAME}Size = ${size};\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
