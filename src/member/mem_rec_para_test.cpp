/*
 * Exercises the paragraph manager and its paragraphs against hand-built byte images and a fixture
 * owner with a section file behind it. Image and Concat lay out record bodies that are passed to
 * Set, while Serialized turns a manager back into bytes for comparison. The storage tests let one
 * manager commit and then read through a second one on the same owner, so what they check has gone
 * through the file and not through shared memory. Paragraph pointers belong to the manager that
 * returned them, except where an add was refused and the test deletes its own object.
 */
#include "member/mem_rec_para.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "member/bytes.h"
#include "member/mem_rec_test_util.h"
#include "member/record_codec.h"

namespace {

using kvw::testing::OwnerFixture;

// One stored paragraph image.
std::vector<uint8_t> Image(uint16_t type, uint16_t instance, const std::string& text,
                           uint16_t stored_length = 0xFFFF) {
  // The buffer starts zeroed, so the two bytes after the text are already the closing zeros: for
  // "ab" the image has 108 bytes, text at 104 and 105, zeros at 106 and 107.
  std::vector<uint8_t> img(106 + text.size(), 0);
  kvw::bytes::PutU16(img.data() + 4, type);
  kvw::bytes::PutU16(img.data() + 6, instance);
  std::memcpy(img.data() + 22, "title", 5);
  // 0xFFFF means "use the real text size"; another value is stored as given, so that a case can
  // claim more text than the image holds.
  kvw::bytes::PutU16(img.data() + 102,
                     stored_length == 0xFFFF ? static_cast<uint16_t>(text.size()) : stored_length);
  std::memcpy(img.data() + 104, text.data(), text.size());
  return img;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<uint8_t> Serialized(CMemRecParaMgr& m) {
  // GetSerializeLength already counts the 18-byte header, so the extra 18 bytes are slack; the
  // resize below cuts the result to what was written. A failed write comes back as an empty
  // vector.
  std::vector<uint8_t> out(m.GetSerializeLength() + 18);
  unsigned got = 0;
  if (!m.Serialize(out.data(), static_cast<unsigned>(out.size()), &got)) return {};
  out.resize(got);
  return out;
}

// The test framework builds a new fixture object for each test, so fx is not shared between tests.
// The context is global, though, and is reset here so that its state does not reach the next test.
class ParaTest : public ::testing::Test {
 protected:
  void TearDown() override { kvw::ResetContextForTesting(); }
  OwnerFixture fx;
};

TEST_F(ParaTest, ParsesAndSerializesTheSameImages) {
  const std::vector<uint8_t> record = Concat({Image(3, 1, "0123456789"), Image(4, 2, "")});
  CMemRecParaMgr m(&fx.owner, 7, 2);
  ASSERT_TRUE(m.Set(record.data(), static_cast<unsigned>(record.size()), false));
  EXPECT_FALSE(m.IsDirty()) << "parsing what is stored is no change";
  ASSERT_NE(m.GetPara(3, 1), nullptr);
  ASSERT_NE(m.GetPara(4, 2), nullptr);
  // The header takes 18 bytes, the ten-character paragraph 106 + 10 = 116, and the one without
  // text still its full 106.
  EXPECT_EQ(m.GetSerializeLength(), 18u + 116u + 106u);
  const std::vector<uint8_t> out = Serialized(m);
  ASSERT_EQ(out.size(), 18u + 222u);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[12], 2);
  // The length in the header counts the paragraph images only, 116 + 106 = 222, without the 18
  // header bytes.
  EXPECT_EQ(kvw::codec::DataLength(out.data()), 222u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 18, out.end()), record);
}

