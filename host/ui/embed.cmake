# Turns the page's files into a C++ source: each file becomes a string
# constant (kPage_index_html, ...), so that the program carries its page and
# never reads or fetches one when it runs.
# Usage: cmake -DOUT=file.cpp -DFILES="a|b" -P embed.cmake
set(text "// Made by host/ui/embed.cmake from host/ui/page; do not edit.\n")
string(APPEND text "namespace othost::ui {\n")
string(REPLACE "|" ";" files "${FILES}")
foreach(file IN LISTS files)
  get_filename_component(name "${file}" NAME)
  string(MAKE_C_IDENTIFIER "${name}" id)
  file(READ "${file}" content HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
  string(APPEND text "extern const char kPage_${id}[];\nconst char kPage_${id}[] = {${bytes} 0};\n")
endforeach()
string(APPEND text "}  // namespace othost::ui\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
