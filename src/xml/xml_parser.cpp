// FM_XMLNode::Load and LoadFromFile: the parser of the writer's subset.
//
// The parser walks the text once, and every search it makes either consumes
// what it passed over or is not repeated, so loading is linear in the text.
// An element's children are read in a loop that descends into a new child and
// returns to its parent at the child's end, so nesting costs no stack.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "xml/xml_node.h"
#include "xml/xml_text.h"

namespace kvw::xml {

// One load of a text. Besides the element being read it remembers where a
// search for a comment's end last failed: no later comment can end either, so
// a text of unclosed comments is searched once, not once per comment.
class Parser {
 public:
  bool Load(FM_XMLNode* root, const char* text, const char** end);

 private:
  enum class StartTag { kFailed, kOpen, kClosed };

  const char* FindCommentEnd(const char* from);
  const char* SkipDeclaration(const char* lt);
  const char* FindElement(const char* p);
  StartTag ReadStartTag(FM_XMLNode* node, const char** pp);
  static bool ReadData(FM_XMLNode* node, const char** pp);

  const char* no_comment_end_from_ = nullptr;
};

namespace {

const char* SkipBlanks(const char* p) {
  while (IsBlank(*p)) ++p;
  return p;
}

}  // namespace

// The first "-->" at or after from; null when there is none.
const char* Parser::FindCommentEnd(const char* from) {
  if (no_comment_end_from_ != nullptr && from >= no_comment_end_from_) return nullptr;
  const char* close = std::strstr(from, "-->");
  CountWork(Work().scan_chars, close != nullptr ? close - from + 3 : std::strlen(from));
  if (close == nullptr) no_comment_end_from_ = from;
  return close;
}

// At "<!": a comment ends after "-->", anything else (and a comment without
// one) after the next ">". Null when the text ends first.
const char* Parser::SkipDeclaration(const char* lt) {
  if (std::strncmp(lt, "<!--", 4) == 0) {
    if (const char* close = FindCommentEnd(lt + 4)) return close + 3;
  }
  const char* gt = std::strchr(lt + 2, '>');
  return gt != nullptr ? gt + 1 : nullptr;
}

// The "<" that starts the next element, past declarations, processing
// instructions, comments and stray text; null at the end of the text.
const char* Parser::FindElement(const char* p) {
  for (;;) {
    p = std::strchr(p, '<');
    if (p == nullptr) return nullptr;
    if (p[1] == '?') {
      const char* gt = std::strchr(p + 2, '>');
      if (gt == nullptr) return nullptr;
      p = gt + 1;
    } else if (p[1] == '!') {
      p = SkipDeclaration(p);
      if (p == nullptr) return nullptr;
    } else {
      return p;
    }
  }
}

// Reads the start tag of the next element into node. *pp is left at its ">"
// (kOpen) or after it (kClosed, a self-closing element).
Parser::StartTag Parser::ReadStartTag(FM_XMLNode* node, const char** pp) {
  const char* p = FindElement(*pp);
  if (p == nullptr) return StartTag::kFailed;
  const char* tag = ++p;
  while (*p != '\0' && !IsBlank(*p) && *p != '>' && *p != '/') ++p;
  CountWork(Work().scan_chars, p - tag);
  if (!node->SetXmlTag(std::string(tag, p).c_str())) return StartTag::kFailed;

  for (;;) {
    p = SkipBlanks(p);
    // A text that ends inside the tag is malformed, and a "<" here could
    // never be consumed.
    if (*p == '\0' || *p == '<') return StartTag::kFailed;
    if (*p == '>') break;
    if (p[0] == '/' && p[1] == '>') {
      *pp = p + 2;
      return StartTag::kClosed;
    }
    const char* name = p;
    while (*p != '\0' && *p != '=' && !IsBlank(*p) && *p != '/' && *p != '<' && *p != '>') ++p;
    const std::string attr_name(name, p);
    std::string value;
    if (*p == '=') {
      ++p;
      if (*p == '"') ++p;
      while (*p == ' ') ++p;
      // The value runs to a quote, ">" or "/>"; a backslash before a quote
      // stands for the quote.
      std::string raw;
      const char* piece = p;
      for (;; ++p) {
        if (*p == '\0') return StartTag::kFailed;
        if (p[0] == '\\' && p[1] == '"') {
          raw.append(piece, p).push_back('"');
          piece = ++p + 1;
          continue;
        }
        if (*p == '"' || *p == '>' || (p[0] == '/' && p[1] == '>')) break;
      }
      raw.append(piece, p);
      value = Unescape(raw);
      if (*p == '"') ++p;
    }
    if (!attr_name.empty() && !node->PutAttrib(attr_name.c_str(), value.c_str())) {
      return StartTag::kFailed;
    }
    if (*p == '/') {
      // Self-closing; a text that ends here is cut inside the tag.
      if (*++p == '\0') return StartTag::kFailed;
      if (*p == '>') ++p;
      *pp = p;
      return StartTag::kClosed;
    }
    if (*p == '>') break;
  }
  *pp = p;
  return StartTag::kOpen;
}

// After the ">" of a start tag: the element's text up to the next "<", where
// *pp is left. Blanks around the text are not kept.
bool Parser::ReadData(FM_XMLNode* node, const char** pp) {
  const char* start = SkipBlanks(*pp + 1);
  const char* lt = std::strchr(start, '<');
  if (lt == nullptr) return false;
  const char* stop = lt;
  while (stop > start && IsBlank(stop[-1])) --stop;
  if (stop > start) {
    const std::string data = Unescape(std::string_view(start, static_cast<size_t>(stop - start)));
    if (!node->SetData(data.c_str())) return false;
  }
  *pp = lt;
  return true;
}

bool Parser::Load(FM_XMLNode* root, const char* text, const char** end) {
  FM_XMLNode* node = root;  // the element being read
  const char* p = text;
  for (;;) {
    StartTag start = ReadStartTag(node, &p);
    if (start == StartTag::kFailed) return false;
    if (start == StartTag::kOpen && !ReadData(node, &p)) return false;
    bool closed = start == StartTag::kClosed;

    // The content of node, from a "<", until a child starts.
    for (;;) {
      if (closed) {
        if (node == root) {
          if (end != nullptr) *end = p;
          return true;
        }
        node = node->m_pParent;
        p = SkipBlanks(p);
        if (*p != '<') return false;  // also the end of the text
        closed = false;
      }
      if (p[1] == '/') {
        // The closing tag has to begin with the element's tag; an element
        // without tag is never closed.
        const char* tag = node->m_pTag;
        if (tag == nullptr || *tag == '\0' || !StartsWithNoCase(p + 2, tag)) return false;
        const char* gt = std::strchr(p + 2, '>');
        p = gt != nullptr ? gt + 1 : p + std::strlen(p);
        closed = true;
        continue;
      }
      if (p[1] == '!') {
        p = SkipDeclaration(p);
        if (p == nullptr) return false;
        p = SkipBlanks(p);
        if (*p != '<') return false;  // no text after a comment
        continue;
      }
      break;
    }

    // A child starts at p; its start tag gives it its tag.
    auto* child = new FM_XMLNode(nullptr, node);
    if (!node->AppendChild(child)) {
      delete child;
      return false;
    }
    node = child;
  }
}

}  // namespace kvw::xml

