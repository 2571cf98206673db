// The file analysis: what it reports for a sound family file, the verdicts on
// sections damaged on disk (each judged on its own entry's bytes), the
// values it reads from print-queue and yearly records, refused arguments,
// and a file another process commits while it is analysed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "family/family_file.h"
#include "family/kv_file.h"
#include "family/kv_file_format.h"
#include "family/section_map.h"
#include "flatapi/flat_testing.h"
#include "kvwflat/kvwflat.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "platform/path.h"
#include "printq/printq_testing.h"
#include "testing/child_process.h"
#include "testing/file_util.h"

namespace kvw {
namespace {

namespace kf = kvfile;
using testing::kPqFile;
using testing::kPqHead;
using testing::PqFamily;
using testing::PrintQueueBuilder;

constexpr int kYear = 2020;
// This must be the section whose version and date KVFlat_AnalyseFile also hands out for the whole
// file; the yearly section below only fills its own entry.
constexpr int kHeadQueue = 1017;
constexpr int kHeadYearly = 1013;

// The -2 start values differ from both results of the call, 0 and -1, so an output that was never
// written stands out.
struct Analysis {
  int rc = -2;
  std::vector<KVFlatAnalysisEntry_t> entries;
  int version = -2;
  int date = -2;
  std::vector<uint8_t> header;

  // The counter goes down only on a matching number, so nth = 1 skips the first match and returns
  // the second. The pointer goes into entries and is valid only while this Analysis lives
  // unchanged.
  const KVFlatAnalysisEntry_t* Find(int section, int nth = 0) const {
    for (const auto& e : entries) {
      if (e.section == section && nth-- == 0) return &e;
    }
    return nullptr;
  }
};

Analysis Analyse(bool problemsOnly, int capacity = 100) {
  Analysis a;
  // Filled with 0xEE so that a header that was not delivered cannot pass for one that was.
  a.header.assign(KVFLAT_FILE_HEADER_SIZE, 0xEE);
  a.entries.resize(static_cast<size_t>(capacity));
  int count = -2;
  a.rc = KVFlat_AnalyseFile(kPqFile, kYear, a.header.data(), a.entries.data(), &count, capacity,
                            problemsOnly, &a.version, &a.date);
  // Cuts the vector to the entries actually filled in; a count left at -2 by a refused call gives
  // an empty list.
  a.entries.resize(count >= 0 ? static_cast<size_t>(count) : 0);
  return a;
}

// The raw directory of a file image.
std::vector<kf::DirEntry> Directory(const std::vector<uint8_t>& bytes) {
  // The count is taken as it stands, so this is only for images whose header and directory are
  // whole. Unused entries are returned too.
  kf::FileHeader h;
  std::memcpy(h.bytes.data(), bytes.data(), kf::kHeaderSize);
  std::vector<kf::DirEntry> dir(static_cast<size_t>(h.Count()));
  std::memcpy(dir.data(), bytes.data() + kf::kHeaderSize, dir.size() * kf::kEntrySize);
  return dir;
}

// The directory entry of a section in a file image, to change in place.
uint8_t* EntryOf(std::vector<uint8_t>& bytes, int section) {
  // The returned pointer goes into the caller's image and ends with any resize of it. With two
  // entries of one number, the first wins.
  const auto dir = Directory(bytes);
  for (size_t i = 0; i < dir.size(); ++i) {
    if (dir[i].Section() == section) return bytes.data() + kf::kHeaderSize + kf::kEntrySize * i;
  }
  // The failure is recorded but the function still returns an address inside the image, so the
  // caller does not write through a null pointer.
  ADD_FAILURE() << "no section " << section;
  return bytes.data() + kf::kHeaderSize;
}
// Returns a copy, so an entry's old offset and length stay at hand after the image has been
// changed.
kf::DirEntry EntryValue(std::vector<uint8_t>& bytes, int section) {
  kf::DirEntry e;
  std::memcpy(e.bytes.data(), EntryOf(bytes, section), kf::kEntrySize);
  return e;
}
// The section's stored bytes in the image.
uint8_t* DataOf(std::vector<uint8_t>& bytes, int section) {
  return bytes.data() + EntryValue(bytes, section).Offset();
}
void SetField(std::vector<uint8_t>& bytes, int section, kf::Field f, int64_t value) {
  // The assertion leaves only this helper when it fails; the calling test runs on, already marked
  // as failed.
  ASSERT_TRUE(kf::WriteNumber(EntryOf(bytes, section) + f.offset, f.width, value));
}

// Each test starts from the same small family on disk. Tests that damage it read the file as an
// image, change bytes and write it back, so the analysis sees the damage and no container code is
// involved.
class FileAnalysisTest : public ::testing::Test {
 protected:
  void SetUp() override { Family(); }
  // The head's print queue (two buffers) and a yearly record whose value at
  // offset 4 is 0x0102.
  void Family(const std::function<void(CFamMemAllData*)>& more = nullptr) {
    // Removed first because a test may build the family several times, and nothing of an earlier
    // round may remain.
    platform::GetEnv()->DeleteFile(path);
    PqFamily f;
    PrintQueueBuilder q;
    // Twelve pages of 150 characters are 1,800 bytes of text alone, more than one 1,000-byte
    // buffer holds.
    for (int i = 0; i < 12; ++i) q.PageStart("T1A").Text(1, std::string(150, 'a')).PageEnd();
    f.queue = q.Buffers(1000);
    f.yearly = testing::YearlyRecord({{300, "61250.00"}, {301, "x"}});
    // Low byte first: 02 01 is read as 0x0102, or 258. Two different bytes show up a swapped
    // order.
    f.yearly[4] = 0x02;
    f.yearly[5] = 0x01;
    testing::CommitPqFamily(f, kYear);
    // The change is made on the committed family and committed again, so the analysis reads a
    // record that went through the normal packing.
    if (more) {
      CFamFile fam(kPqFile, kYear, 0, false);
      ASSERT_TRUE(fam.InitializeFromFile(false));
      more(static_cast<CFamMemAllData*>(fam.GetMemberById(kPqHead)));
      int err = 0;
      ASSERT_TRUE(fam.Commit(&err)) << err;
    }
  }
  std::vector<uint8_t> Bytes() { return testing::ReadFileBytes(path); }

