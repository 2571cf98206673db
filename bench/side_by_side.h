// Side-by-side measurement for benchmarks whose figures are ratios against a
// peer: every iteration runs our operation and the peer's on the same input,
// in alternating order, so that both share the machine's good and bad moments
// and each repetition yields a ratio of its own. A closing table gives per
// benchmark the medians of both, the median and the worst repetition of the
// ratio, and the goal.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kvw::bench {

// Times ours() and peer() once per iteration (the order alternating) and
// records both as nanoseconds per iteration in the counters "ours_ns" and
// "peer_ns". `between`, when given, runs untimed after each of them (to put
// back what the operation changed). Without a peer only ours is timed.
inline void SideBySide(benchmark::State& state, const std::function<void()>& ours,
                       const std::function<void()>& peer,
                       const std::function<void()>& between = nullptr) {
  using Clock = std::chrono::steady_clock;
  const auto timed = [&between](const std::function<void()>& fn) {
    const auto t0 = Clock::now();
    fn();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (between) between();
    return ns;
  };
  double oursNs = 0;
  double peerNs = 0;
  bool oursFirst = true;
  for (auto _ : state) {
    double a = 0;
    double b = 0;
    if (oursFirst) a = timed(ours);
    if (peer) b = timed(peer);
    if (!oursFirst) a = timed(ours);
    oursFirst = !oursFirst;
    oursNs += a;
    peerNs += b;
    state.SetIterationTime((a + b) * 1e-9);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ns"] = oursNs / n;
  state.counters["peer_ns"] = peerNs / n;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 == 1 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// How a row of the closing table reads its figures.
struct RowSpec {
  // Speeds: bytes per iteration, shown as MiB/s with the ratio ours/peer in
  // speed (goal: at least `goal`). Zero: times in microseconds with the ratio
  // ours/peer in time (goal: at most `goal`).
  double bytes = 0;
  double goal = 0;
  // Further counters shown as they are, after the goal.
  std::vector<std::string> extras;
  // Times, with the ratio peer/ours: how many times faster ours is (goal: at
  // least `goal`).
  bool faster = false;
};

// Shows the aggregates on the console and keeps every repetition for the
// closing table; rows appear in the order they were added.
class SideBySideReporter : public benchmark::ConsoleReporter {
 public:
  SideBySideReporter(std::string ours, std::string peer)
      : ConsoleReporter(OO_Tabular), ours_(std::move(ours)), peer_(std::move(peer)) {}

  void AddRow(const std::string& name, RowSpec spec) {
    order_.push_back(name);
    rows_[name].spec = std::move(spec);
  }

  // The median of either side's repetitions of a row, in nanoseconds (0 if none).
  double MedianOurs(const std::string& name) const {
    const auto it = rows_.find(name);
    return it == rows_.end() ? 0.0 : Median(it->second.ours);
  }
  double MedianPeer(const std::string& name) const {
    const auto it = rows_.find(name);
    return it == rows_.end() ? 0.0 : Median(it->second.peer);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate) {
        shown.push_back(r);
        continue;
      }
      const auto it = rows_.find(r.run_name.function_name);
      if (it == rows_.end()) continue;
      Row& row = it->second;
      row.ours.push_back(Counter(r, "ours_ns"));
      row.peer.push_back(Counter(r, "peer_ns"));
      for (const std::string& e : row.spec.extras) row.extra[e] = Counter(r, e.c_str());
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-28s %10s %10s %8s %8s %7s\n", "median of repetitions", ours_.c_str(),
                peer_.c_str(), "x", "worst x", "goal");
    for (const std::string& name : order_) {
      const Row& r = rows_.at(name);
      if (r.ours.empty()) continue;
      const bool speed = r.spec.bytes > 0;
      const auto shown = [&](double ns) {
        if (ns <= 0) return 0.0;
        return speed ? r.spec.bytes / ns * 1e9 / 1048576.0 : ns / 1000.0;
      };
      std::printf("%-28s %10.1f %10.1f", name.c_str(), shown(Median(r.ours)),
                  shown(Median(r.peer)));
      const bool higher = speed || r.spec.faster;  // the goal is a least ratio
      std::vector<double> x;
      for (size_t i = 0; i < r.ours.size(); ++i) {
        if (r.ours[i] > 0 && r.peer[i] > 0)
          x.push_back(higher ? r.peer[i] / r.ours[i] : r.ours[i] / r.peer[i]);
      }
      bool miss = false;
      if (!x.empty()) {
        const double worst =
            higher ? *std::min_element(x.begin(), x.end()) : *std::max_element(x.begin(), x.end());
        std::printf(" %8.2f %8.2f %7.2f", Median(x), worst, r.spec.goal);
        miss = higher ? worst < r.spec.goal : worst > r.spec.goal;
      }
      for (const std::string& e : r.spec.extras) {
        std::printf("  %s %g", e.c_str(), r.extra.count(e) ? r.extra.at(e) : 0.0);
      }
      std::printf("%s\n", miss ? "  below goal" : "");
    }
  }

 private:
  struct Row {
    RowSpec spec;
    std::vector<double> ours;
    std::vector<double> peer;
    std::map<std::string, double> extra;
  };
  static double Counter(const Run& r, const char* name) {
    const auto it = r.counters.find(name);
    return it == r.counters.end() ? 0.0 : it->second.value;
  }
  std::string ours_;
  std::string peer_;
  std::vector<std::string> order_;
  std::map<std::string, Row> rows_;
};

// Runs the registered benchmarks with their repetitions in a random
// interleaving (a flag on the command line still decides) and, with the
// console output, the closing table.
inline int RunSideBySide(int argc, char** argv, SideBySideReporter& reporter) {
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
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace kvw::bench
