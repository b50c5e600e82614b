# Writes a C++ source holding every file below SOURCE_DIR as a PageFile table:
#   cmake -DSOURCE_DIR=<dir> -DOUTPUT=<file.cpp> -DFUNCTION=<name> -P embed_files.cmake
# The generated function returns std::span<const PageFile>, keys "/" + the relative path.
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
list(SORT files)
set(arrays "")
set(entries "")
set(index 0)
foreach(rel ${files})
  file(READ ${SOURCE_DIR}/${rel} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  # One spare zero keeps an empty file's array legal.
  string(APPEND arrays "const unsigned char kFile${index}[] = {\n${bytes}0};\n")
  string(APPEND entries "    {\"/${rel}\", media_type_for(\"${rel}\"), {reinterpret_cast<const char*>(kFile${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(text "// Generated from ${SOURCE_DIR}; do not edit.\n#include <span>\n#include \"shell/page_files.h\"\n\nnamespace {\n${arrays}}  // namespace\n\nstd::span<const PageFile> ${FUNCTION}() {\n    static const PageFile table[] = {\n${entries}    };\n    return table;\n}\n")
file(WRITE ${OUTPUT}.tmp "${text}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
