// kvw dump, clients, summary and pack, run as a process on the built root.
#include <algorithm>
#include <cstring>

#include "family/kv_file.h"
#include "family/section_map.h"
#include "foundation/gen_hash.h"
#include "tools/kvw/kvw_test_support.h"

namespace kvw::tool::testing {
namespace {

// The numbers come back in the order of the dump's list. The document must hold a sections array,
// because operator[] on a const Json does not create a missing key.
std::vector<int64_t> SectionNumbers(const Json& dump) {
  std::vector<int64_t> numbers;
  for (const Json& s : dump["sections"]) numbers.push_back(s["section"].get<int64_t>());
  return numbers;
}

TEST_F(KvwTest, DumpShowsAFamilyFileDecoded) {
  const std::string file = FamilyFile(0);
  RunResult r = RunKvw({"dump", file, "--key-file", keyFile_, "--json"});
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  Json doc = r.json();
  EXPECT_EQ(doc["kind"], "family file");
  EXPECT_EQ(doc["header"]["signature"], "KVLYN");
  EXPECT_EQ(doc["header"]["yearDigits"], "24");
  std::vector<int64_t> sections = SectionNumbers(doc);
  EXPECT_EQ(sections.size(), 10u);
  EXPECT_NE(std::find(sections.begin(), sections.end(), 4), sections.end());

  const fx::BuiltFamily& family = Family(0);
  for (const Json& s : doc["sections"]) {
    EXPECT_EQ(s["status"], "sound") << s.dump(1);
    const int64_t n = s["section"].get<int64_t>();
    // The family, permanent, keywords and paragraphs keys exist only for the sections they belong
    // to, so the section number has to be tested before s is indexed by one of them.
    if (n == 5) {
      const Json& members = s["family"]["members"];
      ASSERT_EQ(members.size(), 3u);
      // In the family's own order: the head, the head's dependants, the spouse.
      const char* roles[] = {"head", "dependant of the head", "spouse"};
      // The builder keeps the spouse at index 1 and the dependant at index 2, so the expected ids
      // swap the two to line up with roles.
      const int32_t ids[] = {family.members[0].clientId, family.members[2].clientId,
                             family.members[1].clientId};
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(members[i]["clientId"], ids[i]);
        EXPECT_EQ(members[i]["role"], roles[i]);
        EXPECT_EQ(members[i]["fileId"], family.fileNumber);
      }
      EXPECT_EQ(s["family"]["year"], kYear);
    } else if (n == g_pCSectionMap->GetSection(1, 1, 0)) {
      EXPECT_EQ(s["permanent"]["surname"], "TREMBLAY");
      EXPECT_EQ(s["recordHeader"]["recordId"], 1);
      EXPECT_TRUE(s["recordHeader"]["scrambled"].get<bool>());
      ASSERT_FALSE(s["keywords"].empty());
      EXPECT_EQ(s["keywords"].back()["value"], "province QC");
    } else if (n == g_pCSectionMap->GetSection(1, 22, 0)) {
      ASSERT_GT(s["keywords"].size(), 5u);
      EXPECT_EQ(s["keywords"][0]["keyword"], 100);
    } else if (n == g_pCSectionMap->GetSection(1, 7, 0)) {
      ASSERT_EQ(s["paragraphs"].size(), 1u);
      EXPECT_EQ(s["paragraphs"][0]["title"], "Client meeting notes");
    }
  }

  // One section with all its bytes; the text form names it.
  const int vars = g_pCSectionMap->GetSection(1, 2, 0);
  // Asking for one section makes SectionJson run with whole set, which lifts the 64-byte limit on
  // the hex.
  r = RunKvw({"dump", file, "--key-file", keyFile_, "--json", "--section", std::to_string(vars)});
  ASSERT_EQ(r.exit, 0);
  doc = r.json();
  ASSERT_EQ(doc["sections"].size(), 1u);
  EXPECT_EQ(doc["sections"][0]["name"], "vars");
  // Each payload byte gives two hex digits, so a payload of 100 bytes must show 200 characters. A
  // shortened preview would fail here.
  EXPECT_EQ(doc["sections"][0]["hex"].get<std::string>().size(),
            2 * doc["sections"][0]["recordHeader"]["dataLength"].get<size_t>());
  r = RunKvw({"dump", file, "--key-file", keyFile_});
  EXPECT_EQ(r.exit, 0);
  EXPECT_NE(r.out.find("section 1013 (member 1, yearly, plan 0)"), std::string::npos) << r.out;
  // An unknown section number leaves found false in DumpFamilyFile, and that gives status 1
  // although the file itself is sound.
  EXPECT_EQ(RunKvw({"dump", file, "--section", "999"}).exit, 1);

