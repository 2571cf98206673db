// Our implode coder against Debian's libstorm (when found) on the same inputs:
// compression and expansion throughput (bytes/second of uncompressed data)
// and the compressed size against the reference's.
//
//   cmake --preset native && cmake --build --preset native --target implode_bench &&
//   build/native/bench/implode_bench
//
// Every benchmark times both coders side by side: each iteration runs ours and
// the reference on the same inputs, in alternating order, so both share the
// machine's good and bad moments, and each repetition yields its own ratio.
// The inputs are sets of records as family files hold them (keyword areas and
// XML-like text of 300 bytes to 5 KB, 32 different records a set) and the
// large inputs of the interoperability corpus. A table at the end gives, per
// input and direction, the median of both coders' speeds, the median and the
// worst repetition of ours as a multiple of the reference's, the goal, and
// the size of our output against the reference's with the number of inputs
// on which ours is larger.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench/side_by_side.h"
#include "foundation/implode.h"
#include "testing/implode_corpus.h"
#include "testing/storm_oracle.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Input {
  std::string name;
  std::vector<Bytes> items;
  size_t bytes = 0;
};

constexpr int kRecordsPerSet = 32;
constexpr double kGoal = 2.0;

std::vector<Input>& Inputs() {
  static std::vector<Input> inputs = [] {
    std::vector<Input> all;
    const auto add = [&all](std::string name, std::vector<Bytes> items) {
      Input in{std::move(name), std::move(items), 0};
      for (const Bytes& b : in.items) in.bytes += b.size();
      all.push_back(std::move(in));
    };
    // Records at the sizes users store, each set of different records.
    for (const size_t size : {300, 1000, 2000, 5000}) {
      const std::string tag =
          size < 1000 ? std::to_string(size) : std::to_string(size / 1000) + "k";
      std::vector<Bytes> kw;
      std::vector<Bytes> xml;
      for (int i = 0; i < kRecordsPerSet; ++i) {
        kw.push_back(kvw::testing::CorpusKeywords(size, 1000 + i));
        xml.push_back(kvw::testing::CorpusXml(size, 2000 + i));
      }
      add("keywords-" + tag, std::move(kw));
      add("xml-" + tag, std::move(xml));
    }
    // 200 keyword-area records of 500 to 8,000 bytes.
    std::vector<Bytes> recs;
    kvw::testing::CorpusRng rng(77);
    for (int i = 0; i < 200; ++i)
      recs.push_back(kvw::testing::CorpusKeywords(500 + rng.Below(7500), i));
    add("records", std::move(recs));
    // The interoperability corpus without its small files.
    for (auto& f : kvw::testing::ImplodeCorpus()) {
      if (f.bytes.size() >= 40000) add(f.name, {std::move(f.bytes)});
    }
    return all;
  }();
  return inputs;
}

size_t OursCompress(const Bytes& in, uint8_t* out, size_t cap) {
  return kvw::dcl::Compress(in.data(), in.size(), out, cap);
}
size_t OursExpand(const Bytes& in, uint8_t* out, size_t cap) {
  return kvw::dcl::Expand(in.data(), in.size(), out, cap).written;
}

#if defined(KVW_HAVE_STORM)
// The reference through its callbacks, into preallocated buffers.
struct StormIo {
  const uint8_t* in;
  size_t n;
  size_t pos;
  uint8_t* out;
  size_t cap;
  size_t len;
};
unsigned StormRead(char* buf, unsigned* size, void* param) {
  auto* io = static_cast<StormIo*>(param);
  const size_t k = std::min<size_t>(*size, io->n - io->pos);
  std::memcpy(buf, io->in + io->pos, k);
  io->pos += k;
  return static_cast<unsigned>(k);
}
void StormWrite(char* buf, unsigned* size, void* param) {
  auto* io = static_cast<StormIo*>(param);
  const size_t k = std::min<size_t>(*size, io->cap - io->len);
  std::memcpy(io->out + io->len, buf, k);
  io->len += k;
}
std::vector<char>& StormWork() {
  static std::vector<char> work(kvw::testing::kStormWorkSize);
  return work;
}
size_t StormCompress(const Bytes& in, uint8_t* out, size_t cap) {
  StormIo io{in.data(), in.size(), 0, out, cap, 0};
  unsigned type = 0;
  unsigned dsize = 4096;
  implode(StormRead, StormWrite, StormWork().data(), &io, &type, &dsize);
  return io.len;
}
size_t StormExpand(const Bytes& in, uint8_t* out, size_t cap) {
  StormIo io{in.data(), in.size(), 0, out, cap, 0};
  explode(StormRead, StormWrite, StormWork().data(), &io);
  return io.len;
}
#endif

