/*
 * Drives CFastTrieve against real files in a temporary directory: damaged headers on open, slot
 * reads and walks, insert, update and delete, refresh through the change log, and growth under
 * contention or a full disk. Tests either go through the engine or use PutSlot and WriteFileBytes
 * to change the file behind its back, then compare return codes, file sizes, recorded messages and
 * index lookups. Key numbers passed to the engine count from 0, while positions and sequence keys
 * in a create buffer count from 1. Failures are injected through a FaultEnv, and a second handle
 * or a second CChangeLog plays the other process.
 */
#include "engine/fast_trieve.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/engine_fixtures.h"
#include "engine/engine_test_support.h"
#include "platform/fault_env.h"
#include "testing/file_util.h"
#include "testing/temp_dir.h"

namespace kvw::engine {
namespace {

using fixtures::Client;
using fixtures::ClientRecord;
using fixtures::KeyDef;
using platform::FaultOp;
using platform::FaultRule;
using testing::FileSize;
using testing::MakeEngineFile;
using testing::PutSlot;

constexpr int kL = fixtures::kClientRecordLength;

// Gives each test a new client file, a fault environment and a message recorder. In the client
// file key 0 is the unique client number, key 1 the name and key 8 the sequence number.
class FastTrieveTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(MakeEngineFile(path_, fixtures::ClientCreateBuffer())); }

  // Returns the object even when the open is meant to fail, so a test can go on to probe a refused
  // one. EXPECT is used because ASSERT does not compile in a function that returns a value.
  std::unique_ptr<CFastTrieve> OpenEngine(int want = 0) {
    auto engine = std::make_unique<CFastTrieve>();
    EXPECT_EQ(engine->Initialize(path_.c_str(), "FTKVLYN", 0, 2000), want);
    return engine;
  }
  // Derives the remaining fields from id and seq: id 100 with seq 2 gives sin 100000100 and
  // keyDate 19700103. Passing 0 as fileId means "same as id", so an explicit fileId of 0 cannot be
  // asked for.
  static Client C(int32_t id, const char* name, uint32_t seq, int32_t fileId = 0) {
    Client c;
    c.clientId = id;
    c.name = name;
    c.seq = seq;
    c.fileId = fileId == 0 ? id : fileId;
    c.sin = 100000000 + id;
    c.keyDate = 19700101 + static_cast<int32_t>(seq);
    return c;
  }
  // Exact lookup in a binary key. 0 can stand for "not found" because slot 0 never holds a record.
  static int32_t FindSeq(CFastTrieve& e, int key, int32_t value) {
    int32_t seq = 0;
    return e.GetKeyIndex(key)->Find(kOpGetEqual, &value, &seq) == 0 ? seq : 0;
  }
  static int32_t FindName(CFastTrieve& e, const char* name) {
    // The buffer is zeroed and one byte is held back from strncpy, so the key stays terminated and
    // zero-padded even for a name that fills it.
    char key[32] = {};
    std::strncpy(key, name, sizeof key - 1);
    int32_t seq = 0;
    return e.GetKeyIndex(1)->Find(kOpGetEqual, key, &seq) == 0 ? seq : 0;
  }
  void ExpectAgrees(CFastTrieve& e) {
    std::string why;
    EXPECT_TRUE(testing::IndexesAgreeWithFile(e, path_, &why)) << why;
  }
  // Taking the lock through a separate log object works only if the engine has released it, so
  // this catches a failure path that leaves the lock held.
  void ExpectLockFree() {
    CChangeLog other((path_ + ".lck").c_str());
    EXPECT_EQ(other.AcquireLock("check"), 0);
  }

  // Declaration order matters here: path_ is built from dir_, and scoped_ holds the address of
  // env_. Members are destroyed in reverse, so scoped_ goes before the environment it points to.
  kvw::testing::TempDir dir_;
  std::string path_ = dir_.Sub("KV1DB");
  platform::FaultEnv env_;
  platform::ScopedEnv scoped_{&env_};
  testing::ScopedMessages messages_;
};

