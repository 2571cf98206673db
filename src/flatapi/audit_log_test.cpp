// The audit log: the records byte for byte, the stopwatch events on the fake
// clock, the audit section and the audit file, and what a failing write
// leaves behind.
#include "flatapi/audit_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "family/kv_file.h"
#include "flatapi/flat_testing.h"
#include "foundation/context.h"
#include "kvwflat/kvwflat.h"
#include "platform/fault_env.h"
#include "platform/path.h"
#include "testing/file_util.h"

namespace kvw {
namespace {

using audit::AuditEvent_t;
using audit::AuditPrefix_t;
using testing::kHead;

// The tax year 2020 is 0x07E4, so the stamped record holds 0xE4 then 0x07 at offset 24. Both
// constants fit the fields they are compared with; 1600000000 is below the int32 limit, so
// narrowing it to the record's time loses nothing.
constexpr int kYear = 2020;
constexpr int64_t kT0 = 1600000000;

// Integer division drops an incomplete last record: 170 bytes give two records, not three. The
// guard keeps memcpy away from the null pointers an empty vector may hand out.
std::vector<AuditEvent_t> Events(const std::vector<uint8_t>& bytes) {
  std::vector<AuditEvent_t> out(bytes.size() / sizeof(AuditEvent_t));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(AuditEvent_t));
  return out;
}

// As with Events, a torn tail vanishes here: 116 bytes give two 48-byte records. A test that cares
// about leftovers has to check the byte size as well.
std::vector<AuditPrefix_t> SysEvents(const std::vector<uint8_t>& bytes) {
  std::vector<AuditPrefix_t> out(bytes.size() / sizeof(AuditPrefix_t));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(AuditPrefix_t));
  return out;
}

class AuditTest : public ::testing::Test {
 protected:
  // The family file must exist before an event is recorded, since the section lives inside it. The
  // computer name has 14 characters, so only its last 8 can reach a record.
  void SetUp() override {
    testing::CommitFamily(kYear);
    SetComputerName("WORKSTATION-12");
    root_.env().SetNowUnix(kT0);
  }
  // Reads section 14 back through the flat API, in the expanded form. The buffer is larger than
  // kSectionLimit (102,400), so a full section still fits. A failed read and a missing section
  // both give an empty vector, which is why callers check the size first.
  std::vector<uint8_t> Section() {
    CFamFile* h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
    std::vector<uint8_t> buf(200000);
    unsigned length = 0;
    int err = 0;
    int ok = KVFlat_GetRec(h, 0, 14, 0, buf.data(), 200000, &length, &err);
    KVFlat_ReleaseFamHandle(h, 0, nullptr);
    buf.resize(ok == 1 ? length : 0);
    return buf;
  }
  // The path is worked out again on every call, so it follows a tax type changed in the middle of
  // a test.
  std::string AuditFile() { return audit::AuditFilePath(); }
  std::vector<AuditPrefix_t> SysFile() { return SysEvents(testing::ReadFileBytes(AuditFile())); }

  testing::FlatRoot root_{1, kYear};
  testing::ScopedMessageLog messages_;
};

// The expected bytes are placed by hand offset instead of through AuditEvent_t, so a changed
// layout cannot alter both sides alike. Everything not set stays zero and is compared too,
// including the header's user id and computer name.
TEST_F(AuditTest, TheFirstEventWritesTheHeaderAndTheRecordByteForByte) {
  const std::string text40(40, 'x');
  ASSERT_TRUE(KVAudit_RecordEvent(77, kHead, -5, 0x1FF, 0x01020304, text40.c_str()));
  const std::vector<uint8_t> section = Section();
  // One call on a family without a section must give two 80-byte records, the header and the
  // event.
  ASSERT_EQ(section.size(), 160u);
  uint8_t want[160] = {};
  // Header: event 0, the time, application number 100.
  const int32_t t = static_cast<int32_t>(kT0);
  std::memcpy(want + 6, &t, 4);
  want[10] = 100;
  // The event.
  uint8_t* e = want + 80;
  e[0] = 77;
  std::memcpy(e + 2, "tstu", 4);
  std::memcpy(e + 6, &t, 4);
  e[10] = 7;                           // application number
  std::memcpy(e + 12, "ATION-12", 8);  // the computer name's last 8 characters
  const int32_t v1 = -5;
  std::memcpy(e + 20, &v1, 4);
  e[24] = 2020 & 0xFF;
  e[25] = 2020 >> 8;
  e[26] = 1;                                   // tax type
  e[30] = 4, e[31] = 3, e[32] = 2, e[33] = 1;  // value 3
  // 0x1FF does not fit the one-byte field, so 0xFF remains and the upper bit is lost.
  e[34] = 0xFF;                                // value 2, low byte
  std::memset(e + 48, 'x', 31);                // the text, cut to 31 characters
  EXPECT_EQ(std::vector<uint8_t>(section.begin(), section.end()),
            std::vector<uint8_t>(want, want + 160));

  // A short computer name is kept whole; a null text is empty.
  SetComputerName("PC1");
  ASSERT_TRUE(KVAudit_RecordEvent(5, kHead, 0, 0, 0, nullptr));
  std::vector<AuditEvent_t> events = Events(Section());
  // The second event is appended behind the first without another header, so the count goes from
  // two to three.
  ASSERT_EQ(events.size(), 3u);
  // The explicit length 8 makes the string keep the NUL padding; without it the literal would end
  // after "PC1".
  EXPECT_EQ(std::string(events[2].prefix.computerName, 8), std::string("PC1\0\0\0\0\0", 8));
  EXPECT_EQ(+events[2].text[0], '\0');
}