TEST_F(ParaTest, DamagedRecords) {
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    bool ok;
    unsigned paragraphs;
  };
  // The fragment of 105 bytes is one short of the smallest image, so it ends the parse without an
  // error. A claimed length of 500 needs 606 bytes where 108 exist: that fails the record when it
  // is the first image, but after a good one the parse keeps what it has. A duplicate key rejects
  // the whole record, including its valid first image.
  const Case cases[] = {
      {"trailing fragment ignored", Concat({Image(1, 1, "ab"), std::vector<uint8_t>(105, 1)}), true,
       1},
      {"length pointing past the record", Image(1, 1, "ab", 500), false, 0},
      {"second image cut off", Concat({Image(1, 1, "ab"), Image(1, 2, "cd", 300)}), true, 1},
      {"no complete paragraph", std::vector<uint8_t>(50, 0), false, 0},
      {"duplicate type and instance", Concat({Image(1, 1, "ab"), Image(1, 1, "cd")}), false, 0},
  };
  for (const Case& c : cases) {
    CMemRecParaMgr m(&fx.owner, 8, 0);
    EXPECT_EQ(m.Set(c.record.data(), static_cast<unsigned>(c.record.size()), false), c.ok)
        << c.name;
    unsigned n = 0;
    unsigned pos = 0;
    for (CPara* p = m.GetFirst(&pos); p != nullptr; p = m.GetNext(&pos)) ++n;
    EXPECT_EQ(n, c.paragraphs) << c.name;
  }
  // A record that does not parse leaves the manager as it was, down to the
  // paragraphs its callers hold.
  CMemRecParaMgr m(&fx.owner, 8, 0);
  const std::vector<uint8_t> good = Image(2, 1, "kept");
  ASSERT_TRUE(m.Set(good.data(), static_cast<unsigned>(good.size()), true));
  CPara* held = m.GetPara(2, 1);
  const std::vector<uint8_t> bad = Concat({Image(1, 1, "ab"), Image(1, 1, "cd")});
  EXPECT_FALSE(m.Set(bad.data(), static_cast<unsigned>(bad.size()), true));
  // Comparing the pointer, not just the text, shows that the list was not rebuilt: a caller's
  // pointer stays usable after a rejected Set.
  EXPECT_EQ(m.GetPara(2, 1), held);
  EXPECT_EQ(std::string(held->GetText(), held->GetTextLength()), "kept");
  EXPECT_TRUE(m.IsDirty());
}

// Every text SetText takes is read back whole: nothing is cut on reload and
// written back cut.
TEST_F(ParaTest, LongTextsSurviveCommitAndReload) {
  std::string longest;
  // Builds numbered lines past the target and cuts at 65535, the largest value the 16-bit
  // textLength can hold. Numbering makes a shifted or repeated stretch show up in the comparison.
  for (int i = 0; longest.size() < 65535; ++i) longest += "line " + std::to_string(i) + "\r\n";
  longest.resize(65535);
  const std::string texts[] = {std::string(31895, 'q'), longest};
  {
    CMemRecParaMgr m(&fx.owner, 8, 0);
    for (unsigned short i = 0; i < 2; ++i) {
      ASSERT_TRUE(m.GetPara(1, i + 1, true)
                      ->SetText(texts[i].data(), static_cast<unsigned>(texts[i].size()), 0, 0));
    }
    // A short paragraph behind the two long ones: it is found on reload only if the parser steps
    // over their full lengths.
    m.GetPara(1, 3, true)->SetText("z", 1, 0, 0);
    // Reading 65536 bytes here would still stay inside the string, whose terminator is the last of
    // them.
    EXPECT_FALSE(CPara(1, 9).SetText(texts[1].data(), 65536, 0, 0)) << "the length has 16 bits";
    ASSERT_TRUE(m.Commit());
  }
  CMemRecParaMgr m(&fx.owner, 8, 0);
  for (unsigned short i = 0; i < 2; ++i) {
    CPara* p = m.GetPara(1, i + 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p->GetText(), p->GetTextLength()), texts[i]);
  }
  ASSERT_NE(m.GetPara(1, 3), nullptr);
  EXPECT_FALSE(m.IsDirty()) << "a reload is no change to write back";
}

