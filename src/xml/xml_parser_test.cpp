/*
 * Feeds literal and generated documents to FM_XMLNode and checks the resulting tree through its
 * accessors or by serializing it again. The table-driven tests compare the rewritten text, because
 * one string then shows tags, attributes, order and references together. Other tests cover
 * rejected input, the round trip through the writer, bounds on parsing work, deep nesting and file
 * errors. The work counters are shared by the whole process, so the test that bounds them looks at
 * increases and not at totals.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/env.h"
#include "platform/fault_env.h"
#include "testing/file_util.h"
#include "testing/temp_dir.h"
#include "xml/xml_node.h"
#include "xml/xml_text.h"

namespace {

// Output function for Serialize, with the string to extend as its context. The writer treats a
// negative return as failure, so the length returned here lets it go on.
int Collect(void* context, const char* bytes, unsigned length) {
  static_cast<std::string*>(context)->append(bytes, length);
  return static_cast<int>(length);
}

// The nodes passed here have no parent, so the output begins with the declaration and expected
// texts need kDecl in front.
std::string Write(FM_XMLNode& node, bool indent) {
  std::string out;
  EXPECT_EQ(node.Serialize(&out, Collect, indent, 0), 0);
  return out;
}

// Must equal the writer's declaration byte for byte, including the blank before the closing mark
// and the line feed, which is written even without indentation.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n";

TEST(XmlParser, DeclarationIdentAndSelfClosingChild) {
  FM_XMLNode n;
  const char* text =
      "<?xml version=\"1.0\"?>\n<!-- note -->\n<rec ID=\"7\" kind=x>\n  <sub/>\n</rec>tail";
  // Load stores here where it stopped: directly after the root's closing tag. What follows the
  // root is left to the caller and does not make the load fail.
  const char* end = nullptr;
  ASSERT_TRUE(n.Load(text, &end, nullptr));
  EXPECT_STREQ(n.GetXmlTag(), "rec");
  EXPECT_STREQ(n.GetIdent(), "7");
  EXPECT_STREQ(n.GetAttrib("KIND"), "x");
  ASSERT_EQ(n.GetCount(), 1u);
  EXPECT_STREQ(n.GetFirst(nullptr, nullptr, nullptr)->GetXmlTag(), "sub");
  // The line breaks and blanks around the child are not text, so the data is null and not an empty
  // string.
  EXPECT_EQ(n.GetData(), nullptr);
  EXPECT_STREQ(end, "tail");
}

TEST(XmlParser, AcceptedShapes) {
  struct Case {
    const char* name;
    const char* text;
    const char* rewritten;  // the tree written back without indentation
  };
  // In the last row, "&#65;" is not decoded and the writer keeps an "&" before "#", so it
  // survives. "&bogus;" is not decoded either, but its "&" is escaped on output. "&LT;" fares the
  // same because references match in exact case. "&#92;" becomes a backslash, written plainly
  // since "x" follows it. "&quot;" in the text comes back as a bare quote, which needs escaping
  // only in values.
  const Case cases[] = {
      {"closing tag only begins with the tag", "<ab>x</abc>", "<ab>x</ab>"},
      {"closing tag in other case", "<Ab>x</aB >", "<Ab>x</Ab>"},
      {"closing tag cut off", "<a>x</a", "<a>x</a>"},
      {"attribute without value", "<a b c=\"1\"/>", "<a b=\"\" c=\"1\"></a>"},
      {"unquoted value runs to the tag end", "<a b=1 c=2>t</a>", "<a b=\"1 c=2\">t</a>"},
      {"spaces after the quote dropped", "<a b=\"  v w\"/>", "<a b=\"v w\"></a>"},
      {"blanks around text dropped", "<a>\n  some text \t\r\n</a>", "<a>some text</a>"},
      {"comments between children", "<a><!-- one --> <b/><!----><c></c></a>",
       "<a><b></b><c></c></a>"},
      {"DOCTYPE does not hide the root", "<!DOCTYPE a><b/><!-- c --><d/>", "<b></b>"},
      {"comment holding a >", "<!-- x > y --><r/>", "<r></r>"},
      {"unterminated comment ends at >", "<!-- x > <r/>", "<r></r>"},
      {"references kept except the written five",
       "<a v=\"&lt;&#65;&nbsp;&amp;amp;&bogus;&#92;x&LT;\">&quot;&gt;&#x41;&#92;</a>",
       "<a v=\"&lt;&#65;&nbsp;&amp;amp;&amp;bogus;\\x&amp;LT;\">\"&gt;&#x41;\\</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FM_XMLNode n;
    ASSERT_TRUE(n.Load(c.text, nullptr, nullptr));
    EXPECT_EQ(Write(n, false), kDecl + c.rewritten);
  }
}

TEST(XmlParser, MalformedInputFails) {
  // A closing tag cut off after its name is accepted, as in "<a>x</a", but a start tag or a
  // self-closing tag must not be cut off by the end of the text.
  const char* cases[] = {
      "",
      "no element",
      "<?xml version=\"1.0\"",
      "<!-- never closed",
      "<!DOCTYPE x",
      "<a",
      "<a ",
      "<a x",
      "<a x=",
      "<a x=\"abc",
      "<a x=\"abc\"",
      "<a/",  // cut after the "/" of a self-closing tag
      "<a x=\"1\"/",
      "<a x/",
      "<r><a/",
      "<a x=\"say \\\"",  // the backslash takes the quote into the value
      "<a b<c>",
      "<a b <c>x</a>",
      "<a>text",
      "<a>text</b>",
      "<a><b></a>",
      "<a><b/>tail</a>",        // text after a child
      "<a><!-- c -->tail</a>",  // text after a comment
      "<a><b/>",
      "<a><!-- c",
      "<>x</>",  // an element without tag is never closed
      "<a><>x</></a>",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // A new node for each text, so that no partial tree from an earlier failure can affect the
    // result.
    FM_XMLNode n;
    EXPECT_FALSE(n.Load(text, nullptr, nullptr));
  }
  FM_XMLNode n;
  EXPECT_FALSE(n.Load(nullptr, nullptr, nullptr));
}

// A backslash before a double quote inside a value stands for the quote.
TEST(XmlParser, BackslashQuoteInValues) {
  struct Case {
    const char* text;
    const char* x;
    const char* y;  // null: no attribute y
  };
  // In the first row each backslash and quote pair yields a quote, and the value ends at the first
  // quote without a backslash. In the row with "&#92;" the character before the closing quote is
  // ";", so the quote closes the value, and decoding then supplies the final backslash. The writer
  // relies on this for values that end in a backslash.
  const Case cases[] = {
      {R"(<a x="say \"hi\"" y="2"/>)", R"(say "hi")", "2"},
      {R"(<a x="\"" y="">t</a>)", R"(")", ""},
      {R"(<a x="ab\"/>)", R"(ab")", nullptr},  // the quote is taken, "/>" ends the value
      {R"(<a x="a\b\\c" y="1"/>)", R"(a\b\\c)", "1"},  // other backslashes stay
      {R"(<a x="C:\dir&#92;" y="1"/>)", R"(C:\dir\)", "1"},
      {R"(<a x="\&quot;"/>)", R"(\")", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FM_XMLNode n;
    ASSERT_TRUE(n.Load(c.text, nullptr, nullptr));
    EXPECT_STREQ(n.GetAttrib("x"), c.x);
    // EXPECT_STREQ accepts two null pointers as equal but not null and "", so this tells a missing
    // y from an empty one.
    EXPECT_STREQ(n.GetAttrib("y"), c.y);
  }
}

TEST(XmlParser, PartialTreeStaysAttached) {
  FM_XMLNode n;
  EXPECT_FALSE(n.Load("<a><b x=\"1\"></b><c>", nullptr, nullptr));
  // The unclosed c counts too: a child is attached to its parent before its closing tag is seen.
  EXPECT_EQ(n.GetCount(), 2u);
  EXPECT_STREQ(n.GetFirst("b", nullptr, nullptr)->GetAttrib("x"), "1");
}

// What the writer writes the parser reads back, and a second cycle is identical.
TEST(XmlParser, RoundTripPreservesValuesAndTexts) {
  // No entry begins or ends with a blank, because the parser drops blanks around text and after an
  // opening quote. Such an entry could not come back unchanged.
  const char* tricky[] = {
      "a \"quoted\" word",
      "ends in a backslash\\",
      "\\",
      "\\\"",
      "two \\\\",
      "fish & chips",
      "&amp; already",
      "&lt;b&gt;",
      "1 < 2 > 0",
      "/>",
      "&#233; &nbsp;",
      "line\nbreak\ttab",
      "it's",
  };
  FM_XMLNode root("root", nullptr);
  for (const char* t : tricky) {
    FM_XMLNode* c = root.MakeChildEnd("item", nullptr);
    c->SetAttrib("v", t);
    // Each item has both text and a child. The writer puts the text first, which matters because
    // the parser rejects text that follows a child.
    c->SetData(t);
    c->MakeChildEnd("leaf", nullptr)->SetAttrib("w", t);
  }
  // With indentation the writer adds a line feed after the text and blanks before the leaf. The
  // parser drops both, so the two modes must load to the same values.
  for (bool indent : {false, true}) {
    SCOPED_TRACE(indent);
    const std::string first = Write(root, indent);
    FM_XMLNode loaded;
    ASSERT_TRUE(loaded.Load(first.c_str(), nullptr, nullptr));
    unsigned pos = 0;
    size_t i = 0;
    for (FM_XMLNode* c = loaded.GetFirst("item", nullptr, &pos); c != nullptr;
         c = loaded.GetNext("item", nullptr, &pos), ++i) {
      // Stops before tricky is read past its end if loading produced too many items; the check
      // after the loop catches too few.
      ASSERT_LT(i, std::size(tricky));
      EXPECT_STREQ(c->GetAttrib("v"), tricky[i]);
      EXPECT_STREQ(c->GetData(), tricky[i]);
      EXPECT_STREQ(c->GetFirst("leaf", nullptr, nullptr)->GetAttrib("w"), tricky[i]);
    }
    EXPECT_EQ(i, std::size(tricky));
    EXPECT_EQ(Write(loaded, indent), first);
  }
}

std::string Repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Shapes that made loading quadratic: the parser's searches and attribute
// lookups stay within a small multiple of the text's length.
TEST(XmlParser, WorkIsLinearInTheText) {
  constexpr int kN = 20000;
  std::string distinct = "<a";
  for (int i = 0; i < kN; ++i) distinct += " n" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  struct Case {
    const char* name;
    std::string text;
    unsigned children;
  };
  // "<!--c>" never reaches a comment end. Searching the rest of the text anew for each of the
  // 20000 copies, 120000 characters in all, would examine about 1.2 billion characters, while the
  // limit below is about 240000.
  const Case cases[] = {
      {"distinct attributes", distinct + "/>", 0},
      {"one attribute repeated", "<a" + Repeat(" X=\"1\" x", kN) + "/>", 0},
      {"comments without end before the element", Repeat("<!--c>", kN) + "<r/>", 0},
      {"comments without end between children", "<r>" + Repeat("<b/><!--c>", kN) + "</r>", kN},
      {"self-closing children without >", "<r>" + Repeat("<a/", kN) + "</r>", kN},
  };
  // Taken by reference because atomics cannot be copied. The counts accumulate over the cases,
  // hence the two values saved before each load.
  auto& work = kvw::xml::Work();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t compared = work.name_comparisons;
    const uint64_t scanned = work.scan_chars;
    FM_XMLNode n;
    ASSERT_TRUE(n.Load(c.text.c_str(), nullptr, nullptr));
    EXPECT_EQ(n.GetCount(), c.children);
    EXPECT_LE(work.name_comparisons - compared, c.text.size());
    // Allows each character to be examined twice on average, whatever the number of elements or
    // comments.
    EXPECT_LE(work.scan_chars - scanned, 2 * c.text.size());
  }

  // The attributes came through in order, and are found by name in any case.
  FM_XMLNode n;
  ASSERT_TRUE(n.Load((distinct + "/>").c_str(), nullptr, nullptr));
  EXPECT_STREQ(n.GetAttrib("N19999"), "19999");
  n.RemoveAttrib("n5");
  EXPECT_EQ(n.GetAttrib("n5"), nullptr);
  n.SetAttrib("n5", "again");
  const char* name = nullptr;
  const char* value = nullptr;
  unsigned pos = 0;
  ASSERT_TRUE(n.GetAttribFirst(&name, &value, &pos));
  EXPECT_STREQ(name, "n0");
  // Starts at one because GetAttribFirst has already delivered n0. One attribute was removed and
  // one added, so the total is still kN.
  unsigned count = 1;
  std::string last;
  for (; n.GetAttribNext(&name, &value, &pos); ++count) last = std::string(name) + "=" + value;
  EXPECT_EQ(count, static_cast<unsigned>(kN));
  EXPECT_EQ(last, "n5=again");  // a removed name comes back at the end
}

// Parsing, copying, writing and destroying each go through 100000 levels. A recursive version of
// any of them would use a stack frame per level and could exhaust the stack.
TEST(XmlParser, DeepNestingNeedsNoStack) {
  constexpr int kDepth = 100000;
  std::string text;
  for (int i = 0; i < kDepth; ++i) text += "<a>";
  for (int i = 0; i < kDepth; ++i) text += "</a>";
  auto* n = new FM_XMLNode;
  ASSERT_TRUE(n->Load(text.c_str(), nullptr, nullptr));
  auto* copy = new FM_XMLNode(n);
  EXPECT_EQ(Write(*copy, false), kDecl + text);
  // The copy is destroyed after its source, so it must not share nodes or strings with it.
  delete n;
  delete copy;
}

TEST(XmlParser, LoadFromFile) {
  kvw::testing::TempDir dir;
  const std::string path = dir.Sub("doc.xml");
  const std::string doc = "<a x=\"1\"><b>t</b></a>";
  ASSERT_TRUE(kvw::testing::WriteFileBytes(path, std::vector<uint8_t>(doc.begin(), doc.end())));
  FM_XMLNode n;
  int error = 0;
  ASSERT_TRUE(n.LoadFromFile(path.c_str(), &error));
  EXPECT_EQ(Write(n, false), kDecl + doc);

  FM_XMLNode missing;
  EXPECT_FALSE(missing.LoadFromFile(dir.Sub("none.xml").c_str(), &error));
  EXPECT_EQ(error, ENOENT);

  const std::string empty = dir.Sub("empty.xml");
  ASSERT_TRUE(kvw::testing::WriteFileBytes(empty, {}));
  // An empty file fails like an empty string, as there is no element in it.
  EXPECT_FALSE(missing.LoadFromFile(empty.c_str(), &error));
}

// A file longer than one buffer of the parser can be is refused before any of
// it is read, with the same error on every target.
TEST(XmlParser, LoadFromFileRefusesHugeFiles) {
  namespace platform = kvw::platform;
  kvw::testing::TempDir dir;
  // The first size is 2147482624, still below INT32_MAX, so the limit must lie lower than that.
  // The second, 3221225472, no longer fits a signed 32-bit integer.
  for (const uint64_t size : {uint64_t{INT32_MAX} - 1023, uint64_t{3} << 30}) {
    SCOPED_TRACE(size);
    const std::string path = dir.Sub("huge.xml");
    {
      platform::OpenOptions options;
      options.access = platform::Access::kReadWrite;
      options.disposition = platform::Disposition::kCreateAlways;
      std::unique_ptr<platform::File> file;
      ASSERT_TRUE(platform::GetEnv()->OpenFile(path, options, &file).ok());
      // The file starts with a complete element, so a refusal must come from its size and not from
      // its content.
      ASSERT_TRUE(file->Write("<a/>", 4).ok());
      ASSERT_TRUE(file->Truncate(size).ok());  // sparse: no disk space taken
    }
    // Installed after the file has been made, so that its counts cover the load alone.
    platform::FaultEnv env;
    platform::ScopedEnv scoped(&env);
    FM_XMLNode n;
    int error = 0;
    EXPECT_FALSE(n.LoadFromFile(path.c_str(), &error));
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(env.Count(platform::FaultOp::kRead), 0u);
  }
}

}  // namespace
