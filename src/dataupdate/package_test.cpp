/*
 * Tests the package builder, the two override-request calls built on the same format, and the
 * reader. Expected messages are spelled out byte by byte with Expect and compared with what the
 * library copies out. The builder tests go through its states: Initialize starts a package,
 * SetGroup and SetKeywordData append records, and asking for the length or a copy closes it. The
 * reader tests load built packages, walk them with one cursor per level, and then load cut or
 * altered ones that must be refused. Two derived builders reach the protected length and capacity
 * to provoke failures and count growths.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dataupdate/override_request.h"
#include "dataupdate/package_builder.h"
#include "dataupdate/package_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the expected message by hand, field by field, independently of the
// library's own layout code.
struct Expect {
  Bytes b;
  Expect& u32(uint32_t v) {
    // Shifting puts the low byte first whatever the host's byte order, so 248 becomes F8 00 00 00.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Expect& text(const char* s, size_t width) {
    // A text longer than width is cut without a terminating zero; a shorter one is padded with
    // zeros.
    const size_t n = std::strlen(s);
    for (size_t i = 0; i < width; ++i) b.push_back(i < n ? static_cast<uint8_t>(s[i]) : 0);
    return *this;
  }
  Expect& zeros(size_t n) { return text("", n); }
  Expect& header(uint32_t package_length, uint32_t fi1, uint32_t fi2, const char* label = "") {
    // The numeric fields and the marker take 40 bytes, so the label starts at offset 49 and the
    // closing zero is byte 87, the last of the 88.
    u32(88).text("KVPKGHR", 8).u32(1).u32(package_length).u32(0).u32(0).u32(fi1).u32(fi2).u32(0);
    return zeros(9).text(label, 38).zeros(1);
  }
  Expect& record(const char* marker, uint32_t length, uint32_t kind, uint8_t flag, uint32_t keyword,
                 uint32_t instance, const char* value) {
    // The text starts at offset 40 and fills the rest of the record: a length of 48 leaves eight
    // bytes, "abc" and five zeros.
    u32(length).text(marker, 8).u32(1).u32(kind);
    b.push_back(flag);
    return zeros(11).u32(keyword).u32(instance).text(value, length - 40);
  }
  Expect& group_trailer() { return u32(12).text("KVGRPTR", 8); }
  Expect& package_trailer(const char* label = "") {
    return u32(52).text("KVPKGTR", 8).text(label, 38).zeros(2);
  }
};

TEST(OverrideRequest, T1BytesExactly) {
  const Bytes want = Expect()
                         .header(248, 0, 12345)
                         .record("KVGRPHR", 48, 0, 0, 0, 0, "")
                         .record("KVKWDHR", 48, 3, 1, 14208, 2, "abc")
                         .group_trailer()
                         .package_trailer()
                         .b;
  ASSERT_EQ(want.size(), 248u);
  // The buffer is larger than the message and filled with 0xEE, so an untouched byte 248 shows
  // that nothing is written past the reported length.
  Bytes out(300, 0xEE);
  unsigned length = 99;
  ASSERT_TRUE(BuildT1OverrideRequest(12345, 2, "abc", out.data(), 300, &length));
  ASSERT_EQ(length, 248u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 248), want);
  EXPECT_EQ(out[248], 0xEE);

  // Too short by one byte: documented success with nothing copied.
  Bytes small(247, 0xEE);
  // The return value does not tell a short buffer from a finished copy; a caller has to look at
  // the length, which is set to 0.
  EXPECT_TRUE(BuildT1OverrideRequest(12345, 2, "abc", small.data(), 247, &length));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(small, Bytes(247, 0xEE));
}

TEST(OverrideRequest, T2T3BytesExactly) {
  const Bytes want = Expect()
                         .header(256, 0, static_cast<uint32_t>(-5))
                         .record("KVGRPHR", 48, 3, 0, 23200, 4, "")
                         .record("KVKWDHR", 56, 3, 1, 23210, 7, "1234.56")
                         .group_trailer()
                         .package_trailer()
                         .b;
  Bytes out(256);
  unsigned length = 0;
  // The third argument, 7, lands in the keyword record and the second, 4, in the group header. The
  // value's seven characters make the keyword record 56 bytes, 256 in total, and a buffer of
  // exactly that size is enough.
  ASSERT_TRUE(BuildT2_T3_OverrideRequest(-5, 4, 7, "1234.56", out.data(), 256, &length));
  EXPECT_EQ(length, 256u);
  EXPECT_EQ(out, want);
}

TEST(PackageBuilder, HeaderOnlyAndRecordLengths) {
  cDataUpdatePackageBuilder b;
  ASSERT_TRUE(b.Initialize(1, 2, 3, 4, 5, nullptr));
  EXPECT_EQ(b.GetPackageLength(), 140u);
  Bytes out(140);
  unsigned length = 0;
  ASSERT_TRUE(b.CopyPackageToBuffer(out.data(), 140, &length));
  EXPECT_EQ(length, 140u);
  uint32_t field = 0;
  // Offset 16 holds the package length, which covers the header and the trailer too: 88 + 52 =
  // 140.
  std::memcpy(&field, out.data() + 16, 4);
  EXPECT_EQ(field, 140u);

  // L = 45: a group header of 50 bytes, a keyword record of 48.
  ASSERT_TRUE(b.Initialize(0, 0, 0, 0, 0, "lbl"));
  ASSERT_TRUE(b.SetGroup(1, 1, "", false, 0));
  ASSERT_TRUE(b.SetKeywordData(2, 2, "", false, 0));
  EXPECT_EQ(b.GetPackageLength(), 88u + 50 + 48 + 12 + 52);
  // Text lengths around the rounding steps.
  struct Case {
    const char* text;
    unsigned group, keyword;
  };
  // With L as 45 plus the text length, the listed group headers take L + L % 8 bytes: four
  // characters give 49 + 1 = 50, seven give 52 + 4 = 56, eight give 53 + 5 = 58. Keyword records
  // go up to a multiple of 8 instead, so 49 and 53 both become 56. A null text gives 48 for both.
  for (const Case& c : {Case{nullptr, 48, 48}, Case{"abc", 48, 48}, Case{"abcd", 50, 56},
                        Case{"abcdefg", 56, 56}, Case{"abcdefgh", 58, 56}}) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    ASSERT_TRUE(b.Initialize(0, 0, 0, 0, 0, nullptr));
    ASSERT_TRUE(b.SetGroup(1, 1, c.text, false, 0));
    const unsigned with_group = b.GetPackageLength();
    // GetPackageLength has added the trailers and closed the package, so a new Initialize is
    // needed before further records can be set.
    ASSERT_TRUE(b.Initialize(0, 0, 0, 0, 0, nullptr));
    ASSERT_TRUE(b.SetGroup(1, 1, nullptr, false, 0));
    ASSERT_TRUE(b.SetKeywordData(1, 1, c.text, false, 0));
    const unsigned with_keyword = b.GetPackageLength();
    EXPECT_EQ(with_group, 140u + c.group + 12);
    EXPECT_EQ(with_keyword, 140u + 48 + c.keyword + 12);
  }
}

TEST(PackageBuilder, StateRules) {
  cDataUpdatePackageBuilder b;
  EXPECT_FALSE(b.SetGroup(1, 1, nullptr, false, 0));  // not initialised
  unsigned length = 5;
  Bytes out(1000);
  // Copying before Initialize succeeds with length 0, while SetGroup in the same state fails.
  EXPECT_TRUE(b.CopyPackageToBuffer(out.data(), 1000, &length));
  EXPECT_EQ(length, 0u);

  // The label has 45 characters and its field 38, so the header and the trailer are both expected
  // to carry the first 38, followed by zero bytes.
  const std::string long_label(45, 'L');
  ASSERT_TRUE(b.Initialize(0, 0, 7, 8, 0, long_label.c_str()));
  EXPECT_FALSE(b.SetKeywordData(1, 1, "x", false, 0));  // no open group
  // Replaces the 7 and 8 given to Initialize; the expected header below carries 70 and 80.
  b.SetFileInfo(70, 80);
  ASSERT_TRUE(b.SetGroup(1, 1, nullptr, false, 0));
  ASSERT_TRUE(b.SetGroup(2, 1, nullptr, false, 0));  // closes the first
  // A null buffer of size 0 counts as too short: success with length 0. The call still closes the
  // package, and the next copy must deliver it whole, without a second trailer.
  ASSERT_TRUE(b.CopyPackageToBuffer(nullptr, 0, &length));
  EXPECT_EQ(length, 0u);
  ASSERT_TRUE(b.CopyPackageToBuffer(out.data(), 1000, &length));  // a closed package copies again
  const Bytes want = Expect()
                         .header(88 + 48 + 12 + 48 + 12 + 52, 70, 80, long_label.c_str())
                         .record("KVGRPHR", 48, 0, 0, 1, 1, "")
                         .group_trailer()
                         .record("KVGRPHR", 48, 0, 0, 2, 1, "")
                         .group_trailer()
                         .package_trailer(long_label.c_str())
                         .b;
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), want);
  EXPECT_FALSE(b.SetGroup(3, 1, nullptr, false, 0));  // closed
}

// Forces every growth of the buffer to fail, as exhausted memory would.
class StarvedBuilder : public cDataUpdatePackageBuilder {
 public:
  // The comma operator saves the real length before it is overwritten. With length equal to
  // capacity there is no room left, so the next append has to grow the buffer.
  void Starve() { saved_ = m_nLength, m_nLength = m_nCapacity = INT32_MAX - 20; }
  // Runs before the base class's destructor, which therefore no longer meets the faked length and
  // capacity.
  ~StarvedBuilder() { m_nLength = m_nCapacity = saved_; }

 private:
  unsigned saved_ = 0;
};

TEST(PackageBuilder, FailedTrailerIsNeverHandedOut) {
  Bytes out(1000);
  unsigned length = 1;
  {
    StarvedBuilder b;
    ASSERT_TRUE(b.Initialize(0, 0, 0, 0, 0, nullptr));
    ASSERT_TRUE(b.SetGroup(1, 1, nullptr, false, 0));
    b.Starve();
    // Opening a second group first has to append the first one's trailer. When that fails the
    // package stays unusable: the copy fails as well, and both lengths come back as 0 rather than
    // as a package lacking its trailer.
    EXPECT_FALSE(b.SetGroup(2, 1, nullptr, false, 0));  // the first group's trailer fails
    EXPECT_FALSE(b.CopyPackageToBuffer(out.data(), 1000, &length));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(b.GetPackageLength(), 0u);
  }
  {
    StarvedBuilder b;
    ASSERT_TRUE(b.Initialize(0, 0, 0, 0, 0, nullptr));
    b.Starve();
    EXPECT_EQ(b.GetPackageLength(), 0u);  // the package trailer fails
    length = 1;
    EXPECT_FALSE(b.CopyPackageToBuffer(out.data(), 1000, &length));
    EXPECT_EQ(length, 0u);
  }
}

// Sees the buffer's capacity, which only its growth changes.
class WatchedBuilder : public cDataUpdatePackageBuilder {
 public:
  unsigned capacity() const { return m_nCapacity; }
};

// A package of many records is reallocated a few dozen times, not once per
// 512 bytes: the copying stays linear in the package's length.
TEST(PackageBuilder, LargePackagesGrowGeometrically) {
  WatchedBuilder b;
  ASSERT_TRUE(b.Initialize(0, 0, 0, 0, 0, nullptr));
  unsigned growths = 0;
  unsigned last = b.capacity();
  // A new group opens before every hundredth keyword, which makes 1,000 groups of 100. Their
  // records alone take 5,660,000 bytes, so growing by 512 at a time would need about 11,000 steps,
  // far above the limit of 40.
  for (int i = 0; i < 100000; ++i) {
    if (i % 100 == 0) {
      ASSERT_TRUE(b.SetGroup(1, i, nullptr, false, 0));
    }
    ASSERT_TRUE(b.SetKeywordData(2, i, "1234.56", true, 3));
    if (b.capacity() != last) ++growths, last = b.capacity();
  }
  const unsigned length = b.GetPackageLength();
  EXPECT_EQ(length, 88u + 1000 * (48 + 12) + 100000 * 56 + 52);
  EXPECT_LE(growths, 40u);

  // Reading the package back checks its content as well as its size: the instance numbers run on
  // across the groups, so a lost or misplaced record breaks the count.
  cDataUpdateReader r;
  Bytes out(length);
  ASSERT_TRUE(b.CopyPackageToBuffer(out.data(), length, nullptr));
  ASSERT_TRUE(r.Load(out.data(), length));
  unsigned p = 0;
  unsigned g = 0;
  int groups = 0;
  int keywords = 0;
  cDataUpdatePackage* package = r.GetFirstPackage(&p);
  ASSERT_NE(package, nullptr);
  for (cDataUpdateGroup* group = package->GetFirstGroup(&g); group != nullptr;
       group = package->GetNextGroup(&g), ++groups) {
    unsigned k = 0;
    for (cDataUpdateKeyword* kw = group->GetFirstKeyword(&k); kw != nullptr;
         kw = group->GetNextKeyword(&k), ++keywords) {
      ASSERT_EQ(+kw->GetHeader()->instance, keywords);
    }
  }
  EXPECT_EQ(groups, 1000);
  EXPECT_EQ(keywords, 100000);
}

Bytes Build(const char* label, int groups, int keywords_each) {
  cDataUpdatePackageBuilder b;
  EXPECT_TRUE(b.Initialize(11, 12, 13, 14, 15, label));
  for (int g = 0; g < groups; ++g) {
    // Odd text lengths put the records after the group header at offsets 2 mod 4.
    EXPECT_TRUE(b.SetGroup(100 + g, g, std::string(static_cast<size_t>(g), 'g').c_str(), g % 2, g));
    for (int k = 0; k < keywords_each; ++k) {
      EXPECT_TRUE(b.SetKeywordData(1000 * g + k, k, std::to_string(k * 7).c_str(), true, 3));
    }
  }
  // Asking for the length closes the package, trailers included, so the buffer fits exactly and
  // the copy below must fill it.
  Bytes out(b.GetPackageLength());
  unsigned length = 0;
  EXPECT_TRUE(b.CopyPackageToBuffer(out.data(), static_cast<unsigned>(out.size()), &length));
  EXPECT_EQ(length, out.size());
  return out;
}

// Header fields are compared as copies (unary +): records lie at any offset,
// and a reference to a field of one would be misaligned.
TEST(PackageReader, ReadsWhatTheBuilderBuilt) {
  Bytes data = Build("first", 3, 4);
  const Bytes second = Build("second", 0, 0);
  data.insert(data.end(), second.begin(), second.end());
  data.resize(data.size() + 100, 0x5A);  // trailing bytes that start no package are ignored

  cDataUpdateReader r;
  ASSERT_TRUE(r.Load(data.data(), static_cast<unsigned>(data.size())));
  unsigned p = 0;
  cDataUpdatePackage* first = r.GetFirstPackage(&p);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->GetHeader()->label, "first");
  EXPECT_EQ(+first->GetHeader()->value5, 15);
  // What remains after taking off the second package, 140 bytes of header and trailer, and the 100
  // filler bytes is the first package.
  EXPECT_EQ(+first->GetHeader()->packageLength, static_cast<int32_t>(data.size() - 140 - 100));
  unsigned g = 0;
  int groups = 0;
  for (cDataUpdateGroup* group = first->GetFirstGroup(&g); group != nullptr;
       group = first->GetNextGroup(&g), ++groups) {
    EXPECT_EQ(+group->GetHeader()->keyword, 100 + groups);
    EXPECT_EQ(+group->GetHeader()->flag, groups % 2);
    EXPECT_EQ(std::string(group->GetHeader()->text), std::string(groups, 'g'));
    // The cursor belongs to the caller. The walk over the keywords needs its own, so that the
    // group cursor g keeps its place.
    unsigned k = 0;
    int keywords = 0;
    for (cDataUpdateKeyword* kw = group->GetFirstKeyword(&k); kw != nullptr;
         kw = group->GetNextKeyword(&k), ++keywords) {
      EXPECT_EQ(+kw->GetHeader()->keyword, 1000 * groups + keywords);
      EXPECT_EQ(+kw->GetHeader()->kind, 3);
      EXPECT_EQ(std::string(kw->GetHeader()->text), std::to_string(keywords * 7));
    }
    EXPECT_EQ(keywords, 4);
  }
  EXPECT_EQ(groups, 3);

  cDataUpdatePackage* empty = r.GetNextPackage(&p);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty->GetHeader()->label, "second");
  unsigned pos = 0;
  EXPECT_EQ(empty->GetFirstGroup(&pos), nullptr);
  EXPECT_EQ(r.GetNextPackage(&p), nullptr);
}

TEST(PackageReader, ShortAndNullInput) {
  cDataUpdateReader r;
  const Bytes data(80, 0);
  EXPECT_TRUE(r.Load(data.data(), 80));
  unsigned pos = 0;
  EXPECT_EQ(r.GetFirstPackage(&pos), nullptr);
  // Null is refused with a length above 0, whereas a length of 0 is an empty but valid input.
  EXPECT_FALSE(r.Load(nullptr, 10));
  EXPECT_TRUE(r.Load(data.data(), 0));

  // Every cut of a package is refused once a header could start.
  const Bytes whole = Build("cut", 2, 2);
  // Starts at 88 because a shorter input holds no package and loads successfully.
  for (size_t n = 88; n < whole.size(); ++n) {
    EXPECT_FALSE(r.Load(whole.data(), static_cast<unsigned>(n))) << n;
  }
}

// Copies byte by byte, so the offset needs no alignment; the value is stored in the host's byte
// order.
void Put32(Bytes* b, size_t at, uint32_t v) { std::memcpy(b->data() + at, &v, 4); }

TEST(PackageReader, LyingRecordsAreRefused) {
  // One package: header 0, group header 88 (48), keyword 136 (48), group
  // trailer 184, package trailer 196, end 248.
  Bytes base(248);
  ASSERT_TRUE(BuildT1OverrideRequest(1, 1, "abc", base.data(), 248, nullptr));
  struct Case {
    const char* name;
    size_t at;
    uint32_t value;  // written as a 32-bit field at `at`
  };
  // The "past the data" values mostly miss by one byte: 136 + 113, 184 + 65 and 196 + 53 all give
  // 249 in a package of 248. With 0xFFFFFFF8, a 32-bit sum of offset and length would wrap round
  // to 128 and seem to lie inside the data, so the length has to be checked without such a sum.
  const Case cases[] = {
      {"keyword record of length 0", 136, 0},
      {"keyword record shorter than its fixed part", 136, 43},
      {"keyword record past the data", 136, 113},
      {"keyword record length near 4 GiB", 136, 0xFFFFFFF8u},
      {"group header of length 0", 88, 0},
      {"group header past the data", 88, 0x7FFFFFFF},
      {"package header shorter than its fixed part", 0, 10},
      {"package header past the data", 0, 249},
      {"group trailer of length 0", 184, 0},
      {"group trailer past the data", 184, 65},
      {"package trailer shorter than its fixed part", 196, 51},
      {"package trailer past the data", 196, 53},
      {"keyword value without NUL", 176, 0x61616161},
      {"trailer label differs", 196 + 12, 0x41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = base;
    Put32(&data, c.at, c.value);
    if (std::strcmp(c.name, "keyword value without NUL") == 0) {
      // The value occupies bytes 176 to 183. The first write covers four of them, so without this
      // one the zeros from 180 on would still end the text.
      Put32(&data, 180, 0x61616161);
    }
    cDataUpdateReader r;
    EXPECT_FALSE(r.Load(data.data(), static_cast<unsigned>(data.size())));
  }

  // A label filling its field and the byte after it has no NUL.
  Bytes unterminated = base;
  std::memset(unterminated.data() + 49, 'x', 39);
  // The trailer's label gets the same letters, so that the two labels agree and the missing zero
  // byte is what remains to be refused.
  std::memset(unterminated.data() + 196 + 12, 'x', 40);
  cDataUpdateReader r;
  EXPECT_FALSE(r.Load(unterminated.data(), static_cast<unsigned>(unterminated.size())));

  // Packages before a malformed one stay available.
  Bytes two = base;
  two.insert(two.end(), base.begin(), base.end());
  // Zeroes the length of the second package's keyword record; that package starts at 248, right
  // after the first.
  Put32(&two, 248 + 136, 0);
  EXPECT_FALSE(r.Load(two.data(), static_cast<unsigned>(two.size())));
  unsigned pos = 0;
  EXPECT_NE(r.GetFirstPackage(&pos), nullptr);
  EXPECT_EQ(r.GetNextPackage(&pos), nullptr);
}

}  // namespace