// A manager is read once: a lookup after a commit must not parse the record
// again under the paragraphs the caller holds (nor drop what was edited since).
TEST_F(ParaTest, LookupsAfterACommitKeepTheParagraphsCallersHold) {
  CMemRecParaMgr m(&fx.owner, 8, 0);
  CPara* held = m.GetPara(1, 1, true);  // nothing stored yet: an empty record
  ASSERT_NE(held, nullptr);
  held->SetText("first", 5, 0, 0);
  ASSERT_TRUE(m.Commit());
  EXPECT_EQ(m.GetPara(1, 1), held);
  EXPECT_EQ(held->GetTextLength(), 5u);
  held->SetText("second", 6, 0, 0);
  // Looking for a free instance also goes through the list, so it must see the unsaved edit's
  // paragraph and not trigger a new read; instance 1 is taken, which gives 2.
  EXPECT_EQ(m.GetFreeInstance(1), 2u);
  EXPECT_EQ(m.GetPara(1, 1), held);
  EXPECT_TRUE(m.IsDirty());
  ASSERT_TRUE(m.Commit());
  CMemRecParaMgr reread(&fx.owner, 8, 0);
  CPara* p = reread.GetPara(1, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p->GetText(), p->GetTextLength()), "second");
}

// Undo goes back to what is stored: the paragraph list and its marks too.
TEST_F(ParaTest, UndoAllChangesDropsTheEditedList) {
  {
    CMemRecParaMgr m(&fx.owner, 7, 0);
    m.GetPara(1, 1, true)->SetText("stored", 6, 0, 0);
    ASSERT_TRUE(m.Commit());
  }
  CMemRecParaMgr m(&fx.owner, 7, 0);
  m.GetPara(1, 1)->SetText("edited", 6, 0, 0);
  m.GetPara(1, 2, true);
  m.UndoAllChanges();
  EXPECT_FALSE(m.IsDirty());
  EXPECT_EQ(m.GetPara(1, 2), nullptr);
  // Looked up again because undoing replaces the list, so pointers obtained before it must not be
  // used.
  CPara* p = m.GetPara(1, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p->GetText(), p->GetTextLength()), "stored");
  ASSERT_TRUE(m.Commit());
  CMemRecParaMgr reread(&fx.owner, 7, 0);
  EXPECT_EQ(reread.GetFreeInstance(1), 2u) << "the undone paragraph was never written";
}

// A stored record that cannot be taken is never replaced by what a caller
// adds: the add is refused and nothing is written.
TEST_F(ParaTest, DamagedStoredRecordRefusesAddsAndIsNotOverwritten) {
  std::vector<uint8_t> plain(18, 0);
  const std::vector<uint8_t> dup = Concat({Image(1, 1, "ab"), Image(1, 1, "cd")});
  // Builds a well-formed header around a body with a duplicate key, so the section unpacks
  // properly and the failure comes from parsing the paragraphs.
  kvw::codec::PutMemberHeader(plain.data(), 8, 0, static_cast<uint32_t>(dup.size()));
  plain.insert(plain.end(), dup.begin(), dup.end());
  std::vector<uint8_t> packed;
  int code = 0;
  ASSERT_TRUE(kvw::codec::PackForSection(plain.data(), static_cast<unsigned>(plain.size()), &packed,
                                         &code));
  ASSERT_TRUE(
      fx.owner.file().WriteSection(1012, packed.data(), static_cast<unsigned>(packed.size())));

  kvw::testing::MessageRecorder messages;
  CMemRecParaMgr m(&fx.owner, 8, 0);
  EXPECT_EQ(m.GetPara(2, 1, true), nullptr);
  auto* extra = new CPara(2, 0);
  int instance = 0;
  EXPECT_FALSE(m.AddParaClass(extra, &instance));
  // A refused add leaves ownership with the caller; after a successful one this delete would free
  // the paragraph twice.
  delete extra;
  ASSERT_EQ(messages.messages.size(), 1u) << "reported once, not at every lookup";
  EXPECT_EQ(messages.messages[0].category, 3);
  EXPECT_EQ(messages.messages[0].code, kMemRecErrUnreadable);
  EXPECT_EQ(m.GetLoadError(), kMemRecErrUnreadable);
  // The result is not checked; what counts is that the section bytes compared below are unchanged.
  m.Commit();
  // Ten spare bytes leave room for a section that has grown, so the comparison can show the
  // difference.
  std::vector<uint8_t> now(packed.size() + 10);
  unsigned got = 0;
  ASSERT_TRUE(
      fx.owner.file().ReadSection(1012, now.data(), static_cast<unsigned>(now.size()), &got));
  now.resize(got);
  EXPECT_EQ(now, packed);
}

