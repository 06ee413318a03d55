// What rowquill must produce, computed the plain way: a 512-byte line-read
// loop that keeps every byte. Shared by the tests and the fuzzers, and by
// the wine smoke through reference_tool.cpp.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace rq {

// The one rule for where a piece ends, which every test asks: the next
// piece of `rest` runs up to and including its first line break, but never
// past 511 bytes, and at the input's end it is whatever is left.
inline std::size_t piece_size(std::string_view rest) {
  const std::string_view most = rest.substr(0, 511);
  const std::size_t line_break = most.find('\n');
  return line_break == std::string_view::npos ? most.size() : line_break + 1;
}

// The record of piece `number`: its number in five columns or more, "|",
// and the piece byte for byte.
inline std::string record(long long number, std::string_view piece) {
  char head[32];
  std::snprintf(head, sizeof head, "%5lld|", number);
  return head + std::string(piece);
}

// Calls each(number, piece) for every piece of `input` in order; returns
// how many there are.
template <typename Each>
long long for_each_piece(std::string_view input, Each each) {
  long long number = 0;
  while (!input.empty()) {
    const std::string_view piece = input.substr(0, piece_size(input));
    each(++number, piece);
    input.remove_prefix(piece.size());
  }
  return number;
}

inline std::string numbered(std::string_view input) {
  std::string file;
  for_each_piece(input, [&](long long number, std::string_view piece) {
    file += record(number, piece);
  });
  return file;
}

inline long long pieces(std::string_view input) {
  return for_each_piece(input, [](long long, std::string_view) {});
}

// Where each record of the numbered copy of `input` ends, in bytes from
// the start of the copy.
inline std::vector<std::size_t> record_ends(std::string_view input) {
  std::vector<std::size_t> ends;
  std::size_t size = 0;
  for_each_piece(input, [&](long long number, std::string_view piece) {
    size += record(number, piece).size();
    ends.push_back(size);
  });
  return ends;
}

// The part of a live input `fed` so far whose pieces are complete: those
// that more input would not make longer (ended by a line break, or as long
// as a piece may be). Only the last piece can be incomplete; it waits.
inline std::string completed(std::string_view fed) {
  std::string_view last;
  for_each_piece(fed, [&](long long, std::string_view piece) { last = piece; });
  const bool waits = piece_size(std::string(last) + 'x') > last.size();
  return std::string(fed.substr(0, fed.size() - (waits ? last.size() : 0)));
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
