# Boot code assembled with nasm at build time.
#
# zynk_asm(SOURCE file.asm OUT bin [NAME name] [DEFINES D...]): assembles
# 16-bit code into a flat binary; `bin` names its path.
# zynk_asm_bytes(SOURCE file.asm NAME kName OUT var): the whole binary as a
# C++ byte table; `var` names the generated source to add to a library.
# zynk_asm_slices(BIN bin CPP file.cpp HEADER dir/File.h NAMESPACE ns
#                 SLICES kA:offset:length:size ...): pieces of a binary as
# byte tables declared in the header.
include_guard(GLOBAL)
find_program(NASM_EXECUTABLE nasm REQUIRED)

function(zynk_asm)
  set(ZYNK_ASM_INCLUDE ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  cmake_parse_arguments(ARG "" "SOURCE;OUT;NAME" "DEFINES" ${ARGN})
  if(ARG_NAME)
    set(base ${ARG_NAME})
  else()
    get_filename_component(base ${ARG_SOURCE} NAME_WE)
  endif()
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${base}.bin)
  set(defines)
  foreach(d IN LISTS ARG_DEFINES)
    list(APPEND defines -D${d})
  endforeach()
  file(GLOB includes ${ZYNK_ASM_INCLUDE}/*.inc)
  add_custom_command(
    OUTPUT ${bin}
    COMMAND ${NASM_EXECUTABLE} -f bin -I${ZYNK_ASM_INCLUDE}/ ${defines} -o ${bin} ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SOURCE}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SOURCE} ${includes}
    COMMENT "Assembling ${ARG_SOURCE} ${ARG_DEFINES}")
  set(${ARG_OUT} ${bin} PARENT_SCOPE)
endfunction()

function(zynk_asm_bytes)
  set(ZYNK_BIN_TO_CPP ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/BinToCpp.cmake)
  cmake_parse_arguments(ARG "" "SOURCE;NAME;OUT" "" ${ARGN})
  zynk_asm(SOURCE ${ARG_SOURCE} OUT bin)
  get_filename_component(base ${ARG_SOURCE} NAME_WE)
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/${base}Code.cpp)
  add_custom_command(
    OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DIN=${bin} -DOUT=${cpp} -DNAME=${ARG_NAME} -P ${ZYNK_BIN_TO_CPP}
    DEPENDS ${bin} ${ZYNK_BIN_TO_CPP})
  # See zynk_asm_slices: a generated table stays an object of its own.
  set_source_files_properties(${cpp} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  set(${ARG_OUT} ${cpp} PARENT_SCOPE)
endfunction()

function(zynk_asm_slices)
  set(ZYNK_BIN_TO_CPP ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/BinToCpp.cmake)
  cmake_parse_arguments(ARG "" "BIN;CPP;HEADER;NAMESPACE" "SLICES" ${ARGN})
  string(REPLACE ";" "\\;" slices "${ARG_SLICES}")
  add_custom_command(
    OUTPUT ${ARG_CPP}
    COMMAND ${CMAKE_COMMAND} -DIN=${ARG_BIN} -DOUT=${ARG_CPP} "-DSLICES=${slices}" -DNAMESPACE=${ARG_NAMESPACE}
            -DHEADER=${ARG_HEADER} -P ${ZYNK_BIN_TO_CPP}
    DEPENDS ${ARG_BIN} ${ZYNK_BIN_TO_CPP})
  # A generated table stays an object of its own: a program or shared library
  # takes from the static library only the tables it uses, and a table in two
  # shared libraries would be two definitions of one global.
  set_source_files_properties(${ARG_CPP} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