TEST_F(ParaTest, Instances) {
  struct Case {
    std::vector<unsigned short> used;
    unsigned want;
  };
  std::vector<unsigned short> all;
  for (unsigned short i = 1; i <= 31; ++i) all.push_back(i);
  // The lowest gap wins: 1, 2 and 4 in use give 3. With 1 to 31 all taken the answer is 0, meaning
  // none is free. Instances 32 and 33 can be added explicitly but lie outside the assigned range,
  // so 1 is still free.
  const Case cases[] = {{{}, 1}, {{1, 2, 4}, 3}, {{2}, 1}, {all, 0}, {{32, 33}, 1}};
  for (const Case& c : cases) {
    CMemRecParaMgr m(&fx.owner, 7, 0);
    m.Set(nullptr, 0, false);  // loaded and empty
    for (unsigned short i : c.used) ASSERT_TRUE(m.AddParaClass(new CPara(5, i), nullptr));
    m.AddParaClass(new CPara(6, 1), nullptr);  // other types do not count
    EXPECT_EQ(m.GetFreeInstance(5), c.want);
    auto* extra = new CPara(5, 0);
    // Starts at -1 so that the check below proves a refused add writes 0 and does not leave the
    // variable alone.
    int instance = -1;
    const bool added = m.AddParaClass(extra, &instance);
    EXPECT_EQ(added, c.want != 0);
    EXPECT_EQ(instance, static_cast<int>(c.want));
    if (!added) delete extra;
  }
  CMemRecParaMgr m(&fx.owner, 7, 0);
  m.Set(nullptr, 0, false);
  ASSERT_TRUE(m.AddParaClass(new CPara(5, 3), nullptr));
  auto* dup = new CPara(5, 3);
  EXPECT_FALSE(m.AddParaClass(dup, nullptr));
  delete dup;
  EXPECT_TRUE(m.IsExistInstance(5, 3));
  EXPECT_TRUE(m.DeletePara(5, 3));
  EXPECT_FALSE(m.IsExistInstance(5, 3));
  // The second call finds nothing to drop and reports that, since the first one already took the
  // paragraph off the list.
  EXPECT_FALSE(m.DeletePara(5, 3));
}