// Each case damages one header field of a valid file, so the code returned can be put down to that
// field alone. Numbers are little-endian: E8 03 is a header length of 1000, FF FF is -1 and 00 80
// is -32768.
TEST_F(FastTrieveTest, OpenRefusesWhatIsNoEngineFile) {
  struct Case {
    const char* what;
    // Where the bytes are patched in. Key descriptors start at 292 and take 16 bytes each, so 292
    // + 16 * 4 is the position field of key 4.
    size_t offset;
    std::vector<uint8_t> bytes;
    size_t keep;  // file length to cut to, 0: as it is
    int want;
  } cases[] = {
      {"signature", 0, {'F', 'T', 'K', 'V', 'L', 'Y', 'X'}, 0, 30},
      {"header length", 16, {0xE8, 0x03, 0, 0}, 0, 30},
      {"no key", 24, {0, 0}, 0, 30},
      {"101 keys", 24, {101, 0}, 0, 30},
      {"negative number of keys", 24, {0xFF, 0xFF}, 0, 30},
      {"sequence key 0", 28, {0, 0}, 0, 30},
      {"sequence key past the keys", 28, {10, 0}, 0, 30},
      {"no record length", 20, {0, 0}, 0, 30},
      {"negative record length", 20, {0x00, 0x80}, 0, 30},
      {"key past the record", 292 + 16 * 4, {88, 0}, 0, -97},
      {"short header", 0, {}, 1000, -1},
  };
  for (const Case& c : cases) {
    // The file is created anew for each case, otherwise the damage of the previous one would still
    // be in it.
    ASSERT_TRUE(MakeEngineFile(path_, fixtures::ClientCreateBuffer()));
    std::vector<uint8_t> bytes = kvw::testing::ReadFileBytes(path_);
    if (!c.bytes.empty()) std::memcpy(bytes.data() + c.offset, c.bytes.data(), c.bytes.size());
    if (c.keep != 0) bytes.resize(c.keep);
    ASSERT_TRUE(kvw::testing::WriteFileBytes(path_, bytes));
    messages_.Clear();
    auto engine = OpenEngine(c.want);
    EXPECT_EQ(messages_.Count("CFastTrieve::Initialize failed ret = " + std::to_string(c.want)), 1)
        << c.what;
    // A failed object refuses everything without touching anything.
    std::vector<unsigned char> rec = ClientRecord(C(1, "A", 1));
    // With no file open, ReadSlot answers 3 for a valid buffer, while InsertRecord stops at its
    // scratch buffer check with -1, before it takes the lock.
    EXPECT_EQ(engine->ReadSlot(rec.data(), 1), 3);
    EXPECT_EQ(engine->InsertRecord(rec.data()), -1);
    EXPECT_FALSE(engine->IsValidKeyNumber(0));
  }
  CFastTrieve missing;
  EXPECT_EQ(missing.Initialize(dir_.Sub("nothing").c_str(), "FTKVLYN", 0, 2000), 12);
}

// A directory placed where the .lck file belongs makes the log impossible to open as a file, and
// the open as a whole fails with 14.
TEST_F(FastTrieveTest, UnusableChangeLogRefusesTheOpen) {
  ASSERT_TRUE(platform::Env::Default()->CreateDir(path_ + ".lck").ok());
  OpenEngine(14);
}

// A slot counts as occupied only when the sequence number inside its record equals the slot's own
// number. The same rule governs the index build, ReadSlot and StepUp.
TEST_F(FastTrieveTest, OpenIndexesTheSlotsThatHoldTheirRecord) {
  ASSERT_TRUE(PutSlot(path_, 1, ClientRecord(C(101, "Smith", 1))));
  ASSERT_TRUE(PutSlot(path_, 2, ClientRecord(C(102, "jones", 2))));
  ASSERT_TRUE(PutSlot(path_, 4, ClientRecord(C(104, "\x82tienne", 4))));  // DOS e-acute
  ASSERT_TRUE(PutSlot(path_, 9, ClientRecord(C(107, "Stray", 7))));       // seq 7 in slot 9: empty
  auto engine = OpenEngine();
  EXPECT_EQ(engine->GetKeyIndex(8)->Count(), 3u);
  EXPECT_EQ(FindSeq(*engine, 0, 104), 4);
  EXPECT_EQ(FindSeq(*engine, 0, 107), 0);
  EXPECT_EQ(FindName(*engine, "JONES"), 2);
  EXPECT_EQ(FindName(*engine, "Etienne"), 4);  // the collating table folds the accent

  // Filled with 0xEE so that the clearing shows: ReadSlot zeroes the buffer when it returns 4, and
  // callers may rely on getting an empty record.
  std::vector<unsigned char> buffer(kL, 0xEE);
  EXPECT_EQ(engine->ReadSlot(buffer.data(), 9), 4);
  EXPECT_EQ(buffer, std::vector<unsigned char>(kL, 0));
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  EXPECT_EQ(engine->ReadSlot(buffer.data(), 0), 4);
  EXPECT_EQ(buffer, std::vector<unsigned char>(kL, 0));
  EXPECT_EQ(engine->ReadSlot(buffer.data(), 2), 0);
  EXPECT_EQ(fixtures::Int32At(buffer.data(), 0), 102);
  EXPECT_EQ(engine->ReadSlot(buffer.data(), 10), 9);
  // The sequence number is converted to unsigned for the offset, so -1 becomes 4294967295, far
  // past the end, and gives the same 9 as slot 10.
  EXPECT_EQ(engine->ReadSlot(buffer.data(), -1), 9);
  EXPECT_EQ(engine->ReadSlot(nullptr, 1), -1);
  ExpectAgrees(*engine);

  // A slot cut short by the end of the file (growth under way elsewhere, or
  // stopped by a crash) lies past the end: reads and walks end there quietly.
  std::vector<uint8_t> bytes = kvw::testing::ReadFileBytes(path_);
  // The file ends after slot 9 at this point, so the 40 bytes added next are the beginning of slot
  // 10.
  const size_t whole = bytes.size();
  bytes.resize(whole + 40, 0);
  std::memcpy(bytes.data() + whole, ClientRecord(C(110, "Cut", 10)).data(), 40);
  ASSERT_TRUE(kvw::testing::WriteFileBytes(path_, bytes));
  messages_.Clear();
  EXPECT_EQ(engine->ReadSlot(buffer.data(), 10), 9);
  int32_t seq = 0;
  // Slot 3 is empty, so the walk goes on to slot 4 and reports that number through seq.
  EXPECT_EQ(engine->StepUp(buffer.data(), 3, &seq), 0);
  EXPECT_EQ(seq, 4);
  EXPECT_EQ(engine->StepUp(buffer.data(), 5, &seq), 9);  // 5-9 empty, 10 cut
  // Reaching the end is an ordinary result, so neither the short read nor the walk may report an
  // error.
  EXPECT_EQ(messages_.all().size(), 0u);
  // An insert there grows the file from the last whole slot.
  ASSERT_EQ(engine->InsertRecord(ClientRecord(C(110, "Cut", 10)).data()), 0);
  // Slot 10 plus 1001 slots makes 1011. Growth starts at the beginning of the partial slot, so its
  // 40 stray bytes are overwritten and do not shift the slots after it.
  EXPECT_EQ(FileSize(path_), SlotOffset(1011, kL));
  EXPECT_EQ(engine->ReadSlot(buffer.data(), 10), 0);
}