TEST_F(AuditTest, AuditingOffRecordsNothingAndOpensNothing) {
  Ctx().eventAuditEnabled = false;
  Ctx().sysEventAuditEnabled = false;
  // Setup has already opened files, so the count is compared with this baseline and not with zero.
  const uint64_t opens = root_.env().Count(platform::FaultOp::kOpen);
  EXPECT_FALSE(KVAudit_RecordEvent(1, kHead, 0, 0, 0, "a"));
  // Event 3 can also write a system event, so it is tried here with both switches off.
  EXPECT_FALSE(KVAudit_RecordEvent(3, kHead, 0, 0, 0, "a"));
  EXPECT_FALSE(KVAudit_RecordSysEvent(101, 0, 0, 0, "a"));
  EXPECT_EQ(root_.env().Count(platform::FaultOp::kOpen), opens);
}

TEST_F(AuditTest, StopwatchEventsCarryTheElapsedSeconds) {
  ASSERT_TRUE(KVAudit_RecordEvent(1, kHead, 0, 0, 0, ""));
  root_.env().SetNowUnix(kT0 + 75);
  ASSERT_TRUE(KVAudit_RecordEvent(2, kHead, 0, 0, 0, ""));
  ASSERT_TRUE(KVAudit_RecordEvent(12, kHead, 0, 0, 0, ""));
  // The elapsed field keeps the low 16 bits: 70000 - 65536 = 4464.
  root_.env().SetNowUnix(kT0 + 75 + 70000);  // past 16 bits
  ASSERT_TRUE(KVAudit_RecordEvent(13, kHead, 0, 0, 0, ""));
  // For event 22 the last number ends up in the tax year and value 3 is stored as 0, unlike event
  // 77 above, where it stays in value 3.
  ASSERT_TRUE(KVAudit_RecordEvent(22, kHead, 9, 0, 2017, "( 5 )"));
  std::vector<AuditEvent_t> events = Events(Section());
  ASSERT_EQ(events.size(), 6u);
  // Unary plus copies the packed field into an int, so EXPECT_EQ binds its reference to an aligned
  // temporary and not to a member of a packed struct.
  EXPECT_EQ(+events[2].prefix.elapsed, 75);
  EXPECT_EQ(+events[4].prefix.elapsed, static_cast<uint16_t>(70000));
  EXPECT_EQ(+events[5].prefix.taxYear, 2017);
  EXPECT_EQ(+events[5].prefix.value3, 0);

  ASSERT_TRUE(KVAudit_RecordSysEvent(101, 1, 0, 0, ""));
  root_.env().SetNowUnix(kT0 + 100000);
  ASSERT_TRUE(KVAudit_RecordSysEvent(102, 2, 0, 0, ""));
  // The tax year of event 134 comes from the text; the leading blank and the words after 2018 must
  // not disturb it.
  ASSERT_TRUE(KVAudit_RecordSysEvent(134, 3, 0, 0, " 2018 and more"));
  std::vector<AuditPrefix_t> sys = SysFile();
  ASSERT_EQ(sys.size(), 4u);
  EXPECT_EQ(+sys[0].event, 0);
  EXPECT_EQ(+sys[0].appNumber, 100);
  // Event 101 ran at kT0 + 70075 and event 102 at kT0 + 100000, so 29,925 seconds are expected,
  // which fits 16 bits.
  EXPECT_EQ(+sys[2].elapsed, static_cast<uint16_t>(100000 - 75 - 70000));
  EXPECT_EQ(+sys[3].taxYear, 2018);
}

