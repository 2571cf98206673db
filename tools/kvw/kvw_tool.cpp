/*
 * Gives commands their shared groundwork: settings, the scrambling key, the library's context,
 * file reading, findings and text formatting. Settings pass through TakeFromEnvironment before the
 * key path goes to InstallKey, which publishes a keyed scrambler through the library's global
 * pointer; UseTaxType likewise writes the library's shared context. Both must run before library
 * code that depends on that state. Checks collect their results in a Findings object, which
 * renders them as text or JSON from a chosen index.
 */
#include "tools/kvw/kvw_tool.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <memory>

#include "foundation/context.h"
#include "foundation/encrypt.h"
#include "platform/env.h"

namespace kvw::tool {

namespace {

// Large enough for any key an application uses; a bigger file is not a key.
constexpr uint64_t kMaxKeyBytes = 1 << 20;

// Lives until the process ends, because g_pCEncrypt keeps pointing at it after InstallKey returns.
Encrypt& Scrambler() {
  static Encrypt scrambler;
  return scrambler;
}

}  // namespace

// A value already in the settings wins; the variable is consulted only for an empty one.
void TakeFromEnvironment(Settings* settings) {
  platform::Env* env = platform::GetEnv();
  std::string value;
  if (settings->root.empty() && env->GetEnvVar(kRootVariable, &value)) settings->root = value;
  if (settings->keyFile.empty() && env->GetEnvVar(kKeyFileVariable, &value)) {
    settings->keyFile = value;
  }
}

// The global pointer is set only after every step has succeeded, so if the first call fails,
// HaveKey stays false. An empty path succeeds without installing anything.
bool InstallKey(const std::string& keyFile, std::string* error) {
  if (keyFile.empty()) return true;
  platform::Env* env = platform::GetEnv();
  std::unique_ptr<platform::File> file;
  platform::OpenOptions o;
  o.access = platform::Access::kRead;
  platform::Status s = env->OpenFile(keyFile, o, &file);
  uint64_t size = 0;
  if (!s.ok() || !file->Size(&size).ok()) {
    *error = "cannot read the key file " + keyFile;
    return false;
  }
  // Accepts 1 to 1,048,576 bytes. Checking before the allocation bounds the buffer and keeps the
  // later narrowing to unsigned lossless.
  if (size == 0 || size > kMaxKeyBytes) {
    *error = "the key file " + keyFile + (size == 0 ? " is empty" : " is too large for a key");
    return false;
  }
  std::vector<unsigned char> key(static_cast<size_t>(size));
  if (!file->ReadExactAt(0, key.data(), key.size()).ok()) {
    *error = "cannot read the key file " + keyFile;
    return false;
  }
  if (!Scrambler().SetKey(key.data(), static_cast<unsigned>(key.size()))) {
    *error = "the key file " + keyFile + " cannot be used as a key";
    return false;
  }
  // Clears this buffer's copy of the key before its memory is released.
  std::fill(key.begin(), key.end(), 0);
  g_pCEncrypt = &Scrambler();
  return true;
}

bool HaveKey() { return g_pCEncrypt != nullptr; }

// The context is shared by the process, so each call replaces the root, type and year that later
// reads will use.
void UseTaxType(const std::string& root, int taxType, int year) {
  Context& ctx = Ctx();
  std::snprintf(ctx.dataRoot, sizeof ctx.dataRoot, "%s", root.c_str());
  ctx.taxType = taxType;
  ctx.taxYear = year;
}

void Findings::Problem(const std::string& file, const std::string& where,
                       const std::string& what) {
  all_.push_back({true, file, where, what});
  ++problems_;
}

void Findings::Note(const std::string& file, const std::string& where, const std::string& what) {
  all_.push_back({false, file, where, what});
}

// A caller can note All().size() before a step and pass it here to get just that step's findings.
// An index at or past the end gives an empty array.
Json Findings::ToJson(size_t from) const {
  Json list = Json::array();
  for (size_t i = from; i < all_.size(); ++i) {
    const Finding& f = all_[i];
    list.push_back(
        {{"severity", f.problem ? "problem" : "note"}, {"file", f.file}, {"where", f.where},
         {"what", f.what}});
  }
  return list;
}

void Findings::Print(std::FILE* out, size_t from) const {
  for (size_t i = from; i < all_.size(); ++i) {
    const Finding& f = all_[i];
    std::fprintf(out, "%s %s%s%s: %s\n", f.problem ? "problem" : "note   ", f.file.c_str(),
                 f.where.empty() ? "" : ": ", f.where.c_str(), f.what.c_str());
  }
}

// Callers should use *bytes only on true: a failed read leaves the buffer already resized.
bool ReadShared(const std::string& path, std::vector<uint8_t>* bytes, std::string* problem) {
  std::unique_ptr<platform::File> file;
  platform::OpenOptions o;
  o.access = platform::Access::kRead;
  o.share = platform::Share::kShared;
  o.disposition = platform::Disposition::kOpenExisting;
  platform::Status s = platform::GetEnv()->OpenFile(path, o, &file);
  if (!s.ok()) {
    const bool missing = s.code == platform::Err::kNotFound || s.code == platform::Err::kPathNotFound;
    *problem = missing ? "missing" : Format("cannot be opened (%s)", platform::ErrName(s.code));
    return false;
  }
  uint64_t size = 0;
  size_t got = 0;
  if (!file->Size(&size).ok() || size > (uint64_t{1} << 31)) {
    *problem = "cannot be read";
    return false;
  }
  bytes->resize(static_cast<size_t>(size));
  if (!file->ReadAt(0, bytes->data(), bytes->size(), &got).ok()) {
    *problem = "cannot be read";
    return false;
  }
  // The shared open does not fix the length, so the buffer is cut to what was actually read.
  bytes->resize(got);
  return true;
}

std::string Format(const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first vsnprintf consumed the argument list, so it must be started again. A result of 255
  // characters still fits the small buffer; 256 needs this second pass, with one extra byte for
  // the terminator.
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  big.resize(static_cast<size_t>(n));
  return big;
}

// The field needs no terminator, since the scan stops at width. For example, "AB", two blanks and
// a zero byte in a width of 6 gives n = 4, trimmed to "AB".
std::string FieldText(const void* field, size_t width) {
  const char* p = static_cast<const char*>(field);
  size_t n = strnlen(p, width);
  while (n > 0 && p[n - 1] == ' ') --n;
  return std::string(p, n);
}

std::string TimeText(int64_t seconds) {
  if (seconds == 0) return "-";
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm* tm = std::localtime(&t);
  // A time that cannot be converted is shown as its plain number of seconds.
  if (tm == nullptr) return std::to_string(seconds);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", tm);
  return text;
}

std::string HexLines(const uint8_t* data, size_t length, const std::string& indent) {
  std::string out;
  for (size_t at = 0; at < length; at += 16) {
    out += indent + Format("%06zx ", at);
    std::string chars;
    for (size_t i = at; i < at + 16; ++i) {
      if (i < length) {
        out += Format(" %02x", data[i]);
        chars += (data[i] >= 32 && data[i] < 127) ? static_cast<char>(data[i]) : '.';
      } else {
        // Pads a short last line so its character column lines up. With 18 bytes, the second line
        // starts at 000010 and has 2 hex pairs and 14 blank cells.
        out += "   ";
      }
    }
    out += "  " + chars + "\n";
  }
  return out;
}

std::string HexString(const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // Where char is signed, bytes from 128 up would compare below 32 and become dots; the cast
    // keeps UTF-8 text intact.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = '.';
  }
  return out;
}

void PrintJson(const Json& document) {
  // Texts of stored records may hold any bytes: those that are not UTF-8 are
  // replaced rather than failing the whole document.
  std::string text = document.dump(2, ' ', false, Json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

// The plain message goes to stderr even with JSON on, leaving stdout to the document alone.
int Fail(const Settings& settings, const char* command, const std::string& file,
         const std::string& message, int status) {
  std::fprintf(stderr, "kvw: %s: %s\n", file.c_str(), message.c_str());
  if (settings.json) PrintJson({{"command", command}, {"file", file}, {"error", message}});
  return status;
}

}  // namespace kvw::tool
