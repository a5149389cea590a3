# Writes OUTPUT, a C++ header holding the text of INPUT as the null-ended
# character array kestrel::scripts::NAME, so that a script injected into the
# page is part of the program and never read from disk when it runs.
#
#   cmake -DINPUT=<file.js> -DOUTPUT=<file.js.h> -DNAME=<identifier> -P EmbedScript.cmake
#
# Each byte is written as a character escape: the text needs no quoting and
# its bytes (UTF-8 included) reach the array unchanged.
foreach(variable INPUT OUTPUT NAME)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "EmbedScript.cmake needs -D${variable}=...")
  endif()
endforeach()

file(READ "${INPUT}" bytes HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
# Sixteen characters a line.
string(REPEAT "'[^']*'," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
get_filename_component(source "${INPUT}" NAME)
file(WRITE "${OUTPUT}"
  "// Made by the build from ${source} (cmake/EmbedScript.cmake); edit that file.\n"
  "#pragma once\n\n"
  "namespace kestrel::scripts {\n\n"
  "inline constexpr char ${NAME}[] = {\n    ${bytes}'\\0'};\n\n"
  "}  // namespace kestrel::scripts\n")