  testing::FlatRoot root;
  // Declared after root because members are initialised in that order and the path is asked from
  // root.
  const std::string path = root.family().PathOf(kPqFile, kYear);
};

TEST_F(FileAnalysisTest, ASoundFileIsReportedEntryByEntry) {
  const std::vector<uint8_t> bytes = Bytes();
  const Analysis problems = Analyse(true);
  EXPECT_EQ(problems.rc, 0);
  EXPECT_TRUE(problems.entries.empty());
  // Version and date arrive although no entry is listed: each record is judged before problemsOnly
  // filters it out.
  EXPECT_EQ(problems.version, 7) << "member 1's print queue";
  EXPECT_EQ(problems.date, 1600000000);

  const Analysis all = Analyse(false);
  ASSERT_EQ(all.rc, 0);
  EXPECT_EQ(all.header, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 144));
  size_t i = 0;
  for (const kf::DirEntry& d : Directory(bytes)) {
    // Skips unused entries just as the analysis does, so the two walks stay in step and the order
    // of the entries is checked as well.
    if (!d.Used()) continue;
    ASSERT_LT(i, all.entries.size());
    const KVFlatAnalysisEntry_t& e = all.entries[i++];
    SCOPED_TRACE(e.section);
    int member = 0, plan = 0, type = 0;
    char name[7];
    g_pCSectionMap->IdentifySection(static_cast<int>(d.Section()), &member, &plan, &type, name);
    EXPECT_EQ(e.section, d.Section());
    EXPECT_STREQ(e.name, name);
    EXPECT_EQ(e.member, member);
    EXPECT_EQ(e.recordType, type);
    EXPECT_EQ(e.offset, d.Offset());
    EXPECT_EQ(e.length, d.Length());
    EXPECT_EQ(e.time, d.Time());
    EXPECT_EQ(e.status, 0);
    // These three sections are read but not judged as record buffers, so their size check and data
    // length stay 0; each other section must have a length.
    const bool plain = e.section == 4 || e.section == 6 || e.section == 14;
    EXPECT_EQ(e.sizeCheck, plain ? 0 : 1);
    EXPECT_EQ(e.dataLength == 0, plain);
  }
  EXPECT_EQ(i, all.entries.size());
  const KVFlatAnalysisEntry_t* queue = all.Find(kHeadQueue);
  ASSERT_NE(queue, nullptr);
  EXPECT_STREQ(queue->name, "print");
  EXPECT_EQ(queue->member, 1);
  EXPECT_EQ(queue->recordType, 30);
  EXPECT_EQ(queue->version, 7);
  EXPECT_EQ(queue->date, 1600000000);
  const KVFlatAnalysisEntry_t* yearly = all.Find(kHeadYearly);
  ASSERT_NE(yearly, nullptr);
  EXPECT_EQ(yearly->version, 0x0102);
  // The analysis takes only a version from a yearly record, so its date remains 0.
  EXPECT_EQ(yearly->date, 0);
  ASSERT_NE(all.Find(4), nullptr);
  EXPECT_STREQ(all.Find(4)->name, "ver");

