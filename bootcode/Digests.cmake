# Writes the SHA-256 digests of files, one line each ("digest  name"):
#   cmake -DOUT=file -DFILES="a;b" -P Digests.cmake
set(text "")
foreach(f IN LISTS FILES)
  file(SHA256 ${f} digest)
  get_filename_component(name ${f} NAME)
  string(APPEND text "${digest}  ${name}\n")
endforeach()
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
