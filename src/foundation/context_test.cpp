/*
 * Checks the context's defaults, the registering of callbacks and the cutting of user and computer
 * names. The stub callbacks have the host's signatures, and the message stub counts its calls so
 * that a test can tell whether it ran.
 */
#include "foundation/context.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kvw {
namespace {

int g_messages = 0;
int MessageA(int, int, const char*) { return ++g_messages; }
int ProgressA(int, int, const char*) { return 0; }
void LogA(int, int, const char*) {}

// The context is shared by the whole process, so it is reset before and after each test; otherwise
// a stub callback would stay registered for later tests.
class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetContextForTesting(); }
  void TearDown() override { ResetContextForTesting(); }
};

TEST_F(ContextTest, DefaultsAtLoad) {
  const Context& c = Ctx();
  EXPECT_STREQ(c.dataRoot, "");
  EXPECT_EQ(c.taxType, 1);
  EXPECT_EQ(c.taxYear, 0);
  EXPECT_EQ(c.versionStamp.length, 0u);
  EXPECT_EQ(c.rollOverClientId, 0);
  EXPECT_FALSE(c.quietWrite);
  EXPECT_EQ(c.messageCallback, nullptr);
  KvUserBlock_t zero = {};
  // Compares all 24 bytes, so the flag bytes and the computer name are covered too.
  EXPECT_EQ(std::memcmp(&c.user, &zero, sizeof zero), 0);
}

TEST_F(ContextTest, SetCallBackKinds) {
  EXPECT_EQ(KVFlat_SetCallBack(1, 7, reinterpret_cast<void*>(&ProgressA)), 0);
  EXPECT_EQ(KVFlat_SetCallBack(2, 99, reinterpret_cast<void*>(&MessageA)), 0);
  EXPECT_EQ(KVFlat_SetCallBack(3, 5, reinterpret_cast<void*>(&LogA)), 0);
  EXPECT_EQ(Ctx().progressValue, 7);
  EXPECT_EQ(Ctx().logValue, 5);
  EXPECT_EQ(Ctx().messageCallback, &MessageA);

  // An unknown kind must change nothing, even with a null callback, as the three checks below
  // confirm.
  EXPECT_EQ(KVFlat_SetCallBack(4, 1, nullptr), -1);
  EXPECT_EQ(KVFlat_SetCallBack(0, 1, nullptr), -1);
  EXPECT_EQ(Ctx().progressCallback, &ProgressA);
  EXPECT_EQ(Ctx().messageCallback, &MessageA);
  EXPECT_EQ(Ctx().logCallback, &LogA);

  g_messages = 0;
  EXPECT_EQ(ReportMessage(2, 0, "x"), 1);
  EXPECT_EQ(KVFlat_SetCallBack(1, 7, nullptr), 0);
  EXPECT_EQ(Ctx().progressCallback, nullptr);
  EXPECT_EQ(ReportProgress(1, "x"), 0);
  EXPECT_EQ(KVFlat_SetCallBack(2, 0, nullptr), 0);
  EXPECT_EQ(ReportMessage(2, 0, "x"), 0);
  EXPECT_EQ(g_messages, 1);
}

TEST_F(ContextTest, UserIdKeepsFourCharactersAndAZeroFifthByte) {
  SetUserId("abcdef");
  EXPECT_STREQ(UserId(), "abcd");
  EXPECT_EQ(Ctx().user.zero, 0);
  EXPECT_EQ(std::memcmp(g_strUserId, "abcd", 4), 0);
  SetUserId(nullptr);
  EXPECT_STREQ(UserId(), "abcd");
  // Shorter than the id before it, so leftover characters would show.
  SetUserId("xy");
  EXPECT_STREQ(UserId(), "xy");
  SetComputerName("A-VERY-LONG-COMPUTER-NAME");
  EXPECT_EQ(std::strlen(Ctx().user.computerName), 15u);
}

}  // namespace
}  // namespace kvw