TEST_F(ParaTest, DeletedParagraphIsLeftOutOfTheRecordButStillFound) {
  CMemRecParaMgr m(&fx.owner, 7, 0);
  const std::vector<uint8_t> record = Concat({Image(1, 1, "keep"), Image(1, 2, "drop")});
  m.Set(record.data(), static_cast<unsigned>(record.size()), false);
  m.GetPara(1, 2)->MarkForDelete();
  EXPECT_NE(m.GetPara(1, 2), nullptr);
  // Only "keep" counts: 106 + 4 = 110 bytes after the header. The same 110 stands in the expected
  // header below.
  EXPECT_EQ(m.GetSerializeLength(), 18u + 110u);
  EXPECT_EQ(Serialized(m),
            Concat({std::vector<uint8_t>{7, 0, 110, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                    Image(1, 1, "keep")}));
  std::vector<uint8_t> small(18 + 50);
  unsigned got = 0;
  EXPECT_FALSE(m.Serialize(small.data(), static_cast<unsigned>(small.size()), &got));
  // With 50 bytes left for a 110-byte image the write fails, and the reported length covers just
  // the header. The next call, one byte short of 18, has no room even for that.
  EXPECT_EQ(got, 18u);
  EXPECT_FALSE(m.Serialize(small.data(), 17, &got));
}

TEST_F(ParaTest, TextLinesAndTitle) {
  CPara p(1, 4);
  const char text[] = "ab\r\ncd";
  ASSERT_TRUE(p.SetText(text, 6, 7, 8));
  EXPECT_TRUE(p.IsDirty());
  std::vector<std::string> lines;
  char line[16];
  int pos = 0;
  for (bool ok = p.GetFirstLine(line, sizeof line, &pos); ok;
       ok = p.GetNextLine(line, sizeof line, &pos)) {
    lines.emplace_back(line);
  }
  // CR and LF each end a line, so the pair yields an empty line between "ab" and "cd".
  EXPECT_EQ(lines, (std::vector<std::string>{"ab", "", "cd"}));
  char save[32];
  p.GetSaveLine(save, sizeof save);
  EXPECT_STREQ(save, "4 ab");
  EXPECT_EQ(p.GetParaRec()->attribute1, 7);
  EXPECT_EQ(p.GetParaRec()->attribute2, 8);

  const std::string long_line(80, 'x');
  ASSERT_TRUE(p.SetText(long_line.c_str(), 80, 0, 0));
  // The title field has 60 bytes and keeps one for the NUL, so 59 of the 80 characters remain.
  EXPECT_EQ(std::string(p.GetParaRec()->title), std::string(59, 'x'));
  // A shorter text afterwards: the image keeps its closing zero bytes.
  ASSERT_TRUE(p.SetText("hi", 2, 0, 0));
  // The image never shrinks, so the length must come from textLength: 106 + 2 = 108. Bytes 106 and
  // 107 held x's from the long text and have to be cleared again to close the shorter one.
  EXPECT_EQ(p.GetSerializeLength(), 108u);
  const auto* img = reinterpret_cast<const uint8_t*>(p.GetParaRec());
  EXPECT_EQ(img[106], 0);
  EXPECT_EQ(img[107], 0);
  // Filled with z so that a missing terminator would show; a capacity of 2 leaves room for one
  // character and the NUL.
  std::memset(line, 'z', sizeof line);
  pos = 0;
  ASSERT_TRUE(p.GetFirstLine(line, 2, &pos));
  EXPECT_STREQ(line, "h") << "cut to the buffer";
}

TEST_F(ParaTest, CommitWritesAllParagraphsAndReloads) {
  {
    CMemRecParaMgr m(&fx.owner, 8, 0);
    CPara* a = m.GetPara(2, 1, true);
    ASSERT_NE(a, nullptr);
    a->SetText("first", 5, 0, 0);
    CPara* b = m.GetPara(2, 2, true);
    b->SetText("second", 6, 0, 0);
    EXPECT_TRUE(m.IsDirty());
    ASSERT_TRUE(m.Commit());
    EXPECT_FALSE(m.IsDirty());
  }
  CMemRecParaMgr m(&fx.owner, 8, 0);
  CPara* b = m.GetPara(2, 2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string(b->GetText(), b->GetTextLength()), "second");
  EXPECT_EQ(m.GetRecLen(), 0u) << "the list is the content, the bytes are released";
  // Adding to a manager that was never read keeps what is stored.
  CMemRecParaMgr adder(&fx.owner, 8, 0);
  int instance = 0;
  ASSERT_TRUE(adder.AddParaClass(new CPara(2, 0), &instance));
  // The add reads the stored record first, finds instances 1 and 2 and assigns 3. Without that
  // read it would assign 1 and the commit would replace both stored paragraphs.
  EXPECT_EQ(instance, 3);
  ASSERT_TRUE(adder.Commit());
  CMemRecParaMgr all(&fx.owner, 8, 0);
  EXPECT_EQ(all.GetFreeInstance(2), 4u);

  // Without paragraphs the record is its header alone.
  CMemRecParaMgr empty(&fx.owner, 7, 0);
  empty.Set(nullptr, 0, false);
  // Setting an empty record counts as having read one, so this commit writes even though nothing
  // is dirty.
  ASSERT_TRUE(empty.Commit());
  EXPECT_TRUE(fx.owner.file().AccessSection(1014));
}

TEST_F(ParaTest, NothingIsWrittenAfterAFailedFamilyLoad) {
  CMemRecParaMgr m(&fx.owner, 8, 0);
  // Creates a paragraph first, so that there is something to write and the refusal below can only
  // come from the failed family load.
  m.GetPara(1, 1, true);
  fx.owner.read_security_failed_ = true;
  EXPECT_FALSE(m.Commit());
  EXPECT_FALSE(fx.owner.file().AccessSection(1012));
}

}  // namespace
