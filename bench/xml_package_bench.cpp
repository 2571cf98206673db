// The XML parser and the data-update builder and reader on large inputs of the
// shapes a hostile or careless writer produces: thousands of attributes on one
// element, thousands of children, comments that never close, packages of
// hundreds of thousands of records. Well-formed documents are also parsed by
// expat, a parser known to run in linear time, side by side in the same run;
// the time per input byte should stay flat as the inputs grow.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dataupdate/package_builder.h"
#include "dataupdate/package_reader.h"
#include "xml/xml_node.h"

namespace {

std::string ManyAttributes(int n) {
  std::string text = "<a";
  for (int i = 0; i < n; ++i) text += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  return text + "/>";
}

std::string ManyChildren(int n) {
  std::string text = "<r>";
  for (int i = 0; i < n; ++i) text += "<c v=\"1\"/>";
  return text + "</r>";
}

// Comments without an end: each one ends at the next ">".
std::string UnclosedComments(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "<!--x>";
  return text + "<r/>";
}

void LoadOurs(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    FM_XMLNode node;
    if (!node.Load(text.c_str(), nullptr, nullptr)) std::abort();
    benchmark::DoNotOptimize(node.GetCount());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// expat builds no tree: the handler copies every attribute as our parser does,
// so both sides pay for the strings.
void LoadExpat(benchmark::State& state, const std::string& text) {
  struct Sink {
    std::vector<std::string> strings;
  };
  for (auto _ : state) {
    Sink sink;
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, &sink);
    XML_SetStartElementHandler(p, [](void* data, const XML_Char* tag, const XML_Char** attrs) {
      auto* s = static_cast<Sink*>(data);
      s->strings.emplace_back(tag);
      for (; *attrs != nullptr; ++attrs) s->strings.emplace_back(*attrs);
    });
    if (XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_OK) std::abort();
    XML_ParserFree(p);
    benchmark::DoNotOptimize(sink.strings.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_XmlAttributes_Ours(benchmark::State& state) {
  LoadOurs(state, ManyAttributes(static_cast<int>(state.range(0))));
}
void BM_XmlAttributes_Expat(benchmark::State& state) {
  LoadExpat(state, ManyAttributes(static_cast<int>(state.range(0))));
}
void BM_XmlChildren_Ours(benchmark::State& state) {
  LoadOurs(state, ManyChildren(static_cast<int>(state.range(0))));
}
void BM_XmlChildren_Expat(benchmark::State& state) {
  LoadExpat(state, ManyChildren(static_cast<int>(state.range(0))));
}
void BM_XmlUnclosedComments_Ours(benchmark::State& state) {
  LoadOurs(state, UnclosedComments(static_cast<int>(state.range(0))));
}

BENCHMARK(BM_XmlAttributes_Ours)->Arg(2000)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlAttributes_Expat)->Arg(2000)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlChildren_Ours)->Arg(20000)->Arg(200000)->Arg(800000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlChildren_Expat)->Arg(20000)->Arg(200000)->Arg(800000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlUnclosedComments_Ours)->Arg(4000)->Arg(40000)->Arg(400000)->Unit(benchmark::kMillisecond);

// One package with n keyword records in groups of 100.
void BM_PackageBuild(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    cDataUpdatePackageBuilder b;
    if (!b.Initialize(0, 0, 0, 1, 0, "bench")) std::abort();
    for (int i = 0; i < n; ++i) {
      if (i % 100 == 0 && !b.SetGroup(23200, i / 100, nullptr, false, 3)) std::abort();
      if (!b.SetKeywordData(23210, i, "1234.56", true, 3)) std::abort();
    }
    benchmark::DoNotOptimize(b.GetPackageLength());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// n one-keyword packages one after another.
void BM_PackageRead(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  cDataUpdatePackageBuilder b;
  if (!b.Initialize(0, 0, 0, 1, 0, "bench") || !b.SetGroup(0, 0, nullptr, false, 0) ||
      !b.SetKeywordData(14208, 1, "123", true, 3)) {
    std::abort();
  }
  std::vector<unsigned char> one(b.GetPackageLength());
  unsigned length = 0;
  if (!b.CopyPackageToBuffer(one.data(), static_cast<unsigned>(one.size()), &length)) std::abort();
  std::vector<unsigned char> data;
  for (int i = 0; i < n; ++i) data.insert(data.end(), one.begin(), one.end());
  for (auto _ : state) {
    cDataUpdateReader r;
    if (!r.Load(data.data(), static_cast<unsigned>(data.size()))) std::abort();
    benchmark::DoNotOptimize(r.GetFirstPackage(&length));
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_PackageBuild)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageRead)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