// Guards against code that assumes a key starts at byte 0 or that the sequence key comes first:
// here it is key 1, given as 2 in the create buffer.
TEST_F(FastTrieveTest, KeysAwayFromTheStartOfTheRecord) {
  // 24-byte records: a text key at bytes 4-11, the sequence number at 12-15
  // and a binary key at 16-17; bytes 0-3 and 18-23 belong to no key.
  std::string path = dir_.Sub("SHIFTED");
  ASSERT_TRUE(MakeEngineFile(path, fixtures::CreateBuffer(24, {{5, 8, 1}, {13, 4, 4}, {17, 2, 5}},
                                                          2, fixtures::NordaTable())));
  auto rec = [](uint32_t seq, const char* name, uint16_t code) {
    // The 0xAB filler makes a key read from the wrong offset or with too great a length differ
    // visibly from the expected value.
    std::vector<unsigned char> r(24, 0xAB);
    std::memset(r.data() + 4, 0, 8);
    std::memcpy(r.data() + 4, name, std::strlen(name));
    std::memcpy(r.data() + 12, &seq, 4);
    std::memcpy(r.data() + 16, &code, 2);
    return r;
  };
  ASSERT_TRUE(PutSlot(path, 1, rec(1, "delta", 40)));
  ASSERT_TRUE(PutSlot(path, 2, rec(2, "alpha", 7)));
  ASSERT_TRUE(PutSlot(path, 3, rec(3, "charlie", 7)));
  CFastTrieve engine;
  ASSERT_EQ(engine.Initialize(path.c_str(), "FTKVLYN", 0, 2000), 0);
  char key[16] = "CHARLIE";
  int32_t seq = 0;
  ASSERT_EQ(engine.GetKeyIndex(0)->Find(kOpGetEqual, key, &seq), 0);
  EXPECT_EQ(seq, 3);
  // The stored key is two bytes wide, but the search value is passed as a full int32.
  int32_t code = 7;
  ASSERT_EQ(engine.GetKeyIndex(2)->Find(kOpGetLessOrEqual, &code, &seq), 0);
  // Records 2 and 3 share code 7. Less-or-equal lands on the last of the equal entries, hence 3
  // and not 2; code 40 is above the limit.
  EXPECT_EQ(seq, 3);
  EXPECT_EQ(engine.GetKeyIndex(1)->Count(), 3u);
  std::string why;
  EXPECT_TRUE(testing::IndexesAgreeWithFile(engine, path, &why)) << why;
}

