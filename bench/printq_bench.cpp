// The print-queue reader on a 500-page individual return queue in ten
// buffers of about 60 KB (and a 50-page one), beside a naive reader that uses
// the same element decoder but no page index: it decodes the stream from the
// start for every search. Measured: walking every page with next searches
// and reading three fields of each; 100 searches by form code and field
// value; the first search of a fresh reader against one plain decoding pass.
//
// Every iteration runs ours and the peer on the same queue (bench/
// side_by_side.h); the closing table gives ours / peer in time against the
// goals: a walk at most 1/20 of the naive one, 500 pages per page within 2x
// of 50 pages (peer: ten walks of the 50-page queue), 100 searches at most
// 1/5 of the naive ones, the first search within 2x of a plain pass (peer).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/side_by_side.h"
#include "clientdb/kvdb_rec.h"
#include "family/family_file.h"
#include "family/kv_file_dir.h"
#include "foundation/context.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "platform/env.h"
#include "printq/print_rec_mgr.h"
#include "printq/print_tree.h"

namespace {

using kvw::platform::Env;

constexpr int kYear = 2020;
constexpr int kSearches = 100;
// Form codes in turn; F01, F11 and F21 fold onto one form for 2020 returns.
const char* const kForms[] = {"F01", "T01", "F11", "S01", "F21", "T02", "SC5", "T03"};
constexpr int kForms_ = 8;

// ----- a queue, byte by byte as the stored format lays it out

struct Stream {
  std::vector<uint8_t> b;
  void Byte(int v) { b.push_back(static_cast<uint8_t>(v)); }
  void Le(int64_t v, int n) {
    for (int i = 0; i < n; ++i)
      Byte(static_cast<int>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
  }
  void Text(int keyword, const std::string& t) {
    Byte(4);
    Le(keyword, 2);
    for (char c : t) Byte(c);
    Byte(0);
  }
  void Amount(int keyword, int32_t cents) {
    Byte(2);
    Le(keyword, 2);
    Le(cents, 4);
  }
};

// A page: the identifying field 100, eighteen texts, ten amounts and a table
// of five rows, about 1.2 KB.
void AddPage(Stream& s, int page) {
  s.Byte(228);
  for (int i = 0; i < 3; ++i) s.Byte(kForms[page % kForms_][i]);
  s.Byte(1);
  s.Byte(0);
  s.Text(100, "client " + std::to_string(page));
  for (int i = 0; i < 18; ++i)
    s.Text(110 + i, "line " + std::to_string(i) + " of a printed form page");
  for (int i = 0; i < 10; ++i) s.Amount(130 + i, page * 100 + i);
  s.Byte(14);
  s.Le(1, 2);
  s.Le(0, 2);
  for (int r = 0; r < 5; ++r) {
    s.Text(200, "row " + std::to_string(r));
    s.Amount(201, r * 1000 + page);
    s.Byte(1);
    s.Le(202, 2);
    s.Le(r, 4);
  }
  s.Byte(15);
  s.Byte(226);
}

std::vector<std::vector<uint8_t>> QueueBuffers(int pages) {
  Stream s;
  for (int p = 0; p < pages; ++p) AddPage(s, p);
  s.Byte(239);
  // Ten buffers for the large queue; the small one fits one.
  const size_t per = pages >= 500 ? (s.b.size() + 9) / 10 : 60000;
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; at < s.b.size(); at += per) {
    std::vector<uint8_t> buffer(100, 0);
    buffer[72] = 100;
    buffer[89] = 'E';
    buffer[98] = at + per < s.b.size() ? 1 : 0;
    const size_t n = std::min(per, s.b.size() - at);
    buffer.insert(buffer.end(), s.b.begin() + static_cast<std::ptrdiff_t>(at),
                  s.b.begin() + static_cast<std::ptrdiff_t>(at + n));
    out.push_back(std::move(buffer));
  }
  return out;
}

// ----- a family file holding the queue, loaded once

class QueueFile {
 public:
  explicit QueueFile(int pages) : pages_(pages) {
    if (!Env::Default()->CreateTempDir("kvwpqbench", &dir_).ok()) std::abort();
    kvw::Context& c = kvw::Ctx();
    std::snprintf(c.dataRoot, sizeof c.dataRoot, "%s", dir_.c_str());
    c.taxType = 1;
    c.taxYear = kYear;
    char path[256];
    if (!CFamFile::BuildFamilyFilePath(path, sizeof path, 100, kYear)) std::abort();
    std::string folder(path);
    folder.resize(folder.find_last_of("/\\"));
    Env::Default()->CreateDirs(folder);
    g_pCKVFileDir->Init(dir_.c_str(), 1);
    {
      CFamFile fam(100, kYear, 0, true);
      KvDbRec_t r{};
      r.clientId = 100;
      r.fileId = 100;
      std::memcpy(r.acct, "AC01", 4);
      r.yearInfo = 1 << 12;
      CKvDbRec rec(&r);
      rec.SetActive(true, kYear, true);
      auto* m = new CFamMemAllData(&fam, 1);
      m->Init(&rec, kYear);
      const auto buffers = QueueBuffers(pages);
      for (size_t n = 0; n < buffers.size(); ++n) {
        if (!m->GetRec(30 + static_cast<int>(n), 0)
                 ->Set(buffers[n].data(), static_cast<unsigned>(buffers[n].size()), true)) {
          std::abort();
        }
      }
      if (!fam.AddMemberAndTakeOwnership(m)) std::abort();
      int err = 0;
      if (!fam.Commit(&err)) std::abort();
    }
    family_ = std::make_unique<CFamFile>(100, kYear, 0, false);
    if (!family_->InitializeFromFile(false)) std::abort();
    member_ = static_cast<CFamMemAllData*>(family_->GetMemberById(100));
    if (member_ == nullptr) std::abort();
  }
  ~QueueFile() {
    family_.reset();
    Env::Default()->RemoveTree(dir_);
  }
  // A reader as a page-reader handle makes one at each start.
  std::unique_ptr<PrintRecMgr> Reader() const {
    return std::make_unique<PrintRecMgr>(member_, 0, 1, false);
  }
  int pages() const { return pages_; }

