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
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/implode.h"
#include "testing/implode_corpus.h"
#include "testing/storm_oracle.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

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

// Runs fn over every item and returns the nanoseconds it took.
double TimeSet(CodeFn fn, const std::vector<Bytes>& items, Bytes& out) {
  const auto t0 = Clock::now();
  for (const Bytes& b : items) {
    benchmark::DoNotOptimize(fn(b, out.data(), out.size()));
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// One side-by-side measurement. `items` are what both coders are given (the
// inputs, or for expansion our streams of them); `bytes` the uncompressed size.
void Measure(benchmark::State& state, CodeFn ours, [[maybe_unused]] CodeFn ref,
             const std::vector<Bytes>& items, size_t bytes, size_t outCap) {
  Bytes out(outCap);
  double oursNs = 0;
  double refNs = 0;
  bool oursFirst = true;
  for (auto _ : state) {
    double a = 0;
    double b = 0;
    if (oursFirst) a = TimeSet(ours, items, out);
#if defined(KVW_HAVE_STORM)
    b = TimeSet(ref, items, out);
#endif
    if (!oursFirst) a = TimeSet(ours, items, out);
    oursFirst = !oursFirst;
    oursNs += a;
    refNs += b;
    state.SetIterationTime((a + b) * 1e-9);
  }
  const double total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  state.counters["ours_MBps"] = oursNs > 0 ? total / oursNs * 1e9 / 1048576.0 : 0;
  state.counters["ref_MBps"] = refNs > 0 ? total / refNs * 1e9 / 1048576.0 : 0;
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
  Measure(state, OursCompress, StormCompress, in->items, in->bytes,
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
  Measure(state, OursCompress, nullptr, in->items, in->bytes,
          kvw::dcl::MaxCompressedSize(LargestItem(*in)));
#endif
}

void BM_Expand(benchmark::State& state, const Input* in) {
  // Both expand our streams, so that they do the same work.
  std::vector<Bytes> streams;
  for (const Bytes& b : in->items) streams.push_back(OurStream(b));
#if defined(KVW_HAVE_STORM)
  Measure(state, OursExpand, StormExpand, streams, in->bytes, LargestItem(*in));
#else
  Measure(state, OursExpand, nullptr, streams, in->bytes, LargestItem(*in));
#endif
}

// The rows of the closing table, "direction/input", in the order registered.
std::vector<std::string>& Rows() {
  static std::vector<std::string> rows;
  return rows;
}

int Register() {
  for (const char* direction : {"Compress", "Expand"}) {
    for (const Input& in : Inputs()) {
      const std::string row = std::string(direction) + "/" + in.name;
      Rows().push_back(row);
      auto* b = direction[0] == 'C' ? benchmark::RegisterBenchmark(row.c_str(), BM_Compress, &in)
                                    : benchmark::RegisterBenchmark(row.c_str(), BM_Expand, &in);
      b->UseManualTime()->Repetitions(5)->MinTime(0.3);
    }
  }
  return 0;
}

const int kRegistered = Register();

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 == 1 ? v[h] : (v[h - 1] + v[h]) / 2;
}

}  // namespace

// Shows the aggregates on the console and keeps every repetition for the
// closing table.
class SideBySide : public benchmark::ConsoleReporter {
 public:
  SideBySide() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate) {
        shown.push_back(r);
        continue;
      }
      Row& row = rows_[r.run_name.function_name];
      const auto get = [&r](const char* name) {
        const auto it = r.counters.find(name);
        return it == r.counters.end() ? 0.0 : it->second.value;
      };
      row.ours.push_back(get("ours_MBps"));
      row.ref.push_back(get("ref_MBps"));
      row.sizeX = get("size_x");
      row.larger = get("larger");
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-26s %9s %9s %8s %8s %6s %8s %6s\n", "median of repetitions", "ours M/s",
                "ref M/s", "x ref", "worst x", "goal", "size x", "larger");
    for (const std::string& name : Rows()) {
      const auto it = rows_.find(name);
      if (it == rows_.end()) continue;
      const Row& r = it->second;
      std::printf("%-26s %9.1f %9.1f", name.c_str(), Median(r.ours), Median(r.ref));
      if (Median(r.ref) > 0) {
        double worst = 1e300;
        for (size_t i = 0; i < r.ours.size(); ++i) {
          if (r.ref[i] > 0) worst = std::min(worst, r.ours[i] / r.ref[i]);
        }
        std::vector<double> x;
        for (size_t i = 0; i < r.ours.size(); ++i) {
          if (r.ref[i] > 0) x.push_back(r.ours[i] / r.ref[i]);
        }
        const double mx = Median(x);
        std::printf(" %8.2f %8.2f %6.2f", mx, worst, kGoal);
        if (r.sizeX > 0) std::printf(" %8.4f %6.0f", r.sizeX, r.larger);
        if (worst < kGoal || r.larger > 0) std::printf("  below goal");
      }
      std::printf("\n");
    }
    std::printf(
        "(x ref: ours as a multiple of the reference's speed, measured side by side in "
        "each repetition; size x: our output against the reference's, goal <= 1 with no "
        "input larger)\n");
  }

 private:
  struct Row {
    std::vector<double> ours;
    std::vector<double> ref;
    double sizeX = 0;
    double larger = 0;
  };
  std::map<std::string, Row> rows_;
};

int main(int argc, char** argv) {
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, interleave.data());
  bool console = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--benchmark_format=", 19) == 0) {
      console = std::strcmp(argv[i] + 19, "console") == 0;
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (console) {
    SideBySide reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
