/*
 * Checks the node tree in memory and the exact text the writer makes of it. The tree tests build
 * small documents and look at attribute order, the child walk, removal and deep copies. The writer
 * tests hand Serialize a callback that records its pieces or fails on purpose, and compare
 * recorded output with literal strings, so blanks and line ends are fixed here too. Roots live on
 * the stack and own their children; only detached or copied nodes are deleted by hand.
 */
#include "xml/xml_node.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Collects the writer's output calls.
struct Sink {
  // One entry per output call, so a test can check where the writer splits its text as well as the
  // joined result.
  std::vector<std::string> calls;
  std::string text() const {
    std::string all;
    for (const std::string& c : calls) all += c;
    return all;
  }
};

int Collect(void* context, const char* bytes, unsigned length) {
  static_cast<Sink*>(context)->calls.emplace_back(bytes, length);
  return static_cast<int>(length);
}

// A failed Serialize is reported but does not stop the test; the text collected up to then is
// still returned and compared.
std::string Write(FM_XMLNode& node, bool indent, int depth = 0) {
  Sink sink;
  EXPECT_EQ(node.Serialize(&sink, Collect, indent, depth), 0);
  return sink.text();
}

// Expected in front of parentless nodes only; a node with a parent is written without it.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n";

TEST(XmlNode, AttributesKeepOrderAndCase) {
  FM_XMLNode n("item", "42", nullptr);
  EXPECT_STREQ(n.GetIdent(), "42");
  n.SetAttrib("kind", "long value");
  n.SetAttrib("Flag", nullptr);
  n.SetAttrib("KIND", "s");  // shorter: reuses the pair, keeps its place
  n.SetAttrib("id", "43");   // an existing pair: the ident stays
  EXPECT_STREQ(n.GetAttrib("Kind"), "s");
  EXPECT_STREQ(n.GetAttrib("flag"), "");
  EXPECT_EQ(n.GetAttrib("missing"), nullptr);
  EXPECT_STREQ(n.GetIdent(), "42");

  std::vector<std::string> seen;
  const char* name = nullptr;
  const char* value = nullptr;
  unsigned pos = 0;
  for (bool ok = n.GetAttribFirst(&name, &value, &pos); ok;
       ok = n.GetAttribNext(&name, &value, &pos)) {
    // "(none)" keeps a null value apart from an empty one, which GetAttrib would both show as "".
    seen.push_back(std::string(name) + "=" + (value ? value : "(none)"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"ID=43", "kind=s", "Flag=(none)"}));
  EXPECT_FALSE(n.GetAttribNext(&name, &value, &pos));
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(value, nullptr);

  // Without a position, as for the child walk, both start at the first attribute.
  EXPECT_TRUE(n.GetAttribFirst(&name, &value, nullptr));
  EXPECT_STREQ(name, "ID");
  EXPECT_TRUE(n.GetAttribNext(&name, &value, nullptr));
  EXPECT_STREQ(name, "ID");

  // The ident is held apart from the attributes, so neither the change to "43" nor this removal
  // touches it.
  n.RemoveAttrib("ID");
  EXPECT_EQ(n.GetAttrib("id"), nullptr);
  EXPECT_STREQ(n.GetIdent(), "42");

  // name still points at the "ID" read above, so the final null check proves that a failed walk
  // clears it.
  FM_XMLNode bare("bare", nullptr);
  EXPECT_FALSE(bare.GetAttribFirst(&name, &value, nullptr));
  EXPECT_FALSE(bare.GetAttribNext(&name, &value, nullptr));
  EXPECT_EQ(name, nullptr);
}

TEST(XmlNode, ChildrenByTagAndIdent) {
  FM_XMLNode root("root", nullptr);
  // The list grows as b; b, B; a, b, B; and at last a, b, c, B.
  FM_XMLNode* b = root.MakeChildEnd("b", "1");
  FM_XMLNode* d = root.MakeChildEnd("B", "2");
  FM_XMLNode* a = root.MakeChildBefore("a", nullptr, nullptr);  // before the first child
  FM_XMLNode* c = root.MakeChildAfter("c", nullptr, b);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(b->GetParent(), &root);

  std::vector<FM_XMLNode*> order;
  unsigned pos = 0;
  for (void* o = root.GetFirst(&pos); o != nullptr; o = root.GetNext(&pos)) {
    order.push_back(static_cast<FM_XMLNode*>(o));
  }
  EXPECT_EQ(order, (std::vector<FM_XMLNode*>{a, b, c, d}));

  // pos carries the walk from one call to the next: it passes c, finds "B" because case is
  // ignored, then runs out.
  EXPECT_EQ(root.GetFirst("b", nullptr, &pos), b);
  EXPECT_EQ(root.GetNext("b", nullptr, &pos), d);
  EXPECT_EQ(root.GetNext("b", nullptr, &pos), nullptr);
  EXPECT_EQ(root.GetFirst("b", "2", nullptr), d);
  EXPECT_EQ(root.GetFirst(nullptr, "", nullptr), a);
  EXPECT_EQ(root.GetFirst("a", "1", nullptr), nullptr);  // a has no ident

  // The grandchild gives RemoveThis a subtree to free; c itself survives as an empty node, which
  // is why it is deleted below.
  c->MakeChildEnd("grandchild", nullptr);
  c->RemoveThis();
  EXPECT_EQ(root.GetCount(), 3u);
  EXPECT_EQ(c->GetCount(), 0u);
  EXPECT_EQ(c->GetXmlTag(), nullptr);
  delete c;
}

