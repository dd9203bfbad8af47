# Writes OUTPUT, a C++ source defining the arrays of embedded.h from the page
# sources in INPUT_DIR. Run by the build whenever one of them changes:
#   cmake -DINPUT_DIR=<src/html> -DOUTPUT=<file.cpp> -P embed.cmake
set(text "// Generated at build time from src/html by src/web_assets/embed.cmake.\n")
string(APPEND text "#include \"web_assets/embedded.h\"\n\nnamespace krv::embedded {\n")
foreach(pair IN ITEMS index.html:kIndexHtml style.css:kStylesCss app.js:kAppJs)
  string(REPLACE ":" ";" parts "${pair}")
  list(GET parts 0 file)
  list(GET parts 1 name)
  file(READ "${INPUT_DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND text "\nconst unsigned char ${name}[] = {\n    ${bytes}0x00};\n")
  string(APPEND text "const std::size_t ${name}Size = ${size};\n")
endforeach()
string(APPEND text "\n}  // namespace krv::embedded\n")
file(WRITE "${OUTPUT}" "${text}")
