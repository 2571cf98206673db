// Family files shared by real processes: a family committed in one is read
// whole in another, and processes that commit the same family file in turn
// keep each other's sections.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "family/family_file.h"
#include "family/family_testing.h"
#include "family/kv_file.h"
#include "foundation/context.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "testing/child_process.h"
#include "testing/file_util.h"
#include "testing/temp_dir.h"

namespace kvw {
namespace {

using testing::Client;
using testing::FamilyRecord;
using testing::NewMember;
using testing::RecordBytes;
using testing::RecordOf;

constexpr int kYear = 2020;
constexpr int32_t kFile = 500;
// The round number enters the length and the seed of the record a child writes, so the parent can
// tell the last commit from an earlier one: round 15 leaves 300 + 15 = 315 bytes.
constexpr int kRounds = 15;

void SetContext(const std::string& root, int taxType) {
  std::snprintf(Ctx().dataRoot, sizeof Ctx().dataRoot, "%s", root.c_str());
  Ctx().taxType = taxType;
  Ctx().taxYear = kYear;
}

// Another process answers "retry" while a file is held, as a user would.
int RetryWhileHeld(int, int code, const char*) { return code == FILE_ERR_OPEN ? 1 : 0; }

// Puts a 4-byte length in front of the bytes. Without it a dump of {1,2} and {3} would equal one
// of {1} and {2,3}; with it a shifted record boundary shows, and an empty record still leaves four
// zero bytes.
void Append(std::vector<uint8_t>* out, const std::vector<uint8_t>& bytes) {
  uint32_t n = static_cast<uint32_t>(bytes.size());
  const auto* p = reinterpret_cast<const uint8_t*>(&n);
  out->insert(out->end(), p, p + 4);
  out->insert(out->end(), bytes.begin(), bytes.end());
}

// What a process sees of a family: its family record, then every member's
// yearly and variables records.
std::vector<uint8_t> Dump(CFamFile& fam) {
  std::vector<uint8_t> out;
  Append(&out, FamilyRecord(fam));
  FamPos_t pos;
  for (CFamMem* m = fam.GetFirst(0, &pos); m != nullptr; m = fam.GetNext(&pos)) {
    Append(&out, RecordOf(fam, m->GetClientId(), 22));
    Append(&out, RecordOf(fam, m->GetClientId(), 2));
  }
  return out;
}

// args: root, tax type, output file.
KVW_CHILD_MAIN(family_dump) {
  if (args.size() != 3) return 90;
  SetContext(args[0], std::atoi(args[1].c_str()));
  CFamFile fam(kFile, kYear, 0, false);
  // A load can return true on a recovered family and still leave it marked, so both answers are
  // asked before the dump counts as a clean read.
  if (!fam.InitializeFromFile(false) || fam.GetReadSecurityFail()) return 1;
  return testing::WriteFileBytes(args[2], Dump(fam)) ? 0 : 2;
}

// args: root, the client id whose yearly record this process keeps writing.
KVW_CHILD_MAIN(family_commit_rounds) {
  if (args.size() != 2) return 90;
  SetContext(args[0], 1);
  // Two children open the same file at overlapping times; answering 1 to FILE_ERR_OPEN makes an
  // operation that met a held file try again instead of ending the round.
  Ctx().messageCallback = &RetryWhileHeld;
  int32_t id = std::atoi(args[1].c_str());
  for (int round = 1; round <= kRounds; ++round) {
    // A fresh object in each round reads the file anew, so the commit starts from what the other
    // process last wrote and not from members kept in memory.
    CFamFile fam(kFile, kYear, 0, false);
    if (!fam.InitializeFromFile(false) || fam.GetReadSecurityFail()) return 1;
    auto* member = dynamic_cast<CFamMemAllData*>(fam.GetMemberById(id));
    if (member == nullptr) return 2;
    std::vector<uint8_t> data =
        RecordBytes(300 + static_cast<size_t>(round), static_cast<unsigned>(id + round));
    // Only this client's yearly record is changed, which leaves the other child's record to be
    // kept by the commit.
    if (!member->GetRec(22, 0)->Set(data.data(), static_cast<unsigned>(data.size()), true))
      return 3;
    int err = 0;
    if (!fam.Commit(&err)) {
      std::fprintf(stderr, "client %d round %d: commit failed with %x\n", id, round, err);
      return 4;
    }
  }
  return 0;
}

class FamilyFileProcessTest : public ::testing::Test {
 protected:
  // Yearly records get 200, 270 and 340 bytes with seeds 0, 1 and 2; variables get 60, 61 and 62
  // bytes with seed 9. The tests recompute these values instead of storing them.
  void MakeFamily() {
    CFamFile fam(kFile, kYear, 0, true);
    const unsigned types[] = {1, 2, 3};
    for (int i = 0; i < 3; ++i) {
      auto m = NewMember(&fam, Client(kFile + i, types[i], kFile, kYear));
      std::vector<uint8_t> yearly =
          RecordBytes(200 + static_cast<size_t>(i) * 70, static_cast<unsigned>(i));
      ASSERT_TRUE(m->GetRec(22, 0)->Set(yearly.data(), static_cast<unsigned>(yearly.size()), true));
      std::vector<uint8_t> vars = RecordBytes(60 + static_cast<size_t>(i), 9);
      ASSERT_TRUE(m->GetRec(2, 0)->Set(vars.data(), static_cast<unsigned>(vars.size()), true));
      // The pointer is released after the add has succeeded; if the assertion returns first, the
      // unique_ptr still deletes the member.
      ASSERT_TRUE(fam.AddMemberAndTakeOwnership(m.get()));
      m.release();
    }
    int err = 0;
    ASSERT_TRUE(fam.Commit(&err));
  }

