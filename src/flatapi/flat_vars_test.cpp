// Variables: the text logic on its own, then the flat functions over a real
// family's variables record.
#include "flatapi/flat_vars.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "flatapi/flat_testing.h"
#include "kvwflat/kvwflat.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "platform/fault_env.h"
#include "testing/file_util.h"

namespace kvw {
namespace {

using testing::kHead;

constexpr int kYear = 2020;

// Spells the format out instead of sharing the constants of the code under test, so a change of
// the stored form makes these tests fail.
std::string Entry(const std::string& name, const std::string& value) {
  return "<VAR name=\"" + name + "\" value=\"" + value + "\"/> ";
}

TEST(VarTextTest, SettingReplacesTheEntryAtTheEndAndAnEmptyValueRemovesIt) {
  std::string text = "head " + Entry("A", "1") + Entry("B", "2") + "tail";
  ASSERT_EQ(vars::SetValue(&text, "A", "3"), 1);
  // The old entry goes together with its blank, and the new one is put straight after "tail" with
  // nothing between. Text that is not an entry is kept.
  EXPECT_EQ(text, "head " + Entry("B", "2") + "tail" + Entry("A", "3"));
  ASSERT_EQ(vars::SetValue(&text, "B", ""), 1);
  EXPECT_EQ(text, "head tail" + Entry("A", "3"));
  // Names compare exactly, as part of the whole prefix.
  ASSERT_EQ(vars::SetValue(&text, "a", "4"), 1);
  // The lower-case name is a second variable, so the entry for the upper-case one is not removed.
  EXPECT_EQ(text, "head tail" + Entry("A", "3") + Entry("a", "4"));
  // An entry without its end stays, and the new one follows it.
  std::string open = "<VAR name=\"C\" value=\"x";
  ASSERT_EQ(vars::SetValue(&open, "C", "y"), 1);
  // With no closing mark in the text there is no telling where the old entry stops, so nothing is
  // cut out.
  EXPECT_EQ(open, "<VAR name=\"C\" value=\"x" + Entry("C", "y"));
}

TEST(VarTextTest, GettingDeliversWhatFitsAndStopsAtTheTextsEnd) {
  const std::string text = Entry("N", "12345") + Entry("E", "");
  char out[8];
  EXPECT_EQ(vars::GetValue(text, "N", out, sizeof out), 1);
  EXPECT_STREQ(out, "12345");
  EXPECT_EQ(vars::GetValue(text, "N", out, 4), KVFLAT_VAR_TOO_LONG);
  EXPECT_STREQ(out, "123");
  // Five characters and the NUL fill six bytes exactly: the smallest capacity that still counts as
  // a fit.
  EXPECT_EQ(vars::GetValue(text, "N", out, 6), 1);
  // An entry with an empty value is found and gives 1, unlike a name with no entry.
  EXPECT_EQ(vars::GetValue(text, "E", out, sizeof out), 1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(vars::GetValue(text, "X", out, sizeof out), KVFLAT_VAR_NOT_FOUND);
  EXPECT_EQ(vars::GetValue(text, "N", nullptr, 0), KVFLAT_VAR_TOO_LONG);
  // A value cut by the end of the text ends there.
  const std::string cut = "<VAR name=\"N\" value=\"ab";
  EXPECT_EQ(vars::GetValue(cut, "N", out, sizeof out), 1);
  EXPECT_STREQ(out, "ab");
  // The record's text ends at its NUL or at its last byte, never after.
  const char bytes[] = {'a', 'b', '\0', 'c'};
  EXPECT_EQ(vars::TextOf(bytes, 4), "ab");
  EXPECT_EQ(vars::TextOf(bytes, 2), "ab");
}

TEST(VarTextTest, ChecksInTheirOrder) {
  const std::string name33(33, 'n');
  const std::string value20481(20481, 'v');
  struct Case {
    const char* name;
    const char* value;
    int result;
  };
  // The first two rows have more than one fault, and the result tells which check comes first: the
  // null name before all else, then the name's length before the value's. In the last row the
  // slash and the bracket are apart, which is allowed.
  const Case cases[] = {
      {nullptr, value20481.c_str(), KVFLAT_VAR_NO_NAME},
      {name33.c_str(), value20481.c_str(), KVFLAT_VAR_BAD_NAME_LEN},
      {"N", value20481.c_str(), KVFLAT_VAR_TOO_LONG},
      {"N", "a\"b", KVFLAT_VAR_BAD_TEXT},
      {"N", "a/>b", KVFLAT_VAR_BAD_TEXT},
      {"N\"", "v", KVFLAT_VAR_BAD_TEXT},
      {"N", nullptr, 1},
      {"", "v", 1},
      {"N", "a/b>", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(vars::CheckForSet(c.name, c.value), c.result);
  EXPECT_EQ(vars::CheckForGet(nullptr), KVFLAT_VAR_NO_NAME);
  EXPECT_EQ(vars::CheckForGet(""), KVFLAT_VAR_NO_NAME);
  EXPECT_EQ(vars::CheckForGet(name33.c_str()), KVFLAT_VAR_BAD_NAME_LEN);
  // Dropping one of the 33 characters leaves 32, the longest name accepted.
  EXPECT_EQ(vars::CheckForGet(name33.substr(1).c_str()), 1);
}

TEST(VarTextTest, ATextThatWouldOutgrowTheRecordIsLeftAsItWas) {
  const std::string value(20000, 'v');
  std::string text;
  int set = 0;
  for (; set < 10; ++set) {
    if (vars::SetValue(&text, "N" + std::to_string(set), value) != 1) break;
  }
  // Each entry takes 22 characters of prefix, 20,000 of value and 4 of ending, 20,026 in all.
  // Three make 60,078; a fourth would make 80,104, past the 65,535 of the record.
  EXPECT_EQ(set, 3);
  const std::string before = text;
  EXPECT_EQ(vars::SetValue(&text, "N9", value), KVFLAT_VAR_FULL);
  EXPECT_EQ(text, before);
  EXPECT_LT(text.size() + 1, vars::kWorkSize);
}

// Holds an open handle on the committed family. TearDown releases it without a commit, so a test
// that wants its changes in the file releases with 1 itself and then takes a new handle. That
// release comes before root_ closes the library.
class FlatVarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::CommitFamily(kYear);
    handle_ = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override { KVFlat_ReleaseFamHandle(handle_, 0, nullptr); }
  // The buffer is larger than the work buffer of the functions under test, so a record filling
  // that one can be read here too. The stored NUL is part of the string returned; "?" means the
  // read failed.
  std::string Record() {
    std::vector<char> buf(70000);
    unsigned length = 0;
    int err = 0;
    if (KVFlat_GetRec(handle_, kHead, 2, 0, buf.data(), 70000, &length, &err) != 1) return "?";
    return std::string(buf.data(), length);
  }

  testing::FlatRoot root_{1, kYear};
  CFamFile* handle_ = nullptr;
};

TEST_F(FlatVarTest, SetAndGetThroughTheRecordAndTheCommit) {
  char out[32];
  // A missing record gives 0, the result of the record read; the not-found result is for a record
  // that lacks the name.
  EXPECT_EQ(KVFlat_GetVarValue(handle_, kHead, "A", out, sizeof out), 0);  // no record yet
  EXPECT_EQ(KVFlat_SetVarValue(handle_, kHead, "A", "one"), 1);
  EXPECT_EQ(KVFlat_SetVarValue(handle_, kHead, "B", "two"), 1);
  EXPECT_EQ(KVFlat_SetVarValue(handle_, kHead, "A", "three"), 1);
  // Setting A a second time moved it behind B, and the record ends with one NUL.
  EXPECT_EQ(Record(), Entry("B", "two") + Entry("A", "three") + std::string(1, '\0'));
  int err = 0;
  // Committing and opening the family anew makes the next reads come from the file and not from
  // the old handle's memory.
  ASSERT_EQ(KVFlat_ReleaseFamHandle(handle_, 1, &err), 1);
  handle_ = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
  EXPECT_EQ(KVFlat_GetVarValue(handle_, kHead, "A", out, sizeof out), 1);
  EXPECT_STREQ(out, "three");
  EXPECT_EQ(KVFlat_GetVarValue(handle_, kHead, "A", out, 4), KVFLAT_VAR_TOO_LONG);
  EXPECT_STREQ(out, "thr");
  EXPECT_EQ(KVFlat_GetVarValue(handle_, kHead, "C", out, sizeof out), KVFLAT_VAR_NOT_FOUND);
  EXPECT_EQ(KVFlat_SetVarValue(handle_, kHead, "B", ""), 1);
  EXPECT_EQ(KVFlat_GetVarValue(handle_, kHead, "B", out, sizeof out), KVFLAT_VAR_NOT_FOUND);
  // Bad input: the failure result, no crash, no write.
  const std::string before = Record();
  EXPECT_EQ(KVFlat_GetVarValue(handle_, kHead, "A", out, 0), KVFLAT_VAR_TOO_LONG);
  EXPECT_EQ(KVFlat_GetVarValue(handle_, kHead, "A", nullptr, 10), KVFLAT_VAR_TOO_LONG);
  EXPECT_EQ(KVFlat_GetVarValue(handle_, kHead, nullptr, out, sizeof out), KVFLAT_VAR_NO_NAME);
  EXPECT_EQ(KVFlat_GetVarValue(nullptr, kHead, "A", out, sizeof out), 0);
  EXPECT_EQ(KVFlat_SetVarValue(nullptr, kHead, "A", "x"), 0);
  EXPECT_EQ(KVFlat_SetVarValue(handle_, 999, "A", "x"), 0);
  EXPECT_EQ(KVFlat_SetVarValue(handle_, kHead, nullptr, "x"), KVFLAT_VAR_NO_NAME);
  EXPECT_EQ(KVFlat_SetVarValue(handle_, kHead, "Q\"", "x"), KVFLAT_VAR_BAD_TEXT);
  EXPECT_EQ(Record(), before);
}

TEST_F(FlatVarTest, ARecordWithoutItsNulIsReadToItsEndOnly) {
  // A record of 65,535 bytes of entries and no NUL: the last value runs to the end.
  std::string text = Entry("A", "x");
  text += "<VAR name=\"Z\" value=\"";
  // Pads the open value with z until the record is exactly as long as the work buffer, the longest
  // that can still be read.
  text.resize(vars::kWorkSize, 'z');
  int err = 0;
  ASSERT_EQ(
      KVFlat_SetRec(handle_, kHead, 2, 0, text.data(), static_cast<unsigned>(text.size()), &err),
      1);
  std::vector<char> out(vars::kWorkSize + 10, '#');
  EXPECT_EQ(KVFlat_GetVarValue(handle_, kHead, "Z", out.data(), static_cast<int>(out.size())), 1);
  // The first entry takes 26 bytes and the opening of Z 21, which leaves 65,488 characters of
  // value.
  EXPECT_EQ(std::strlen(out.data()), vars::kWorkSize - Entry("A", "x").size() - 21);
  // Adding to it would pass the record's size.
  EXPECT_EQ(KVFlat_SetVarValue(handle_, kHead, "B", "y"), KVFLAT_VAR_FULL);
}

TEST_F(FlatVarTest, ARecordThatCannotBeReadWholeIsNeverReplaced) {
  int err = 0;
  // Too long for the work buffer.
  std::string huge = Entry("A", "keep");
  // 70,000 bytes do not fit the work buffer of 65,535, so the read fails although the record is
  // there. Setting must give up; starting from an empty text would lose A.
  huge.resize(70000, ' ');
  ASSERT_EQ(KVFlat_SetRec(handle_, kHead, 2, 0, huge.data(), 70000, &err), 1);
  EXPECT_EQ(KVFlat_SetVarValue(handle_, kHead, "B", "new"), 0);
  char out[16];
  EXPECT_EQ(KVFlat_GetVarValue(handle_, kHead, "A", out, sizeof out), 0);
  ASSERT_EQ(KVFlat_ReleaseFamHandle(handle_, 1, &err), 1);

  // Damaged in the file: one byte of its section flipped.
  handle_ = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
  // Replaces the oversized record by one of 30 bytes, so that only the damage can make the next
  // read fail.
  const std::string small = Entry("A", "keep");
  ASSERT_EQ(KVFlat_SetRec(handle_, kHead, 2, 0, small.c_str(),
                          static_cast<unsigned>(small.size() + 1), &err),
            1);
  ASSERT_EQ(KVFlat_ReleaseFamHandle(handle_, 1, &err), 1);
  handle_ = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
  CKVFile* file = handle_->GetKVFile();
  auto* member = static_cast<CFamMemAllData*>(handle_->GetMemberById(kHead));
  // The section number leads to the record's stored bytes in the file, beneath the member classes.
  // It is used again at the end to look at the same place.
  const int section = member->GetRecordSection(2, 0);
  std::vector<uint8_t> packed(1000);
  unsigned got = 0;
  ASSERT_TRUE(file->ReadSection(section, packed.data(), 1000, &got));
  // XOR with a nonzero value is certain to change the byte.
  packed[got - 1] ^= 0x5A;
  ASSERT_TRUE(file->WriteSection(section, packed.data(), got));
  // The damage was written to the file directly; the family itself has nothing to commit. The new
  // handle then has to read the record from its damaged section.
  KVFlat_ReleaseFamHandle(handle_, 0, nullptr);
  handle_ = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
  EXPECT_EQ(KVFlat_SetVarValue(handle_, kHead, "B", "new"), 0);
  // Released with a commit on purpose: had the refused set changed the record in memory, this
  // would write it over the damaged one.
  ASSERT_EQ(KVFlat_ReleaseFamHandle(handle_, 1, &err), 1);
  handle_ = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
  file = handle_->GetKVFile();
  std::vector<uint8_t> after(1000);
  unsigned afterLength = 0;
  // Reads the raw section, since the record itself can no longer be read. Both buffers are then
  // cut to the lengths read, so length and bytes are compared.
  ASSERT_TRUE(file->ReadSection(section, after.data(), 1000, &afterLength));
  after.resize(afterLength);
  packed.resize(got);
  EXPECT_EQ(after, packed);  // the damaged record stays for repair, not replaced
}

}  // namespace
}  // namespace kvw