  // With room for two, the walk stops after the first two used entries and the call still
  // succeeds; the result must be a prefix of the full list.
  const Analysis two = Analyse(false, 2);
  ASSERT_EQ(two.entries.size(), 2u);
  EXPECT_EQ(std::memcmp(two.entries.data(), all.entries.data(), 2 * sizeof(two.entries[0])), 0);
  EXPECT_EQ(Bytes(), bytes) << "the analysis changes nothing";
}

// Damage made on disk; each entry is judged on the bytes it describes.
TEST_F(FileAnalysisTest, ProblemsAreJudgedOnEachEntrysOwnBytes) {
  // The section tells which entry to check, with -1 for the single one reported. The problem flag
  // tells whether the damage gives a nonzero status and so gets through the problemsOnly filter.
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    int section;
    std::function<void(const KVFlatAnalysisEntry_t&)> check;
    bool problem;
  };
  const Case cases[] = {
      {"cut by the file's end",
       [](std::vector<uint8_t>& b) {
         // Finds the section that lies last and leaves 10 bytes of it, so only that entry reaches
         // past the end of the file.
         int64_t last = 0;
         for (const auto& d : Directory(b)) {
           if (d.Used() && d.Offset() > last) last = d.Offset();
         }
         b.resize(static_cast<size_t>(last) + 10);
       },
       -1, [](const auto& e) { EXPECT_EQ(e.status, FILE_ERR_READ); }, true},
      {"shorter than a record header",
       [](std::vector<uint8_t>& b) { SetField(b, kHeadYearly, kf::kLengthField, 10); },
       kHeadYearly,
       [](const auto& e) {
         // The length 10 is too short for a record header, so the verdict comes before any header
         // field is read and the other two values stay 0.
         EXPECT_EQ(e.status, 9);
         EXPECT_EQ(e.dataLength, 0);
         EXPECT_EQ(e.sizeCheck, 0);
       },
       true},
      {"claims more than 65,535 bytes",
       [](std::vector<uint8_t>& b) { DataOf(b, kHeadYearly)[7] = 1; }, kHeadYearly,
       [](const auto& e) {
         // The claimed length is stored before it is checked against the buffer, so the caller
         // sees the number that was refused.
         EXPECT_EQ(e.status, 9);
         EXPECT_GT(e.dataLength, 65535);
         EXPECT_EQ(e.version, 0) << "not unpacked";
       },
       true},
      {"damaged payload",
       [](std::vector<uint8_t>& b) {
         const int64_t n = EntryValue(b, kHeadQueue).Length();
         // An XOR with a nonzero value is sure to change the byte, whatever it was.
         DataOf(b, kHeadQueue)[n / 2] ^= 0x5A;
       },
       kHeadQueue,
       [](const auto& e) {
         // The exact code is left open, since the damage may stop the unpacking or only fail the
         // checksum. The record header is untouched, so the size check still agrees.
         EXPECT_NE(e.status, 0);
         EXPECT_EQ(e.sizeCheck, 1);
       },
       true},
      {"not scrambled: not unpacked",
       [](std::vector<uint8_t>& b) {
         uint8_t* d = DataOf(b, kHeadYearly);
         // A mode of 0 ends the judgement before unpacking, so the changed byte 20 goes unnoticed
         // and no version is taken.
         d[8] = 0;
         d[20] ^= 0x5A;
       },
       kHeadYearly,
       [](const auto& e) {
         EXPECT_EQ(e.status, 0);
         EXPECT_EQ(e.version, 0);
       },
       false},
      {"length beside the header's",
       [](std::vector<uint8_t>& b) {
         // One byte too many breaks the match with the length in the record header. The record
         // itself still unpacks, so the status stays 0.
         SetField(b, kHeadYearly, kf::kLengthField, EntryValue(b, kHeadYearly).Length() + 1);
       },
       kHeadYearly,
       [](const auto& e) {
         EXPECT_EQ(e.status, 0);
         EXPECT_EQ(e.sizeCheck, -1);
       },
       false},
  };
  const std::vector<uint8_t> sound = Bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = sound;
    c.damage(bytes);
    ASSERT_TRUE(testing::WriteFileBytes(path, bytes));
    const Analysis problems = Analyse(true);
    ASSERT_EQ(problems.rc, 0);
    // The filter looks at the status alone: a size check of -1 does not put an entry on the
    // problem list.
    ASSERT_EQ(problems.entries.size(), c.problem ? 1u : 0u);
    const Analysis all = Analyse(false);
    const KVFlatAnalysisEntry_t* e =
        c.section < 0 ? &problems.entries[0] : all.Find(c.section);
    ASSERT_NE(e, nullptr);
    c.check(*e);
    if (c.problem) {
      EXPECT_EQ(std::memcmp(&problems.entries[0], e, sizeof *e), 0);
    }
    for (const auto& other : all.entries) {
      if (other.section != e->section) {
        // The damage must stay with its own entry; a spoiled neighbour would mean that bytes were
        // read from the wrong place.
        EXPECT_EQ(other.status, 0) << other.section;
      }
    }
  }

  // Two entries with one number: each has its own bytes and verdict.
  std::vector<uint8_t> bytes = sound;
  // Both copies are taken before the renumbering, after which the yearly entry can no longer be
  // found by its number.
  const kf::DirEntry queue = EntryValue(bytes, kHeadQueue);
  const kf::DirEntry yearly = EntryValue(bytes, kHeadYearly);
  SetField(bytes, kHeadYearly, kf::kSectionField, kHeadQueue);
  ASSERT_TRUE(testing::WriteFileBytes(path, bytes));
  const Analysis all = Analyse(false);
  const KVFlatAnalysisEntry_t* a = all.Find(kHeadQueue, 0);
  const KVFlatAnalysisEntry_t* b = all.Find(kHeadQueue, 1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::vector<int64_t> offsets = {a->offset, b->offset};
  // Sorted on both sides, because which of the two entries comes first in the directory is not
  // part of the check.
  std::sort(offsets.begin(), offsets.end());
  std::vector<int64_t> want = {queue.Offset(), yearly.Offset()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(offsets, want);
  // Had the bytes been looked up by section number, both entries would show the same record and
  // the same length.
  EXPECT_NE(a->dataLength, b->dataLength);
  EXPECT_EQ(a->status, 0);
  EXPECT_EQ(b->status, 0);
}

// Version and date are taken only from a payload that holds them: 100 bytes
// of a print-queue buffer, 20 of a yearly record.
TEST_F(FileAnalysisTest, ValuesComeOnlyFromPayloadsThatHoldThem) {
  struct Case {
    int type;
    unsigned length;
    int version;
    int date;
  };
  // Pairs on either side of the two limits: 99 and 100 bytes for a print queue, 19 and 20 for a
  // yearly record.
  for (const Case c : {Case{30, 99, 0, 0}, Case{30, 100, 5, 123456}, Case{22, 19, 0, 0},
                       Case{22, 20, 0x0203, 0}}) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.length));
    Family([&](CFamMemAllData* head) {
      std::vector<uint8_t> r(c.length, 0);
      // Gives 0x0203 for the yearly cases. The print-queue cases have these bytes too, but their
      // version is read at offset 76.
      r[4] = 0x03;
      r[5] = 0x02;
      if (c.type == 30) {
        // The version at 76 and the date at 90 to 93 lie within 99 bytes as well, so the zeros
        // expected there come from the 100-byte rule and not from missing data.
        r[76] = 5;
        std::memcpy(r.data() + 90, "\x40\xE2\x01\x00", 4);  // 123456
      }
      // The assertion returns only from the lambda; Family then goes on to its commit.
      ASSERT_TRUE(head->GetRec(c.type, 0)->Set(r.data(), c.length, true));
    });
    const int section = c.type == 30 ? kHeadQueue : kHeadYearly;
    const Analysis all = Analyse(false);
    const KVFlatAnalysisEntry_t* e = all.Find(section);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, 0);
    EXPECT_EQ(e->dataLength, static_cast<int>(c.length));
    EXPECT_EQ(e->version, c.version);
    EXPECT_EQ(e->date, c.date);
    if (c.type == 30) {
      // A queue that is too short must also leave the values for the whole file at 0.
      EXPECT_EQ(all.version, c.version);
      EXPECT_EQ(all.date, c.date);
    }
  }
}