  testing::FamilyRoot root_;
};

TEST_F(FamilyFileProcessTest, AnotherProcessReadsTheCommittedFamilyByteForByte) {
  for (int taxType = 1; taxType <= 4; ++taxType) {
    SCOPED_TRACE(taxType);
    // Each tax type has its own folder, so the family file is new in every pass.
    root_.Use(taxType, kYear);
    MakeFamily();
    CFamFile fam(kFile, kYear, 0, false);
    ASSERT_TRUE(fam.InitializeFromFile(false));
    std::string out = root_.path() + platform::kPathSep + "dump" + std::to_string(taxType);
    ASSERT_EQ(testing::RunChild("family_dump", {root_.path(), std::to_string(taxType), out}), 0);
    EXPECT_EQ(testing::ReadFileBytes(out), Dump(fam));
  }
}

TEST_F(FamilyFileProcessTest, ProcessesCommittingInTurnKeepEachOthersSections) {
  MakeFamily();
  // Both children are started before either is waited for, so that their rounds can overlap.
  auto head = testing::StartChild("family_commit_rounds", {root_.path(), std::to_string(kFile)});
  auto spouse =
      testing::StartChild("family_commit_rounds", {root_.path(), std::to_string(kFile + 1)});
  ASSERT_NE(head, nullptr);
  ASSERT_NE(spouse, nullptr);
  EXPECT_EQ(head->Wait(), 0);
  EXPECT_EQ(spouse->Wait(), 0);

  CFamFile fam(kFile, kYear, 0, false);
  ASSERT_TRUE(fam.InitializeFromFile(false));
  EXPECT_EQ(fam.GetMemberCount(true), 3u);
  for (int32_t id : {kFile, kFile + 1}) {
    // Client 500 must end with 315 bytes of seed 515, client 501 with 315 bytes of seed 516. An
    // older round here would mean that one process wrote back a stale record of the other.
    EXPECT_EQ(RecordOf(fam, id, 22),
              RecordBytes(300 + kRounds, static_cast<unsigned>(id + kRounds)))
        << id;
    EXPECT_EQ(RecordOf(fam, id, 2), RecordBytes(60 + static_cast<size_t>(id - kFile), 9)) << id;
  }
  // The third member was written by neither child: 200 + 2 * 70 = 340 bytes, seed 2.
  EXPECT_EQ(RecordOf(fam, kFile + 2, 22), RecordBytes(340, 2)) << "untouched member";
}

}  // namespace
}  // namespace kvw
