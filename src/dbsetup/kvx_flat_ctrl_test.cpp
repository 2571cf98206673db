/*
 * Runs whole conversions in a temporary root and checks what they leave behind. OldDbBuilder
 * writes the old files, the fixture's Run calls KvxFlatCtrl, and the results are read from the
 * collected events, the log and the family files reopened through the library. Events() and the
 * two cancel settings are shared by all tests, so SetUp clears them and the tables reset them for
 * each case. Reading records needs OpenYear first, and CloseYear must come before files are
 * replaced or removed.
 */
#include "dbsetup/kvx_flat_ctrl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "clientdb/kv_db.h"
#include "dbsetup/convert_log.h"
#include "dbsetup/create_db.h"
#include "dbsetup/old_records.h"
#include "family/family_file.h"
#include "family/kv_file_dir.h"
#include "foundation/context.h"
#include "member/fam_mem.h"
#include "member/mem_rec_para.h"
#include "platform/fault_env.h"
#include "platform/path.h"
#include "recmgr/btrv_ex.h"
#include "recmgr/cbtrv.h"
#include "testing/file_util.h"
#include "testing/old_db_builder.h"
#include "testing/recmgr_double/recmgr_double.h"
#include "testing/temp_dir.h"

namespace kvw::dbsetup {
namespace {

using testing::OldClient;
using testing::OldDbBuilder;
using Bytes = std::vector<uint8_t>;

struct Event {
  int event;
  std::string text;
};
// The callback is a plain function without a context of its own, so the events are kept in a
// static list that it and the tests can both reach.
std::vector<Event>& Events() {
  static std::vector<Event> events;
  return events;
}
// Answers -1 to the nth event of kind g_cancelEvent (1-based), else 0.
int g_cancelEvent = 0, g_cancelAt = 0;
int Collect(int, int event, const char* text) {
  // Recorded before counting, so the event being answered counts as one of those seen and
  // g_cancelAt 1 means the first.
  Events().push_back({event, text});
  if (event != g_cancelEvent) return 0;
  int seen = 0;
  for (const Event& e : Events()) seen += e.event == event ? 1 : 0;
  // Only the exact nth event is answered with -1; the following ones get 0 again, so a cancel must
  // last by itself inside the run.
  return seen == g_cancelAt ? -1 : 0;
}

std::vector<std::string> TextsOf(int event) {
  std::vector<std::string> out;
  for (const Event& e : Events()) {
    if (e.event == event) out.push_back(e.text);
  }
  return out;
}

// A yearly record that counts as data. A family with nothing but OldYearRecord(false, {}) is not
// converted, except in 2001 and 2002.
Bytes Yearly() { return testing::OldYearRecord(true, {{1, "x"}}); }

// The links point from the member to the head: a spouse names the head in spouse, a dependant
// names its parent in dependant.
OldClient Person(int32_t number, const char* surname, const char* given, int32_t spouse = 0,
                 int32_t dependant = 0) {
  OldClient c;
  c.number = number;
  c.surname = surname;
  c.given = given;
  c.spouseLink = spouse;
  c.dependantLink = dependant;
  // Differs for each number and is the same in every run, so converting a person twice finds the
  // same client: person 10 gets 800000010.
  c.createTime = 800000000 + number;
  c.sin = "123-456-789";
  c.birth = "03-11-1961";
  c.keywords = {{102, "x"}};
  return c;
}

OldClient Entity(int32_t number, const char* name) {
  OldClient c;
  c.number = number;
  c.entity = name;
  c.keywords = {{1, "x"}};
  return c;
}

class KvxFlatCtrlTest : public ::testing::Test {
 protected:
  // The call layer and the context are reset first, so that nothing of an earlier test is in use
  // when the double and the callback are set.
  void SetUp() override {
    recmgr::ResetCallLayerForTesting();
    ResetContextForTesting();
    testing::UseRecordManagerDouble();
    // The clock stands still, so LogDateText() in an expectation gives the same text as in the
    // log.
    env_.SetNowUnix(1000000000);
    Events().clear();
    g_cancelEvent = g_cancelAt = 0;
    KVFlat_SetCallBack(1, 0, reinterpret_cast<void*>(&Collect));
  }
  void TearDown() override {
    CloseYear();
    recmgr::ResetCallLayerForTesting();
    ForgetRememberedYearRangeForTesting();
  }

  FlatInit_t Init(int taxType) {
    FlatInit_t init{};
    init.rootPath = root_.path().c_str();
    init.taxType = taxType;
    // Lies outside the convertible years on purpose of the checks: the run must put each year into
    // its own copy.
    init.taxYear = 2020;
    init.key = "K";
    init.keyLen = 1;
    return init;
  }
  // Takes the first year before the last, while KvxFlatCtrl takes the last one first; the call
  // below swaps them.
  int Run(int taxType, int first, int last, int32_t client, int* error) {
    FlatInit_t init = Init(taxType);
    const FlatInit_t before = init;
    const int rc = KvxFlatCtrl(&init, last, first, client, error);
    // Compares the whole structure byte by byte, so a change to any field of the caller's record
    // shows.
    EXPECT_EQ(std::memcmp(&init, &before, sizeof init), 0) << "the caller's record changed";
    return rc;
  }
  std::string MasterPath(int t) const {
    const std::string n = std::to_string(t == 4 ? 5013 : t);
    return platform::JoinPath(platform::JoinPath(root_.path(), "T" + n), "KV" + n + "DB");
  }
  // Opens the library for the year, because the path comes from the global file directory. It
  // stays open afterwards; tests that go on to touch the files call CloseYear.
  std::string FamilyPath(int t, int32_t head, int year) {
    OpenYear(t, year);
    char path[300] = {};
    g_pCKVFileDir->GetFilePath(path, sizeof path, head, year);
    return path;
  }
  std::string Log(int t) const {
    const Bytes b = testing::ReadFileBytes(ConvertLog::PathOf(root_.path(), t == 4 ? 5013 : t));
    std::string s(b.begin(), b.end());
    // NULs become '|' so that the text can be searched and printed; in the expectations below a
    // line break is followed by this sign.
    for (char& c : s) {
      if (c == '\0') c = '|';
    }
    return s;
  }