TEST_F(FileAnalysisTest, RefusedArgumentsAndMissingFilesWriteNothingAndCreateNothing) {
  struct Case {
    const char* name;
    bool entries, count, version, date;
    int capacity;
  };
  // Each case spoils one argument and keeps the others valid, so every condition of the refusal is
  // met on its own.
  for (const Case c : {Case{"entries", false, true, true, true, 10},
                       Case{"count", true, false, true, true, 10},
                       Case{"version", true, true, false, true, 10},
                       Case{"date", true, true, true, false, 10},
                       Case{"capacity 0", true, true, true, true, 0},
                       Case{"capacity -1", true, true, true, true, -1}}) {
    SCOPED_TRACE(c.name);
    KVFlatAnalysisEntry_t entries[10];
    std::memset(entries, 0xEE, sizeof entries);
    std::vector<uint8_t> header(144, 0xEE);
    int count = -7, version = -7, date = -7;
    EXPECT_EQ(KVFlat_AnalyseFile(kPqFile, kYear, header.data(), c.entries ? entries : nullptr,
                                 c.count ? &count : nullptr, c.capacity, false,
                                 c.version ? &version : nullptr, c.date ? &date : nullptr),
              -1);
    // Refused arguments are turned away before the outputs are reset, so even the pointers that
    // were given keep their old values.
    EXPECT_EQ(count, -7);
    EXPECT_EQ(version, -7);
    EXPECT_EQ(date, -7);
    EXPECT_EQ(header, std::vector<uint8_t>(144, 0xEE));
    EXPECT_EQ(entries[0].section, static_cast<int32_t>(0xEEEEEEEE));
  }
  KVFlatAnalysisEntry_t entries[4];
  int count = -7, version = -7, date = -7;
  // These arguments are valid and only the file is missing, so count is reset to 0 before -1 is
  // returned. A null header is allowed.
  EXPECT_EQ(KVFlat_AnalyseFile(kPqFile + 1, kYear, nullptr, entries, &count, 4, false, &version,
                               &date),
            -1);
  EXPECT_EQ(count, 0);
  platform::FileInfo info;
  EXPECT_FALSE(platform::GetEnv()->GetFileInfo(root.family().PathOf(kPqFile + 1, kYear), &info).ok())
      << "no file created";

  // A file whose header is not a family file's, or whose directory the file
  // cannot hold: nothing to analyse, the header as read.
  const std::vector<uint8_t> sound = testing::ReadFileBytes(path);
  for (const bool signature : {true, false}) {
    // The first image has a changed signature; the second is cut right after the 144-byte header,
    // which is sound but announces a directory that is not there.
    std::vector<uint8_t> bytes(sound.begin(), sound.begin() + (signature ? 150 : 144));
    if (signature) bytes[0] ^= 0x20;
    ASSERT_TRUE(testing::WriteFileBytes(path, bytes));
    std::vector<uint8_t> header(144, 0xEE);
    count = -7;
    EXPECT_EQ(KVFlat_AnalyseFile(kPqFile, kYear, header.data(), entries, &count, 4, false,
                                 &version, &date),
              -1);
    EXPECT_EQ(count, 0);
    // The header is copied out before it is checked, so it arrives even when the call returns -1.
    EXPECT_EQ(header, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 144));
  }
}

