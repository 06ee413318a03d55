# Copies a text file with CRLF line ends, for the Windows package, where
# Notepad and its peers expect them:
#   cmake -DIN=README.md -DOUT=README.txt -P cmake/crlf.cmake
# With -DVERSION=V, each @PROJECT_VERSION@ in it becomes V; with -DBOM=ON
# it begins with a UTF-8 byte order mark, without which Notepad before
# Windows 10 reads its non-ASCII characters in the ANSI code page.
file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
if(DEFINED VERSION)
  string(REPLACE "@PROJECT_VERSION@" "${VERSION}" text "${text}")
endif()
if(BOM)
  string(ASCII 239 187 191 bom)
  string(PREPEND text "${bom}")
endif()
file(WRITE "${OUT}" "${text}")