TEST_F(AuditTest, SystemEventsOfEvents3And28) {
  ASSERT_TRUE(KVAudit_RecordEvent(3, kHead, 41, 2, 3, "t"));
  ASSERT_TRUE(KVAudit_RecordEvent(3, kHead, 41, 2, 3, "t"));  // same value 1: no second 119
  ASSERT_TRUE(KVAudit_RecordEvent(28, kHead, 42, 2, 3, "(2019)"));
  ASSERT_TRUE(KVAudit_RecordEvent(3, kHead, 43, 2, 3, "t"));
  std::vector<AuditPrefix_t> sys = SysFile();
  // Header, 119 for value 41, 132 for event 28, 119 for value 43: the repeated 41 adds nothing to
  // this file.
  ASSERT_EQ(sys.size(), 4u);
  EXPECT_EQ(+sys[1].event, 119);
  EXPECT_EQ(+sys[1].value1, 41);
  EXPECT_EQ(+sys[2].event, 132);
  EXPECT_EQ(+sys[3].event, 119);
  EXPECT_EQ(+sys[3].value1, 43);
  const auto file = testing::ReadFileBytes(AuditFile());
  // Skips the header and the 119 record (2 * 48) and goes to value1 at offset 20; 0x2a is 42, the
  // value given with event 28.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()) + 2 * 48 + 20, 4),
            std::string("\x2a\0\0\0", 4));
  // The family section has no such filter: all four events are there behind the header.
  EXPECT_EQ(Events(Section()).size(), 5u);
}

TEST_F(AuditTest, TaxTypeFourWritesTheFileNamedWith5013) {
  root_.family().Use(4, kYear);
  ASSERT_TRUE(KVAudit_RecordSysEvent(7, 0, 0, 0, ""));
  std::string want = platform::JoinPath(platform::JoinPath(root_.path(), "T5013"), "KV5013AUDIT");
  EXPECT_EQ(AuditFile(), want);
  EXPECT_EQ(testing::ReadFileBytes(want).size(), 96u);
}

TEST_F(AuditTest, ASectionThatCannotBeExpandedKeepsItsHistory) {
  CFamFile* h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
  const uint8_t junk[] = {0, 6, 0x55, 0x66, 0x77, 0x88, 0x99};  // a stream that ends early
  // Written through the container, below the layer that compresses, so the bytes are stored
  // exactly as given.
  ASSERT_TRUE(h->GetKVFile()->WriteSection(14, junk, sizeof junk));
  KVFlat_ReleaseFamHandle(h, 0, nullptr);
  // The answer is true although the event is lost; the loss shows only in the message checked at
  // the end.
  EXPECT_TRUE(KVAudit_RecordEvent(9, kHead, 0, 0, 0, ""));
  h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
  std::vector<uint8_t> stored(100);
  unsigned got = 0;
  // Read raw again, since KVFlat_GetRec would try to expand it. The length in got matters: a
  // longer rewritten section would fail the comparison.
  ASSERT_TRUE(h->GetKVFile()->ReadSection(14, stored.data(), 100, &got));
  KVFlat_ReleaseFamHandle(h, 0, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.begin() + got),
            std::vector<uint8_t>(junk, junk + sizeof junk));
  ASSERT_EQ(messages_.log().calls.size(), 1u);
  EXPECT_NE(messages_.log().calls[0].text.find("not recorded"), std::string::npos);
}

TEST_F(AuditTest, AFullSectionTakesNoMoreAndTheFamilyStaysUnmodified) {
  // Bring the section near its limit in one write: a header and 1,278 events.
  std::vector<uint8_t> plain(80 * 1279, 0);
  CFamFile* h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
  int err = 0;
  ASSERT_EQ(KVFlat_SetRec(h, 0, 14, 0, plain.data(), static_cast<unsigned>(plain.size()), &err), 1);
  // Clears the flag after the setup's own write, so that a '1' found later could come only from
  // recording the event.
  ASSERT_TRUE(h->GetKVFile()->SetModifiedFlag('0'));
  KVFlat_ReleaseFamHandle(h, 0, nullptr);
  ASSERT_TRUE(KVAudit_RecordEvent(1, kHead, 0, 0, 0, ""));  // 102,320 + 80 is not below the limit
  EXPECT_EQ(Section().size(), plain.size());
  // One record less: 102,240 + 80 = 102,320 is below the limit, so this event is the last that
  // fits.
  plain.resize(80 * 1278);
  h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
  ASSERT_EQ(KVFlat_SetRec(h, 0, 14, 0, plain.data(), static_cast<unsigned>(plain.size()), &err), 1);
  ASSERT_TRUE(h->GetKVFile()->SetModifiedFlag('0'));
  KVFlat_ReleaseFamHandle(h, 0, nullptr);
  ASSERT_TRUE(KVAudit_RecordEvent(1, kHead, 0, 0, 0, ""));
  EXPECT_EQ(Section().size(), plain.size() + 80);
  // The flag must be down again after an event; left set, it would carry over into later writes.
  EXPECT_FALSE(Ctx().quietWrite);
  h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
  char flag = 0;
  ASSERT_TRUE(h->GetKVFile()->GetModifiedFlag(&flag));
  EXPECT_EQ(flag, '0');
  KVFlat_ReleaseFamHandle(h, 0, nullptr);
  // A family without a file loses the event, said so to the host.
  messages_.log().calls.clear();
  EXPECT_TRUE(KVAudit_RecordEvent(1, 4242, 0, 0, 0, ""));
  EXPECT_EQ(messages_.log().calls.size(), 1u);
}

