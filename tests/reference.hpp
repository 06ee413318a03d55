// What rowquill must produce, computed the plain way: a 512-byte line-read
// loop that keeps every byte. Shared by the tests and the fuzzer.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

namespace rq {

// Pieces of up to 511 bytes, or up to and including a line break, each
// behind "%5d|".
inline std::string numbered(std::string_view input) {
  std::string file;
  long long lines = 0;
  while (!input.empty()) {
    std::size_t size = std::min<std::size_t>(input.size(), 511);
    const std::size_t line_break = input.substr(0, size).find('\n');
    if (line_break != std::string_view::npos) size = line_break + 1;
    char number[32];
    std::snprintf(number, sizeof number, "%5lld|", ++lines);
    file += number;
    file += input.substr(0, size);
    input.remove_prefix(size);
  }
  return file;
}

// The part of a live input `fed` so far whose pieces are complete: ended
// by a line break, or 511 bytes long. The rest waits for more input.
inline std::string completed(std::string_view fed) {
  std::size_t at = 0;
  while (at < fed.size()) {
    const std::string_view rest = fed.substr(at, 511);
    const auto line_break = rest.find('\n');
    if (line_break != std::string_view::npos)
      at += line_break + 1;
    else if (rest.size() == 511)
      at += 511;
    else
      break;
  }
  return std::string(fed.substr(0, at));
}

inline long long pieces(std::string_view input) {
  long long count = 0;
  for (std::size_t at = 0; at < input.size(); ++count) {
    const std::size_t size = std::min<std::size_t>(input.size() - at, 511);
    const std::size_t line_break = input.substr(at, size).find('\n');
    at += line_break != std::string_view::npos ? line_break + 1 : size;
  }
  return count;
}

inline std::string info_block(std::string_view in, std::string_view out,
                              long long lines) {
  return "Input-file : " + std::string(in) +
         "\nOutput-file : " + std::string(out) +
         "\nLine(s) : " + std::to_string(lines) + "\n";
}

// The console of a completed copy in display mode 0, 1 or 2.
inline std::string console_of(std::string_view input, std::string_view in,
                              std::string_view out, int mode) {
  std::string console;
  if (mode > 0) console += input;
  if (mode == 2) console += "[EOF]\n\n";
  if (mode % 2 == 0) console += info_block(in, out, pieces(input));
  return console;
}

// Each line break made CR LF, as the Windows program writes its file.
inline std::string with_crlf(std::string_view text) {
  std::string crlf;
  for (const char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

// One block of a Windows text file as that build reads it, the way it was
// first written, a byte at a time: CR LF is LF, a lone CR stays, and a
// Ctrl+Z goes only when it is the file's last byte. `next` is the byte
// after the block, EOF at the file's end.
inline std::string dos_text(std::string_view block, int next) {
  std::string kept;
  for (std::size_t i = 0; i < block.size(); ++i) {
    const char c = block[i];
    const int after =
        i + 1 < block.size() ? static_cast<unsigned char>(block[i + 1]) : next;
    if ((c == '\r' && after == '\n') || (c == '\x1a' && after == EOF))
      continue;
    kept += c;
  }
  return kept;
}

// The numbered file the Windows program writes of a stored text file: its
// CR LF read as one line break, a last Ctrl+Z dropped, each line break
// written as CR LF.
inline std::string numbered_dos_text(std::string_view stored) {
  return with_crlf(numbered(dos_text(stored, EOF)));
}

} // namespace rq