TEST_F(FastTrieveTest, InsertGrowsTheFileAThousandSlotsAtATime) {
  auto engine = OpenEngine();
  ASSERT_EQ(engine->InsertRecord(ClientRecord(C(105, "Five", 5)).data()), 0);
  // Slot 5 plus 1001 slots gives 1006, that is slots 0 to 1005, after the 1892-byte header.
  EXPECT_EQ(FileSize(path_), 1892u + 1006u * kL);
  std::vector<uint8_t> bytes = kvw::testing::ReadFileBytes(path_);
  // The slots skipped on the way to 5 must be zeroed as well as those after it, since leftover
  // bytes there could be taken for a record.
  for (uint32_t slot = 0; slot <= 1005; ++slot) {
    if (slot == 5) continue;
    const uint8_t* p = bytes.data() + SlotOffset(slot, kL);
    ASSERT_TRUE(std::all_of(p, p + kL, [](uint8_t b) { return b == 0; })) << slot;
  }
  // Slot 1005 is the last one the file has, so this insert is written in place. Slot 1006 below is
  // the first outside and triggers the next growth, to 1006 + 1001 = 2007 slots.
  ASSERT_EQ(engine->InsertRecord(ClientRecord(C(106, "Six", 1005)).data()), 0);
  EXPECT_EQ(FileSize(path_), 1892u + 1006u * kL);
  ASSERT_EQ(engine->InsertRecord(ClientRecord(C(107, "Seven", 1006)).data()), 0);
  EXPECT_EQ(FileSize(path_), 1892u + 2007u * kL);
  EXPECT_EQ(FindSeq(*engine, 0, 107), 1006);
  // The change log names each insert.
  EXPECT_EQ(FileSize(path_ + ".lck"), 68u + 3u * 4u);
  ExpectAgrees(*engine);
}

TEST_F(FastTrieveTest, InsertRefusesADuplicateUniqueKey) {
  auto engine = OpenEngine();
  ASSERT_EQ(engine->InsertRecord(ClientRecord(C(100, "A", 1)).data()), 0);
  // The duplicate is found in the index before slot 2 is read or the log is touched, so a refusal
  // leaves both files as they were.
  EXPECT_EQ(engine->InsertRecord(ClientRecord(C(100, "B", 2)).data()), 5);
  EXPECT_EQ(messages_.KindOf("Insert duplicate BIN key 0 seq= 2"), 5);
  EXPECT_TRUE(messages_.Has("InsertRecord failed ret = 5 seq=2"));
  // Sequence number 0 is turned down only after the lock is taken, so this path also has to
  // release it.
  EXPECT_EQ(engine->InsertRecord(ClientRecord(C(100, "A", 0)).data()), -1);  // no sequence number
  EXPECT_EQ(engine->GetKeyIndex(8)->Count(), 1u);

  // A unique text key (flags 0) is checked through its collated value.
  std::string other = dir_.Sub("TEXTDB");
  ASSERT_TRUE(MakeEngineFile(
      other, fixtures::CreateBuffer(16, {{1, 4, 4}, {5, 8, 0}}, 1, fixtures::NordaTable())));
  CFastTrieve text;
  ASSERT_EQ(text.Initialize(other.c_str(), "FTKVLYN", 0, 2000), 0);
  unsigned char a[16] = {1, 0, 0, 0, 'a', 'b', 'c'};
  unsigned char b[16] = {2, 0, 0, 0, 'A', 'B', 'C'};
  ASSERT_EQ(text.InsertRecord(a), 0);
  // The two records differ in letter case only. Collation folds them to one value, so the second
  // counts as a duplicate.
  EXPECT_EQ(text.InsertRecord(b), 5);
  EXPECT_EQ(messages_.KindOf("Insert duplicate text key 1 seq= 2"), 5);
}

// Covers CheckOccupiedSlot for a file with a unique key besides the sequence key: one difference
// in such a key is enough to refuse the insert.
TEST_F(FastTrieveTest, OccupiedSlotIsReplacedOnlyByARepeatOfTheSameRecord) {
  auto engine = OpenEngine();
  std::vector<unsigned char> first = ClientRecord(C(100, "First", 7));
  ASSERT_EQ(engine->InsertRecord(first.data()), 0);
  // A second new client given the same sequence number: refused, not merged.
  Client second = C(200, "Second", 7);
  // Giving the second client the same file number and sin leaves the client number as the binary
  // key that differs. Counting differing binary keys would let this insert through; the unique key
  // rule has to stop it.
  second.fileId = 100;
  second.sin = 100000100;
  ASSERT_EQ(engine->InsertRecord(ClientRecord(second).data()), 5);
  EXPECT_EQ(messages_.KindOf("Insert duplicate - safety check key 0 seq= 7"), 5);
  std::vector<unsigned char> stored(kL);
  ASSERT_EQ(engine->ReadSlot(stored.data(), 7), 0);
  EXPECT_EQ(stored, first);
  EXPECT_EQ(FindSeq(*engine, 0, 200), 0);

  // A record written into its slot without the engine knowing, inserted again:
  // the stored one agrees on the client number, so it is replaced.
  std::vector<unsigned char> again = ClientRecord(C(300, "Again", 9));
  // PutSlot leaves no log entry, so the index does not know client 300 and the duplicate check
  // passes. Only the comparison with the stored record then decides.
  ASSERT_TRUE(PutSlot(path_, 9, again));
  again[8] = 'X';
  ASSERT_EQ(engine->InsertRecord(again.data()), 0);
  ASSERT_EQ(engine->ReadSlot(stored.data(), 9), 0);
  EXPECT_EQ(stored, again);
  ExpectAgrees(*engine);
}

