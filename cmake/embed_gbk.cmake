# Converts a UTF-8 text file to code page 936 and writes it as a C++ byte array.
#   cmake -DIN=file.xml -DOUT=file.cpp -DNAME=symbol -P embed_gbk.cmake
execute_process(COMMAND iconv -f UTF-8 -t CP936 "${IN}" OUTPUT_FILE "${OUT}.gbk" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot convert ${IN} to code page 936")
endif()
file(READ "${OUT}.gbk" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.\n#include <string>\nextern const std::string ${NAME};\nconst std::string ${NAME}({${bytes}});\n")
file(REMOVE "${OUT}.gbk")
