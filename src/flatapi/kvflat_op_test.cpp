/*
 * Drives the numbered operations through the public entry point and checks their effects in the
 * shared context, in the caller's buffers, in log lines and in family files. Record buffers are
 * built with an 18-byte header, the payload and 18 spare bytes, which is the room in-place packing
 * relies on. The fixture resets the context after each test, because the operations leave their
 * settings there. Tests of the watched sections add a real family file and a log callback that
 * records into a vector through a global pointer.
 */
#include "flatapi/kvflat_op.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "family/kv_file.h"
#include "foundation/context.h"
#include "foundation/encrypt.h"
#include "member/fam_mem.h"
#include "member/fam_mem_test_util.h"
#include "member/mem_rec_para.h"
#include "member/mem_rec_perm.h"
#include "member/mem_rec_test_util.h"
#include "member/record_codec.h"
#include "summary/sum_rec.h"
#include "testing/file_util.h"
#include "testing/temp_dir.h"

namespace {

using kvw::testing::NoiseBytes;
using kvw::testing::TempDir;

intptr_t Op(int op, void* object = nullptr, void* inout = nullptr) {
  return KVFlatOp(op, object, inout);
}

class FlatOpTest : public ::testing::Test {
 protected:
  void TearDown() override { kvw::ResetContextForTesting(); }
};

TEST_F(FlatOpTest, FeatureSwitches) {
  struct Case {
    intptr_t v;
    bool byte6, byte7, third;
  };
  // The value less one is read as bits: 7 gives 6, binary 110, so byte 7 and the third switch are
  // on. The values 9, 0 and -3 lie outside the range and must clear everything.
  const Case cases[] = {
      {1, false, false, false}, {2, true, false, false},  {3, false, true, false},
      {4, true, true, false},   {5, false, false, true},  {6, true, false, true},
      {7, false, true, true},   {8, true, true, true},    {9, false, false, false},
      {0, false, false, false}, {-3, false, false, false}};
  for (const Case& c : cases) {
    Op(10, reinterpret_cast<void*>(intptr_t{8}));  // everything on first
    EXPECT_EQ(Op(10, reinterpret_cast<void*>(c.v)), 0);
    const kvw::Context& ctx = kvw::Ctx();
    EXPECT_EQ(ctx.user.featureByte6 != 0, c.byte6) << c.v;
    EXPECT_EQ(ctx.user.featureByte7 != 0, c.byte7) << c.v;
    EXPECT_EQ(ctx.thirdFeatureSwitch, c.third) << c.v;
  }
}

TEST_F(FlatOpTest, RollOverModeAndUnknownOperations) {
  int32_t client = 4711;
  Op(1, &client);
  EXPECT_EQ(kvw::Ctx().user.rollOverFlag, 1);
  EXPECT_EQ(kvw::Ctx().rollOverClientId, 4711);
  Op(2);
  EXPECT_EQ(kvw::Ctx().user.rollOverFlag, 0);
  EXPECT_EQ(kvw::Ctx().rollOverClientId, 4711) << "the client id stays";
  Op(1);
  EXPECT_EQ(kvw::Ctx().rollOverClientId, 0) << "every client";
  EXPECT_EQ(Op(0), 0);
  EXPECT_EQ(Op(11), 0);
}

TEST_F(FlatOpTest, KeyChecksum) {
  // Starting from 55 shows that the operation really writes the 0.
  int32_t sum = 55;
  Op(3, &sum);
  EXPECT_EQ(sum, 0) << "no scrambler";
  // A null target must be tolerated; there is no result to compare.
  Op(3, nullptr);
}

TEST_F(FlatOpTest, UuidText) {
  // The text is static and not part of the context that TearDown resets, so this holds only while
  // no earlier test in the process has run operation 9.
  EXPECT_STREQ(kvw::FlatOpUuidText(), "");
  Op(9);
  const std::string first = kvw::FlatOpUuidText();
  EXPECT_EQ(first.size(), 36u);
  Op(9);
  EXPECT_NE(first, kvw::FlatOpUuidText());
}

// A plain record buffer of `payload` bytes in a buffer with room for 18 more.
std::vector<uint8_t> Plain(const std::vector<uint8_t>& payload) {
  // A payload of 3000 gives 3036 bytes, of which 3018 are the record; callers pass 3018 as the
  // plain length and never count the spare 18.
  std::vector<uint8_t> buf(18 + payload.size() + 18, 0xCC);
  kvw::codec::PutMemberHeader(buf.data(), 22, 3, static_cast<uint32_t>(payload.size()));
  std::memcpy(buf.data() + 18, payload.data(), payload.size());
  return buf;
}

TEST_F(FlatOpTest, PackAndUnpackInPlaceRoundTrip) {
  std::vector<uint8_t> payload(3000);
  // A pattern repeating every 13 bytes compresses well, so the packed form is sure to be shorter
  // than the record.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i % 13);
  std::vector<uint8_t> buf = Plain(payload);
  const std::vector<uint8_t> before(buf.begin(), buf.begin() + 18 + 3000);
  unsigned inout = 18 + 3000;
  ASSERT_EQ(Op(7, buf.data(), &inout), 0);
  EXPECT_LT(inout, 3018u);
  EXPECT_EQ(buf[6], 1) << "compressed";
  // Unpacking is told the packed length but not the size of the buffer, so the buffer must be
  // enlarged before the call.
  buf.resize(100000);
  ASSERT_EQ(Op(4, buf.data(), &inout), 0);
  EXPECT_EQ(inout, 3018u);
  // The payload comes back; the header keeps the ids and the length (and the packing fields).
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 18, buf.begin() + 3018),
            std::vector<uint8_t>(before.begin() + 18, before.end()));
  EXPECT_EQ(kvw::codec::DataLength(buf.data()), 3000u);
  EXPECT_EQ(buf[0], 22);
  EXPECT_EQ(buf[12], 3);
}

