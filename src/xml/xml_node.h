// A small XML document model for companion programs: a node has a tag,
// attributes in insertion order, an optional text and child nodes, and knows its
// parent. It parses the subset of XML its writer produces (plus declarations and
// comments) and writes itself through a caller's output function.
//
// Text conventions shared by the writer and the parser, so that a value or text
// stored, written and loaded again comes back as it was stored:
//  - the writer escapes "<" as "&lt;", ">" as "&gt;" and "&" as "&amp;" (except
//    an "&" before "#" or starting "&nbsp;", which the caller meant as a
//    reference), in texts and attribute values alike; in attribute values also
//    '"' as "&quot;", and a backslash that ends the value as "&#92;";
//  - the parser decodes exactly these five references: "&lt;", "&gt;", "&amp;",
//    "&quot;" and "&#92;" (names compared exactly, in texts and values alike),
//    and keeps every other one ("&#233;", "&nbsp;", "&LT;", unknown names) as it
//    stands. (A parser that kept all references would hand "a<b" back as
//    "a&lt;b" after one save and load, and as "a&amp;lt;b" after the next.);
//  - inside an attribute value the parser also reads a backslash before a
//    double quote as that quote: in <n say="a \"b\""/> the value is a "b". So
//    a backslash that ends a value is written as a reference;
//  - blanks around an element's text and spaces at the start of an attribute
//    value are not significant and are dropped on loading.
// Loading takes time linear in the text: attribute names are found through an
// index once an element has more than a few, and comments without an end are
// searched for it only once. The parser works without recursion and keeps texts
// of any length whole; freeing, copying and writing a tree do not recurse
// either, so no depth of nesting can exhaust the stack.
#pragma once

#include "foundation/doubling_array.h"
#include "foundation/export.h"
#include "kvwflat/kvwflat.h"
#include "foundation/obj_array.h"

namespace kvw::xml {
class Parser;
struct AttribIndex;
}  // namespace kvw::xml

// Output function of Serialize: takes length bytes; a negative result is a
// failure, otherwise the number of bytes taken.
typedef int (*FM_XMLOutputFunc)(void* context, const char* bytes, unsigned length);

class KVW_API FM_XMLNode : public CObjArrayEx {
 public:
  FM_XMLNode();
  FM_XMLNode(const char* tag, FM_XMLNode* parent);
  // Also sets the attribute "ID" when id is not null.
  FM_XMLNode(const char* tag, const char* id, FM_XMLNode* parent);
  // Deep copy: tag, data, attributes and the whole subtree; the copy has the
  // source's parent but is not among its children. A null source gives an
  // empty node.
  explicit FM_XMLNode(const FM_XMLNode* source);
  ~FM_XMLNode() override;

  // A member-wise copy would free the strings and children twice; deep copies
  // go through the pointer constructor.
  FM_XMLNode(const FM_XMLNode&) = delete;
  FM_XMLNode& operator=(const FM_XMLNode&) = delete;

  // The array forms iterate over the children as untyped pointers.
  using CObjArrayEx::GetFirst;
  using CObjArrayEx::GetNext;