// Covers the fallback in CheckOccupiedSlot when no key but the sequence key is unique: up to two
// differing binary keys are accepted, and the text key is not compared.
TEST_F(FastTrieveTest, WithoutUniqueKeysTwoDifferingBinaryKeysAreReplaced) {
  // Sequence key 1; four binary keys and a text key, all allowing duplicates.
  std::string path = dir_.Sub("DUPS");
  ASSERT_TRUE(MakeEngineFile(
      path, fixtures::CreateBuffer(
                24, {{1, 4, 4}, {5, 4, 5}, {9, 4, 5}, {13, 4, 5}, {17, 4, 5}, {21, 4, 1}}, 1)));
  CFastTrieve engine;
  ASSERT_EQ(engine.Initialize(path.c_str(), "FTKVLYN", 0, 2000), 0);
  auto rec = [](int32_t a, int32_t b, int32_t c, int32_t d) {
    std::vector<unsigned char> r(24, 0);
    int32_t v[] = {3, a, b, c, d};
    std::memcpy(r.data(), v, sizeof v);
    return r;
  };
  ASSERT_EQ(engine.InsertRecord(rec(1, 2, 3, 4).data()), 0);
  // Against the stored 1, 2, 3, 4 only the first two values differ, which is still below the limit
  // of three.
  ASSERT_EQ(engine.InsertRecord(rec(9, 9, 3, 4).data()), 0);
  EXPECT_EQ(messages_.Count("Insert duplicate - safety check"), 0);
  // The stored record is now 9, 9, 3, 4, so all four values differ. The third difference, at key
  // 3, is reported with kind 0 and the fourth, at key 4, with kind 5.
  EXPECT_EQ(engine.InsertRecord(rec(1, 1, 1, 1).data()), 5);
  std::vector<int> kinds;
  for (const auto& m : messages_.all()) {
    if (m.text.rfind("Insert duplicate - safety check key", 0) == 0) kinds.push_back(m.kind);
  }
  EXPECT_EQ(kinds, (std::vector<int>{0, 5}));  // from the third differing key on
  EXPECT_TRUE(messages_.Has("Insert duplicate - safety check key 4 seq= 3"));
  std::vector<unsigned char> stored(24);
  ASSERT_EQ(engine.ReadSlot(stored.data(), 3), 0);
  EXPECT_EQ(stored, rec(9, 9, 3, 4));
}

TEST_F(FastTrieveTest, UpdateAndDelete) {
  auto engine = OpenEngine();
  ASSERT_EQ(engine->InsertRecord(ClientRecord(C(100, "Adams", 1)).data()), 0);
  ASSERT_EQ(engine->InsertRecord(ClientRecord(C(200, "Baker", 2)).data()), 0);
  // An update never creates a record: slot 3 exists after the growth but is empty, which gives 8.
  EXPECT_EQ(engine->UpdateRecord(ClientRecord(C(300, "Clark", 3)).data()), 8);
  // Client number 100 belongs to record 1, so record 2 may not take it. The message has kind 2
  // although the return code is 5.
  EXPECT_EQ(engine->UpdateRecord(ClientRecord(C(100, "Baker", 2)).data()), 5);
  EXPECT_EQ(messages_.KindOf("update duplicate key 0 seq= 2"), 2);
  ASSERT_EQ(engine->UpdateRecord(ClientRecord(C(200, "Zed", 2)).data()), 0);
  EXPECT_EQ(FindName(*engine, "BAKER"), 0);
  EXPECT_EQ(FindName(*engine, "ZED"), 2);
  ExpectAgrees(*engine);

  const uint64_t log = FileSize(path_ + ".lck");
  ASSERT_EQ(engine->DeleteRecordFromFile(1), 0);
  EXPECT_EQ(FileSize(path_ + ".lck"), log + 4);
  // Deleting an empty slot succeeds. ReadSlot answers 4, so LogAndWrite is skipped and other
  // processes are not made to refresh for nothing.
  ASSERT_EQ(engine->DeleteRecordFromFile(1), 0);  // nothing to write, no entry
  EXPECT_EQ(FileSize(path_ + ".lck"), log + 4);
  EXPECT_EQ(FindSeq(*engine, 0, 100), 0);
  EXPECT_EQ(engine->GetKeyIndex(8)->Count(), 1u);
  ExpectAgrees(*engine);
}