// The in-place unpacking salvages the readable start of a cut record; a
// member record refuses the same bytes as damaged.
TEST_F(FlatOpTest, UnpackInPlaceSalvagesWhatAMemberRecordRefuses) {
  std::vector<uint8_t> payload(3000);
  // The i / 97 term shifts the pattern as it goes on, so the payload is not one repeated block and
  // the comparison of the salvaged start means more.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i % 13 + i / 97);
  std::vector<uint8_t> buf = Plain(payload);
  unsigned inout = 18 + 3000;
  ASSERT_EQ(Op(7, buf.data(), &inout), 0);
  // Dropping the last tenth cuts the compressed stream while leaving the header whole.
  const unsigned cut_len = inout * 9 / 10;
  std::vector<uint8_t> cut(buf.begin(), buf.begin() + cut_len);
  // Taken before operation 4 overwrites the cut bytes, so that both ways of unpacking see the same
  // input.
  std::vector<uint8_t> member_copy = cut;

  cut.resize(100000);
  inout = cut_len;
  ASSERT_EQ(Op(4, cut.data(), &inout), 0);
  // More than 318 means over 300 payload bytes behind the 18-byte header, yet less than the full
  // 3018.
  ASSERT_GT(inout, 18u + 300u);
  EXPECT_LT(inout, 3018u);
  // What is salvaged must be an exact prefix of the payload, with inout - 18 giving its length.
  EXPECT_EQ(std::vector<uint8_t>(cut.begin() + 18, cut.begin() + inout),
            std::vector<uint8_t>(payload.begin(), payload.begin() + (inout - 18)));

  std::vector<uint8_t> plain(70000);
  unsigned plain_len = 0;
  int code = 0;
  EXPECT_FALSE(kvw::codec::UnpackWhole(member_copy.data(), cut_len, plain.data(),
                                       static_cast<unsigned>(plain.size()), &plain_len, &code));
  EXPECT_EQ(code, 4);
  EXPECT_EQ(plain_len, 0u);
}