// A write of the section or the file that fails, or stops part way, leaves
// what was there readable, answers true and tells the host.
TEST_F(AuditTest, FailedWritesLeaveTheOldContentAndAreReported) {
  ASSERT_TRUE(KVAudit_RecordEvent(1, kHead, 0, 0, 0, "first"));
  ASSERT_TRUE(KVAudit_RecordSysEvent(1, 1, 0, 0, ""));
  const std::vector<uint8_t> section = Section();
  const std::vector<uint8_t> file = testing::ReadFileBytes(AuditFile());
  // The largest size_t means that no short_write is set; 0 and 30 are real values, and 30 bytes
  // end inside a 48-byte record.
  for (size_t shortWrite : {size_t{0}, size_t{30}, std::numeric_limits<size_t>::max()}) {
    SCOPED_TRACE(shortWrite);
    messages_.log().calls.clear();
    platform::FaultRule rule;
    rule.op = platform::FaultOp::kWrite;
    rule.error = platform::Err::kDiskFull;
    rule.times = platform::FaultRule::kForever;  // past the container's own retries
    if (shortWrite != std::numeric_limits<size_t>::max()) rule.short_write = shortWrite;
    rule.path_contains = ".P20";
    root_.env().AddRule(rule);
    EXPECT_TRUE(KVAudit_RecordEvent(2, kHead, 0, 0, 0, "lost"));
    // The first rule is dropped before the same object is aimed at the audit file, so each call
    // meets one failing target.
    root_.env().ClearRules();
    rule.path_contains = "AUDIT";
    root_.env().AddRule(rule);
    EXPECT_TRUE(KVAudit_RecordSysEvent(2, 2, 0, 0, ""));
    root_.env().ClearRules();
    EXPECT_FALSE(Ctx().quietWrite);
    EXPECT_EQ(Section(), section);
    EXPECT_EQ(testing::ReadFileBytes(AuditFile()), file);
    // One message for each of the two lost events; the log was emptied at the start of the round.
    EXPECT_EQ(messages_.log().calls.size(), 2u);
  }
  // Held by another process past the retries: also reported, never silent.
  std::unique_ptr<platform::File> held;
  platform::OpenOptions exclusive;
  exclusive.share = platform::Share::kExclusive;
  // Opened through the default environment and not root_.env(), so the audit code meets a real
  // exclusive hold instead of an injected error.
  ASSERT_TRUE(platform::Env::Default()->OpenFile(AuditFile(), exclusive, &held).ok());
  messages_.log().calls.clear();
  EXPECT_TRUE(KVAudit_RecordSysEvent(3, 3, 0, 0, ""));
  EXPECT_EQ(messages_.log().calls.size(), 1u);
  held.reset();
  ASSERT_TRUE(KVAudit_RecordSysEvent(4, 4, 0, 0, ""));
  // Header, event 1 and event 4: none of the failed attempts in between left a record.
  EXPECT_EQ(SysFile().size(), 3u);
}

TEST_F(AuditTest, AnAuditFileCutByACrashGetsWholeRecordsAgain) {
  ASSERT_TRUE(KVAudit_RecordSysEvent(1, 1, 0, 0, ""));
  std::vector<uint8_t> bytes = testing::ReadFileBytes(AuditFile());
  ASSERT_EQ(bytes.size(), 96u);
  bytes.resize(96 + 20, 0xCC);  // a record a dead writer left half written
  ASSERT_TRUE(testing::WriteFileBytes(AuditFile(), bytes));
  ASSERT_TRUE(KVAudit_RecordSysEvent(2, 2, 0, 0, ""));
  std::vector<AuditPrefix_t> sys = SysFile();
  // The new record must start at byte 96, over the torn 20 bytes. Appending at 116 would give 164
  // bytes and shift every later record off its 48-byte grid.
  ASSERT_EQ(testing::ReadFileBytes(AuditFile()).size(), 144u);
  EXPECT_EQ(+sys[2].event, 2);
}

}  // namespace
}  // namespace kvw
