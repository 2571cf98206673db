// kvw verify on a sound data root and on copies damaged on purpose: each
// problem is found and named, nothing on disk changes, the exit status is right.
#include <algorithm>
#include <cstring>
#include <functional>

#include "family/kv_file_format.h"
#include "family/section_map.h"
#include "summary/sum_file.h"
#include "tools/kvw/kvw_test_support.h"

namespace kvw::tool::testing {
namespace {

namespace kf = kvw::kvfile;

// Offset and length of a section of a family file, from its directory.
std::pair<int64_t, int64_t> SectionRange(const std::string& path, int section) {
  // Walks the directory of the file as it now stands on disk. A case therefore has to look up its
  // range before it cuts or rewrites the file.
  std::vector<uint8_t> b = kvw::testing::ReadFileBytes(path);
  kf::FileHeader h;
  std::memcpy(h.bytes.data(), b.data(), kf::kHeaderSize);
  for (int i = 0; i < h.Count(); ++i) {
    kf::DirEntry e;
    // Entries lie back to back behind the header, so entry i starts at kHeaderSize + i *
    // kEntrySize.
    std::memcpy(e.bytes.data(), b.data() + kf::kHeaderSize + kf::kEntrySize * size_t(i),
                kf::kEntrySize);
    // An unused entry is passed over even if its section number matches. The first used match
    // wins.
    if (e.Used() && e.Section() == section) return {e.Offset(), e.Length()};
  }
  // ADD_FAILURE marks the test failed but does not leave the function, so a value must still be
  // returned. An empty range at 0 puts a caller's midpoint at byte 0.
  ADD_FAILURE() << "no section " << section << " in " << path;
  return {0, 0};
}

// Reads the whole file, lets change alter or resize the bytes in memory, then writes them all
// back. A failed write ends only Edit, because ASSERT_TRUE returns from the function it stands in;
// the caller runs on.
void Edit(const std::string& path, const std::function<void(std::vector<uint8_t>&)>& change) {
  std::vector<uint8_t> b = kvw::testing::ReadFileBytes(path);
  change(b);
  ASSERT_TRUE(kvw::testing::WriteFileBytes(path, b));
}

TEST_F(KvwTest, SoundRootPassesAndStaysAsItWas) {
  const Snapshot before = TakeSnapshot(root_);
  RunResult r = Verify();
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  Json doc = r.json();
  EXPECT_TRUE(doc["sound"].get<bool>());
  const Json& s = doc["summary"];
  EXPECT_EQ(s["familyFiles"]["found"], 4);
  EXPECT_EQ(s["familyFiles"]["checked"], 4);
  // Each file: version stamp, family record, per member a permanent and a
  // yearly record, the head's variables and paragraphs.
  EXPECT_EQ(s["sections"]["found"], 4 * (2 + 3 * 2 + 2));
  EXPECT_EQ(s["sections"]["checked"], s["sections"]["found"]);
  EXPECT_EQ(s["summaryFiles"]["found"], 2);
  // Twelve matches three members in each of the four family files. The client database has six
  // records, so the two counts are not meant to agree.
  EXPECT_EQ(s["summaryRecords"]["checked"], 12);
  EXPECT_EQ(s["clientRecords"]["checked"], 6);
  EXPECT_TRUE(FindingsWith(doc, "").empty()) << doc["findings"].dump(1);
  EXPECT_EQ(TakeSnapshot(root_), before);

  // The text form ends with the table and the verdict.
  RunResult text = RunKvw({"verify", root_, "--key-file", keyFile_, "--quiet"});
  EXPECT_EQ(text.exit, 0);
  EXPECT_NE(text.out.find("family files"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("sound"), std::string::npos);
}

// A missing key is no damage: the exit status stays 0, no summary record counts as checked, and a
// single note says so instead of one per record.
TEST_F(KvwTest, WithoutKeyScrambledRecordsAreCountedNotChecked) {
  RunResult r = RunKvw({"verify", root_, "--json", "--quiet"});
  EXPECT_EQ(r.exit, 0) << r.out;
  Json doc = r.json();
  EXPECT_EQ(doc["summary"]["summaryRecords"]["checked"], 0);
  EXPECT_EQ(FindingsWith(doc, "no key was given", "note").size(), 1u) << r.out;
}

struct Damage {
  const char* name;
  // Takes the base fixture because KvwDamageTest is declared further down. The cases cast it back,
  // which is valid only while the object passed in is a KvwDamageTest, as in the loop below.
  std::function<void(KvwTest&)> apply;
  const char* file;                     // which file the finding names ("family", "summary", "db", "log", "pending")
  const char* text;                     // what the finding says (in where or what)
};

class KvwDamageTest : public KvwTest {
 public:
  // Turns the kind in Damage::file into a path, both for making the damage and for checking the
  // finding. "db" has no branch of its own: whatever is not listed ends at the client database.
  std::string FileFor(const std::string& kind) {
    if (kind == "family") return FamilyFile(1);
    if (kind == "summary") return SummaryFile();
    // The change log lies beside the database under the suffix .lck. It is not the file of family
    // locks, which is KV1#lock.
    if (kind == "log") return Database() + ".lck";
    if (kind == "lock") return platform::JoinPath(platform::JoinPath(root_, "T1"), "KV1#lock");
    if (kind == "pending") return platform::JoinPath(platform::JoinPath(root_, "T1"), "kv1db.pnd");
    return Database();
  }
  // The member argument is an index into the family's list; the section map wants the member
  // number stored there.
  int MemberSection(int member, int recordType) {
    return g_pCSectionMap->GetSection(Family(1).members[size_t(member)].memberNumber, recordType, 0);
  }
};

TEST_F(KvwDamageTest, EachDamageIsFoundNamedAndLeftAsItIs) {
  const Damage cases[] = {
      {"flipped byte in a yearly record",
       [](KvwTest& t) {
         auto& self = static_cast<KvwDamageTest&>(t);
         const std::string f = self.FileFor("family");
         const auto [at, size] = SectionRange(f, self.MemberSection(1, 22));
         // The midpoint goes into a variable of its own because a lambda cannot capture a
         // structured binding before C++20.
         const int64_t mid = at + size / 2;
         // XOR with a nonzero value changes the byte whatever it held; a plain assignment might
         // write the value already there.
         Edit(f, [&](std::vector<uint8_t>& b) { b[size_t(mid)] ^= 0x5A; });
       },
       "family", "section 2013"},
      {"flipped byte in the family record",
       [](KvwTest& t) {
         const std::string f = static_cast<KvwDamageTest&>(t).FileFor("family");
         const auto [at, size] = SectionRange(f, 5);
         const int64_t mid = at + size / 2;
         Edit(f, [&](std::vector<uint8_t>& b) { b[size_t(mid)] ^= 0x10; });
       },
       "family", "section 5 (family)"},
      {"cut file",
       [](KvwTest& t) {
         const std::string f = static_cast<KvwDamageTest&>(t).FileFor("family");
         const auto [at, size] = SectionRange(f, 5);
         const int64_t mid = at + size / 2;
         // The directory entry survives the cut and still gives the old length. A section at 1000
         // of 200 bytes would be cut at 1100 while its entry runs to 1200.
         Edit(f, [&](std::vector<uint8_t>& b) { b.resize(size_t(mid)); });
       },
       "family", "lies outside the file"},
      {"signature overwritten",
       [](KvwTest& t) {
         Edit(static_cast<KvwDamageTest&>(t).FileFor("family"),
              [](std::vector<uint8_t>& b) { b[0] = 'X'; });
       },
       "family", "signature"},
      {"summary slot naming the wrong sequence number",
       [](KvwTest& t) {
         auto& self = static_cast<KvwDamageTest&>(t);
         // The expected text fixes the numbers: a is 1 and b is 2. Slot 1 is copied over slot 2,
         // and the finding names the slot overwritten, not the source.
         const uint32_t a = self.Family(0).members[0].seq, b = self.Family(0).members[1].seq;
         Edit(self.FileFor("summary"), [&](std::vector<uint8_t>& bytes) {
           std::memmove(bytes.data() + size_t{b} * kSumSlotSize,
                        bytes.data() + size_t{a} * kSumSlotSize, kSumSlotSize);
         });
       },
       "summary", "slot 2: it holds the record of sequence number 1"},
      {"summary record of a client the database lacks",
       [](KvwTest& t) {
         auto& self = static_cast<KvwDamageTest&>(t);
         // The client record of the family's last member moves to an unused slot number.
         const uint32_t seq = self.Family(1).members[2].seq;
         // The edit is made in the database, but the finding is expected on the summary file,
         // whose record now has no client to match.
         Edit(self.Database(), [&](std::vector<uint8_t>& bytes) {
           std::memset(bytes.data() + 1892 + size_t{seq} * 90, 0, 90);
         });
       },
       "summary", "is not in the client database"},
      {"duplicated unique key in the engine file",
       [](KvwTest& t) {
         auto& self = static_cast<KvwDamageTest&>(t);
         const uint32_t a = self.Family(0).members[0].seq, b = self.Family(1).members[0].seq;
         Edit(self.Database(), [&](std::vector<uint8_t>& bytes) {
           // Slots of 90 bytes are counted from 1892, so slot 1 starts at 1982 and slot 4 at 2252.
           // Only the four key bytes are copied; slot 4 keeps its own sequence number, which the
           // next case damages.
           std::memcpy(bytes.data() + 1892 + size_t{b} * 90, bytes.data() + 1892 + size_t{a} * 90,
                       4);
         });
       },
       "db", "slot 4: key 0 is unique, but its value 1000 is also in slot 1"},
      {"engine slot naming another sequence number",
       [](KvwTest& t) {
         auto& self = static_cast<KvwDamageTest&>(t);
         const uint32_t seq = self.Family(0).members[1].seq;
         Edit(self.Database(), [&](std::vector<uint8_t>& bytes) {
           // For slot 2 this is byte 1892 + 180 + 48 = 2120, the low byte of the stored sequence
           // number.
           bytes[1892 + size_t{seq} * 90 + 48] = 77;
         });
       },
       "db", "slot 2: it holds a record of sequence number 77"},
      {"change log with a foreign header",
       [](KvwTest& t) {
         Edit(static_cast<KvwDamageTest&>(t).FileFor("log"),
              [](std::vector<uint8_t>& b) { std::memcpy(b.data(), "NOTALOG", 8); });
       },
       "log", "FTRVLOG"},
      {"pending-check file cut short",
       [](KvwTest& t) {
         // The signature is put in place so that the length is what gets reported.
         std::vector<uint8_t> b(100, 0);
         std::memcpy(b.data(), "KVPENDG", 8);
         ASSERT_TRUE(kvw::testing::WriteFileBytes(static_cast<KvwDamageTest&>(t).FileFor("pending"), b));
       },
       "pending", "holds 100 bytes, not 856"},
      {"a lock left by a user who runs no instance",
       [](KvwTest& t) { WriteLocks(t.root_, {{t.Family(0).fileNumber, "ZZ", 1700000000}}); },
       "lock", "family 1000, user \"ZZ\": the lock, taken"},
      {"a lock file cut inside a record",
       [](KvwTest& t) {
         // Thirteen bytes make one whole record of 12 and one byte over.
         ASSERT_TRUE(kvw::testing::WriteFileBytes(
             static_cast<KvwDamageTest&>(t).FileFor("lock"), std::vector<uint8_t>(13, 1)));
       },
       "lock", "not whole 12-byte records"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    Fresh();
    d.apply(*this);
    // Taken after the damage, so the comparison at the end shows only what verify itself did to
    // the files.
    const Snapshot before = TakeSnapshot(root_);
    RunResult r = Verify();
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    Json doc = r.json();
    EXPECT_FALSE(doc["sound"].get<bool>());
    std::vector<Json> found = FindingsWith(doc, d.text);
    // Ends the whole test, so the cases after this one do not run.
    ASSERT_FALSE(found.empty()) << doc["findings"].dump(1);
    // One matching finding on the expected file is enough, as a single damage may be reported on
    // several files.
    EXPECT_TRUE(std::any_of(found.begin(), found.end(),
                            [&](const Json& f) { return f["file"] == FileFor(d.file); }))
        << doc["findings"].dump(1);
    EXPECT_EQ(TakeSnapshot(root_), before) << "verify changed a file";
  }
}

TEST_F(KvwTest, AFileHeldByAnotherProcessIsReportedBusy) {
  std::unique_ptr<platform::File> held;
  platform::OpenOptions o;
  o.share = platform::Share::kExclusive;
  ASSERT_TRUE(platform::GetEnv()->OpenFile(FamilyFile(0), o, &held).ok());
  RunResult r = Verify();
  // Released before the checks, so that the second run at the end can open the file.
  held.reset();
  EXPECT_EQ(r.exit, 1) << r.out;
  Json doc = r.json();
  // A file that could not be read is counted apart, yet still makes the exit status 1.
  EXPECT_EQ(doc["summary"]["familyFiles"]["busy"], 1);
  std::vector<Json> busy = FindingsWith(doc, "busy");
  ASSERT_EQ(busy.size(), 1u) << r.out;
  EXPECT_EQ(busy[0]["file"], FamilyFile(0));
  // Once free, the same file is sound.
  EXPECT_EQ(Verify().exit, 0);
}

TEST_F(KvwTest, SettingsComeFromTheEnvironmentAndUsageErrorsExitWith2) {
  SetVariable("KVW_ROOT", root_);
  SetVariable("KVW_KEY_FILE", keyFile_);
  RunResult fromEnvironment = RunKvw({"verify", "--json", "--quiet"});
  // Cleared before the usage cases, since a bare "verify" there must find no root.
  SetVariable("KVW_ROOT", "");
  SetVariable("KVW_KEY_FILE", "");
  EXPECT_EQ(fromEnvironment.exit, 0) << fromEnvironment.out << fromEnvironment.err;
  // Twelve rather than 0 shows that the key file was taken from the environment too.
  EXPECT_EQ(fromEnvironment.json()["summary"]["summaryRecords"]["checked"], 12);

  struct Usage {
    std::vector<std::string> args;
    int exit;
  } usages[] = {
      {{"verify"}, 2},                                          // no root
      {{"verify", dir_.Sub("missing")}, 2},                     // not a folder
      {{"verify", root_, "--key-file", dir_.Sub("nokey")}, 2},  // unreadable key file
      {{"verify", root_, "--key", "secret"}, 2},                // no key on the command line
      {{"frobnicate"}, 2},
      {{}, 2},
      {{"clients", root_, "--find", "A", "--sin", "1"}, 2},
      {{"summary", root_}, 2},  // --year is required
      {{"clients", root_, "--tax-type", "5"}, 2},
  };
  for (const Usage& u : usages) {
    RunResult r = RunKvw(u.args);
    EXPECT_EQ(r.exit, u.exit) << ::testing::PrintToString(u.args) << "\n" << r.err;
  }
  // Help must work without the arguments a command otherwise needs: "summary" without --year exits
  // with 2 above, but with 0 here.
  for (const char* command : {"verify", "dump", "analyse", "clients", "summary", "locks", "pack"}) {
    RunResult help = RunKvw({command, "--help"});
    EXPECT_EQ(help.exit, 0) << command;
    EXPECT_NE(help.out.find("--json"), std::string::npos) << command << ": " << help.out;
  }
}

}  // namespace
}  // namespace kvw::tool::testing
