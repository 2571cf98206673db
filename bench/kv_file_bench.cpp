// Section reads and writes of the family file container, each timed side by
// side with its floor: the bare file work one operation cannot avoid, through
// the same platform calls. For a read: the exclusive open (with its lock), one
// read of header and directory, the read of the section, the close. For a
// write: the same open and read, the write-through write of the data and of
// header and directory, the close. The difference is what the container's
// validation, bookkeeping and crash-safety check cost.
//
//   cmake --preset native && cmake --build --preset native --target kv_file_bench &&
//   build/native/bench/kv_file_bench
//
// Goals: a read within 1.5 times its floor, an in-place write and a write
// into a gap within 1.2 times theirs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/container_floor.h"
#include "bench/side_by_side.h"
#include "family/kv_file.h"
#include "platform/env.h"
#include "platform/path.h"

namespace {

using kvw::bench::OpenLikeTheContainer;
using kvw::platform::Env;
using kvw::platform::File;

constexpr int kSections = 20;
constexpr size_t kHeadBytes = 144 + 48 * 20;

struct Fixture {
  std::string dir;
  std::string path;
  CKVFile file;

  // Twenty sections of `length` bytes from 1011 on, in that order.
  explicit Fixture(size_t length) {
    if (!Env::Default()->CreateTempDir("kvwbench", &dir).ok()) std::abort();
    path = kvw::platform::JoinPath(dir, "1.P20");
    if (!file.Init(path.c_str(), 2020, true, false)) std::abort();
    std::vector<unsigned char> data(length, 0x5A);
    for (int i = 0; i < kSections; ++i) {
      if (!file.WriteSection(1011 + i, data.data(), static_cast<unsigned>(length))) std::abort();
    }
  }
  ~Fixture() { Env::Default()->RemoveTree(dir); }
  uint64_t OffsetOf(int index, size_t length) const { return kHeadBytes + index * length; }
};

void ReadHead(File& f, std::vector<unsigned char>& head) {
  size_t got = 0;
  if (!f.PositionedRead(0, head.data(), head.size(), &got).ok() || got != head.size()) {
    std::abort();
  }
}

void BM_ReadSection(benchmark::State& state, size_t length) {
  Fixture fx(length);
  std::vector<unsigned char> buf(length);
  std::vector<unsigned char> head(kHeadBytes);
  const uint64_t offset = fx.OffsetOf(10, length);
  kvw::bench::SideBySide(
      state,
      [&] {
        unsigned got = 0;
        if (!fx.file.ReadSection(1021, buf.data(), static_cast<unsigned>(length), &got)) {
          std::abort();
        }
      },
      [&] {
        auto f = OpenLikeTheContainer(fx.path);
        ReadHead(*f, head);
        size_t got = 0;
        if (!f->PositionedRead(offset, buf.data(), length, &got).ok()) std::abort();
      });
}

// The floor of a write whose data goes to `offset`.
void FloorWrite(const std::string& path, uint64_t offset, const std::vector<unsigned char>& data,
                std::vector<unsigned char>& head) {
  auto f = OpenLikeTheContainer(path);
  ReadHead(*f, head);
  if (!f->PositionedWrite(offset, data.data(), data.size()).ok()) std::abort();
  if (!f->PositionedWrite(0, head.data(), head.size()).ok()) std::abort();
}

void BM_WriteSectionInPlace(benchmark::State& state, size_t length) {
  Fixture fx(length);
  std::vector<unsigned char> data(length, 0xA5);
  std::vector<unsigned char> head(kHeadBytes);
  const uint64_t offset = fx.OffsetOf(10, length);
  kvw::bench::SideBySide(
      state,
      [&] {
        if (!fx.file.WriteSection(1021, data.data(), static_cast<unsigned>(length))) std::abort();
      },
      [&] { FloorWrite(fx.path, offset, data, head); });
}

// A new section into the gap a removed one left between two others; after
// each write (untimed) the file gets its earlier bytes back.
void BM_WriteSectionIntoGap(benchmark::State& state, size_t length) {
  Fixture fx(length);
  const int gone[] = {1021};
  if (!fx.file.RemoveSections(gone, 1)) std::abort();
  std::vector<unsigned char> image;
  {
    auto f = OpenLikeTheContainer(fx.path);
    uint64_t size = 0;
    if (!f->Size(&size).ok()) std::abort();
    image.resize(static_cast<size_t>(size));
    if (!f->ReadExactAt(0, image.data(), image.size()).ok()) std::abort();
  }
  std::vector<unsigned char> data(length, 0xA5);
  std::vector<unsigned char> head(kHeadBytes);
  const uint64_t offset = fx.OffsetOf(10, length);
  kvw::bench::SideBySide(
      state,
      [&] {
        if (!fx.file.WriteSection(2011, data.data(), static_cast<unsigned>(length))) std::abort();
      },
      [&] { FloorWrite(fx.path, offset, data, head); },
      [&] {
        auto f = OpenLikeTheContainer(fx.path);
        if (!f->PositionedWrite(0, image.data(), image.size()).ok()) std::abort();
      });
}

}  // namespace

int main(int argc, char** argv) {
  kvw::bench::SideBySideReporter reporter("ours us", "floor us");
  const auto add = [&reporter](const char* name, void (*fn)(benchmark::State&, size_t),
                               size_t length, double goal) {
    const std::string row = std::string(name) + "/" + std::to_string(length);
    benchmark::RegisterBenchmark(row.c_str(), fn, length)
        ->UseManualTime()
        ->Repetitions(5)
        ->MinTime(0.2);
    reporter.AddRow(row, {0, goal, {}});
  };
  for (size_t length : {1024, 16384, 65536}) add("ReadSection", BM_ReadSection, length, 1.5);
  for (size_t length : {1024, 16384})
    add("WriteSectionInPlace", BM_WriteSectionInPlace, length, 1.2);
  for (size_t length : {1024, 16384})
    add("WriteSectionIntoGap", BM_WriteSectionIntoGap, length, 1.2);
  return kvw::bench::RunSideBySide(argc, argv, reporter);
}