  // Without the key the structure shows and the payloads are not read; the
  // key itself appears in no output.
  r = RunKvw({"dump", file, "--json"});
  // A section left unchecked for want of a key still counts as sound, so the exit status stays 0.
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.json()["sections"][1]["status"], "not checked: scrambled, no key");
  const std::vector<unsigned char> key = fx::DataRootBuilder::Key();
  RunResult keyed = RunKvw({"dump", file, "--key-file", keyFile_, "--section", std::to_string(vars)});
  char hex[40];
  // Each call writes two digits and a terminating zero that the next call overwrites. The last one
  // ends at index 32, inside the 40 bytes.
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", key[size_t(i)]);
  // The key is looked for in two forms, as lower-case hex and as raw bytes, in a run that was
  // given the key and prints a section in full.
  EXPECT_EQ(keyed.out.find(hex), std::string::npos);
  EXPECT_EQ(keyed.out.find(std::string(key.begin(), key.begin() + 16)), std::string::npos);
}

TEST_F(KvwTest, DumpOfADamagedSectionSaysSoAndExitsWith1) {
  std::vector<uint8_t> b = kvw::testing::ReadFileBytes(FamilyFile(0));
  // Flipping all eight bits changes the byte whatever it held, and the file keeps its length, so
  // the directory still describes it.
  b[b.size() - 40] ^= 0xFF;  // inside the last section's data
  ASSERT_TRUE(kvw::testing::WriteFileBytes(FamilyFile(0), b));
  RunResult r = RunKvw({"dump", FamilyFile(0), "--key-file", keyFile_, "--json"});
  EXPECT_EQ(r.exit, 1);
  Json doc = r.json();
  // Exactly one damaged section shows that the damage does not spread to the decoding of its
  // neighbours, while exit status 1 reports it for the file as a whole.
  EXPECT_EQ(std::count_if(doc["sections"].begin(), doc["sections"].end(),
                          [](const Json& s) { return s["status"] == "damaged"; }),
            1);
  EXPECT_EQ(RunKvw({"dump", keyFile_}).exit, 1);  // not a file kvw knows
}