// Two objects on one file stand in for two processes. The reader keeps its own indexes and learns
// of changes only when it refreshes from the log.
TEST_F(FastTrieveTest, AnotherObjectSeesChangesThroughTheLog) {
  auto writer = OpenEngine();
  auto reader = OpenEngine();
  ASSERT_EQ(writer->InsertRecord(ClientRecord(C(100, "Adams", 1)).data()), 0);
  ASSERT_EQ(writer->InsertRecord(ClientRecord(C(200, "Baker", 2)).data()), 0);
  ASSERT_EQ(reader->RefreshKeysFromChangeLog(), 0);
  EXPECT_EQ(FindName(*reader, "BAKER"), 2);
  ASSERT_EQ(writer->UpdateRecord(ClientRecord(C(200, "Carter", 2)).data()), 0);
  ASSERT_EQ(writer->DeleteRecordFromFile(1), 0);
  ASSERT_EQ(reader->RefreshKeysFromChangeLog(), 0);
  EXPECT_EQ(FindName(*reader, "BAKER"), 0);
  EXPECT_EQ(FindName(*reader, "CARTER"), 2);
  EXPECT_EQ(FindSeq(*reader, 0, 100), 0);
  ExpectAgrees(*reader);

  // More than 99 changed records at once: the refresh gives up, a rebuild follows.
  for (uint32_t s = 10; s < 120; ++s) {
    ASSERT_EQ(writer->InsertRecord(ClientRecord(C(static_cast<int32_t>(s) + 1000, "N", s)).data()),
              0);
  }
  // LockForWrite answers a failed refresh in the same way as the next step does, by rebuilding the
  // keys from the file.
  EXPECT_EQ(reader->RefreshKeysFromChangeLog(), -2);
  ASSERT_EQ(reader->BuildKeysByFileTraversal(), 0);
  // The 110 records 10 to 119 plus Carter in slot 2; record 1 was deleted above.
  EXPECT_EQ(reader->GetKeyIndex(8)->Count(), 111u);
  ExpectAgrees(*reader);
  // The writer itself never re-reads its own entries.
  EXPECT_EQ(writer->RefreshKeysFromChangeLog(), 0);
}

TEST_F(FastTrieveTest, FirstUseOfTheKeysMayBeAChangeFromTheLog) {
  // The keys of an open are taken from the records on first need, and that
  // need can be the refresh of another process's change.
  for (uint32_t s = 1; s <= 3; ++s) {
    ASSERT_TRUE(PutSlot(path_, s, ClientRecord(C(static_cast<int32_t>(s) * 100, "Old", s))));
  }
  auto reader = OpenEngine();
  auto writer = OpenEngine();
  ASSERT_EQ(writer->UpdateRecord(ClientRecord(C(200, "Renamed", 2)).data()), 0);
  ASSERT_EQ(reader->RefreshKeysFromChangeLog(), 0);
  EXPECT_EQ(FindName(*reader, "RENAMED"), 2);
  // Records 1 and 3 are still named Old, and an equal search returns the first of them.
  EXPECT_EQ(FindName(*reader, "OLD"), 1);
  ExpectAgrees(*reader);
}

// Slots 1 and 3 both lie inside the file already, so both writes go through WriteInPlace, which
// tells a full disk (18) from other errors (2). A write that had to grow the file would return -1
// instead.
TEST_F(FastTrieveTest, FailedSlotWriteChangesNothing) {
  auto engine = OpenEngine();
  std::vector<unsigned char> adams = ClientRecord(C(100, "Adams", 1));
  ASSERT_EQ(engine->InsertRecord(adams.data()), 0);
  const uint64_t log = FileSize(path_ + ".lck");
  struct Case {
    platform::Err error;
    size_t shortWrite;
    int want;
  } cases[] = {
      {platform::Err::kIo, 0, 2}, {platform::Err::kDiskFull, 0, 18}, {platform::Err::kIo, 50, 2}};
  for (const Case& c : cases) {
    FaultRule rule;
    rule.op = FaultOp::kWrite;
    // The name of the .lck file contains this text too, so writes to the log count towards nth as
    // well.
    rule.path_contains = "KV1DB";
    rule.nth = 2;  // the slot's write, after the change entry's
    rule.error = c.error;
    rule.short_write = c.shortWrite;
    env_.AddRule(rule);
    // An update torn halfway is put back: the stored record stays whole.
    EXPECT_EQ(engine->UpdateRecord(ClientRecord(C(100, "Torn", 1)).data()), c.want);
    // Resetting and adding the rule again starts the count over, so the insert also fails at its
    // own second write.
    env_.Reset();
    env_.AddRule(rule);
    EXPECT_EQ(engine->InsertRecord(ClientRecord(C(300, "New", 3)).data()), c.want);
    env_.Reset();
    ExpectLockFree();
    // LogAndWrite drops the entry again after a failed slot write, so the log returns to its
    // earlier length.
    EXPECT_EQ(FileSize(path_ + ".lck"), log);
    EXPECT_EQ(FindName(*engine, "TORN"), 0);
    EXPECT_EQ(FindSeq(*engine, 0, 300), 0);
    std::vector<unsigned char> stored(kL);
    ASSERT_EQ(engine->ReadSlot(stored.data(), 1), 0);
    EXPECT_EQ(stored, adams);
    // For the insert the scratch buffer held an empty record, so restoring slot 3 puts zeros back
    // over whatever part was written.
    EXPECT_EQ(engine->ReadSlot(stored.data(), 3), 4);
  }
  auto reopened = OpenEngine();
  ExpectAgrees(*reopened);
  EXPECT_EQ(reopened->GetKeyIndex(8)->Count(), 1u);
}