  using Files = std::vector<std::pair<int32_t, int>>;  // (head, year)

  // An empty data root again for the next case of a table.
  void StartCase() {
    // The library and the master handle must let go of their files before the tree is removed.
    CloseYear();
    platform::Env::Default()->RemoveTree(root_.path());
    platform::Env::Default()->CreateDirs(root_.path());
    ForgetRememberedYearRangeForTesting();
    Events().clear();
  }
  void ExpectFamilyFiles(int taxType, const Files& present, const Files& absent) {
    for (auto [head, year] : present) {
      EXPECT_TRUE(platform::Env::Default()->FileExists(FamilyPath(taxType, head, year)))
          << head << " " << year;
    }
    for (auto [head, year] : absent) {
      EXPECT_FALSE(platform::Env::Default()->FileExists(FamilyPath(taxType, head, year)))
          << head << " " << year;
    }
    // The calls of FamilyPath left the library open for the last path asked; the next run starts
    // with it closed.
    CloseYear();
  }
  void CloseYear() {
    // The library goes before the master handle it was given, as in the run itself.
    KVFlat_Close();
    master_.reset();
  }
  // The library opened on the master database for a year, to read the run's work.
  void OpenYear(int taxType, int year) {
    // Closing first lets the tests go from one year or tax type to another with a single call.
    CloseYear();
    master_ = std::make_unique<CBtrvEx>();
    ASSERT_EQ(master_->Init(MasterPath(taxType).c_str(), 0, nullptr), 0);
    FlatInit_t init = Init(taxType);
    init.taxYear = year;
    init.clientDb = master_.get();
    ASSERT_EQ(KVFlat_Init(&init), 1);
  }
  // Gives an empty result both for a missing family and for a missing record, so an absence test
  // does not tell the two apart.
  Bytes Record(int32_t head, int year, int32_t member, int type, int plan) {
    int err = 0;
    CFamFile* f = KVFlat_GetFamHandle(head, year, 0, &err);
    if (f == nullptr) return {};
    // Larger than the 65,535 bytes the conversion reads at most, so a stored record fits whole.
    Bytes buf(70000);
    unsigned len = 0;
    const bool ok = KVFlat_GetRec(f, member, type, plan, buf.data(),
                                  static_cast<unsigned>(buf.size()), &len, &err) != 0;
    KVFlat_ReleaseFamHandle(f, 0, &err);
    buf.resize(ok ? len : 0);
    return buf;
  }
  // The texts of a member's paragraph record, in order.
  std::vector<std::string> Paragraphs(int32_t head, int year, int32_t member, int type, int plan) {
    std::vector<std::string> out;
    int err = 0;
    CFamFile* f = KVFlat_GetFamHandle(head, year, 0, &err);
    if (f == nullptr) return out;
    auto* m = dynamic_cast<CFamMemAllData*>(f->GetMemberById(member));
    CMemRecParaMgr* paras = m != nullptr ? m->GetMemRecParaMgr(type, plan) : nullptr;
    // The paragraphs are loaded before the walk with GetFirst and GetNext.
    if (paras != nullptr) paras->Load();
    unsigned pos = 0;
    for (CPara* p = paras != nullptr ? paras->GetFirst(&pos) : nullptr; p != nullptr;
         p = paras->GetNext(&pos)) {
      // Copied by length while the family handle is held; the strings stay valid after its
      // release.
      out.emplace_back(p->GetText(), p->GetTextLength());
    }
    KVFlat_ReleaseFamHandle(f, 0, &err);
    return out;
  }
  KvDbRec_t Client(int32_t id) {
    KvDbRec_t rec{};
    int status = 0;
    EXPECT_TRUE(g_pCKvDb != nullptr && g_pCKvDb->GetKvDbRec(id, &rec, &status)) << id;
    return rec;
  }

