/*
 * Exercises the exported helpers around Serialize: the bounded buffer, the output files reached by
 * handle, and the attribute check. The buffer and file functions are called directly and also as
 * Serialize's callback, and the files are read back after closing to see which bytes arrived. File
 * tests work in a temporary directory of their own.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testing/file_util.h"
#include "testing/temp_dir.h"
#include "xml/xml_node.h"

namespace {

TEST(XmlOutput, BufferKeepsRoomForTheNul) {
  char memory[10];
  // The two zeros are the overflow flag and the used count, which must both start at 0.
  FM_XMLNodeOutputBuffer_s out = {0, memory, 0, sizeof memory};
  EXPECT_EQ(FM_XMLNode_OutputToBufferCallback(&out, "12345", 5), 5);
  // 5 + 4 = 9 is below the capacity of 10, which leaves the last byte for the NUL; one more
  // character would make 10 and is refused.
  EXPECT_EQ(FM_XMLNode_OutputToBufferCallback(&out, "6789", 4), 4);
  EXPECT_STREQ(memory, "123456789");
  EXPECT_EQ(FM_XMLNode_OutputToBufferCallback(&out, "0", 1), -1);
  EXPECT_EQ(out.overflow, 1);
  EXPECT_EQ(out.used, 9u);
  EXPECT_STREQ(memory, "123456789");
  // Zero bytes would still fit, but the overflow flag is tested first.
  EXPECT_EQ(FM_XMLNode_OutputToBufferCallback(&out, "", 0), -1);  // refused for good

  // A document that does not fit leaves a terminated prefix of whole pieces.
  FM_XMLNode root("root", nullptr);
  root.SetData("a text longer than the buffer");
  char small[60];
  // The declaration (45 bytes) and "<root>" (6) make 51; the 29 bytes of text would reach 80, so
  // none of them is copied.
  FM_XMLNodeOutputBuffer_s out2 = {0, small, 0, sizeof small};
  EXPECT_EQ(root.Serialize(&out2, FM_XMLNode_OutputToBufferCallback, false, 0), -1);
  EXPECT_STREQ(small, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<root>");
}

TEST(XmlOutput, CheckAttribute) {
  FM_XMLNode n("n", nullptr);
  n.SetAttrib("answer", "NO");
  n.SetAttrib("empty", nullptr);
  // The closing nullptr is required, since the candidates are read until a null pointer turns up.
  EXPECT_EQ(FM_XMLNode_CheckAttribute(nullptr, 0, &n, "answer", "yes", "no", nullptr), 2);
  EXPECT_EQ(FM_XMLNode_CheckAttribute(nullptr, 0, &n, "ANSWER", "maybe", nullptr), -1);
  EXPECT_EQ(FM_XMLNode_CheckAttribute(nullptr, 0, &n, "other", "no", nullptr), 0);
  // An attribute without value reads as "", so it matches the empty second candidate instead of
  // counting as missing.
  EXPECT_EQ(FM_XMLNode_CheckAttribute(nullptr, 0, &n, "empty", "x", "", nullptr), 2);
  EXPECT_EQ(FM_XMLNode_CheckAttribute(nullptr, 0, nullptr, "answer", "no", nullptr), 0);
}

TEST(XmlOutput, FileHandle) {
  kvw::testing::TempDir dir;
  const std::string path = dir.Sub("out.xml");
  // The new document has only 71 bytes, so leftovers of these 500 would show in the comparison
  // below.
  ASSERT_TRUE(kvw::testing::WriteFileBytes(path, std::vector<uint8_t>(500, 'x')));  // truncated

  const int h = FM_XMLNode_OpenOutputFileHandle(path.c_str());
  ASSERT_GT(h, 0);
  FM_XMLNode root("r", nullptr);
  root.MakeChildEnd("c", "1");
  // The context is the handle's number itself, not a pointer to h.
  void* context = reinterpret_cast<void*>(static_cast<intptr_t>(h));
  EXPECT_EQ(root.Serialize(context, FM_XMLNode_OutputToFileHandle, true, 0), 0);
  EXPECT_EQ(FM_XMLNode_CloseOutputFileHandle(h), 0);
  EXPECT_EQ(FM_XMLNode_CloseOutputFileHandle(h), -1);
  EXPECT_EQ(FM_XMLNode_OutputToFileHandle(context, "x", 1), -1);

  const std::vector<uint8_t> bytes = kvw::testing::ReadFileBytes(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<r>\n  <c ID=\"1\"></c>\n</r>\n");

  EXPECT_EQ(FM_XMLNode_OpenOutputFileHandle(dir.Sub("no/such/dir.xml").c_str()), -1);
}

// A number the caller holds for something else (a descriptor, a small index,
// a neighbour of a live handle, a closed handle) never reaches one of the files.
TEST(XmlOutput, ForeignHandlesAreRefused) {
  kvw::testing::TempDir dir;
  // Opened and closed at once to get a retired number; handles count up, so the next open must
  // return a different one.
  const int first = FM_XMLNode_OpenOutputFileHandle(dir.Sub("first.xml").c_str());
  ASSERT_NE(first, -1);
  ASSERT_EQ(FM_XMLNode_CloseOutputFileHandle(first), 0);
  const int live = FM_XMLNode_OpenOutputFileHandle(dir.Sub("live.xml").c_str());
  ASSERT_NE(live, -1);
  EXPECT_NE(live, first);

  for (const intptr_t foreign : {intptr_t{0}, intptr_t{1}, intptr_t{2}, intptr_t{3}, intptr_t{100},
                                 intptr_t{-1}, intptr_t{first}, intptr_t{live} + 1,
                                 intptr_t{live} - 1}) {
    SCOPED_TRACE(foreign);
    EXPECT_EQ(FM_XMLNode_OutputToFileHandle(reinterpret_cast<void*>(foreign), "x", 1), -1);
    // Closing takes an int, so a wider value is tried on the output function only.
    if (foreign >= INT32_MIN && foreign <= INT32_MAX) {
      EXPECT_EQ(FM_XMLNode_CloseOutputFileHandle(static_cast<int>(foreign)), -1);
    }
  }
  void* context = reinterpret_cast<void*>(static_cast<intptr_t>(live));
  EXPECT_EQ(FM_XMLNode_OutputToFileHandle(context, "ok", 2), 2);
  EXPECT_EQ(FM_XMLNode_CloseOutputFileHandle(live), 0);
  const std::vector<uint8_t> written = kvw::testing::ReadFileBytes(dir.Sub("live.xml"));
  // Exactly "ok" shows that no refused "x" ended up in the live file.
  EXPECT_EQ(std::string(written.begin(), written.end()), "ok");
  EXPECT_TRUE(kvw::testing::ReadFileBytes(dir.Sub("first.xml")).empty());
}

}  // namespace
