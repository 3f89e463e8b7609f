# Writes OUTPUT, a C++ source that holds the files of DIR named in FILES
# (separated by '|') as the table web_files of template.h; run by the build
# whenever one of them changes.
string(REPLACE "|" ";" FILES "${FILES}")
set(text "/* Made by embed.cmake from source/service/web: do not edit. */\n#include \"template.h\"\n\n")
set(rows "")
set(n 0)
foreach(name ${FILES})
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR size "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND text "static const unsigned char file_${n}[] = { ${bytes} 0 };\n")
  string(APPEND rows "\t{ \"${name}\", (const char *)file_${n}, ${size} },\n")
  math(EXPR n "${n} + 1")
endforeach()
string(APPEND text "\nconst struct web_file web_files[] = {\n${rows}\t{ 0, 0, 0 },\n};\n")
file(WRITE "${OUTPUT}.new" "${text}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.new" "${OUTPUT}")
