// kvw analyse, run as a process on the built root.
#include <memory>

#include "tools/kvw/kvw_test_support.h"

namespace kvw::tool::testing {
namespace {

TEST_F(KvwTest, AnalyseGivesEachSectionsVerdictAndNamesADamagedOne) {
  const std::string file = FamilyFile(0);
  RunResult r = RunKvw({"analyse", file, "--key-file", keyFile_, "--json"});
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  Json doc = r.json();
  EXPECT_EQ(doc["fileNumber"], Family(0).fileNumber);
  EXPECT_EQ(doc["year"], kYear);
  EXPECT_EQ(doc["header"]["signature"], "KVLYN");
  EXPECT_EQ(doc["problems"], 0);
  // The same sections, in the same order and places, as dump finds.
  const Json dump = RunKvw({"dump", file, "--key-file", keyFile_, "--json"}).json();
  ASSERT_EQ(doc["sections"].size(), dump["sections"].size());
  int64_t scrambled = 0, at = 0, length = 0;
  for (size_t i = 0; i < dump["sections"].size(); ++i) {
    const Json& a = doc["sections"][i];
    const Json& d = dump["sections"][i];
    SCOPED_TRACE(d.dump());
    EXPECT_EQ(a["section"], d["section"]);
    EXPECT_EQ(a["member"], d["member"]);
    EXPECT_EQ(a["offset"], d["offset"]);
    EXPECT_EQ(a["length"], d["length"]);
    EXPECT_EQ(a["status"], 0);
    EXPECT_NE(a["sizeCheck"], -1);
    if (scrambled == 0 && d.contains("recordHeader") && d["recordHeader"]["scrambleMode"] >= 2) {
      scrambled = d["section"].get<int64_t>();
      at = d["offset"].get<int64_t>();
      length = d["length"].get<int64_t>();
    }
  }
  ASSERT_NE(scrambled, 0) << "the fixture has no section the analysis unpacks";
  r = RunKvw({"analyse", file, "--key-file", keyFile_, "--problems", "--json"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.json()["count"], 0);

  // A flipped byte in a section the analysis unpacks: that section alone is
  // named, the exit status is 1, and the file stays as it was.
  std::vector<uint8_t> bytes = kvw::testing::ReadFileBytes(file);
  bytes[size_t(at + length / 2)] ^= 0x5A;
  ASSERT_TRUE(kvw::testing::WriteFileBytes(file, bytes));
  const Snapshot before = TakeSnapshot(root_);
  r = RunKvw({"analyse", file, "--key-file", keyFile_, "--problems", "--json"});
  EXPECT_EQ(r.exit, 1) << r.out << r.err;
  doc = r.json();
  ASSERT_EQ(doc["sections"].size(), 1u) << r.out;
  EXPECT_EQ(doc["sections"][0]["section"], scrambled);
  EXPECT_NE(doc["sections"][0]["status"], 0);
  r = RunKvw({"analyse", file, "--key-file", keyFile_});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.out.find("1 problem"), std::string::npos) << r.out;
  EXPECT_EQ(TakeSnapshot(root_), before);

  // The library finds the file through the data root's layout: a copy
  // elsewhere cannot be analysed, and a missing file is a usage error.
  const std::string loose = dir_.Sub("100.P24");
  ASSERT_TRUE(kvw::testing::WriteFileBytes(loose, bytes));
  r = RunKvw({"analyse", loose, "--json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.json()["error"].get<std::string>().find("data root"), std::string::npos) << r.out;
  EXPECT_EQ(RunKvw({"analyse", dir_.Sub("missing.P24")}).exit, 2);

  // A file another process holds is reported busy once the library's attempts are spent.
  std::unique_ptr<platform::File> held;
  platform::OpenOptions o;
  o.share = platform::Share::kExclusive;
  ASSERT_TRUE(platform::GetEnv()->OpenFile(FamilyFile(1), o, &held).ok());
  r = RunKvw({"analyse", FamilyFile(1), "--json"});
  held.reset();
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.json()["error"].get<std::string>().find("busy"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kvw::tool::testing