 private:
  int pages_;
  std::string dir_;
  std::unique_ptr<CFamFile> family_;
  CFamMemAllData* member_ = nullptr;
};

QueueFile& File(int pages) {
  static std::map<int, std::unique_ptr<QueueFile>> files;
  auto& f = files[pages];
  if (!f) f = std::make_unique<QueueFile>(pages);
  return *f;
}

// The three fields a caller reads from a page.
size_t ReadThreeFields(PrintQ_Base* page) {
  size_t n = 0;
  unsigned p = 0;
  for (int keyword : {100, 115, 135}) {
    PrintQ_Base* f = page->GetFirstChild(kPqField, keyword, &p);
    if (f != nullptr) n += std::strlen(f->GetText());
  }
  return n;
}

// ----- the naive reader: the same decoder, no index, every search from the start

bool SameForm(const char* a, const char* b) {
  char x[4], y[4];
  MapFormCode(a, 1, kYear, x);
  MapFormCode(b, 1, kYear, y);
  return std::memcmp(x, y, 3) == 0;
}

// The page-th page start of the code ("*" any) with keyword = text (keyword 0
// any), decoded from the start; the page's elements go into *fields.
bool NaiveFind(PrintRecMgr& m, const char* code, int keyword, const char* text, int skip,
               std::vector<PrintElem_t>* fields) {
  m.Rewind();
  PrintElem_t e{};
  bool have = m.NextElement(&e);
  while (have) {
    if (e.code != 228 || (code[0] != '*' && !SameForm(e.text, code))) {
      have = m.NextElement(&e);
      continue;
    }
    fields->clear();
    bool match = keyword == 0;
    while ((have = m.NextElement(&e)) && e.code != 228 && e.code != 226 && e.code != 239) {
      fields->push_back(e);
      match = match || (e.keyword == keyword && std::strcmp(e.text, text) == 0);
    }
    if (match && skip-- == 0) return true;
  }
  return false;
}

size_t NaiveThreeFields(const std::vector<PrintElem_t>& fields) {
  size_t n = 0;
  for (int keyword : {100, 115, 135}) {
    for (const PrintElem_t& f : fields) {
      if (f.keyword == keyword) {
        n += std::strlen(f.text);
        break;
      }
    }
  }
  return n;
}

// ----- what is measured

// Every page with next searches, three fields of each.
void WalkOurs(const QueueFile& file) {
  auto m = file.Reader();
  PrintPos_t pos{};
  int error = 0;
  int pages = 0;
  size_t chars = 0;
  std::unique_ptr<PrintQ_Page> page(m->BuildPageFirst("*", 0, nullptr, true, &pos, &error));
  for (; page; page.reset(m->BuildPageNext("*", 0, nullptr, true, &pos, &error))) {
    chars += ReadThreeFields(page.get());
    ++pages;
  }
  if (pages != file.pages()) std::abort();
  benchmark::DoNotOptimize(chars);
}

void WalkNaive(const QueueFile& file) {
  auto m = file.Reader();
  std::vector<PrintElem_t> fields;
  size_t chars = 0;
  int pages = 0;
  while (NaiveFind(*m, "*", 0, nullptr, pages, &fields)) {
    chars += NaiveThreeFields(fields);
    ++pages;
  }
  if (pages != file.pages()) std::abort();
  benchmark::DoNotOptimize(chars);
}

// The pages of the folded F01 group, in a fixed scattered order.
std::vector<int> SearchTargets(int pages) {
  std::vector<int> group;
  for (int p = 0; p < pages; ++p) {
    if (SameForm(kForms[p % kForms_], "F01")) group.push_back(p);
  }
  std::vector<int> out;
  uint32_t x = 12345;
  for (int i = 0; i < kSearches; ++i) {
    x = x * 1103515245u + 12345u;
    out.push_back(group[(x >> 8) % group.size()]);
  }
  return out;
}

void SearchOurs(const QueueFile& file, const std::vector<int>& targets) {
  auto m = file.Reader();
  size_t chars = 0;
  for (int t : targets) {
    const std::string value = "client " + std::to_string(t);
    PrintPos_t pos{};
    int error = 0;
    std::unique_ptr<PrintQ_Page> page(
        m->BuildPageFirst("F01", 100, value.c_str(), true, &pos, &error));
    if (!page) std::abort();
    chars += ReadThreeFields(page.get());
  }
  benchmark::DoNotOptimize(chars);
}

void SearchNaive(const QueueFile& file, const std::vector<int>& targets) {
  auto m = file.Reader();
  std::vector<PrintElem_t> fields;
  size_t chars = 0;
  for (int t : targets) {
    const std::string value = "client " + std::to_string(t);
    if (!NaiveFind(*m, "F01", 100, value.c_str(), 0, &fields)) std::abort();
    chars += NaiveThreeFields(fields);
  }
  benchmark::DoNotOptimize(chars);
}

// ----- benchmarks

void BM_Walk(benchmark::State& state, int pages) {
  const QueueFile& file = File(pages);
  kvw::bench::SideBySide(state, [&] { WalkOurs(file); }, [&] { WalkNaive(file); });
}

// 500 pages against ten walks of 50: the same number of pages.
void BM_WalkPerPage(benchmark::State& state) {
  const QueueFile& large = File(500);
  const QueueFile& small = File(50);
  kvw::bench::SideBySide(
      state, [&] { WalkOurs(large); },
      [&] {
        for (int i = 0; i < 10; ++i) WalkOurs(small);
      });
}

void BM_Search(benchmark::State& state) {
  const QueueFile& file = File(500);
  const std::vector<int> targets = SearchTargets(500);
  kvw::bench::SideBySide(
      state, [&] { SearchOurs(file, targets); }, [&] { SearchNaive(file, targets); });
}

// The first search of a fresh reader, for a page near the end of the queue,
// against a fresh reader decoding every element once.
void BM_FirstSearch(benchmark::State& state) {
  const QueueFile& file = File(500);
  kvw::bench::SideBySide(
      state,
      [&] {
        auto m = file.Reader();
        PrintPos_t pos{};
        int error = 0;
        std::unique_ptr<PrintQ_Page> page(
            m->BuildPageFirst("F01", 100, "client 498", true, &pos, &error));
        if (!page) std::abort();
      },
      [&] {
        auto m = file.Reader();
        PrintElem_t e{};
        size_t n = 0;
        while (m->NextElement(&e)) ++n;
        benchmark::DoNotOptimize(n);
      });
}

}  // namespace

int main(int argc, char** argv) {
  kvw::bench::SideBySideReporter reporter("ours us", "peer us");
  const auto add = [&reporter](const std::string& row, auto fn, double goal) {
    benchmark::RegisterBenchmark(row.c_str(), fn)->UseManualTime()->Repetitions(5)->MinTime(0.2);
    reporter.AddRow(row, {0, goal, {}});
  };
  add("Walk500/naive", [](benchmark::State& s) { BM_Walk(s, 500); }, 1.0 / 20);
  // At 50 pages the naive reader is not yet far behind: no goal but to be faster.
  add("Walk50/naive", [](benchmark::State& s) { BM_Walk(s, 50); }, 1.0);
  add("Walk500/10xWalk50", BM_WalkPerPage, 2.0);
  add("Search100/naive", BM_Search, 1.0 / 5);
  add("FirstSearch/plainPass", BM_FirstSearch, 2.0);
  return kvw::bench::RunSideBySide(argc, argv, reporter);
}
