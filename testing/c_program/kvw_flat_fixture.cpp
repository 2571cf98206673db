// Makes the data root the C test program works on: for tax type 1 and 2020,
// the family file of head 100 with dependants 101 and 102, each with a yearly
// record (the head's for plans 0 and 2), scrambled with the key
// "fixture-key". Usage: kvw_flat_fixture <folder> [program]: the folder is
// made anew; the program, when given, is then run with the folder as its
// argument, and its exit code is returned.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "clientdb/kvdb_rec.h"
#include "family/family_file.h"
#include "kvwflat/kvwflat.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "platform/env.h"
#include "platform/path.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: kvw_flat_fixture <folder> [program]\n");
    return 2;
  }
  std::string root = argv[1];
#ifdef _WIN32
  if (!root.empty() && root[0] == '/') root = "Z:" + root;
  for (char& c : root) {
    if (c == '/') c = '\\';
  }
#endif
  using kvw::platform::JoinPath;
  kvw::platform::Env* env = kvw::platform::GetEnv();
  env->RemoveTree(root);
  if (!env->CreateDirs(JoinPath(JoinPath(root, "T1"), "2020")).ok()) return 3;
  FlatInit_t init{};
  init.rootPath = root.c_str();
  init.taxType = 1;
  init.taxYear = 2020;
  init.key = "fixture-key";
  init.keyLen = 11;
  if (KVFlat_Init(&init) != 1) return 4;

  CFamFile family(100, 2020, 0, true);
  const int32_t ids[] = {100, 101, 102};
  const unsigned types[] = {1, 3, 3};
  for (int i = 0; i < 3; ++i) {
    KvDbRec_t r{};
    r.clientId = ids[i];
    r.fileId = 100;
    r.sumRecSeqNum = static_cast<uint32_t>(ids[i]);
    r.yearInfo = static_cast<uint16_t>(types[i] << 12);
    CKvDbRec client(&r);
    client.SetActive(true, 2020, true);
    auto* m = new CFamMemAllData(&family, 0);
    m->Init(&client, 2020);
    std::vector<unsigned char> yearly(300 + 40 * i);
    for (size_t k = 0; k < yearly.size(); ++k) yearly[k] = static_cast<unsigned char>(k * 7 + i);
    for (int plan : {0, 2}) {
      if (plan == 2 && i != 0) continue;
      if (!m->GetRec(22, plan)->Set(yearly.data(), static_cast<unsigned>(yearly.size()), true)) {
        return 5;
      }
    }
    if (!family.AddMemberAndTakeOwnership(m)) return 6;
  }
  int err = 0;
  if (!family.Commit(&err)) {
    std::fprintf(stderr, "commit failed: %d\n", err);
    return 7;
  }
  KVFlat_Close();
  if (argc == 2) return 0;
  std::unique_ptr<kvw::platform::Process> program;
  if (!env->StartProcess({argv[2], argv[1]}, &program).ok()) {
    std::fprintf(stderr, "cannot start %s\n", argv[2]);
    return 8;
  }
  return program->Wait();
}