TEST_F(FlatOpTest, PackInPlaceFailsWhenThePackedFormWouldNotFit) {
  // Noise hardly compresses, so its packed form does not fit the 4036 bytes available, 4018 for
  // the record and 18 spare.
  std::vector<uint8_t> buf = Plain(NoiseBytes(4000));
  const std::vector<uint8_t> before = buf;
  unsigned inout = 18 + 4000;
  const intptr_t code = Op(7, buf.data(), &inout);
  EXPECT_NE(code, 0);
  EXPECT_EQ(inout, 0u);
  EXPECT_EQ(buf, before) << "the caller's buffer is left as it was";

  // A header that announces more than the buffer holds is refused before anything is read.
  std::vector<uint8_t> lying = Plain(std::vector<uint8_t>(10, 1));
  // The header now claims 5000 payload bytes while the caller passes 28, the header and ten bytes.
  kvw::codec::SetDataLength(lying.data(), 5000);
  inout = 28;
  EXPECT_NE(Op(7, lying.data(), &inout), 0);
  EXPECT_EQ(inout, 0u);
}

// Log lines reach this recorder.
struct LogLine {
  int value;
  int level;
  std::string text;
};
// The callback is a plain function without a user pointer, so it finds the current test's vector
// here. It does not check for null, so nothing may be logged outside a running test.
std::vector<LogLine>* g_log = nullptr;
void RecordLog(int value, int level, const char* text) { g_log->push_back({value, level, text}); }

class WatchedSectionTest : public FlatOpTest {
 protected:
  void SetUp() override {
    g_log = &log;
    // The 77 is handed back with each report, which lets the tests recognise it as the value of a
    // log line.
    KVFlat_SetCallBack(3, 77, reinterpret_cast<void*>(&RecordLog));
    ASSERT_TRUE(file.Init(dir.Sub("500.P24").c_str(), 2024, true, false));
  }
  void TearDown() override {
    g_log = nullptr;
    FlatOpTest::TearDown();
  }
  TempDir dir;
  CKVFile file;
  std::vector<LogLine> log;
};

TEST_F(WatchedSectionTest, SoundOrMissingSectionsAreNotReported) {
  EXPECT_EQ(Op(8, &file, const_cast<char*>("-Wr")), 0);
  // A sound packed yearly record of member 1.
  std::vector<uint8_t> packed;
  int code = 0;
  std::vector<uint8_t> plain = Plain(std::vector<uint8_t>(500, 'k'));
  // The plain length 518 is the 18-byte header plus 500 payload bytes.
  ASSERT_TRUE(kvw::codec::PackForSection(plain.data(), 518, &packed, &code));
  ASSERT_TRUE(file.WriteSection(1013, packed.data(), static_cast<unsigned>(packed.size())));
  EXPECT_EQ(Op(8, &file, const_cast<char*>("-Wr")), 0);
  EXPECT_TRUE(log.empty());
  // With the callback removed, even the damaged section written next must give 0.
  KVFlat_SetCallBack(3, 0, nullptr);
  std::vector<uint8_t> garbage = NoiseBytes(300);
  // Byte 6 set to 1 marks the record as compressed, so the noise would be taken for a packed
  // stream.
  garbage[6] = 1;
  ASSERT_TRUE(file.WriteSection(2017, garbage.data(), 300));
  EXPECT_EQ(Op(8, &file, const_cast<char*>("x")), 0) << "nothing is checked without a log callback";
  EXPECT_EQ(Op(8, nullptr, nullptr), 0);
}