TEST(XmlNode, DeepCopyIsIndependent) {
  FM_XMLNode parent("p", nullptr);
  FM_XMLNode* src = parent.MakeChildEnd("s", "9");
  src->SetData("text");
  src->SetAttrib("v", nullptr);
  src->MakeChildEnd("k", nullptr)->MakeChildEnd("g", "x")->SetData("deep");

  // The copy points at the parent without being in its child list, so the parent will not free it
  // and the test must.
  auto* copy = new FM_XMLNode(src);
  EXPECT_EQ(copy->GetParent(), &parent);
  EXPECT_EQ(parent.GetCount(), 1u);
  // The source is gone before the copy is written, so a string or child shared between them would
  // show up as a use of freed memory.
  src->RemoveThis();
  delete src;
  EXPECT_EQ(Write(*copy, false),
            "<s ID=\"9\" v>text<k><g ID=\"x\">deep</g></k></s>");  // has a parent: no declaration
  EXPECT_STREQ(copy->GetIdent(), "9");
  delete copy;

  FM_XMLNode empty(static_cast<const FM_XMLNode*>(nullptr));
  EXPECT_EQ(empty.GetXmlTag(), nullptr);
  EXPECT_EQ(empty.GetCount(), 0u);
}

TEST(XmlWriter, LeafWithEscapesInThreeCalls) {
  FM_XMLNode a("a", nullptr);
  a.SetAttrib("x", "1<2");
  a.SetData("fish & chips");
  Sink sink;
  ASSERT_EQ(a.Serialize(&sink, Collect, true, 0), 0);
  // After the declaration a leaf takes three calls: start tag with its attributes, text, and end
  // tag with the line end.
  EXPECT_EQ(sink.calls,
            (std::vector<std::string>{kDecl, "<a x=\"1&lt;2\">", "fish &amp; chips", "</a>\n"}));
}

TEST(XmlWriter, IndentedChildren) {
  FM_XMLNode root("root", nullptr);
  root.MakeChildEnd("child", nullptr);
  EXPECT_EQ(Write(root, true), kDecl + "<root>\n  <child></child>\n</root>\n");
  EXPECT_EQ(Write(root, false), kDecl + "<root><child></child></root>");

  FM_XMLNode* child = root.MakeChildEnd("c2", nullptr);
  child->SetData("t");
  child->MakeChildEnd("leaf", nullptr);
  root.SetData("r");
  // Starting at depth 3, the start tags get 3, 5 and 7 blanks. The end tag of an element with
  // children goes on a new line without indentation, while a leaf keeps its end tag beside its
  // start tag.
  EXPECT_EQ(
      Write(root, true, 3),
      kDecl +
          "   <root>r\n     <child></child>\n     <c2>t\n       <leaf></leaf>\n</c2>\n</root>\n");
}

TEST(XmlWriter, EscapingRules) {
  struct Case {
    const char* in;
    const char* data;
    const char* value;
  };
  // Each input is written both as text and as a value. "&nbsp;" passes in any case but needs its
  // semicolon, and "&amp;" is escaped again, so that loading gives back the stored "&amp;".
  const Case cases[] = {
      {"&#233; &nbsp; &NBSP;", "&#233; &nbsp; &NBSP;", "&#233; &nbsp; &NBSP;"},
      {"a&b &amp; &nbsp", "a&amp;b &amp;amp; &amp;nbsp", "a&amp;b &amp;amp; &amp;nbsp"},
      {"say \"hi\" <b>", "say \"hi\" &lt;b&gt;", "say &quot;hi&quot; &lt;b&gt;"},
      // A final backslash would take the closing quote with it.
      {"C:\\dir\\", "C:\\dir\\", "C:\\dir&#92;"},
      {"a\\\"", "a\\\"", "a\\&quot;"},
  };
  for (const Case& c : cases) {
    FM_XMLNode n("n", nullptr);
    n.SetData(c.in);
    n.SetAttrib("v", c.in);
    EXPECT_EQ(Write(n, false), kDecl + "<n v=\"" + c.value + "\">" + c.data + "</n>");
  }
}

TEST(XmlWriter, StopsAtTheFirstFailure) {
  struct Limited {
    int calls_left;
  } limit{2};
  // Without captures the lambda converts to the plain function pointer Serialize takes, so its
  // counter has to come through the context.
  auto out = [](void* ctx, const char*, unsigned length) {
    auto* l = static_cast<Limited*>(ctx);
    return l->calls_left-- > 0 ? static_cast<int>(length) : -7;
  };
  FM_XMLNode root("r", nullptr);
  root.MakeChildEnd("c", nullptr);
  root.MakeChildEnd("d", nullptr);
  EXPECT_EQ(root.Serialize(&limit, out, true, 0), -7);
  // Two calls succeed and the third fails, taking the counter 2, 1, 0, -1; one more call would
  // leave -2.
  EXPECT_EQ(limit.calls_left, -1);  // nothing was written after the failure
}

TEST(XmlWriter, NullTagAndHugeDepthAreSafe) {
  FM_XMLNode n;
  n.SetData("x");
  EXPECT_EQ(Write(n, false), kDecl + "<>x</>");
  FM_XMLNode a("a", nullptr);
  // Depth is held between 0 and 9,999: 20000 gives 9,999 blanks and -5 gives none.
  const std::string text = Write(a, true, 20000);
  EXPECT_EQ(text, kDecl + std::string(9999, ' ') + "<a></a>\n");
  EXPECT_EQ(Write(a, true, -5), kDecl + "<a></a>\n");
}

}  // namespace
