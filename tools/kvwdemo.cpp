// Demonstration of the family file container on a data root of its own: creates
// a family file, writes, appends, reads, removes and packs sections, and shows
// the directory and the space figures after each step.
//
//   kvwdemo <data root folder> [file number] [tax year]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "family/kv_file.h"
#include "family/kv_file_format.h"
#include "family/section_map.h"
#include "foundation/context.h"
#include "foundation/date_text.h"
#include "platform/env.h"
#include "platform/path.h"

namespace {

namespace kf = kvw::kvfile;

std::vector<unsigned char> Content(const char* label, size_t length) {
  std::vector<unsigned char> data(length);
  size_t n = std::strlen(label);
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<unsigned char>(label[i % n]);
  return data;
}

bool Check(CKVFile& file, bool ok, const char* what) {
  if (!ok) std::printf("!! %s failed: error code 0x%X\n", what, file.GetErrorCode());
  return ok;
}

// Prints the used entries of the directory and the space figures.
bool Show(CKVFile& file, const char* step) {
  std::printf("\n== %s\n", step);
  int count = 0;
  file.ReadDirectory(nullptr, nullptr, &count, 0, nullptr);  // learns the count
  std::vector<kf::DirEntry> entries(static_cast<size_t>(count) + 1);
  kf::FileHeader header;
  unsigned size = 0;
  if (!Check(file,
             file.ReadDirectory(header.bytes.data(), entries.data(), &count, count + 1, &size),
             "ReadDirectory")) {
    return false;
  }
  std::printf("   entry  section  name         offset     length  written\n");
  int used = 0;
  for (int i = 0; i < count; ++i) {
    const kf::DirEntry& e = entries[static_cast<size_t>(i)];
    if (!e.Used()) continue;
    ++used;
    int member = 0, plan = 0, type = 0;
    char name[7];
    g_pCSectionMap->IdentifySection(static_cast<int>(e.Section()), &member, &plan, &type, name);
    int32_t t = static_cast<int32_t>(e.Time());
    char when[21];
    KVFlat_BinaryDateToYYYYDDMMHHMMSS(&t, when);
    std::printf("   %5d  %7lld  %-6s  %11lld  %9lld  %s\n", i, static_cast<long long>(e.Section()),
                name, static_cast<long long>(e.Offset()), static_cast<long long>(e.Length()), when);
  }
  int free_bytes = 0, file_size = 0;
  if (!Check(file, file.GetSpaceInfo(&free_bytes, &file_size), "GetSpaceInfo")) return false;
  char flag = header.Modified();
  std::printf(
      "   %d of %d entries used; file %d bytes, %d free; change counter %lld, modified %s\n", used,
      count, file_size, free_bytes, static_cast<long long>(header.Counter()),
      flag == '1' ? "'1'" : (flag == 0 ? "0" : "other"));
  return true;
}

bool Write(CKVFile& file, int section, const std::vector<unsigned char>& data) {
  return Check(file, file.WriteSection(section, data.data(), static_cast<unsigned>(data.size())),
               "WriteSection");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: kvwdemo <data root folder> [file number] [tax year]\n");
    return 2;
  }
  const std::string root = argv[1];
  const int32_t file_number = argc > 2 ? static_cast<int32_t>(std::atol(argv[2])) : 100;
  const int year = argc > 3 ? std::atoi(argv[3]) : 2024;
  if (root.size() >= sizeof kvw::Ctx().dataRoot) {
    std::fprintf(stderr, "data root too long\n");
    return 2;
  }

  kvw::Context& ctx = kvw::Ctx();
  std::snprintf(ctx.dataRoot, sizeof ctx.dataRoot, "%s", root.c_str());
  ctx.taxType = 1;
  ctx.taxYear = year;
  std::string path;
  kvw::KvFamilyFilePath(ctx.dataRoot, ctx.taxType, year, file_number, &path);
  // The application keeps one folder per tax year; the demo makes its own.
  kvw::platform::Env* env = kvw::platform::GetEnv();
  if (!env->CreateDirs(kvw::platform::DirName(path)).ok()) {
    std::fprintf(stderr, "cannot create the folders of %s\n", path.c_str());
    return 1;
  }
  std::printf("data root   %s\nfamily file %s\n", ctx.dataRoot, path.c_str());

  CKVFile file;
  bool ok = Check(file, file.Init(path.c_str(), year, true, true), "Init") &&
            Show(file, "created with the version stamp (section 4)");

  ok = ok && Write(file, 5, Content("family record ", 300)) &&
       Write(file, 1011, Content("member 1 master ", 200)) &&
       Write(file, 1013, Content("member 1 yearly ", 500)) &&
       Write(file, 1032, Content("member 1 variables ", 120)) &&
       Show(file, "wrote sections 5, 1011, 1013 and 1032");

  std::vector<unsigned char> more = Content("appended ", 150);
  ok = ok &&
       Check(file, file.AppendToSection(1011, more.data(), static_cast<unsigned>(more.size())),
             "AppendToSection") &&
       Show(file, "appended 150 bytes to 1011: it no longer fits its place and moves");

  if (ok) {
    std::vector<unsigned char> back(file.GetSectionLength(1013));
    unsigned got = 0;
    ok = Check(file, file.ReadSection(1013, back.data(), static_cast<unsigned>(back.size()), &got),
               "ReadSection");
    back.resize(got);
    bool same = back == Content("member 1 yearly ", 500);
    std::printf("\n== read section 1013: %u bytes, %s\n", got,
                same ? "as written" : "DIFFERENT from what was written");
    ok = ok && same;
  }

  ok = ok && Write(file, 1013, Content("member 1 yearly, shorter ", 320)) &&
       Show(file, "rewrote 1013 shorter: in place");

  const int removed[] = {1032};
  ok = ok && Check(file, file.RemoveSections(removed, 1), "RemoveSections") &&
       Show(file, "removed section 1032: its bytes become free space");

  ok = ok && Check(file, file.Pack(), "Pack") &&
       Show(file, "packed: the sections lie contiguously behind the directory");

  std::printf("\n%s\n", ok ? "done" : "stopped after a failure");
  return ok ? 0 : 1;
}
