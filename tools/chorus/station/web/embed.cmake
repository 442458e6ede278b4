# Writes the file IN as a C string named station_page_html into OUT, every
# byte as a \x escape (any content, UTF-8 included).
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
file(WRITE ${OUT}
     "namespace chorus {\nextern const char station_page_html[];\n"
     "const char station_page_html[] = \"${escaped}\";\n}\n")
