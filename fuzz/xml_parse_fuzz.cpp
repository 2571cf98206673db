// Feeds arbitrary text to the XML parser. A document that loads must write out
// and load back into the same tree: the second writing equals the first.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "xml/xml_node.h"

namespace {

int Collect(void* context, const char* bytes, unsigned length) {
  static_cast<std::string*>(context)->append(bytes, length);
  return static_cast<int>(length);
}

std::string Write(FM_XMLNode& node, bool indent) {
  std::string out;
  if (node.Serialize(&out, Collect, indent, 0) != 0) std::abort();
  return out;
}

// An element without tag is written as "<>" and can never be closed, so such
// trees are exempt from the round trip.
bool AllTagged(FM_XMLNode* root) {
  std::vector<FM_XMLNode*> pending{root};
  while (!pending.empty()) {
    FM_XMLNode* n = pending.back();
    pending.pop_back();
    const char* tag = n->GetXmlTag();
    if (tag == nullptr || *tag == '\0') return false;
    unsigned pos = 0;
    for (FM_XMLNode* c = n->GetFirst(nullptr, nullptr, &pos); c != nullptr;
         c = n->GetNext(nullptr, nullptr, &pos)) {
      pending.push_back(c);
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Loading is linear in the text, so inputs of any size the fuzzer makes are
  // taken; the seeds include documents of about 20 KB with thousands of
  // attributes, children, unclosed comments and unclosed self-closing tags.
  if (size > 1 << 24) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  FM_XMLNode root;
  const char* end = nullptr;
  if (!root.Load(text.c_str(), &end, nullptr)) return 0;
  if (end < text.c_str() || end > text.c_str() + text.size()) std::abort();
  if (!AllTagged(&root)) return 0;

  for (bool indent : {false, true}) {
    const std::string first = Write(root, indent);
    FM_XMLNode again;
    if (!again.Load(first.c_str(), nullptr, nullptr)) std::abort();
    if (Write(again, indent) != first) std::abort();
  }
  FM_XMLNode copy(&root);
  if (Write(copy, false) != Write(root, false)) std::abort();
  return 0;
}