TEST_F(KvwTest, DumpShowsSummaryFilesAndTheClientDatabase) {
  RunResult r = RunKvw({"dump", SummaryFile(), "--key-file", keyFile_, "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  Json doc = r.json();
  EXPECT_EQ(doc["kind"], "summary file");
  EXPECT_EQ(doc["header"]["year"], kYear);
  // Two families of three members give six records. DumpSummaryFile leaves out empty slots, so
  // this counts records and not slots.
  ASSERT_EQ(doc["records"].size(), 6u);
  EXPECT_EQ(doc["records"][0]["record"]["clientId"], Family(0).members[0].clientId);
  EXPECT_EQ(doc["records"][0]["record"]["texts"]["1"], "TREMBLAY");

  r = RunKvw({"dump", Database(), "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  doc = r.json();
  EXPECT_EQ(doc["kind"], "engine file");
  EXPECT_EQ(doc["header"]["recordLength"], 90);
  // The listed keys are numbered 0 to 8, so the sequence key, number 9, is not one of them.
  EXPECT_EQ(doc["header"]["keys"].size(), 9u);
  EXPECT_EQ(doc["header"]["sequenceKey"], 9);
  ASSERT_EQ(doc["records"].size(), 6u);
  // Records are listed by ascending slot, three for each family, so index 3 is the first member of
  // the second family.
  EXPECT_EQ(doc["records"][3]["client"]["clientId"], Family(1).members[0].clientId);
  EXPECT_TRUE(doc["changeLog"]["present"].get<bool>());
}

TEST_F(KvwTest, ClientsAreFoundByNameSinAndFamilyFile) {
  struct Case {
    std::vector<std::string> filter;
    std::vector<int32_t> clients;
  };
  const fx::BuiltFamily& a = Family(0);
  const fx::BuiltFamily& b = Family(1);
  // Each row pairs the filter arguments with the ids expected. The lower-case part "tremb" must
  // find TREMBLAY, a name that matches nobody gives an empty list, and a client with id 5 would be
  // sought under SIN 100000005.
  const Case cases[] = {
      {{}, {a.members[0].clientId, a.members[1].clientId, a.members[2].clientId,
            b.members[0].clientId, b.members[1].clientId, b.members[2].clientId}},
      {{"--find", "tremb"}, {a.members[0].clientId, a.members[1].clientId, a.members[2].clientId}},
      {{"--find", "NOBODY"}, {}},
      {{"--sin", std::to_string(100000000 + b.members[1].clientId)}, {b.members[1].clientId}},
      {{"--file", std::to_string(b.fileNumber)},
       {b.members[0].clientId, b.members[1].clientId, b.members[2].clientId}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"clients", root_, "--json"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    RunResult r = RunKvw(args);
    // A search without a match is still a success, so the NOBODY row must pass here too.
    ASSERT_EQ(r.exit, 0) << r.err;
    Json doc = r.json();
    std::vector<int32_t> ids;
    for (const Json& client : doc["clients"]) ids.push_back(client["clientId"].get<int32_t>());
    // Comparing whole vectors checks the order of the clients as well as which ones are found.
    EXPECT_EQ(ids, c.clients) << ::testing::PrintToString(c.filter);
  }
  RunResult text = RunKvw({"clients", root_, "--find", "GAGNON"});
  EXPECT_NE(text.out.find("GAGNON"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("3 clients"), std::string::npos);
}

TEST_F(KvwTest, SummaryListsAYearsRecords) {
  RunResult r = RunKvw({"summary", root_, "--year", std::to_string(kYear), "--key-file", keyFile_,
                        "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  Json doc = r.json();
  EXPECT_EQ(doc["count"], 6);
  // Index 4 is the second family's second member: three records of the first family come before
  // it, then one of its own. Client type 2 is the spouse.
  EXPECT_EQ(doc["records"][4]["clientId"], Family(1).members[1].clientId);
  EXPECT_EQ(doc["records"][4]["clientType"], 2);
  EXPECT_EQ(doc["records"][4]["slot"], Family(1).members[1].seq);
  // No such year; no key: the records cannot be read.
  EXPECT_EQ(RunKvw({"summary", root_, "--year", "2001"}).exit, 1);
  // Unlike the dump of a family file, which exits with 0 when no key is given, the summary list
  // fails without one.
  EXPECT_EQ(RunKvw({"summary", root_, "--year", std::to_string(kYear)}).exit, 1);
}

TEST_F(KvwTest, LocksShowUserTimeAndWhetherTheHolderRuns) {
  // The settings file stays held while this object lives, and that is what makes user AB count as
  // running. It must therefore outlive the locks runs and the first Verify.
  auto running = HoldSettings(root_, "AB", "Front desk, station 3");
  // The client id stored in a lock is the family's file number. Nobody holds settings for ZZ, so
  // the second lock is the stale one.
  WriteLocks(root_, {{Family(0).fileNumber, "AB", 1700000000}, {Family(1).fileNumber, "ZZ", 1700000100}});
  RunResult r = RunKvw({"locks", root_, "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  Json doc = r.json();
  ASSERT_EQ(doc["count"], 2);
  const Json& a = doc["locks"][0];
  EXPECT_EQ(a["clientId"], Family(0).fileNumber);
  EXPECT_EQ(a["user"], "AB");
  EXPECT_EQ(a["time"], 1700000000);
  EXPECT_TRUE(a["running"].get<bool>());
  EXPECT_EQ(a["instance"], "Front desk, station 3");
  // Searching backwards from position 0 can match only at the start, so this tests that the family
  // text begins with the surname.
  EXPECT_EQ(a["family"].get<std::string>().rfind("TREMBLAY, ", 0), 0u) << a.dump();
  EXPECT_FALSE(doc["locks"][1]["running"].get<bool>());
  RunResult text = RunKvw({"locks", root_});
  EXPECT_NE(text.out.find("running: Front desk, station 3"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("stale"), std::string::npos);

  // Verify takes the running holder's lock as sound and names the stale one.
  Json verified = Verify().json();
  std::vector<Json> stale = FindingsWith(verified, "is stale");
  ASSERT_EQ(stale.size(), 1u) << verified["findings"].dump(1);
  EXPECT_NE(stale[0]["what"].get<std::string>().find("\"ZZ\""), std::string::npos);
  // The tally counts files, not locks: the two locks lie in one lock file.
  EXPECT_EQ(verified["summary"]["lockFiles"]["checked"], 1);
  // Letting go of the settings file turns AB's lock stale as well, so the next Verify must name
  // two.
  running.reset();
  EXPECT_EQ(FindingsWith(Verify().json(), "is stale").size(), 2u);
}

TEST_F(KvwTest, PackRemovesFreeSpaceAndKeepsEverySection) {
  // A section written and removed again leaves its bytes as free space.
  const std::string file = FamilyFile(1);
  {
    // The container lives in its own block so that it is destroyed before the file's size is taken
    // and kvw opens the file.
    CKVFile container;
    ASSERT_TRUE(container.Init(file.c_str(), kYear, false, false));
    std::vector<uint8_t> filler(700, 'x');
    ASSERT_TRUE(container.WriteSection(6, filler.data(), unsigned(filler.size())));
    const int pend = 6;
    ASSERT_TRUE(container.RemoveSections(&pend, 1));
  }
  // Measured after the removal, so the size still includes the space the removed section left
  // behind.
  const size_t before = kvw::testing::ReadFileBytes(file).size();
  RunResult r = RunKvw({"pack", file, "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  Json doc = r.json();
  EXPECT_GT(doc["before"]["free"].get<int>(), 0);
  EXPECT_EQ(doc["after"]["free"], 0);
  EXPECT_EQ(doc["before"]["size"].get<size_t>(), before);
  EXPECT_LT(kvw::testing::ReadFileBytes(file).size(), before);
  // Verify decodes the packed file again, which shows that the remaining sections were moved
  // together with their directory entries.
  EXPECT_EQ(Verify().exit, 0);

  // A file whose directory breaks the layout is left alone.
  std::vector<uint8_t> b = kvw::testing::ReadFileBytes(file);
  // The directory starts at byte 144 with entries of 48 bytes, so the second entry's offset field
  // is at 144 + 48 + 8 = 200. Copying four bytes takes the terminating zero along with the three
  // digits.
  std::memcpy(b.data() + 144 + 48 + 8, "100", 4);  // the second entry's offset inside the directory
  ASSERT_TRUE(kvw::testing::WriteFileBytes(file, b));
  r = RunKvw({"pack", file});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
  // Identical bytes prove that pack gave up before it wrote anything to the file.
  EXPECT_EQ(kvw::testing::ReadFileBytes(file), b);
}

}  // namespace
}  // namespace kvw::tool::testing

namespace kvw::tool::testing {
namespace {

// Arbitrary bytes behind each signature kvw knows, and files cut at every
// layer: the tool names what is wrong and never crashes (the sanitizer build
// runs the tool itself under AddressSanitizer and UndefinedBehaviorSanitizer).
TEST_F(KvwTest, ArbitraryBytesNeverCrashTheTool) {
  // A fixed seed gives the same bytes in each run, so a failure can be repeated. The lambda holds
  // it by reference, so successive calls continue one sequence instead of repeating it.
  uint32_t seed = 99;
  auto noise = [&seed](size_t n) {
    std::vector<uint8_t> b(n);
    for (uint8_t& x : b) {
      seed = seed * 1103515245u + 12345u;
      // The low bits of such a generator repeat after short periods, so bits 16 to 23 are taken.
      // From 99 the first step gives 1873839200, which yields the byte 176.
      x = static_cast<uint8_t>(seed >> 16);
    }
    return b;
  };
  // The length is passed in because the signatures contain zero bytes, and the smaller of the two
  // sizes keeps the copy inside a short buffer.
  auto with = [](const char* head, size_t headLength, std::vector<uint8_t> b) {
    std::memcpy(b.data(), head, std::min(headLength, b.size()));
    return b;
  };
  // The sound files are read before the loop, as the inputs are variations of them and the loop
  // writes damaged files into the root.
  std::vector<uint8_t> family = kvw::testing::ReadFileBytes(FamilyFile(0));
  std::vector<uint8_t> summary = kvw::testing::ReadFileBytes(SummaryFile());
  std::vector<uint8_t> engine = kvw::testing::ReadFileBytes(Database());
  struct Input {
    const char* name;
    std::string path;
    std::vector<uint8_t> bytes;
  };
  // A braced list is evaluated from left to right, so the noise of each input depends on those
  // before it. Inserting an input changes the bytes of the later ones.
  std::vector<Input> inputs = {
      {"family noise", FamilyFile(0), with("KVLYN", 6, noise(3000))},
      {"family header alone", FamilyFile(0), std::vector<uint8_t>(family.begin(), family.begin() + 150)},
      {"family noisy directory", FamilyFile(0), [&] {
         std::vector<uint8_t> b = family;
         // 960 bytes from 144 on cover 20 directory entries of 48 bytes and end at 1104, leaving
         // the header intact.
         std::vector<uint8_t> n = noise(960);
         std::copy(n.begin(), n.end(), b.begin() + 144);
         return b;
       }()},
      {"family noisy data", FamilyFile(0), [&] {
         std::vector<uint8_t> b = family;
         // Header and directory stay as they were, so the tool gets as far as reading the sections
         // before it meets the noise.
         std::vector<uint8_t> n = noise(b.size() - 1104);
         std::copy(n.begin(), n.end(), b.begin() + 1104);
         return b;
       }()},
      {"summary noise", SummaryFile(), with("KVSF\1\0\0\0", 8, noise(5000))},
      {"summary noisy slots", SummaryFile(), [&] {
         std::vector<uint8_t> b = summary;
         std::vector<uint8_t> n = noise(b.size() - 350);
         std::copy(n.begin(), n.end(), b.begin() + 350);
         return b;
       }()},
      {"engine noise", Database(), with("FTKVLYN", 8, noise(4000))},
      {"engine noisy keys", Database(), [&] {
         std::vector<uint8_t> b = engine;
         // The noise runs from 292 to 1892, which is where the next input begins its own noise.
         std::vector<uint8_t> n = noise(1600);
         std::copy(n.begin(), n.end(), b.begin() + 292);
         return b;
       }()},
      {"engine noisy records", Database(), [&] {
         std::vector<uint8_t> b = engine;
         std::vector<uint8_t> n = noise(b.size() - 1892);
         std::copy(n.begin(), n.end(), b.begin() + 1892);
         return b;
       }()},
      {"change log noise", Database() + ".lck", with("FTRVLOG", 8, noise(700))},
  };
  // The input paths were built on this root. Fresh may change root_, so the part behind the old
  // root is later put behind the new one.
  const std::string base = root_;
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.name);
    // Each input gets a newly built root, so that damage from the previous one cannot be the cause
    // of a failure.
    Fresh();
    const std::string target = root_ + in.path.substr(base.size());
    ASSERT_TRUE(kvw::testing::WriteFileBytes(target, in.bytes));
    // The elements name their type in full because a range-for over a braced list needs one type
    // to deduce.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"verify", root_, "--key-file", keyFile_, "--quiet"},
          std::vector<std::string>{"verify", root_, "--key-file", keyFile_, "--quiet", "--json"},
          std::vector<std::string>{"dump", target, "--key-file", keyFile_},
          std::vector<std::string>{"dump", target, "--key-file", keyFile_, "--json"},
          std::vector<std::string>{"clients", root_}}) {
      RunResult r = RunKvw(args);
      // Damaged input may be reported or tolerated, but another status, such as that of a crash,
      // is a failure.
      EXPECT_TRUE(r.exit == 0 || r.exit == 1) << args[0] << " exit " << r.exit << "\n" << r.err;
      EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
      // The parsed value is dropped: the call is there to put the output through the JSON parser.
      if (args.back() == "--json") r.json();
    }
  }
}

}  // namespace
}  // namespace kvw::tool::testing
