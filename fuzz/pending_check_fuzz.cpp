// Arbitrary bytes as the pending-write check file, then a script of checks by
// two users: nothing is read or written outside the image, the answers keep
// their promise (a number one user was granted and recorded is refused to the
// other until the first moves on), and a recorded reservation is in the file.
//
// Input: byte 0 the script's length, the script (per check: a byte choosing
// the user and whether a client or a sequence number is asked, and a byte of
// the number), then the file's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clientdb/pending_check.h"
#include "foundation/context.h"
#include "fuzz/fuzz_env.h"
#include "platform/path.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

const std::string& FilePath() {
  static const std::string path = kvw::platform::JoinPath(kvw::fuzz::ScratchFolder(), "kv1db.pnd");
  return path;
}

bool SameUser(const char* a, const char* b) {
  for (int i = 0; i < 4; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
    if (x == '\0') return true;
  }
  return true;
}

// Seeds: a script over a file three users filled, over a missing file and
// over a file whose signature is gone.
void WriteSeeds() {
  const std::string& path = FilePath();
  kvw::fuzz::MemoryFiles().DeleteFile(path);
  int status = 0;
  for (const char* user : {"AB", "CD", "EF"}) {
    CPendingCheck check(path.c_str(), user);
    check.Test(0, 0, &status);
    check.Test(1000 + user[0], 0, &status);
    check.Test(0, 2000 + user[0], &status);
  }
  const std::vector<uint8_t> image = kvw::fuzz::ReadWholeFile(path);
  const std::vector<uint8_t> script = {0, 65, 1, 65, 5, 67, 2, 3, 3, 67, 6, 65, 4, 10};
  std::vector<uint8_t> seed = {static_cast<uint8_t>(script.size())};
  seed.insert(seed.end(), script.begin(), script.end());
  kvw::fuzz::WriteSeed("missing_file", seed);
  seed.insert(seed.end(), image.begin(), image.end());
  kvw::fuzz::WriteSeed("three_users", seed);
  seed[script.size() + 1] = 'k';
  kvw::fuzz::WriteSeed("signature_gone", seed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  WriteSeeds();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t scriptLength = std::min<size_t>(data[0], size - 1);
  const uint8_t* script = data + 1;
  const uint8_t* fileBytes = script + scriptLength;
  const size_t fileLength = std::min<size_t>(size - 1 - scriptLength, 4096);
  const std::string& path = FilePath();
  if (fileLength == 0) {
    kvw::fuzz::MemoryFiles().DeleteFile(path);
  } else {
    Require(kvw::fuzz::WriteWholeFile(path, fileBytes, fileLength));
  }

  static const char* const kUsers[] = {"AB", "ab", "CDEF", "X"};
  // The last grant of each user: what the other users must be refused.
  struct Grant {
    int32_t client = 0;
    int32_t seq = 0;
  } grants[4];
  for (size_t at = 0; at + 2 <= scriptLength; at += 2) {
    const uint8_t how = script[at];
    const int user = how % 4;
    const int32_t number = 1000 + script[at + 1];
    const bool bySeq = (how & 4) != 0;
    const int32_t client = bySeq ? 0 : number, seq = bySeq ? number : 0;
    CPendingCheck check(path.c_str(), kUsers[user]);
    int status = 1234;
    const bool allowed = check.Test(client, seq, &status);
    Require(status == 0 || status == 5 || status == -1 || status == -2 || status == -3 ||
            status == -9);
    Require(allowed == (status != 5));
    // A number another user holds in the file is refused to this one.
    for (int other = 0; other < 4; ++other) {
      if (SameUser(kUsers[other], kUsers[user])) continue;
      const Grant& g = grants[other];
      if ((!bySeq && g.client == client) || (bySeq && g.seq == seq)) Require(!allowed);
    }
    if (!allowed || status != 0) continue;
    // Recorded: the file begins with the signature and holds the
    // reservation as its newest entry.
    std::vector<uint8_t> image = kvw::fuzz::ReadWholeFile(path);
    Require(image.size() >= sizeof(PendingFile_t));
    PendingFile_t f;
    std::memcpy(&f, image.data(), sizeof f);
    Require(std::memcmp(f.signature, "KVPENDG", 8) == 0);
    const PendingEntry_t& e = f.entries[0];
    Require(SameUser(e.userId, kUsers[user]));
    Require(bySeq ? e.seq == seq : e.clientId == client);
    for (int other = 0; other < 4; ++other) {
      if (SameUser(kUsers[other], kUsers[user])) grants[other] = Grant{e.clientId, e.seq};
    }
  }
  return 0;
}