// --- another process

int RetryWhileHeld(int, int code, const char*) { return code == FILE_ERR_OPEN ? 1 : 0; }

bool Exists(const std::string& path) {
  platform::FileInfo info;
  return platform::GetEnv()->GetFileInfo(path, &info).ok();
}

// args: root. Commits the head's family round after round until the file
// "stop" appears: a yearly record that grows and shrinks (so it moves), a
// record written and removed. "committing" appears after the first commit.
KVW_CHILD_MAIN(analysis_commit_loop) {
  // 90 and 91 mark a failed start, apart from the 1 that means nothing was ever committed.
  if (args.size() != 1) return 90;
  if (auto* env = dynamic_cast<platform::FaultEnv*>(platform::GetEnv())) {
    env->SetFakeSleepPause(20000);
  }
  FlatInit_t init = testing::MakeInit(args[0], 1, kYear);
  if (KVFlat_InitEx(&init) != 1) return 91;
  // The callback answers 1 to FILE_ERR_OPEN, the error met while the analysis holds the file, and
  // 0 to every other code.
  KVFlat_SetCallBack(KVFLAT_CALLBACK_MESSAGE, 0, reinterpret_cast<KvFlatCallback>(&RetryWhileHeld));
  const std::string stop = platform::JoinPath(args[0], "stop");
  int committed = 0;
  // The stop file counts only after one successful commit, so an early stop cannot end the child
  // with nothing done. The limit on rounds ends it even if no stop file ever appears.
  for (int round = 0; round < 1000000 && !(committed > 0 && Exists(stop)); ++round) {
    CFamFile* h = KVFlat_GetFamHandle(kPqFile, kYear, 0, nullptr);
    if (h == nullptr) continue;  // held by the analysis through every attempt
    // The text length runs through 100, 500, 900, 1300 and 1700, then falls back to 100.
    std::vector<uint8_t> yearly = testing::YearlyRecord(
        {{300, std::string(static_cast<size_t>(100 + (round % 5) * 400), 'y')}});
    int err = 0;
    KVFlat_SetRec(h, kPqHead, 22, 0, yearly.data(), static_cast<unsigned>(yearly.size()), &err);
    const std::vector<uint8_t> stub = testing::RecordBytes(300, static_cast<unsigned>(round));
    // Even rounds store 300 bytes; odd rounds pass length 0, which removes the record.
    KVFlat_SetRec(h, kPqHead, 24, 0, stub.data(), round % 2 == 0 ? 300u : 0u, &err);
    // The counter moves only when the release with commit succeeds, so the marker is made once, at
    // the first success.
    if (KVFlat_ReleaseFamHandle(h, 1, &err) == 1 && committed++ == 0) {
      testing::MakeMarker(platform::JoinPath(args[0], "committing"));
    }
  }
  KVFlat_Close();
  return committed > 0 ? 0 : 1;
}