namespace {

// The C library's error number for a platform failure.
int ErrnoOf(const kvw::platform::Status& s) {
  using kvw::platform::Err;
  switch (s.code) {
    case Err::kOk:
      return 0;
    case Err::kNotFound:
    case Err::kPathNotFound:
      return ENOENT;
    case Err::kAccessDenied:
    case Err::kSharingViolation:
    case Err::kLockConflict:
      return EACCES;
    case Err::kExists:
      return EEXIST;
    case Err::kDiskFull:
      return ENOSPC;
    case Err::kInvalidArgument:
      return EINVAL;
    case Err::kNoMemory:
      return ENOMEM;
    default:
      return EIO;
  }
}

constexpr int kNoMemoryError = 999;
constexpr size_t kSlack = 1024;

}  // namespace

bool FM_XMLNode::Load(const char* text, const char** end, int* /*error*/) {
  if (text == nullptr) return false;
  try {
    return kvw::xml::Parser().Load(this, text, end);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool FM_XMLNode::LoadFromFile(const char* path, int* error) {
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  if (path == nullptr) {
    *error = EINVAL;
    return false;
  }
  namespace platform = kvw::platform;
  platform::OpenOptions options;
  options.access = platform::Access::kRead;
  options.share = platform::Share::kShared;
  options.disposition = platform::Disposition::kOpenExisting;
  std::unique_ptr<platform::File> file;
  platform::Status s = platform::GetEnv()->OpenFile(path, options, &file);
  uint64_t size = 0;
  if (s.ok()) s = file->Size(&size);
  if (!s.ok()) {
    *error = ErrnoOf(s);
    return false;
  }

  // Room for the file, some growth since its size was taken, and the NUL, in
  // one buffer whose length a signed 32-bit number can hold: the most a 32-bit
  // process could allocate, and the same limit on every target. A longer file
  // is refused before anything is read.
  if (size > uint64_t{INT32_MAX} - kSlack) {
    *error = EFBIG;
    return false;
  }
  const size_t capacity = static_cast<size_t>(size) + kSlack;
  std::unique_ptr<char, decltype(&std::free)> text(static_cast<char*>(std::malloc(capacity)),
                                                   &std::free);
  if (text == nullptr) {
    *error = kNoMemoryError;
    return false;
  }
  size_t total = 0;
  while (total < capacity - 1) {
    size_t got = 0;
    s = file->Read(text.get() + total, capacity - 1 - total, &got);
    if (!s.ok() || got == 0) break;
    total += got;
  }
  file.reset();
  if (total < 1) {
    *error = ErrnoOf(s);
    return false;
  }
  text.get()[total] = '\0';
  return Load(text.get(), nullptr, error);
}
