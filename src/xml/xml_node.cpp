/*
 * Keeps an XML element as a node that is itself an array of pointers to its children, which it
 * owns and frees. Attributes sit in a second array in the order they were added, and a hash index
 * over their names joins it once there are enough of them. Searches for children walk the array
 * with a position held by the caller, comparing tags and idents without regard to case. Copying
 * and freeing a tree both run as loops, so deep nesting does not use up the call stack.
 */
#include "xml/xml_node.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "xml/xml_text.h"

namespace kvw::xml {
namespace {

// FNV-1a over the lower-case name, to match SameName.
struct NameHash {
  size_t operator()(const char* name) const {
    uint64_t h = 14695981039346656037ull;
    for (const char* p = name; *p != '\0'; ++p) {
      const char c = *p >= 'A' && *p <= 'Z' ? static_cast<char>(*p - 'A' + 'a') : *p;
      // The cast to unsigned keeps a byte above 127 from being sign-extended, which would flip the
      // upper bits of the hash.
      h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    // Mixes the upper half into the lower, so it still counts where size_t has 32 bits and the
    // cast drops the rest.
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

// Attribute names compare ignoring ASCII case; every comparison is counted.
bool SameName(const char* a, const char* b) {
  CountWork(Work().name_comparisons, 1);
  return EqualNoCase(a, b);
}

}  // namespace

// Keys are the pairs' own names, which live as long as their pairs.
struct AttribIndex {
  struct Equal {
    bool operator()(const char* a, const char* b) const { return SameName(a, b); }
  };
  // The values are AttribPair pointers, cast back in FindAttribPair. The index owns neither names
  // nor pairs, so an entry has to go before its pair is freed.
  std::unordered_map<const char*, void*, NameHash, Equal> pairs;
};

}  // namespace kvw::xml

using kvw::xml::DupString;
using kvw::xml::EqualNoCase;
using kvw::xml::SameName;

namespace {

// An element gets its index once it holds this many attributes; below, a walk
// over the array is as quick.
constexpr unsigned kIndexFrom = 8;
constexpr unsigned kChildGrowth = 100;

// Replaces *slot by a copy of text, reusing the old memory when it is long
// enough. False only when memory runs out (the old text then stays).
bool AssignString(char** slot, const char* text) {
  if (text == nullptr) {
    std::free(*slot);
    *slot = nullptr;
    return true;
  }
  const size_t n = std::strlen(text);
  // Compares with the current text, not with the size of the block. After "abcdef" is replaced by
  // "abc", storing "abcde" allocates again.
  if (*slot != nullptr && std::strlen(*slot) >= n) {
    // memmove, because text may point into the very string being replaced, for example at its
    // tail.
    std::memmove(*slot, text, n + 1);
    return true;
  }
  char* copy = DupString(text);
  if (copy == nullptr) return false;
  std::free(*slot);
  *slot = copy;
  return true;
}

}  // namespace

FM_XMLNode::FM_XMLNode()
    : m_pParent(nullptr),
      m_pTag(nullptr),
      m_pIdent(nullptr),
      m_pData(nullptr),
      m_pAttribIndex(nullptr) {}

// Setting the parent does not enter the node in the parent's child array; whoever creates it has
// to insert it as well.
FM_XMLNode::FM_XMLNode(const char* tag, FM_XMLNode* parent) : FM_XMLNode() {
  m_pParent = parent;
  m_pTag = DupString(tag);
}

FM_XMLNode::FM_XMLNode(const char* tag, const char* id, FM_XMLNode* parent)
    : FM_XMLNode(tag, parent) {
  if (id != nullptr) SetAttrib("ID", id);
}

// The copy gets the source's parent pointer but is not added to that parent's children. Pairs are
// taken from the back of the list, yet child order is kept, because one pass of the inner loop
// appends all children of a node.
FM_XMLNode::FM_XMLNode(const FM_XMLNode* source) : FM_XMLNode() {
  if (source == nullptr) return;
  m_pParent = source->m_pParent;
  // Breadth of work instead of depth of calls: each pending pair is a copy
  // whose children are still to be made.
  std::vector<std::pair<const FM_XMLNode*, FM_XMLNode*>> pending;
  try {
    CopyContentFrom(source);
    pending.emplace_back(source, this);
    while (!pending.empty()) {
      auto [from, to] = pending.back();
      pending.pop_back();
      for (unsigned i = 0; i < from->m_nCount; ++i) {
        const auto* child = static_cast<const FM_XMLNode*>(from->m_pSlots[i]);
        auto* copy = new FM_XMLNode(child->m_pTag, to);
        copy->CopyContentFrom(child);
        if (!to->AppendChild(copy)) {
          delete copy;
          continue;
        }
        // The copy already belongs to its holder here. If the list cannot grow, the node stays in
        // the tree without children and is not leaked.
        pending.emplace_back(child, copy);
      }
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: the copy keeps what could be made.
  }
}

void FM_XMLNode::CopyContentFrom(const FM_XMLNode* source) {
  // Child copies arrive with their tag set by the constructor; only the top node still needs one.
  if (source->m_pTag != nullptr && m_pTag == nullptr) m_pTag = DupString(source->m_pTag);
  m_pData = DupString(source->m_pData);
  // Iterating does not change the source's attribute array.
  auto& attribs = const_cast<kvw::DoublingArray<CObjArrayEx>&>(source->m_attribs);
  unsigned pos = 0;
  while (pos < attribs.GetCount()) {
    const auto* pair = static_cast<const AttribPair*>(attribs.GetNext(&pos));
    // Adding the ID attribute this way also fills m_pIdent, which is why that field is not copied
    // separately.
    SetAttrib(pair->name, pair->value);
  }
}

FM_XMLNode::~FM_XMLNode() { Clean(); }

// Leaves the node empty but usable, with its own parent pointer untouched. With children A
// (holding A1) and B, the order of deletion is B, A1, A.
void FM_XMLNode::Clean() {
  // Frees the subtree without recursion and without allocating: each node's
  // last child is taken out and visited with its holder remembered in its
  // parent field, and a node is deleted once it has no children left.
  FM_XMLNode* node = this;
  for (;;) {
    if (node->m_nCount > 0) {
      auto* child = static_cast<FM_XMLNode*>(node->m_pSlots[--node->m_nCount]);
      node->m_pSlots[node->m_nCount] = nullptr;
      if (child == nullptr) continue;
      child->m_pParent = node;
      node = child;
      continue;
    }
    if (node == this) break;
    // Read before the delete, as the field goes with the node. The destructor calls Clean again,
    // but the node has no children by then, so the calls nest no deeper than that.
    FM_XMLNode* holder = node->m_pParent;
    delete node;
    node = holder;
  }
  CObjArray::Cleanup();
  // PrepareChildSlot may have raised the step to the size of a large array; this brings it back.
  m_nGrowBy = kChildGrowth;

  // The index keys point at the names freed below, so it has to go first.
  DropAttribIndex();
  unsigned pos = 0;
  while (auto* pair = static_cast<AttribPair*>(m_attribs.GetNext(&pos))) {
    std::free(pair->name);
    std::free(pair->value);
    std::free(pair);
  }
  m_attribs.Cleanup();
  std::free(m_pTag);
  std::free(m_pIdent);
  std::free(m_pData);
  // Cleared so that Clean can run a second time, as it does when the destructor follows
  // RemoveThis.
  m_pTag = m_pIdent = m_pData = nullptr;
}

const char* FM_XMLNode::GetXmlTag() { return m_pTag; }

bool FM_XMLNode::SetXmlTag(const char* tag) {
  // Copied before the old tag is freed, so the argument may be the node's own tag. If no copy
  // results, the node is left without a tag and the result is false.
  char* copy = DupString(tag);
  std::free(m_pTag);
  m_pTag = copy;
  return m_pTag != nullptr;
}

void FM_XMLNode::PrepareChildSlot() {
  // The step follows the current capacity, so it must be set before each insertion. Up to a
  // capacity of 100 it is 100; at 400 it is 400, which doubles the array and keeps reallocations
  // rare for long child lists.
  m_nGrowBy = m_nCapacity > kChildGrowth ? m_nCapacity : kChildGrowth;
}

bool FM_XMLNode::AppendChild(FM_XMLNode* child) {
  PrepareChildSlot();
  return AddObj(child);
}

// Takes the outcome of the insertion. A child that found no slot has no owner, so it is deleted
// here and the caller gets null.
FM_XMLNode* FM_XMLNode::InsertNewChild(FM_XMLNode* child, bool inserted) {
  if (inserted) return child;
  delete child;
  return nullptr;
}

FM_XMLNode* FM_XMLNode::MakeChildEnd(const char* tag, const char* id) {
  auto* child = new (std::nothrow) FM_XMLNode(tag, id, this);
  if (child == nullptr) return nullptr;
  return InsertNewChild(child, AppendChild(child));
}

FM_XMLNode* FM_XMLNode::MakeChildAfter(const char* tag, const char* id, FM_XMLNode* anchor) {
  auto* child = new (std::nothrow) FM_XMLNode(tag, id, this);
  if (child == nullptr) return nullptr;
  PrepareChildSlot();
  return InsertNewChild(child, InsertObjAfter(child, anchor));
}

FM_XMLNode* FM_XMLNode::MakeChildBefore(const char* tag, const char* id, FM_XMLNode* anchor) {
  auto* child = new (std::nothrow) FM_XMLNode(tag, id, this);
  if (child == nullptr) return nullptr;
  // Without an anchor the new child goes in front of the first one. In a node without children
  // there is no such slot to read, and null is passed on.
  void* before = anchor != nullptr ? anchor : (m_nCount > 0 ? m_pSlots[0] : nullptr);
  PrepareChildSlot();
  return InsertNewChild(child, InsertObjBefore(child, before));
}

bool FM_XMLNode::SetData(const char* text) { return AssignString(&m_pData, text); }

// The text stays the node's own. A later SetData may overwrite it in place or free it, so callers
// should not hold on to the pointer.
const char* FM_XMLNode::GetData() { return m_pData; }

const char* FM_XMLNode::GetIdent() { return m_pIdent; }

void FM_XMLNode::DropAttribIndex() {
  delete m_pAttribIndex;
  m_pAttribIndex = nullptr;
}

FM_XMLNode::AttribPair* FM_XMLNode::FindAttribPair(const char* name) {
  if (name == nullptr) return nullptr;
  // Once an index exists the array is no longer searched, so the index must hold every pair.
  // PutAttrib and RemoveAttrib keep the two in step.
  if (m_pAttribIndex != nullptr) {
    const auto it = m_pAttribIndex->pairs.find(name);
    return it != m_pAttribIndex->pairs.end() ? static_cast<AttribPair*>(it->second) : nullptr;
  }
  unsigned pos = 0;
  while (auto* pair = static_cast<AttribPair*>(m_attribs.GetNext(&pos))) {
    if (SameName(pair->name, name)) return pair;
  }
  return nullptr;
}

void FM_XMLNode::SetAttrib(const char* name, const char* value) { PutAttrib(name, value); }

bool FM_XMLNode::PutAttrib(const char* name, const char* value) {
  if (name == nullptr) return false;
  if (AttribPair* pair = FindAttribPair(name)) return AssignString(&pair->value, value);
  auto* pair = static_cast<AttribPair*>(std::malloc(sizeof(AttribPair)));
  if (pair == nullptr) return false;
  pair->name = DupString(name);
  pair->value = DupString(value);
  // A null value is allowed and stays null; only a failed copy of a real value counts as an error.
  // On failure the half-made pair is freed and the array is unchanged.
  if (pair->name == nullptr || (value != nullptr && pair->value == nullptr) ||
      !m_attribs.AddObj(pair)) {
    std::free(pair->name);
    std::free(pair->value);
    std::free(pair);
    return false;
  }
  // The index follows the array; without memory for it, lookups walk the array.
  try {
    if (m_pAttribIndex != nullptr) {
      m_pAttribIndex->pairs.emplace(pair->name, pair);
    } else if (m_attribs.GetCount() >= kIndexFrom) {
      auto index = std::make_unique<kvw::xml::AttribIndex>();
      index->pairs.reserve(m_attribs.GetCount() * 2);
      unsigned pos = 0;
      while (auto* held = static_cast<AttribPair*>(m_attribs.GetNext(&pos))) {
        index->pairs.emplace(held->name, held);
      }
      m_pAttribIndex = index.release();
    }
  } catch (const std::bad_alloc&) {
    // An index lacking the new pair would hide it from lookups, so it is dropped altogether. The
    // next attribute added tries to build it again.
    DropAttribIndex();
  }
  // A newly added ID is also kept in m_pIdent, so that GetNext can compare idents without an
  // attribute lookup.
  if (value != nullptr && EqualNoCase(name, "ID")) {
    char* ident = DupString(value);
    if (ident == nullptr) return false;
    std::free(m_pIdent);
    m_pIdent = ident;
  }
  return true;
}

const char* FM_XMLNode::GetAttrib(const char* name) {
  const AttribPair* pair = FindAttribPair(name);
  if (pair == nullptr) return nullptr;
  // Null means the attribute is absent, while one stored without a value reads as an empty string.
  return pair->value != nullptr ? pair->value : "";
}

void FM_XMLNode::RemoveAttrib(const char* name) {
  AttribPair* pair = FindAttribPair(name);
  if (pair == nullptr) return;
  // Must come before the name is freed, because the erase hashes and compares it. The index is
  // kept even when fewer than eight attributes remain.
  if (m_pAttribIndex != nullptr) m_pAttribIndex->pairs.erase(pair->name);
  m_attribs.RemoveObj(pair);
  std::free(pair->name);
  std::free(pair->value);
  std::free(pair);
}

FM_XMLNode* FM_XMLNode::GetFirst(const char* tag, const char* ident, unsigned* pos) {
  unsigned local = 0;
  if (pos == nullptr) pos = &local;
  *pos = 0;
  return GetNext(tag, ident, pos);
}

// The position is the slot to look at next: after a match in slot 2 it is 3, and the next call
// goes on from there. With a null position the search starts at slot 0 on each call.
FM_XMLNode* FM_XMLNode::GetNext(const char* tag, const char* ident, unsigned* pos) {
  unsigned local = 0;
  if (pos == nullptr) pos = &local;
  // An empty ident filters nothing, like a null one. An empty tag does filter, since only a null
  // tag matches every child.
  const bool by_ident = ident != nullptr && *ident != '\0';
  while (*pos < m_nCount) {
    auto* child = static_cast<FM_XMLNode*>(m_pSlots[(*pos)++]);
    if (child == nullptr) continue;
    if (tag != nullptr && (child->m_pTag == nullptr || !EqualNoCase(child->m_pTag, tag))) continue;
    if (by_ident && (child->m_pIdent == nullptr || !EqualNoCase(child->m_pIdent, ident))) {
      continue;
    }
    return child;
  }
  return nullptr;
}

void FM_XMLNode::RemoveThis() {
  // Clean leaves this node's parent pointer alone, so it can still be used to take the node out of
  // the parent's array.
  Clean();
  if (m_pParent != nullptr) m_pParent->RemoveObj(this);
}

bool FM_XMLNode::GetAttribFirst(const char** name, const char** value, unsigned* pos) {
  unsigned local = 0;
  if (pos == nullptr) pos = &local;
  *pos = 0;
  return GetAttribNext(name, value, pos);
}

// Both outputs are always written, and become null at the end of the list. An attribute stored
// without a value gives a null value here, so the return value, not the value pointer, tells
// whether one was found.
bool FM_XMLNode::GetAttribNext(const char** name, const char** value, unsigned* pos) {
  unsigned local = 0;
  if (pos == nullptr) pos = &local;
  const auto* pair = static_cast<const AttribPair*>(m_attribs.GetNext(pos));
  *name = pair != nullptr ? pair->name : nullptr;
  *value = pair != nullptr ? pair->value : nullptr;
  return pair != nullptr;
}
