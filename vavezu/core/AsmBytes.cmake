# zynk_asm_bytes(SOURCE file.asm NAME kName OUT var): assembles 16-bit code
# with nasm at build time and turns it into a C++ byte table; var names the
# generated source to add to a library.
find_program(NASM_EXECUTABLE nasm REQUIRED)
set(ZYNK_BIN_TO_CPP ${CMAKE_CURRENT_LIST_DIR}/BinToCpp.cmake)
function(zynk_asm_bytes)
  cmake_parse_arguments(ARG "" "SOURCE;NAME;OUT" "" ${ARGN})
  get_filename_component(base ${ARG_SOURCE} NAME_WE)
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${base}.bin)
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/${base}Code.cpp)
  add_custom_command(
    OUTPUT ${bin}
    COMMAND ${NASM_EXECUTABLE} -f bin -o ${bin} ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SOURCE}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SOURCE}
    COMMENT "Assembling ${ARG_SOURCE}")
  add_custom_command(
    OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DIN=${bin} -DOUT=${cpp} -DNAME=${ARG_NAME} -P ${ZYNK_BIN_TO_CPP}
    DEPENDS ${bin} ${ZYNK_BIN_TO_CPP})
  set(${ARG_OUT} ${cpp} PARENT_SCOPE)
endfunction()
