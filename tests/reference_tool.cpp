// The tests' reference as a command, for the tests that are not C++
// (wine_smoke.py builds it and asks it), so that every test numbers by the
// one rule in reference.hpp. Reads its input on standard input.
//
//   reference_tool numbered    the record count on a line, then the copy
//   reference_tool completed   the same for the input's completed pieces
//   reference_tool ends        where each record of the copy ends, a line
//                              each
//   reference_tool cpu         the version of the program's loops that this
//                              CPU runs, avx2 or baseline, asked by cpuid
#include "cpu.hpp"
#include "reference.hpp"

#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char **argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode == "cpu") {
    std::cout << rq::version_this_cpu_runs() << '\n';
    return std::cout.flush() ? 0 : 1;
  }
  if (mode != "numbered" && mode != "completed" && mode != "ends") {
    std::cerr << "usage: reference_tool numbered|completed|ends|cpu <input\n";
    return 2;
  }
  std::ios::sync_with_stdio(false);
  std::string input(std::istreambuf_iterator<char>(std::cin), {});
  if (mode == "ends") {
    for (const std::size_t end : rq::record_ends(input))
      std::cout << end << '\n';
    return std::cout.flush() ? 0 : 1;
  }
  if (mode == "completed") input = rq::completed(input);
  const std::string file = rq::numbered(input);
  std::cout << rq::pieces(input) << '\n';
  std::cout.write(file.data(), static_cast<std::streamsize>(file.size()));
  return std::cout.flush() ? 0 : 1;
}
