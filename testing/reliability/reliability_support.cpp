/*
 * Builds a data root for tests, copies it, opens the library on it and turns its contents into a
 * map of named byte strings that can be compared. BuildRoot and CopyTree work on plain files,
 * while TakeImage and WalkDatabaseNumbers read through the process-wide g_pCKvDb and so come
 * between Library::Start and Library::Stop. Images go to NoneOf straight from memory or by way of
 * SaveImage and LoadImage, which use a text form. VerifyRoot exchanges the process-wide
 * g_pCEncrypt for the length of its run.
 */
#include "testing/reliability/reliability_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "clientdb/kv_db.h"
#include "family/family_file.h"
#include "family/kv_file.h"
#include "family/kv_file_format.h"
#include "family/client_lock_mgr.h"
#include "foundation/context.h"
#include "foundation/encrypt.h"
#include "foundation/record_pack.h"
#include "member/keyword_area.h"
#include "member/record_codec.h"
#include "platform/path.h"
#include "recmgr/btrv_ex.h"
#include "recmgr/cbtrv.h"
#include "summary/sum_file.h"
#include "testing/file_util.h"
#include "tools/kvw/commands.h"
#include "tools/kvw/fixture/data_root_builder.h"

namespace kvw::reliability {

using platform::GetEnv;
using platform::JoinPath;

namespace {

std::string TypeFolder(const std::string& root) { return JoinPath(root, "T1"); }
std::string YearFolder(const std::string& root) {
  return JoinPath(TypeFolder(root), std::to_string(kYear));
}

// The size test comes first because s.size() - end.size() would wrap around for a name shorter
// than the ending.
bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Sorted by name, so that CopyTree and TakeImage go through a folder in the same order whatever
// order the listing has, and a failing image names the same file each time.
std::vector<platform::DirEntry> Files(const std::string& dir) {
  std::vector<platform::DirEntry> entries;
  GetEnv()->ListDir(dir, "*", &entries);
  std::sort(entries.begin(), entries.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Every section of a family file; packed ones unpacked whole.
bool FamilyImage(const std::string& path, const std::string& name, Image* image,
                 std::string* problem) {
  CKVFile file;
  if (!file.Init(path.c_str(), kYear, false, false)) {
    *problem = name + ": cannot be opened";
    return false;
  }
  // The first call passes no buffer and only asks for the number of entries; a count still at 0 is
  // caught below. The second call fills the entries.
  int count = 0;
  file.ReadDirectory(nullptr, nullptr, &count, 0, nullptr);
  std::vector<kvfile::DirEntry> entries(static_cast<size_t>(count) + 1);
  if (count <= 0 || !file.ReadDirectory(nullptr, entries.data(), &count, count + 1, nullptr)) {
    *problem = name + ": directory cannot be read (" + std::to_string(file.GetErrorCode()) + ")";
    return false;
  }
  for (int i = 0; i < count; ++i) {
    const kvfile::DirEntry& e = entries[static_cast<size_t>(i)];
    if (!e.Used()) continue;
    const int section = static_cast<int>(e.Section());
    std::vector<uint8_t> bytes(static_cast<size_t>(e.Length()));
    unsigned got = 0;
    // A read that succeeds but returns fewer bytes than the directory entry promises is a failure
    // too.
    if (!file.ReadSection(section, bytes.data(), static_cast<unsigned>(bytes.size()), &got) ||
        got != bytes.size()) {
      *problem = name + ": section " + std::to_string(section) + " cannot be read";
      return false;
    }
    const std::string key = "fam " + name + " " + std::to_string(section);
    // These two sections enter the image as stored. The others are unpacked first, so that what is
    // compared is their content and not the way it was packed.
    if (section == 4 || section == 14) {  // the version stamp and the audit stream
      (*image)[key] = bytes;
      continue;
    }
    // DataLength is given only a pointer, so the header has to be known to be there before it is
    // called.
    if (bytes.size() < kRecHeaderSize) {
      *problem = name + ": section " + std::to_string(section) + " is shorter than a header";
      return false;
    }
    // Room for the header plus the data length taken from it; the buffer is cut to the length
    // actually unpacked before it is stored.
    std::vector<uint8_t> plain(size_t{codec::DataLength(bytes.data())} + kRecHeaderSize);
    unsigned length = 0;
    int code = 0;
    if (!codec::UnpackWhole(bytes.data(), static_cast<unsigned>(bytes.size()), plain.data(),
                            static_cast<unsigned>(plain.size()), &length, &code)) {
      *problem = name + ": section " + std::to_string(section) + " does not unpack whole (code " +
                 std::to_string(code) + ")";
      return false;
    }
    plain.resize(length);
    (*image)[key] = plain;
  }
  return true;
}

// Goes through whole slots only: a file of two and a half slots yields slots 0 and 1, and the tail
// is ignored. All-zero slots are left out, so a file that merely grew by zeroed slots gives the
// same image as before.
void SummaryImage(const std::string& path, const std::string& name, Image* image) {
  const std::vector<uint8_t> bytes = testing::ReadFileBytes(path);
  for (size_t slot = 0; (slot + 1) * kSumSlotSize <= bytes.size(); ++slot) {
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(slot * kSumSlotSize);
    const auto last = first + kSumSlotSize;
    if (std::all_of(first, last, [](uint8_t b) { return b == 0; })) continue;
    (*image)["sum " + name + " " + std::to_string(slot)] = std::vector<uint8_t>(first, last);
  }
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// Reverses Hex two digits at a time: "0aff" becomes {10, 255}. An empty string is valid and gives
// no bytes, while an odd length is refused before *bytes is touched.
bool FromHex(const std::string& s, std::vector<uint8_t>* bytes) {
  if (s.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
    bytes->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace

bool BuildRoot(const std::string& root, int families, const std::string& keyFile,
               std::string* error) {
  tool::fixture::RootSpec spec;
  spec.families = families;
  // The workstation test counts on this number: it takes the heads to be at kFirstClient + family
  // * 3, so family 2 has head 1006.
  spec.membersPerFamily = 3;
  spec.years = {kYear};
  spec.firstClient = kFirstClient;
  spec.yearlyBytes = 900;
  tool::fixture::DataRootBuilder builder(root);
  if (!builder.Build(spec, error)) return false;
  // The same Key() that Library passes to KVFlat_InitEx, so VerifyRoot, when given this file,
  // works with the key the library used.
  const std::vector<unsigned char> key = tool::fixture::DataRootBuilder::Key();
  return testing::WriteFileBytes(keyFile, std::vector<uint8_t>(key.begin(), key.end()));
}

// Makes the target folder before anything is copied into it and calls itself for subfolders. The
// first failure ends the copy and leaves what was copied so far.
bool CopyTree(const std::string& from, const std::string& to) {
  platform::Env* env = GetEnv();
  if (!env->CreateDirs(to).ok()) return false;
  for (const platform::DirEntry& e : Files(from)) {
    const std::string a = JoinPath(from, e.name), b = JoinPath(to, e.name);
    if (e.is_dir ? !CopyTree(a, b) : !env->CopyFile(a, b, false).ok()) return false;
  }
  return true;
}

// Owns what FlatInit_t points to: the database, the root path and the key. They sit on the heap
// behind files_, so their addresses stay the same until Stop has closed the library.
struct Library::Files {
  CBtrvEx db;
  std::string root;
  std::vector<unsigned char> key = tool::fixture::DataRootBuilder::Key();
};

// Constructor and destructor are defined here, after Files, because unique_ptr needs the complete
// type to destroy it.
Library::Library() = default;
Library::~Library() { Stop(); }

// Stops an earlier run first, so one object can be started again on another root. After a false
// return files_ stays set, and the next Stop or the destructor cleans up.
bool Library::Start(const std::string& root, const char* user, bool audit) {
  Stop();
  files_ = std::make_unique<Files>();
  files_->root = root;
  const std::string dbPath = JoinPath(TypeFolder(root), "KV1DB");
  if (files_->db.Init(dbPath.c_str(), 0, nullptr) != 0) return false;
  FlatInit_t init{};
  init.rootPath = files_->root.c_str();
  init.taxType = 1;
  init.taxYear = kYear;
  init.clientDb = &files_->db;
  init.key = files_->key.data();
  init.keyLen = static_cast<int32_t>(files_->key.size());
  init.userId = user;
  init.appNumber = 7;
  init.auditEvents = audit ? 1 : 0;
  init.auditSysEvents = audit ? 1 : 0;
  return KVFlat_InitEx(&init) == 1;
}

// The order matters: KVFlat_Close runs while the database it was given still exists, then the
// database goes, then the record manager is reset. With nothing started it does nothing, so
// repeated calls do no harm.
void Library::Stop() {
  if (!files_) return;
  KVFlat_Close();
  files_.reset();
  ::ResetBtrv();
}

// Writes the settings file and then opens it with writing denied to others; the write has to come
// first. Text that is too long is cut, the user to 4 characters, and the zeroed buffer pads
// shorter text. User "W003" gets KV#UW003.SET.
bool Instance::Start(const std::string& root, const char* user, const char* description) {
  std::vector<uint8_t> settings(1000, 0);
  std::memcpy(settings.data() + CClientLockMgr::kDescriptionOffset, description,
              std::min<size_t>(std::strlen(description), CClientLockMgr::kDescriptionLength));
  std::memcpy(settings.data() + CClientLockMgr::kUserIdOffset, user,
              std::min<size_t>(std::strlen(user), 4));
  const std::string path = JoinPath(TypeFolder(root), std::string("KV#U") + user + ".SET");
  if (!testing::WriteFileBytes(path, settings)) return false;
  platform::OpenOptions o;
  o.access = platform::Access::kRead;
  o.share = platform::Share::kDenyWrite;
  o.disposition = platform::Disposition::kOpenExisting;
  return GetEnv()->OpenFile(path, o, &held_).ok();
}

bool TakeImage(const std::string& root, Image* image, std::string* problem) {
  image->clear();
  // The order of the tests counts: a leftover .new or .tmp file is noted even when it is empty, by
  // its presence and not its content. Whatever matches no earlier test must read as a family file,
  // or the image fails.
  for (const platform::DirEntry& e : Files(YearFolder(root))) {
    const std::string path = JoinPath(YearFolder(root), e.name);
    if (e.name.rfind("KVSUM.", 0) == 0) {
      SummaryImage(path, e.name, image);
    } else if (EndsWith(e.name, ".new") || EndsWith(e.name, ".tmp")) {
      (*image)["left " + e.name] = {1};
    } else if (e.size == 0) {
      continue;  // an empty file is a family file still to be made
    } else if (!FamilyImage(path, e.name, image, problem)) {
      return false;
    }
  }
  if (g_pCKvDb == nullptr) {
    *problem = "no client database";
    return false;
  }
  KvDbRec_t rec{};
  int32_t position = 0;
  // Entries are keyed by client number, so of two records with the same number only the later one
  // remains in the image; WalkDatabaseNumbers is what counts such repeats.
  for (int rc = g_pCKvDb->StepFirst(&rec, 0, nullptr, &position); rc == 0;
       rc = g_pCKvDb->StepNext(&rec, 0, nullptr, &position)) {
    const auto* p = reinterpret_cast<const uint8_t*>(&rec);
    (*image)["db " + std::to_string(rec.clientId)] = std::vector<uint8_t>(p, p + sizeof rec);
  }
  // The locks as the lock manager reads them.
  CClientLockMgr locks;
  // All locks go under the single key "locks", one after another in the order the manager returns
  // them. With no lock held the key is absent, which NoneOf treats as a state of its own.
  tagClientLock_t lock{};
  std::vector<uint8_t> held;
  for (bool more = locks.GetFirstLock(&lock); more; more = locks.GetNextLock(&lock)) {
    const auto* p = reinterpret_cast<const uint8_t*>(&lock);
    held.insert(held.end(), p, p + sizeof lock);
  }
  if (!held.empty()) (*image)["locks"] = held;
  return true;
}

// One line per entry: key, tab, hex digits. Hex can hold neither tab nor line break, so LoadImage
// can split at the first tab as long as keys hold neither. The map's order makes equal images give
// equal text.
bool SaveImage(const std::string& path, const Image& image) {
  std::ostringstream out;
  for (const auto& [key, bytes] : image) out << key << '\t' << Hex(bytes) << '\n';
  const std::string text = out.str();
  return testing::WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

bool LoadImage(const std::string& path, Image* image) {
  const std::vector<uint8_t> bytes = testing::ReadFileBytes(path);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  image->clear();
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || !FromHex(line.substr(tab + 1), &(*image)[line.substr(0, tab)]))
      return false;
  }
  return true;
}

// Judges each key on its own, so a root with one key as in the first state and another as in the
// second passes. If the states hold x={1} and x={2}, then x={3} is reported as "x" and no x at all
// as "x (missing)"; a further state without x would accept its absence.
std::vector<std::string> NoneOf(const std::vector<Image>& states, const Image& now) {
  std::map<std::string, int> keys;
  for (const auto& entry : now) keys[entry.first] = 0;
  for (const Image& i : states) {
    for (const auto& entry : i) keys[entry.first] = 0;
  }
  std::vector<std::string> wrong;
  for (const auto& entry : keys) {
    auto n = now.find(entry.first);
    bool found = false;
    for (const Image& i : states) {
      auto it = i.find(entry.first);
      if (it == i.end() ? n == now.end() : n != now.end() && n->second == it->second) {
        found = true;
        break;
      }
    }
    if (!found) wrong.push_back(entry.first + (n == now.end() ? " (missing)" : ""));
  }
  return wrong;
}

std::vector<std::string> VerifyRoot(const std::string& root, const std::string& keyFile) {
  std::vector<std::string> problems;
  std::string error;
  // The caller's key object is set aside while the key from keyFile is in use, and put back on
  // both ways out.
  Encrypt* previous = g_pCEncrypt;
  g_pCEncrypt = nullptr;
  if (!tool::InstallKey(keyFile, &error)) {
    g_pCEncrypt = previous;
    // A key that cannot be installed comes back as the only problem, so a caller expecting an
    // empty list still notices it.
    return {error};
  }
  tool::Settings settings;
  settings.root = root;
  settings.quiet = true;
  tool::VerifyResult result;
  tool::Verify(settings, &result);
  for (const tool::Finding& f : result.findings.All()) {
    if (f.problem) problems.push_back(f.file + ": " + f.where + ": " + f.what);
  }
  g_pCEncrypt = previous;
  return problems;
}

DatabaseNumbers WalkDatabaseNumbers() {
  DatabaseNumbers n;
  std::set<int32_t> ids;
  std::set<uint32_t> seqs;
  KvDbRec_t r{};
  int32_t position = 0;
  for (int rc = g_pCKvDb->StepFirst(&r, 0, nullptr, &position); rc == 0;
       rc = g_pCKvDb->StepNext(&r, 0, nullptr, &position)) {
    // A record that repeats both numbers counts once. ids holds each client number once, so
    // repeats do not raise the number of clients.
    if (!ids.insert(r.clientId).second || !seqs.insert(r.sumRecSeqNum).second) ++n.duplicates;
  }
  n.clients = ids.size();
  return n;
}

// Reads into a buffer of 70000 bytes and cuts it to the length reported. A record of length zero
// looks the same to the caller as a failed read.
std::vector<uint8_t> FlatRecord(CFamFile* handle, int32_t member, int type, int plan) {
  std::vector<uint8_t> buf(70000);
  unsigned length = 0;
  int err = 0;
  if (KVFlat_GetRec(handle, member, type, plan, buf.data(), static_cast<unsigned>(buf.size()),
                    &length, &err) != 1) {
    return {};
  }
  buf.resize(length);
  return buf;
}

// Starts with 20 zero bytes, the offset at which the workstation test begins reading keyword
// entries, then adds entries 100, 103, 106 and so on. The size is checked before each entry, so
// the result may run past `bytes` by part of the last one; 20 or less gives just the zeros.
std::vector<uint8_t> YearlyBytes(const std::string& text, size_t bytes) {
  std::vector<uint8_t> r(20, 0);
  int16_t keyword = 100;
  while (r.size() < bytes) {
    kwarea::AppendEntry(&r, keyword, text + " line " + std::to_string(keyword));
    keyword = static_cast<int16_t>(keyword + 3);
  }
  return r;
}

}  // namespace kvw::reliability
