// FM_XMLNode::Serialize: the indenting writer.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "xml/xml_node.h"
#include "xml/xml_text.h"

namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n";
// Upper limit for the blanks before a tag, so that deep trees do not make each line grow without
// bound.
constexpr int kMaxIndent = 9999;

// Hands pieces to the caller's output function, one call each, and keeps the
// first failure.
class Writer {
 public:
  Writer(void* context, FM_XMLOutputFunc output) : context_(context), output_(output) {}

  bool Put(const std::string& piece) { return Put(piece.data(), piece.size()); }
  bool Put(const char* bytes, size_t n) {
    if (result_ < 0) return false;
    // The output function takes an unsigned length, so a longer piece fails with -1 instead of
    // being cut short.
    const int r = n > UINT32_MAX ? -1 : output_(context_, bytes, static_cast<unsigned>(n));
    if (r < 0) result_ = r;
    return result_ >= 0;
  }
  int result() const { return result_; }

 private:
  void* context_;
  FM_XMLOutputFunc output_;
  int result_ = 0;
};

// A negative depth gives no blanks, and a depth of 12000 gives 9999.
void AppendIndent(std::string* out, int depth) {
  out->append(static_cast<size_t>(std::clamp(depth, 0, kMaxIndent)), ' ');
}

}  // namespace

// Returns 0 on success, the output function's own negative code when it fails, and -1 without an
// output function or when memory runs out. Pieces already handed over are not taken back.
int FM_XMLNode::Serialize(void* context, FM_XMLOutputFunc output, bool indent, int depth) {
  if (output == nullptr) return -1;
  Writer w(context, output);
  // Only a root gets the declaration, so a subtree can be written into a larger document.
  if (m_pParent == nullptr && !w.Put(kDeclaration, sizeof kDeclaration - 1)) return w.result();

  // Depth-first with an explicit stack: one frame per open element.
  struct Frame {
    FM_XMLNode* node;
    unsigned next_child;
    int depth;
  };
  try {
    std::vector<Frame> open;
    std::string piece;
    // Writes the start tag and the text, then opens a frame; the main loop handles the children.
    auto start = [&](FM_XMLNode* node, int at) {
      piece.clear();
      if (indent) AppendIndent(&piece, at);
      piece.push_back('<');
      if (node->m_pTag != nullptr) piece.append(node->m_pTag);
      unsigned pos = 0;
      while (const auto* pair = static_cast<const AttribPair*>(node->m_attribs.GetNext(&pos))) {
        piece.push_back(' ');
        piece.append(pair->name);
        // A null value leaves the bare name, while an empty one is written as two quotes.
        if (pair->value != nullptr) {
          piece.append("=\"");
          kvw::xml::AppendEscaped(&piece, pair->value, true);
          piece.push_back('"');
        }
      }
      piece.push_back('>');
      if (!w.Put(piece)) return false;
      if (node->m_pData != nullptr) {
        piece.clear();
        kvw::xml::AppendEscaped(&piece, node->m_pData, false);
        if (!w.Put(piece)) return false;
      }
      if (indent && node->m_nCount > 0 && !w.Put("\n", 1)) return false;
      open.push_back({node, 0, at});
      return true;
    };
    auto finish = [&](const Frame& f) {
      piece.clear();
      // With text present, the closing tag gets no blanks before it, even when children put it on
      // a line of its own.
      if (indent && f.node->m_nCount > 0 && f.node->m_pData == nullptr)
        AppendIndent(&piece, f.depth);
      piece.append("</");
      if (f.node->m_pTag != nullptr) piece.append(f.node->m_pTag);
      piece.push_back('>');
      if (indent) piece.push_back('\n');
      return w.Put(piece);
    };

    if (!start(this, depth)) return w.result();
    while (!open.empty()) {
      Frame& top = open.back();
      if (top.next_child < top.node->m_nCount) {
        auto* child = static_cast<FM_XMLNode*>(top.node->m_pSlots[top.next_child++]);
        // Computed before start is called, because start may grow the vector and leave top
        // dangling. The depth stops at INT_MAX instead of overflowing.
        const int child_depth = top.depth > INT_MAX - 2 ? INT_MAX : top.depth + 2;
        if (child != nullptr && !start(child, child_depth)) return w.result();
        continue;
      }
      // Copied because pop_back destroys the frame that top refers to.
      const Frame done = top;
      open.pop_back();
      if (!finish(done)) return w.result();
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}
