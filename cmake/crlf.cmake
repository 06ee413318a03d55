# Copies a text file with CRLF line ends, for the Windows package, where
# Notepad and its peers expect them:
#   cmake -DIN=README.md -DOUT=README.txt -P cmake/crlf.cmake
file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