using CodeFn = size_t (*)(const Bytes&, uint8_t*, size_t);

// Times both coders over the same items: the inputs, or for expansion our
// streams of them.
void Measure(benchmark::State& state, CodeFn ours, [[maybe_unused]] CodeFn ref,
             const std::vector<Bytes>& items, size_t outCap) {
  Bytes out(outCap);
  const auto run = [&items, &out](CodeFn fn) {
    for (const Bytes& b : items) {
      benchmark::DoNotOptimize(fn(b, out.data(), out.size()));
      benchmark::ClobberMemory();
    }
  };
#if defined(KVW_HAVE_STORM)
  kvw::bench::SideBySide(
      state, [&] { run(ours); }, [&] { run(ref); });
#else
  kvw::bench::SideBySide(
      state, [&] { run(ours); }, nullptr);
#endif
}

Bytes OurStream(const Bytes& in) {
  Bytes s(kvw::dcl::MaxCompressedSize(in.size()));
  s.resize(kvw::dcl::Compress(in.data(), in.size(), s.data(), s.size()));
  return s;
}

size_t LargestItem(const Input& in) {
  size_t m = 0;
  for (const Bytes& b : in.items) m = std::max(m, b.size());
  return m;
}

void BM_Compress(benchmark::State& state, const Input* in) {
#if defined(KVW_HAVE_STORM)
  Measure(state, OursCompress, StormCompress, in->items,
          kvw::dcl::MaxCompressedSize(LargestItem(*in)));
  // Sizes, outside the timing.
  size_t ours = 0;
  size_t ref = 0;
  int larger = 0;
  for (const Bytes& b : in->items) {
    const size_t o = OurStream(b).size();
    const size_t r = kvw::testing::StormImplode(b.data(), b.size(), 0, 4096).size();
    ours += o;
    ref += r;
    larger += o > r ? 1 : 0;
  }
  state.counters["size_x"] = static_cast<double>(ours) / static_cast<double>(ref);
  state.counters["larger"] = larger;
#else
  Measure(state, OursCompress, nullptr, in->items, kvw::dcl::MaxCompressedSize(LargestItem(*in)));
#endif
}

void BM_Expand(benchmark::State& state, const Input* in) {
  // Both expand our streams, so that they do the same work.
  std::vector<Bytes> streams;
  for (const Bytes& b : in->items) streams.push_back(OurStream(b));
#if defined(KVW_HAVE_STORM)
  Measure(state, OursExpand, StormExpand, streams, LargestItem(*in));
#else
  Measure(state, OursExpand, nullptr, streams, LargestItem(*in));
#endif
}

}  // namespace

int main(int argc, char** argv) {
  kvw::bench::SideBySideReporter reporter("ours M/s", "ref M/s");
  for (const char* direction : {"Compress", "Expand"}) {
    const bool compress = direction[0] == 'C';
    for (const Input& in : Inputs()) {
      const std::string row = std::string(direction) + "/" + in.name;
      auto* b = compress ? benchmark::RegisterBenchmark(row.c_str(), BM_Compress, &in)
                         : benchmark::RegisterBenchmark(row.c_str(), BM_Expand, &in);
      b->UseManualTime()->Repetitions(5)->MinTime(0.3);
      kvw::bench::RowSpec spec{static_cast<double>(in.bytes), kGoal, {}};
      if (compress) spec.extras = {"size_x", "larger"};
      reporter.AddRow(row, spec);
    }
  }
  const int rc = kvw::bench::RunSideBySide(argc, argv, reporter);
  std::printf(
      "(x: ours as a multiple of the reference's speed; size_x: our output against the "
      "reference's, to be at most 1 with no input larger)\n");
  return rc;
}