TEST_F(FileAnalysisTest, AFamilyCommittedMeanwhileShowsNoProblems) {
  // The child works on the same root directory, so both processes compete for one family file.
  auto child = testing::StartChild("analysis_commit_loop", {root.path()});
  ASSERT_NE(child, nullptr);
  const std::string committing = platform::JoinPath(root.path(), "committing");
  // Analyses after the child's first commit, however slowly either side runs.
  int analysed = 0;
  for (int i = 0; i < 200000 && analysed < 40; ++i) {
    // Looked up before the analysis starts, so a counted analysis is sure to have begun after the
    // child's first commit.
    const bool meanwhile = Exists(committing);
    // A moment between analyses, in which the child gets the file.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    const Analysis a = Analyse(true);
    // A file held by the child is no finding; the attempt is neither checked nor counted.
    if (a.rc != 0) continue;  // held by the child through every attempt
    if (meanwhile) ++analysed;
    // The message is built only when the check fails, that is when there is an entry, so
    // entries[0] is not touched on an empty list.
    EXPECT_TRUE(a.entries.empty()) << "section " << a.entries[0].section << " status 0x"
                                   << std::hex << a.entries[0].status;
    // Leaves the loop but not the test, so the child is still told to stop and waited for.
    if (!a.entries.empty()) break;
  }
  // Has to come before the wait, because the child ends on this file and would otherwise go on
  // through its remaining rounds.
  testing::MakeMarker(platform::JoinPath(root.path(), "stop"));
  EXPECT_EQ(child->Wait(), 0);
  // Makes sure that the loop did not simply run out of attempts with too few analyses done
  // alongside the child.
  EXPECT_EQ(analysed, 40);
}

}  // namespace
}  // namespace kvw