  // Frees the attributes, the strings and the whole subtree.
  virtual void Clean();
  virtual const char* GetXmlTag();
  // Replaces the tag with a copy (null clears it); true when a tag is set.
  virtual bool SetXmlTag(const char* tag);
  // New child FM_XMLNode(tag, id, this): appended; after anchor (appended when
  // anchor is null); before anchor (before the first child when anchor is
  // null). Null, with nothing created, when it cannot be inserted.
  virtual FM_XMLNode* MakeChildEnd(const char* tag, const char* id);
  virtual FM_XMLNode* MakeChildAfter(const char* tag, const char* id, FM_XMLNode* anchor);
  virtual FM_XMLNode* MakeChildBefore(const char* tag, const char* id, FM_XMLNode* anchor);
  // Replaces the text (null clears it); false only when memory runs out.
  virtual bool SetData(const char* text);
  virtual const char* GetData();
  // The value the attribute named ID (any case) had when it was added.
  virtual const char* GetIdent();
  // Names compare ignoring case; an existing attribute keeps its place. A null
  // value leaves the attribute without value.
  virtual void SetAttrib(const char* name, const char* value);
  // The value, "" for an attribute without value, null when there is no such attribute.
  virtual const char* GetAttrib(const char* name);
  virtual void RemoveAttrib(const char* name);
  // The next child from *pos on whose tag equals tag ignoring case (null: any
  // tag) and, when ident is neither null nor empty, whose ident equals it
  // ignoring case. GetFirst accepts a null pos.
  virtual FM_XMLNode* GetFirst(const char* tag, const char* ident, unsigned* pos);
  virtual FM_XMLNode* GetNext(const char* tag, const char* ident, unsigned* pos);
  // Empties this node and takes it out of its parent's children; the object
  // itself is left to the caller to delete.
  virtual void RemoveThis();
  // Attributes in insertion order (*value null for one without value); false
  // with both outputs null at the end. A null pos, as for the child walk, reads
  // from the first attribute on.
  virtual bool GetAttribFirst(const char** name, const char** value, unsigned* pos);
  virtual bool GetAttribNext(const char** name, const char** value, unsigned* pos);
  // Writes this node and its subtree (a node without parent starts with the XML
  // declaration); with indent each level is indented two more blanks from
  // depth on, up to 9,999. Returns 0, or the first negative result of output.
  virtual int Serialize(void* context, FM_XMLOutputFunc output, bool indent, int depth);
  // Reads one element with its subtree from the zero-terminated text into this
  // node; *end (when given) receives the position after it. False on malformed
  // input; what was read before the fault stays attached. error is not set.
  virtual bool Load(const char* text, const char** end, int* error);
  // Loads the file's first element. On failure *error (when given) is the C
  // library's error number of the open or read, EFBIG for a file longer than
  // 2 GiB - 1 KiB - 1 bytes (refused before reading, on every target), or 999
  // when memory ran out.
  virtual bool LoadFromFile(const char* path, int* error);

  FM_XMLNode* GetParent() { return m_pParent; }
  void SetParent(FM_XMLNode* parent) { m_pParent = parent; }

 protected:
  struct AttribPair {
    char* name;
    char* value;  // null for an attribute without value
  };
  AttribPair* FindAttribPair(const char* name);
  // SetAttrib that tells whether name and value were stored (false only when
  // memory ran out).
  bool PutAttrib(const char* name, const char* value);

  FM_XMLNode* m_pParent;  // not owned
  char* m_pTag;
  kvw::DoublingArray<CObjArrayEx> m_attribs;  // owned AttribPair*, in insertion order
  char* m_pIdent;
  char* m_pData;
  // Attribute names to pairs, made once the node has several attributes; null
  // before (and after memory ran out, when lookups fall back to the array).
  kvw::xml::AttribIndex* m_pAttribIndex;

 private:
  friend class kvw::xml::Parser;
  // Children, like attributes, can come by the hundred thousand from a text:
  // the child table doubles when full instead of growing by its step.
  void PrepareChildSlot();
  bool AppendChild(FM_XMLNode* child);
  FM_XMLNode* InsertNewChild(FM_XMLNode* child, bool inserted);
  void CopyContentFrom(const FM_XMLNode* source);
  void DropAttribIndex();
};

// Buffer record of FM_XMLNode_OutputToBufferCallback. Set overflow to 0, buffer
// and capacity to the caller's memory and used to 0 before writing.
// (FM_XMLNodeOutputBuffer_s is declared in the public header.)

// Opens the file for writing (created or truncated, shared for reading and
// writing); a handle for the other functions, or -1. Handles are large numbers
// that no descriptor or small index equals, and a closed one is not handed out
// again soon: the functions below refuse any other value.
KVW_C_API int FM_XMLNode_OpenOutputFileHandle(const char* path);
// 0, or -1 for an unknown handle or a failed close.
KVW_C_API int FM_XMLNode_CloseOutputFileHandle(int handle);
// Output function for Serialize: context is the handle itself cast to a
// pointer, (void*)(intptr_t)handle. Returns length, or -1 on failure.
KVW_C_API int FM_XMLNode_OutputToFileHandle(void* context, const char* bytes, unsigned length);
// Output function for Serialize: context is an FM_XMLNodeOutputBuffer_s*. Copies
// nothing and returns -1, once and for all, when the text would not fit with
// its NUL; otherwise appends and returns length.
KVW_C_API int FM_XMLNode_OutputToBufferCallback(void* context, const char* bytes, unsigned length);
// 0 when node is null or lacks the attribute; else the 1-based number of the
// first candidate equal to its value ignoring case, or -1 when none is. The
// candidates end with a null pointer; text and ch are not used.
KVW_C_API int FM_XMLNode_CheckAttribute(const char* text, char ch, FM_XMLNode* node,
                                        const char* name, ...);