TEST_F(FastTrieveTest, RefusedLockFailsTheWriteWithConflict) {
  auto engine = OpenEngine();
  ASSERT_EQ(engine->InsertRecord(ClientRecord(C(100, "Adams", 1)).data()), 0);
  CChangeLog holder((path_ + ".lck").c_str());
  ASSERT_EQ(holder.AcquireLock("insert"), 0);
  EXPECT_EQ(engine->InsertRecord(ClientRecord(C(200, "Baker", 2)).data()), 80);
  // InsertRecord takes the sequence number from the record only once it has the lock, so a refused
  // lock is reported with seq=0.
  EXPECT_TRUE(messages_.Has("InsertRecord failed ret = 80 seq=0"));
  // Update and delete answer the same conflict, so that callers retry them alike.
  EXPECT_EQ(engine->UpdateRecord(ClientRecord(C(100, "Avery", 1)).data()), 80);
  EXPECT_EQ(engine->DeleteRecordFromFile(1), 80);
  holder.ReleaseLock();
  // A lock that cannot be taken for another reason is no conflict.
  FaultRule broken;
  broken.op = FaultOp::kLock;
  broken.path_contains = ".lck";
  broken.times = FaultRule::kForever;
  env_.AddRule(broken);
  // Insert passes 80 to LockForWrite as its code for a failed lock, so it gives 80 here too.
  // Update and delete pass -1, which keeps this case apart from a busy lock.
  EXPECT_EQ(engine->InsertRecord(ClientRecord(C(200, "Baker", 2)).data()), 80);
  EXPECT_EQ(engine->UpdateRecord(ClientRecord(C(100, "Avery", 1)).data()), -1);
  EXPECT_EQ(engine->DeleteRecordFromFile(1), -1);
  env_.Reset();
  EXPECT_EQ(FindSeq(*engine, 0, 100), 1);
  EXPECT_EQ(FindSeq(*engine, 0, 200), 0);
  ExpectAgrees(*engine);
  ExpectLockFree();
}

TEST_F(FastTrieveTest, FullDiskDuringGrowthLeavesTheFileAsItWas) {
  auto engine = OpenEngine();
  ASSERT_EQ(engine->InsertRecord(ClientRecord(C(100, "Adams", 1)).data()), 0);
  const uint64_t size = FileSize(path_);
  FaultRule rule;
  rule.op = FaultOp::kWrite;
  rule.path_contains = "KV1DB";
  // The first matching write is the log entry and the second a piece of zero fill, so the third
  // falls inside the fill.
  rule.nth = 3;  // some of the zero fill is on disk already
  rule.error = platform::Err::kDiskFull;
  env_.AddRule(rule);
  // Fill pieces are at most 1 MiB: make the growth need several.
  EXPECT_EQ(engine->InsertRecord(ClientRecord(C(200, "Baker", 40000)).data()), -1);
  env_.Reset();
  EXPECT_EQ(FileSize(path_), size);
  EXPECT_EQ(FindSeq(*engine, 0, 200), 0);
  ExpectLockFree();
  ExpectAgrees(*engine);
  EXPECT_TRUE(messages_.Has("InsertRecord failed ret = -1 seq=40000"));
}

