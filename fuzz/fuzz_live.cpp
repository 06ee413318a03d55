// libFuzzer target: the live copy, its input a FIFO that a thread feeds in
// chunks of the fuzzer's sizes, in a build with tiny blocks, so that short
// reads, pieces split across reads and lines cut at a block's edge all
// come up. After a chunk marked as a pause the feeder waits (bounded) until
// the file holds the records of every complete piece and the console the
// echo, as they must before the copy waits for more; the next chunk then
// comes in a read of its own. The file and the console of each display
// mode are compared with the plain reference.
//
// The input is a run of chunks, each two bytes and then its bytes: the low
// ten bits of the two are its size (cut short by the input's end), the
// highest bit of the second marks a pause after it.
#define main rowquill_main
#include "../src/rowquill101.cpp"
#undef main

#include "../tests/reference.hpp"
#include "harness.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

struct Chunk {
  std::string bytes;
  bool pause;
};

std::vector<Chunk> chunks_of(const std::uint8_t *data, std::size_t size) {
  std::vector<Chunk> chunks;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t want =
        (data[at] | std::size_t{data[at + 1]} << 8) & 0x3ff;
    const bool pause = (data[at + 1] & 0x80) != 0;
    at += 2;
    const std::size_t n = std::min(want, size - at);
    chunks.push_back(
        {std::string(reinterpret_cast<const char *>(data) + at, n), pause});
    at += n;
  }
  return chunks;
}

[[noreturn]] void fail(const char *what, int mode) {
  std::fprintf(stderr, "%s (display mode %d)\n", what, mode);
  std::abort();
}

// Writes every chunk to the FIFO, then closes it: the input's end.
void feed(const std::string &fifo, const std::vector<Chunk> &chunks,
          const std::string &out, const std::string &console, int mode) {
  const int fd = open(fifo.c_str(), O_WRONLY);
  if (fd < 0) fail("the FIFO does not open", mode);
  std::string fed;
  for (const Chunk &chunk : chunks) {
    for (std::size_t done = 0; done < chunk.bytes.size();) {
      const ssize_t put =
          write(fd, chunk.bytes.data() + done, chunk.bytes.size() - done);
      if (put <= 0) fail("the copy stopped reading", mode);
      done += static_cast<std::size_t>(put);
    }
    fed += chunk.bytes;
    if (!chunk.pause) continue;
    const std::string file = rq::numbered(rq::completed(fed));
    const std::string echo = mode > 0 ? fed : "";
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fuzzing::slurp(out) != file || fuzzing::slurp(console) != echo) {
      if (std::chrono::steady_clock::now() > deadline)
        fail("what arrived was held back", mode);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  close(fd);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
  // A copy that ended early must fail the input, not kill the fuzzer.
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  using namespace fuzzing;
  const std::vector<Chunk> chunks = chunks_of(data, size);
  std::string input;
  for (const Chunk &chunk : chunks) input += chunk.bytes;
  const std::string fifo = work_dir() + "/fifo", out = work_dir() + "/out",
                    console = work_dir() + "/console";
  static const bool made = mkfifo(fifo.c_str(), 0600) == 0;
  if (!made) std::abort();
  for (int mode = 0; mode < 3; ++mode) {
    // The feeder's first look must not find the last mode's files.
    spill(out, "");
    spill(console, "");
    std::thread feeder(feed, fifo, std::cref(chunks), out, console, mode);
    const int status = copy_capturing(fifo, out, console, mode);
    feeder.join();
    if (status != 0) fail("the copy failed", mode);
    if (slurp(out) != rq::numbered(input)) fail("the file differs", mode);
    if (slurp(console) != rq::console_of(input, fifo, out, mode))
      fail("the console differs", mode);
  }
  return 0;
}