  // The order of these members matters: the environment is built before the scope that installs it
  // and outlives it, and the master handle at the end is destroyed first, before the folder its
  // file lies in.
  platform::FaultEnv env_;
  platform::ScopedEnv scoped_{&env_};
  testing::TempDir root_;
  std::unique_ptr<CBtrvEx> master_;
};

// One T1 family of a head, a spouse and a dependant of each, with records in
// every old file of 2003.
void BuildT1Family(OldDbBuilder& b) {
  ASSERT_EQ(b.AddClient(Person(100, "Tremblay", "Jean")), 0);
  ASSERT_EQ(b.AddClient(Person(101, "Tremblay", "Marie", 100)), 0);
  ASSERT_EQ(b.AddClient(Person(102, "Tremblay", "Luc", 0, 100)), 0);
  // A dependant of the spouse, not of the head: it is found only by the search that starts from
  // 101.
  ASSERT_EQ(b.AddClient(Person(103, "Gagnon", "Ana\x82s", 0, 101)), 0);  // DOS e-acute
  ASSERT_EQ(b.AddYear(2003, 0, 100, testing::OldYearRecord(true, {{701, "7"}, {5000, "a"}})), 0);
  ASSERT_EQ(b.AddYear(2003, 8, 100, testing::OldYearRecord(false, {{5001, "stub"}})), 0);
  // Written into the 2004 file under plan 7, which the conversion of 2003 reads as next year's
  // data. Its last letter is DOS 0x82.
  ASSERT_EQ(b.AddYear(2004, 7, 100, testing::OldYearRecord(false, {{5002, "caf\x82"}})), 0);
  ASSERT_EQ(b.AddYear(2003, 0, 101, testing::OldYearRecord(false, {{5000, "b"}})), 0);
  for (int page = 0; page < 4; ++page) {  // page 2 ends the chain: page 3 is not taken
    ASSERT_EQ(b.AddPage(2003, 0, page, 100, testing::OldPrintPage(page < 2, 150, 'a' + page)), 0);
  }
  ASSERT_EQ(b.AddParagraph(100, testing::OldParagraph(1, 1, "Note caf\x82")), 0);
  ASSERT_EQ(b.AddParagraph(100, testing::OldParagraph(1, 2, "second")), 0);
  ASSERT_EQ(b.AddYearParagraph(2003, 0, 100, testing::OldParagraph(2, 1, "year note")), 0);
  // Closes the old files here, so the run can open them even while the builder object still
  // exists.
  b.Close();
}

TEST_F(KvxFlatCtrlTest, ConvertsAT1FamilyIntoItsFamilyFile) {
  OldDbBuilder b(root_.path(), 1);
  BuildT1Family(b);
  // Starts nonzero to show that the call itself sets it to 0.
  int error = 7;
  ASSERT_EQ(Run(1, 2003, 2003, -1, &error), 1);
  EXPECT_EQ(error, 0);

  const std::string sep(1, platform::kPathSep);
  // The leading 4 is the number of client records, all in one family.
  EXPECT_EQ(TextsOf(1),
            std::vector<std::string>{"4 2003 " + root_.path() + sep + "T1" + sep + "2003 2003_"});
  EXPECT_EQ(TextsOf(2).size(), 4u * 10u);  // each member's ten plans
  EXPECT_EQ(TextsOf(3), (std::vector<std::string>{
                            "OK  00000100  Tremblay, Jean", "OK  00000101  Tremblay, Marie",
                            "OK  00000102  Tremblay, Luc", "OK  00000103  Gagnon, Ana\xE9s"}));
  EXPECT_TRUE(TextsOf(7).empty());

  OpenYear(1, 2003);
  // The member types for the head, the spouse, the head's dependant and the spouse's dependant, in
  // this order.
  const unsigned types[] = {1, 2, 3, 4};
  const int32_t ids[] = {100, 101, 102, 103};
  for (int i = 0; i < 4; ++i) {
    const KvDbRec_t c = Client(ids[i]);
    EXPECT_EQ(c.fileId, 100);
    // The type sits in bits 12 to 14 of yearInfo; for the spouse this gives 2.
    EXPECT_EQ((c.yearInfo >> 12) & 7, types[i]);
    EXPECT_EQ(c.sin, 123456789);
    // The birth date "03-11-1961" is day, month, year and is turned round into 19611103; the SIN
    // loses its dashes.
    EXPECT_EQ(c.keyDate, 19611103);
    const Bytes perm = Record(100, 2003, ids[i], 1, 0);
    ASSERT_GE(perm.size(), 150u) << ids[i];
    EXPECT_EQ(perm[132], types[i]);
  }
  // The given name starts at 38, so its fourth letter is at 41. DOS 0x82 has become Windows 0xE9.
  EXPECT_EQ(Record(100, 2003, 103, 1, 0)[38 + 3], 0xE9);  // the given name "Ana\xE9s"
  // The yearly record as it was read (the member record keeps its first bytes itself).
  const Bytes yearly = Record(100, 2003, 100, 22, 0);
  const Bytes old = testing::OldYearRecord(true, {{701, "7"}, {5000, "a"}});
  ASSERT_EQ(yearly.size(), old.size());
  // The first four bytes are left out of the comparison, as they need not match the old ones.
  EXPECT_TRUE(std::equal(yearly.begin() + 4, yearly.end(), old.begin() + 4));
  const Bytes carry = Record(100, 2003, 100, 23, 0);  // next year's, texts converted
  ASSERT_FALSE(carry.empty());
  EXPECT_EQ(carry.back(), 0);
  // The text "caf" ends in 0xE9 just before its closing NUL, which shows that the keyword texts
  // were converted.
  EXPECT_EQ(carry[carry.size() - 2], 0xE9);
  // Type 24 comes from the old plan 8 record, stored under plan 0.
  EXPECT_FALSE(Record(100, 2003, 100, 24, 0).empty());
  EXPECT_FALSE(Record(100, 2003, 101, 22, 0).empty());
  for (int page = 0; page < 4; ++page) {
    // Pages 0 to 2 become types 30 to 32. Page 2 ends the chain, so type 33 must be empty although
    // page 3 exists in the old file.
    const Bytes p = Record(100, 2003, 100, 30 + page, 0);
    EXPECT_EQ(p.size(), page < 3 ? 150u : 0u) << page;
  }
  // Type 8 is filled from the paragraph file and type 7 from the year's one. Both paragraphs of
  // the first are in one record, in their old order.
  EXPECT_EQ(Paragraphs(100, 2003, 100, 8, 0), (std::vector<std::string>{"Note caf\xE9", "second"}));
  EXPECT_EQ(Paragraphs(100, 2003, 100, 7, 0), std::vector<std::string>{"year note"});
  const std::string log = Log(1);
  EXPECT_NE(
      log.find(std::string(88, '*') + platform::kTextLineBreak + "Start T1 yr=2003, dbpath=\"" +
               root_.path() + "\" " + LogDateText() + platform::kTextLineBreak + "|"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("00000100 Tremblay             Jean                 year=2003  OK"),
            std::string::npos);
  EXPECT_NE(log.find("End T1  dbpath=\"" + root_.path() + "\"," + LogDateText()),
            std::string::npos);
}

// The table of fixture roots: what each converts, by its events and files.
TEST_F(KvxFlatCtrlTest, FixtureRoots) {
  // One row gives the old data, the years and the wanted outcome. Every row starts with an empty
  // root, so the rows do not depend on each other.
  struct Case {
    const char* what;
    int taxType, first, last;
    int32_t client;
    void (*build)(OldDbBuilder&);
    std::vector<std::string> listing;  // event 3
    int error;
    std::vector<std::pair<int32_t, int>> files;  // (head, year) that must exist
    std::vector<std::pair<int32_t, int>> absent;
    const char* logHas;  // a line of the log, or ""
  };
  const Case cases[] = {
      {"T2: the head alone, its date at 68 is no link",
       2,
       2003,
       2003,
       -1,
       [](OldDbBuilder& b) {
         OldClient c = Entity(200, "Compagnie Generale du Nord");
         // A nonzero value at offset 68 that would bar the record under tax types 1 and 3.
         c.spouseLink = 19990630;
         b.AddClient(c);
         b.AddYear(2003, 0, 200, Yearly());
       },
       {"OK  00000200  Compagnie Generale du Nord              "},
       0,
       {{200, 2003}},
       {},
       ""},
      {"without yearly data only 2001 and 2002 convert",
       1,
       2000,
       2003,
       -1,
       [](OldDbBuilder& b) {
         b.AddClient(Person(300, "Roy", "Paul"));
         // The records exist in all four years but hold no data, so only the years that need none
         // get a file. The listing shows "OK" four times all the same.
         for (int y = 2000; y <= 2003; ++y) b.AddYear(y, 0, 300, testing::OldYearRecord(false, {}));
       },
       std::vector<std::string>(4, "OK  00000300  Roy, Paul"),
       0,
       {{300, 2001}, {300, 2002}},
       {{300, 2000}, {300, 2003}},
       ""},
      {"1999 without its year database: the print database tells",
       1,
       1999,
       1999,
       -1,
       [](OldDbBuilder& b) {
         b.AddClient(Person(400, "Cote", "Anne"));
         b.AddClient(Person(401, "Cote", "Rene"));
         // No yearly record is added for 1999, so the one page of plan 3 is all that makes family
         // 400 count; 401 has nothing and gets no file.
         b.AddPage(1999, 3, 0, 400, testing::OldPrintPage(false));
         b.Touch(OldFile::kParagraph);
       },
       {"OK  00000400  Cote, Anne", "OK  00000401  Cote, Rene"},
       0,
       {{400, 1999}},
       {{401, 1999}},
       ""},
      {"plans 7-9 without a section: the rest is committed",
       1,
       2003,
       2003,
       -1,
       [](OldDbBuilder& b) {
         b.AddClient(Person(500, "Roy", "Lise"));
         b.AddYear(2003, 0, 500, Yearly());
         // The key of this record is 9 times 10,000,000 plus 500, the number looked for in the
         // log.
         b.AddYear(2003, 9, 500, Yearly());
         b.AddPage(2003, 8, 0, 500, testing::OldPrintPage(false));
       },
       {"Err= 31  00000500  Roy, Lise"},
       kRunErrNoSection,
       {{500, 2003}},
       {},
       "No section for key 90000500: record type"},
      {"one family; a number that is no head is refused",
       1,
       2003,
       2003,
       601,
       [](OldDbBuilder& b) {
         b.AddClient(Person(600, "Roy", "Max"));
         // 601 names 600 as spouse, so it cannot be converted on its own, and 600 is not converted
         // in its place.
         b.AddClient(Person(601, "Roy", "Eve", 600));
         b.AddYear(2003, 0, 600, Yearly());
       },
       {"Err= 33  00000601  Roy, Eve"},
       kRunErrNotHead,
       {},
       {{600, 2003}},
       ""},
      {"one family of its head",
       1,
       2003,
       2003,
       600,
       [](OldDbBuilder& b) {
         b.AddClient(Person(600, "Roy", "Max"));
         b.AddClient(Person(601, "Roy", "Eve", 600));
         // A second head with data of its own, to show that a given client number keeps the run to
         // one family.
         b.AddClient(Person(700, "Other", "One"));
         b.AddYear(2003, 0, 600, Yearly());
         b.AddYear(2003, 0, 700, Yearly());
       },
       {"OK  00000600  Roy, Max", "OK  00000601  Roy, Eve"},
       0,
       {{600, 2003}},
       {{700, 2003}},
       ""},
      {"a first year past 2004 converts nothing",
       1,
       2005,
       2010,
       -1,
       [](OldDbBuilder& b) {
         b.AddClient(Person(800, "Roy", "Max"));
         // Data for a year past the last one, which must not be looked at.
         b.AddYear(2005, 0, 800, Yearly());
       },
       {},
       0,
       {},
       {},
       ""},
      {"T3: the head alone; a record with a spouse link is no head",
       3,
       2003,
       2003,
       -1,
       [](OldDbBuilder& b) {
         b.AddClient(Person(210, "Roy", "Max"));
         // Under tax type 3 the link stops 211 from being a head, and spouses are not collected,
         // so it is neither converted nor listed.
         b.AddClient(Person(211, "Roy", "Eve", 210));
         b.AddYear(2003, 0, 210, Yearly());
         b.AddYear(2003, 0, 211, Yearly());
       },
       {"OK  00000210  Roy, Max"},
       0,
       {{210, 2003}},
       {{211, 2003}},
       "00000210 Roy"},
      {"T5013: every name carries 5013",
       4,
       2003,
       2003,
       -1,
       [](OldDbBuilder& b) {
         b.AddClient(Entity(220, "Societe en nom collectif"));
         b.AddYear(2003, 0, 220, Yearly());
       },
       {"OK  00000220  Societe en nom collectif                "},
       0,
       {{220, 2003}},
       {},
       "Start T5013 yr=2003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartCase();
    {
      // The inner scope ends the builder, and with it its hold on the old files, before the run
      // starts.
      OldDbBuilder b(root_.path(), c.taxType);
      c.build(b);
      b.Touch(OldFile::kClient);
    }
    int error = 0;
    EXPECT_EQ(Run(c.taxType, c.first, c.last, c.client, &error), c.error == 0 ? 1 : 0);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(TextsOf(3), c.listing);
    // Comes after the event checks and leaves the library closed for the next row.
    ExpectFamilyFiles(c.taxType, c.files, c.absent);
    // Every run ends its log, also one that converted nothing.
    EXPECT_NE(Log(c.taxType).find("End T" + std::to_string(c.taxType == 4 ? 5013 : c.taxType)),
              std::string::npos);
    EXPECT_NE(Log(c.taxType).find(c.logHas), std::string::npos) << Log(c.taxType);
  }
}

TEST_F(KvxFlatCtrlTest, InactivityFromThePlanZeroRecord) {
  {
    OldDbBuilder b(root_.path(), 1);
    OldClient c = Person(900, "Roy", "Max");
    // All six low bits and the two top bits are set, so the result shows which are replaced and
    // which are kept.
    c.inactivity = 0xC03F;
    b.AddClient(c);
    b.AddYear(2001, 0, 900,
              testing::OldYearRecord(true, {{701, "12"}, {12100, "4"}, {12101, "01-01-2001"}}));
  }
  int error = 0;
  ASSERT_EQ(Run(1, 2001, 2001, -1, &error), 1);
  OpenYear(1, 2001);
  const Bytes perm = Record(900, 2001, 900, 1, 0);
  ASSERT_GE(perm.size(), 150u);
  // The two top bits survive, the low six bits become 1, and 21 stands from bit 6 up: 0xC000 +
  // 0x540 + 1 = 0xC541. The low byte comes first.
  EXPECT_EQ(perm[134] | (perm[135] << 8), 0xC000 | 1 | (21 << 6));
  // The text of keyword 701 in the plan 0 record lands at offset 104 of the permanent record.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&perm[104]), 2), "12");
}

// Failures and cancels: the result, *error and the log's end.
TEST_F(KvxFlatCtrlTest, FailuresAndCancels) {
  // Each row converts 2002 and 2003 under tax type 1. cancelEvent and cancelAt choose the event
  // answered with -1; zeros cancel nothing.
  struct Case {
    const char* what;
    int cancelEvent, cancelAt;
    void (*build)(OldDbBuilder&);
    int error;
    const char* logEnd;
    std::vector<std::pair<int32_t, int>> files;
    std::vector<std::pair<int32_t, int>> absent;
  };
  // Two heads with data in both years, so that a cancel leaves both a family and a year undone.
  auto two = [](OldDbBuilder& b) {
    b.AddClient(Person(10, "Roy", "A"));
    b.AddClient(Person(20, "Roy", "B"));
    for (int y : {2002, 2003}) {
      b.AddYear(y, 0, 10, Yearly());
      b.AddYear(y, 0, 20, Yearly());
    }
  };
  // 2002's print database is no database.
  auto badPrint2002 = [](OldDbBuilder& b) {
    b.AddClient(Person(10, "Roy", "A"));
    b.AddYear(2002, 0, 10, Yearly());
    b.AddYear(2003, 0, 10, Yearly());
    // The builder lets go of its files before one is overwritten with bytes that are no database.
    // Only the 2002 file is spoilt, so 2003 can still be opened.
    b.Close();
    testing::WriteFileBytes(b.Path(OldFile::kPrint, 2002), Bytes(64, 'x'));
  };
  const Case cases[] = {
      {"cancel at the first year's start", 1, 1, two, -1, " Cancelled", {}, {{10, 2002}}},
      {"cancel in the first family's plans: it is dropped, file and all",
       2,
       3,
       two,
       -1,
       " Cancelled",
       {},
       {{10, 2002}, {20, 2002}}},
      {"cancel at a failed family's event 7: no family or year after",
       7,
       1,
       [](OldDbBuilder& b) {
         Bytes cut = Person(10, "Roy", "A").Bytes();
         // Below the 150 bytes a client record must have, but long enough to hold both links, so
         // the record is still seen as a head and fails in its own family.
         cut.resize(120);
         b.AddClientBytes(cut);
         b.AddClient(Person(20, "Roy", "B"));
         for (int y : {2002, 2003}) {
           b.AddYear(y, 0, 10, Yearly());
           b.AddYear(y, 0, 20, Yearly());
         }
       },
       -1,
       " Cancelled",
       {},
       {{20, 2002}, {20, 2003}}},
      {"an answer of -1 to a listing does not cancel",
       3,
       1,
       two,
       0,
       "",
       {{10, 2002}, {20, 2003}},
       {}},
      {"a cut client record fails its family only",
       0,
       0,
       [](OldDbBuilder& b) {
         Bytes cut = Person(10, "Roy", "A").Bytes();
         cut.resize(120);
         b.AddClientBytes(cut);
         b.AddClient(Person(20, "Roy", "B"));
         b.AddYear(2002, 0, 10, Yearly());
         b.AddYear(2002, 0, 20, Yearly());
       },
       kRunErrShortClient,
       " Err=28",
       {{20, 2002}},
       {{10, 2002}}},
      {"an unended keyword area",
       0,
       0,
       [](OldDbBuilder& b) {
         Bytes r = Person(10, "Roy", "A").Bytes();
         // Adds bytes to the keyword area without a closing NUL, which makes the conversion of the
         // texts fail.
         r.push_back(0x44);
         r.push_back(0x44);
         r.push_back('z');
         r.push_back('z');
         b.AddClientBytes(r);
         b.AddYear(2002, 0, 10, Yearly());
       },
       kRunErrKeywords,
       " Err=29",
       {},
       {{10, 2002}}},
      {"a print database that is no database skips its year",
       0,
       0,
       badPrint2002,
       4030,
       " Err=4030",
       {{10, 2003}},
       {{10, 2002}}},
      {"cancel at a skipped year's event 6: no year after",
       6,
       1,
       badPrint2002,
       -1,
       " Cancelled",
       {},
       {{10, 2002}, {10, 2003}}},
      {"a family past its 29th member fails, the next converts",
       0,
       0,
       [](OldDbBuilder& b) {
         b.AddClient(Person(10, "Roy", "A"));
         // Numbers 11 to 39 are 29 dependants, which with the head make 30 members, one too many.
         for (int32_t d = 11; d <= 39; ++d) b.AddClient(Person(d, "Roy", "D", 0, 10));
         b.AddClient(Person(50, "Roy", "B"));
         b.AddYear(2002, 0, 10, Yearly());
         b.AddYear(2002, 0, 50, Yearly());
       },
       kRunErrMember,
       " Err=32",
       {{50, 2002}},
       {{10, 2002}}},
      {"without its client database every year is skipped",
       0,
       0,
       [](OldDbBuilder& b) { b.Touch(OldFile::kParagraph); },
       1012,
       " Err=1012",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartCase();
    // Set after StartCase has emptied the events, so the count starts at 1 in this row.
    g_cancelEvent = c.cancelEvent;
    g_cancelAt = c.cancelAt;
    {
      OldDbBuilder b(root_.path(), 1);
      c.build(b);
    }
    int error = 0;
    EXPECT_EQ(Run(1, 2002, 2003, -1, &error), c.error == 0 ? 1 : 0);
    EXPECT_EQ(error, c.error);
    const std::string log = Log(1);
    // The log's last line has the date followed directly by the outcome; the line break and '|'
    // searched for behind it make sure that nothing else follows.
    const std::string end = std::string(",") + LogDateText() + c.logEnd;
    EXPECT_NE(log.find(end + platform::kTextLineBreak + "|"), std::string::npos) << log;
    g_cancelEvent = 0;
    ExpectFamilyFiles(1, c.files, c.absent);
  }
  // Without a key the library cannot be initialised: each year is skipped.
  StartCase();
  {
    OldDbBuilder b(root_.path(), 1);
    b.AddClient(Person(10, "Roy", "A"));
    b.AddYear(2002, 0, 10, Yearly());
  }
  // The key is the only thing taken away, so the failure comes from KVFlat_Init and not from the
  // old files, which are complete for 2002.
  FlatInit_t keyless = Init(1);
  keyless.key = nullptr;
  keyless.keyLen = 0;
  int error = 0;
  EXPECT_EQ(KvxFlatCtrl(&keyless, 2003, 2002, -1, &error), 0);
  EXPECT_EQ(error, kRunErrInit);
  // Both years are tried, so one failed year does not end the run; *error keeps the first.
  EXPECT_EQ(TextsOf(6), (std::vector<std::string>{"8000 2002 " + root_.path(),
                                                  "8000 2003 " + root_.path()}));
  EXPECT_TRUE(TextsOf(1).empty());

  // Bad input: nothing is made.
  error = 0;
  EXPECT_EQ(KvxFlatCtrl(nullptr, 2003, 2003, -1, &error), 0);
  FlatInit_t init = Init(1);
  // Without a place for the error the call can only answer 0.
  EXPECT_EQ(KvxFlatCtrl(&init, 2003, 2003, -1, nullptr), 0);
  init.taxType = 5;
  EXPECT_EQ(KvxFlatCtrl(&init, 2003, 2003, -1, &error), 0);
  EXPECT_EQ(error, kRunErrBadArgument);
  // Longer than KVFLAT_MAX_ROOT, which is refused before any folder is made.
  const std::string longRoot(300, 'r');
  init = Init(1);
  init.rootPath = longRoot.c_str();
  EXPECT_EQ(KvxFlatCtrl(&init, 2003, 2003, -1, &error), 0);
  EXPECT_EQ(error, kRunErrBadArgument);
}

// A run again leaves every family file it made byte for byte, and lists them
// as existing; a file another made is never merged into.
TEST_F(KvxFlatCtrlTest, ARunAgainLeavesFamilyFilesAsTheyAre) {
  {
    OldDbBuilder b(root_.path(), 1);
    b.AddClient(Person(200, "Roy", "Max"));
    b.AddYear(2003, 0, 200, Yearly());
    b.AddClient(Person(300, "Roy", "Eve"));
    b.AddYear(2003, 0, 300, Yearly());
    // Adds family 100 and closes the builder; its number is lower, so it is converted and listed
    // before 200 and 300.
    BuildT1Family(b);
  }
  int error = 0;
  ASSERT_EQ(Run(1, 2003, 2003, -1, &error), 1);
  // The three paths are fetched while the library can be opened, and CloseYear follows before the
  // files are read and changed.
  const std::string path = FamilyPath(1, 100, 2003);
  const std::string foreign = FamilyPath(1, 200, 2003);
  const std::string later = FamilyPath(1, 300, 2003);
  CloseYear();
  const Bytes first = testing::ReadFileBytes(path);
  ASSERT_FALSE(first.empty());
  // Another's file in place of one family's, and one family not done yet.
  const Bytes others(700, 0x4F);
  ASSERT_TRUE(testing::WriteFileBytes(foreign, others));
  ASSERT_EQ(platform::Env::Default()->DeleteFile(later).code, platform::Err::kOk);
  Events().clear();
  // Existing files are no failure: the call returns 1, and family 300, whose file was deleted, is
  // converted in the same run.
  ASSERT_EQ(Run(1, 2003, 2003, -1, &error), 1);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(testing::ReadFileBytes(path), first);
  EXPECT_EQ(testing::ReadFileBytes(foreign), others);
  EXPECT_EQ(TextsOf(3), (std::vector<std::string>{
                            "Exists  00000100  Tremblay, Jean", "Exists  00000101  Tremblay, Marie",
                            "Exists  00000102  Tremblay, Luc", "Exists  00000103  Gagnon, Ana\xE9s",
                            "Exists  00000200  Roy, Max", "OK  00000300  Roy, Eve"}));
  EXPECT_TRUE(TextsOf(7).empty());
  EXPECT_TRUE(platform::Env::Default()->FileExists(later));
}

// A family whose commit fails loses the file the run made for it, and the
// run goes on with the next family.
TEST_F(KvxFlatCtrlTest, AFailedCommitLosesItsFamilyFile) {
  {
    OldDbBuilder b(root_.path(), 1);
    b.AddClient(Person(10, "Roy", "A"));
    b.AddClient(Person(20, "Roy", "B"));
    b.AddYear(2003, 0, 10, Yearly());
    b.AddYear(2003, 0, 20, Yearly());
  }
  platform::Env::Default()->CreateDirs(platform::DirName(MasterPath(1)));
  // The master database is made by hand because FamilyPath opens it, and no run has made it yet.
  ASSERT_EQ(KVFlat_CreateDB(MasterPath(1).c_str(), 1, recmgr::kFormatEngine, 1), 0);
  const std::string path = FamilyPath(1, 10, 2003);
  CloseYear();
  platform::FaultRule full;
  full.op = platform::FaultOp::kWrite;
  full.error = platform::Err::kDiskFull;
  // Limits the full disk to names holding this family's file name, so the master database, the log
  // and family 20 are written as usual.
  full.path_contains = platform::BaseName(path);
  full.times = platform::FaultRule::kForever;
  env_.AddRule(full);
  int error = 0;
  EXPECT_EQ(Run(1, 2003, 2003, -1, &error), 0);
  env_.ClearRules();
  EXPECT_NE(error, 0);
  ASSERT_EQ(TextsOf(7).size(), 1u);
  EXPECT_EQ(TextsOf(7)[0], std::to_string(error) + " 10 2003");
  // The second listing line belongs to the next family, which shows that the run went on.
  EXPECT_EQ(TextsOf(3)[1], "OK  00000020  Roy, B");
  EXPECT_FALSE(platform::Env::Default()->FileExists(path));
  // Both must be gone: a marker left behind would make a later file of this family look
  // unfinished.
  EXPECT_FALSE(platform::Env::Default()->FileExists(path + ".cnv"));
  ExpectFamilyFiles(1, {{20, 2003}}, {});
}

// A client number the master database holds for another client (made at
// another time) fails the family: no member is made from it, and its file goes.
TEST_F(KvxFlatCtrlTest, AClientNumberTakenByAnotherFailsItsFamily) {
  {
    OldDbBuilder b(root_.path(), 1);
    b.AddClient(Person(10, "Roy", "A"));
    b.AddYear(2003, 0, 10, Yearly());
  }
  int error = 0;
  ASSERT_EQ(Run(1, 2003, 2003, -1, &error), 1);
  const std::string path = FamilyPath(1, 10, 2003);
  CloseYear();
  // With the file in place the family would be listed as "Exists" and the client number never
  // tried.
  ASSERT_EQ(platform::Env::Default()->DeleteFile(path).code, platform::Err::kOk);
  OldClient other = Person(10, "Roy", "A");
  // The number and name stay the same, so the creation time alone makes it another client.
  other.createTime += 5;
  {
    OldDbBuilder b(root_.path(), 1);
    ASSERT_EQ(platform::Env::Default()->DeleteFile(b.Path(OldFile::kClient)).code,
              platform::Err::kOk);
    // Only the client database is built anew; the yearly record of the first builder is still
    // there and makes the family count.
    b.AddClient(other);
  }
  Events().clear();
  EXPECT_EQ(Run(1, 2003, 2003, -1, &error), 0);
  EXPECT_EQ(error, kKvDbDuplicate);
  EXPECT_EQ(TextsOf(7), std::vector<std::string>{std::to_string(kKvDbDuplicate) + " 10 2003"});
  EXPECT_FALSE(platform::Env::Default()->FileExists(path));
  EXPECT_FALSE(platform::Env::Default()->FileExists(path + ".cnv"));
}

// A crash in the middle of a family's commit leaves a file the run made: a
// run again recognises it by its marker and makes it again.
TEST_F(KvxFlatCtrlTest, AFamilyFileLeftUnfinishedIsMadeAgain) {
  OldDbBuilder b(root_.path(), 1);
  BuildT1Family(b);
  int error = 0;
  int writes = 0;
  env_.SetCallHook([&](platform::FaultOp op, const std::string& p) {
    // The counter stands last in the condition, so it counts only writes to names holding ".P03",
    // and the crash comes at the third of them.
    if (op == platform::FaultOp::kWrite && p.find(".P03") != std::string::npos && ++writes == 3) {
      env_.Crash();
    }
  });
  // The result is not checked: a crashed run has no meaningful one, and what counts is what is
  // left on disk.
  Run(1, 2003, 2003, -1, &error);
  env_.SetCallHook(nullptr);
  // Brings the environment back after the crash; the clock is then set again to the value SetUp
  // gave it.
  env_.Reset();
  env_.SetNowUnix(1000000000);
  const std::string path = FamilyPath(1, 100, 2003);
  CloseYear();
  // The marker is what lets the next run tell this leftover from a file it must not touch.
  ASSERT_TRUE(platform::Env::Default()->FileExists(path + ".cnv"));
  Events().clear();
  ASSERT_EQ(Run(1, 2003, 2003, -1, &error), 1);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(TextsOf(3).front(), "OK  00000100  Tremblay, Jean");
  EXPECT_FALSE(platform::Env::Default()->FileExists(path + ".cnv"));
  OpenYear(1, 2003);
  // Page 1 belongs to the head alone: 103 must not have it, and 100 has it at its full 150 bytes.
  EXPECT_EQ(Record(100, 2003, 103, 31, 0).size(), 0u);
  EXPECT_EQ(Record(100, 2003, 100, 31, 0).size(), 150u);
  EXPECT_FALSE(Record(100, 2003, 103, 1, 0).empty());
}

}  // namespace
}  // namespace kvw::dbsetup

namespace kvw::dbsetup {
namespace {

// Without an external record manager the master database is made in the own
// engine's format; an existing one is used as it is, and one that cannot be
// opened ends the run before any year (event 5, no log).
TEST_F(KvxFlatCtrlTest, MasterDatabaseWithoutARecordManager) {
  // A library name that cannot be loaded takes the record manager away, so the first creation
  // fails and the second, in the own format, is used.
  recmgr::SetRecordManagerLibrary("no-such-record-manager");
  int error = 0;
  // 2005 has no year to convert, so the run does nothing beyond the master database and its log.
  EXPECT_EQ(Run(1, 2005, 2005, -1, &error), 1);
  int format = 0;
  cbtrvFileFormat(MasterPath(1).c_str(), &format, nullptr, nullptr);
  EXPECT_EQ(format, recmgr::kFormatEngine);
  const Bytes made = testing::ReadFileBytes(MasterPath(1));
  EXPECT_EQ(Run(1, 2005, 2005, -1, &error), 1);
  EXPECT_EQ(testing::ReadFileBytes(MasterPath(1)), made);

  // The folder passes as an already existing database when creating, so the failure shows only
  // when it is opened.
  platform::Env::Default()->CreateDirs(MasterPath(4));  // a folder where the file belongs
  EXPECT_EQ(Run(4, 2003, 2003, -1, &error), 0);
  EXPECT_NE(error, 0);
  ASSERT_EQ(TextsOf(5).size(), 1u);  // kept as existing, then not opened
  EXPECT_EQ(TextsOf(5)[0], std::to_string(error) + " " + MasterPath(4));
  EXPECT_TRUE(TextsOf(1).empty());
  EXPECT_FALSE(platform::Env::Default()->FileExists(ConvertLog::PathOf(root_.path(), 5013)));

  // A file where the tax type's folder belongs: the master database cannot be made (event 4).
  ASSERT_TRUE(testing::WriteFileBytes(platform::JoinPath(root_.path(), "T2"), {1}));
  Events().clear();
  EXPECT_EQ(Run(2, 2003, 2003, -1, &error), 0);
  EXPECT_NE(error, 0);
  EXPECT_EQ(TextsOf(4), std::vector<std::string>{std::to_string(error) + " " + MasterPath(2)});
  EXPECT_TRUE(TextsOf(5).empty());
  EXPECT_TRUE(TextsOf(1).empty());
}

}  // namespace
}  // namespace kvw::dbsetup