TEST_F(FastTrieveTest, GrowthWaitsForAnotherGrower) {
  auto engine = OpenEngine();
  ASSERT_EQ(engine->InsertRecord(ClientRecord(C(100, "Adams", 1)).data()), 0);
  const uint64_t size = FileSize(path_);
  // Another process holds the region past the end: the growth waits and
  // gives up after ten tries.
  std::unique_ptr<platform::File> other;
  platform::OpenOptions shared;
  // Opened through the default environment, so this handle stays outside the fault environment
  // that the engine runs on.
  ASSERT_TRUE(platform::Env::Default()->OpenFile(path_, shared, &other).ok());
  // Locking one byte at the old end is enough, because the engine locks its whole growth region
  // starting from that same byte.
  ASSERT_TRUE(other->LockRange(size, 1, platform::LockMode::kExclusive).ok());
  env_.ClearSleeps();
  EXPECT_EQ(engine->InsertRecord(ClientRecord(C(200, "Baker", 2000)).data()), -1);
  // Each of the ten attempts meets the conflict and sleeps 500 ms; the fault environment records
  // these waits.
  EXPECT_EQ(env_.sleeps(), std::vector<uint32_t>(10, 500));
  EXPECT_EQ(messages_.Count("FTrieve.Write failed extending file errno="), 1);
  EXPECT_EQ(FileSize(path_), size);
  EXPECT_EQ(FindSeq(*engine, 0, 200), 0);
  ExpectLockFree();

  // This time the other grows the file far enough while this one waits: the
  // record goes in place.
  env_.SetSleepHook([&](uint32_t ms) {
    // Only the growth wait lasts 500 ms, so other sleeps do not set off the hook.
    if (ms != 500) return;
    // The file has 1002 slots, and 3000 more make 4002, enough to hold slot 2000. On its next
    // attempt the engine finds the slot inside the file and writes there without growing again.
    std::vector<unsigned char> zeros(3000 * kL, 0);
    other->WriteAt(size, zeros.data(), zeros.size());
    other->UnlockRange(size, 1);
  });
  env_.ClearSleeps();
  ASSERT_EQ(engine->InsertRecord(ClientRecord(C(200, "Baker", 2000)).data()), 0);
  // The hook refers to locals of this test by reference and is removed before they go out of
  // scope.
  env_.SetSleepHook(nullptr);
  EXPECT_EQ(env_.sleeps(), std::vector<uint32_t>(1, 500));
  EXPECT_EQ(FileSize(path_), size + 3000u * kL);
  EXPECT_EQ(FindSeq(*engine, 0, 200), 2000);
  ExpectAgrees(*engine);
}

// The client file has keys 0 to 8, so the extra key gets number 9. It becomes valid with the first
// item added and stays valid, though empty, after a clear.
TEST_F(FastTrieveTest, ExtraKeyItems) {
  auto engine = OpenEngine();
  ASSERT_EQ(engine->InsertRecord(ClientRecord(C(100, "Adams", 1)).data()), 0);
  ASSERT_EQ(engine->InsertRecord(ClientRecord(C(200, "Baker", 2)).data()), 0);
  EXPECT_FALSE(engine->IsValidKeyNumber(9));
  ASSERT_EQ(engine->AddExtraKeyItem(2, "montreal", 8), 0);
  ASSERT_EQ(engine->AddExtraKeyItem(1, "ottawa xyz", 6), 0);  // the length given counts
  EXPECT_TRUE(engine->IsValidKeyNumber(9));
  EXPECT_FALSE(engine->IsValidKeyNumber(10));
  char key[300] = "OTTAWA";
  int32_t seq = 0;
  ASSERT_EQ(engine->GetKeyIndex(9)->Find(kOpGetEqual, key, &seq), 0);
  EXPECT_EQ(seq, 1);
  ASSERT_EQ(engine->DeleteRecordFromFile(1), 0);
  // Deleting a record removes its extra items too, which leaves the item of record 2.
  EXPECT_EQ(engine->GetKeyIndex(9)->Count(), 1u);
  engine->ClearExtraKeyItems();
  EXPECT_EQ(engine->GetKeyIndex(9)->Count(), 0u);
  EXPECT_TRUE(engine->IsValidKeyNumber(9));

  // A file with all 100 keys has no header slot for the extra key's
  // descriptor; the index keeps its own.
  std::string path = dir_.Sub("FULL");
  std::vector<KeyDef> keys(100, KeyDef{1, 4, 5});
  keys[0].flags = 4;
  std::vector<unsigned char> create = fixtures::CreateBuffer(8, {{1, 4, 4}}, 1);
  ASSERT_TRUE(MakeEngineFile(path, create));
  std::vector<uint8_t> bytes = kvw::testing::ReadFileBytes(path);
  bytes[24] = 100;
  for (int k = 0; k < 100; ++k) {
    FastTrieveKeySpec d = {};
    d.position = 1;
    d.length = 4;
    d.flags = keys[static_cast<size_t>(k)].flags;
    // One hundred descriptors of 16 bytes fill the header from 292 up to its end at 1892, so one
    // more would land in slot 0.
    std::memcpy(bytes.data() + 292 + 16 * k, &d, sizeof d);
  }
  ASSERT_TRUE(kvw::testing::WriteFileBytes(path, bytes));
  CFastTrieve full;
  ASSERT_EQ(full.Initialize(path.c_str(), "FTKVLYN", 0, 2000), 0);
  ASSERT_EQ(full.AddExtraKeyItem(5, "text", 4), 0);
  // With keys 0 to 99 taken, the extra key is number 100, one past the last descriptor in the
  // header.
  EXPECT_TRUE(full.IsValidKeyNumber(100));
}

}  // namespace
}  // namespace kvw::engine