TEST_F(WatchedSectionTest, DamagedSectionIsReportedWithItsPlace) {
  std::vector<uint8_t> garbage = NoiseBytes(300);
  // The header announces 900 bytes, a plausible length, so the damage has to be found in the
  // stream itself.
  kvw::codec::PutMemberHeader(garbage.data(), 30, 0, 900);
  garbage[6] = 1;
  ASSERT_TRUE(file.WriteSection(2017, garbage.data(), 300));
  EXPECT_EQ(Op(8, &file, const_cast<char*>("+Wr S=2017 L=300")), -1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].value, 77);
  EXPECT_EQ(log[0].level, 2) << "second in the watch list";
  const std::string& t = log[0].text;
  // "File <name> Sect <n> <yyyy-mm-ddThh:mm:ss> len=<read>, <label>"
  const std::string prefix = "File 500 Sect 2017 ";
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix.
  ASSERT_EQ(t.rfind(prefix, 0), 0u) << t;
  // The time takes 19 characters, with the T at index 10 after a date such as 2024-01-31; the
  // label follows directly after it.
  ASSERT_GE(t.size(), prefix.size() + 19);
  EXPECT_EQ(t[prefix.size() + 10], 'T') << t;
  EXPECT_EQ(t.substr(prefix.size() + 19), " len=300, +Wr S=2017 L=300") << t;

  // A header claiming more than a section can hold.
  log.clear();
  std::vector<uint8_t> huge(40, 0);
  kvw::codec::PutMemberHeader(huge.data(), 22, 0, 70000);
  // Section 2017 is still damaged from above, so this check gives two reports: level 2 for 2017
  // again and level 3 for 1013. A first finding does not end the check.
  ASSERT_TRUE(file.WriteSection(1013, huge.data(), 40));
  EXPECT_EQ(Op(8, &file, nullptr), -1);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].level, 2);
  EXPECT_EQ(log[1].level, 3);
}

TEST_F(FlatOpTest, ParagraphManagerForAMember) {
  TempDir dir;
  kvw::testing::TestFamilyFile family(dir.Sub("500.P24"), 2024);
  auto member = kvw::testing::Member(&family, 1, kvw::testing::Client(501, 1));
  // The text is set through the member's own manager and committed; operation 5 then makes a
  // different object, which must find the same text.
  member->GetMemRecParaMgr(7, 3)->GetPara(2, 1, true)->SetText("hello", 5, 0, 0);
  int error = 0;
  ASSERT_TRUE(member->Commit(&error));
  unsigned plan = 3;
  auto* mgr = reinterpret_cast<CMemRecParaMgr*>(Op(5, member.get(), &plan));
  ASSERT_NE(mgr, nullptr);
  EXPECT_EQ(mgr->GetRecId(), 7);
  EXPECT_EQ(mgr->GetPlanId(), 3);
  CPara* p = mgr->GetPara(2, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p->GetText(), p->GetTextLength()), "hello");
  // The caller owns the manager, so it is released here, after the last use of the paragraph taken
  // from it.
  EXPECT_EQ(Op(6, mgr), 0);
  EXPECT_EQ(Op(5, nullptr, &plan), 0);
}

// Roll-over mode applies to the client it names, or to every client.
TEST_F(FlatOpTest, RollOverModeReachesTheSummaryBuild) {
  TempDir dir;
  kvw::Ctx().taxYear = 2024;
  kvw::testing::TestFamilyFile family(dir.Sub("500.P24"), 2024);
  auto a = kvw::testing::Member(&family, 1, kvw::testing::Client(501, 1));
  auto b = kvw::testing::Member(&family, 2, kvw::testing::Client(502, 3));
  // Clears the level before updating the summary, so the value returned comes from this update and
  // not from an earlier one.
  auto build = [](CFamMemAllData* m) {
    m->GetPermRec()->Set(std::vector<uint8_t>(150, 0).data(), 150, true);
    m->GetCSummaryRec()->GetSumRec()->prevYrSaveLevel = 0;
    m->UpdateSumRec();
    return m->GetCSummaryRec()->GetSumRec()->prevYrSaveLevel;
  };
  // Client 502 belongs to the second member, so the first, client 501, must keep level 0.
  int32_t c = 502;
  Op(1, &c);
  EXPECT_EQ(build(a.get()), 0);
  EXPECT_EQ(build(b.get()), 1) << "no previous year: 1";
  Op(1, nullptr);
  EXPECT_EQ(build(a.get()), 1);
  // Switching the mode off is enough to bring the second member back to 0, although it had 1
  // before.
  Op(2);
  EXPECT_EQ(build(b.get()), 0);
}

}  // namespace
