// Test support for the print-queue reader: a family file in a temporary data
// root whose head carries a print queue (and, when asked, paragraphs and
// keyword entries), a queue source over bytes in memory, and a sink that
// collects the reader's standard-output messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "family/family_file.h"
#include "family/family_testing.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "member/mem_rec_perm.h"
#include "printq/page_reader.h"
#include "printq/print_output.h"
#include "printq/print_rec_mgr.h"
#include "testing/printq_builder.h"

namespace kvw::testing {

inline constexpr int32_t kPqFile = 100;
inline constexpr int32_t kPqHead = 100;
inline constexpr int32_t kPqSpouse = 101;

struct PqFamily {
  std::vector<std::vector<uint8_t>> queue;  // the head's buffers
  int recordBase = 30;
  int plan = 0;
  std::vector<uint8_t> yearly;            // the head's record 22 of plan 0, whole
  std::vector<uint8_t> permanentEntries;  // keyword entries after the permanent record's fixed part
  std::vector<std::tuple<unsigned short, unsigned short, std::string>> paragraphs;
};

// A new family file (head and spouse) for the context's tax type and the year,
// with what the description asks for; it is committed and closed.
inline void CommitPqFamily(const PqFamily& f, int year, int32_t file = kPqFile) {
  CFamFile fam(file, year, 0, true);
  for (int i = 0; i < 2; ++i) {
    auto m = NewMember(&fam, Client(file + i, static_cast<unsigned>(i + 1), file, year));
    if (i == 0) {
      ASSERT_TRUE(SetPrintQueue(m.get(), f.queue, f.recordBase, f.plan));
      if (!f.yearly.empty()) {
        ASSERT_TRUE(
            m->GetRec(22, 0)->Set(f.yearly.data(), static_cast<unsigned>(f.yearly.size()), true));
      }
      for (const auto& [key, instance, text] : f.paragraphs) {
        ASSERT_TRUE(AddParagraph(m.get(), key, instance, text, f.plan));
      }
    }
    ASSERT_TRUE(fam.AddMemberAndTakeOwnership(m.get()));
    CFamMemAllData* member = m.release();
    if (i == 0 && !f.permanentEntries.empty()) {
      std::vector<uint8_t> perm(400);
      unsigned length = 0;
      ASSERT_TRUE(
          member->GetPermRec()->Get(perm.data(), static_cast<unsigned>(perm.size()), &length));
      perm.resize(length);
      perm.insert(perm.end(), f.permanentEntries.begin(), f.permanentEntries.end());
      ASSERT_TRUE(member->GetPermRec()->Set(perm.data(), static_cast<unsigned>(perm.size()), true));
    }
  }
  int err = 0;
  ASSERT_TRUE(fam.Commit(&err)) << std::hex << err;
}

// A yearly record: the 20-byte fixed part and the entries.
inline std::vector<uint8_t> YearlyRecord(
    const std::vector<std::pair<uint16_t, std::string>>& entries) {
  std::vector<uint8_t> r(20, 0);
  for (const auto& [keyword, text] : entries) AppendKeywordEntry(&r, keyword, text);
  return r;
}

inline std::vector<uint8_t> KeywordEntries(
    const std::vector<std::pair<uint16_t, std::string>>& entries) {
  std::vector<uint8_t> r;
  for (const auto& [keyword, text] : entries) AppendKeywordEntry(&r, keyword, text);
  return r;
}

// The text of one field on every page a started page reader walks, in page
// order (pages without the field are left out).
inline std::vector<std::string> FieldOnEveryPage(PQPageRdr* h, int keyword) {
  std::vector<std::string> texts;
  int error = 0;
  for (bool ok = KVWFlat_PQPageRdr_SeekPageFirst(h, "*", 0, nullptr, &error); ok;
       ok = KVWFlat_PQPageRdr_SeekPageNext(h, "*", 0, nullptr, &error)) {
    char text[300];
    if (KVWFlat_PQPageRdr_GetField(h, keyword, text, sizeof text, false)) texts.push_back(text);
  }
  return texts;
}

// The same for the queue of a selector as a new page reader finds it in the
// file; empty when the reader cannot start.
inline std::vector<std::string> FieldOnEveryPage(int32_t file, int32_t member, int selector,
                                                 int year, int keyword) {
  PQPageRdr* h = KVWFlat_GetPQPageRdrHandle();
  int error = 0;
  std::vector<std::string> texts;
  if (KVWFlat_PQPageRdr_StartClientEx(h, file, member, selector, year, &error)) {
    texts = FieldOnEveryPage(h, keyword);
  }
  KVWFlat_ReleasePQPageRdrHandle(h);
  return texts;
}

// Buffers held in memory, as records base + n of plan 0.
class MemoryQueue : public PrintBufferSource {
 public:
  explicit MemoryQueue(std::vector<std::vector<uint8_t>> buffers) : buffers_(std::move(buffers)) {}
  bool ReadBuffer(int record, int, uint8_t* buffer, unsigned capacity, unsigned* length,
                  int* error) override {
    *length = 0;
    *error = 0;
    ++reads;
    const size_t n = static_cast<size_t>(record % 10);
    if (n >= buffers_.size() || buffers_[n].size() > capacity) return false;
    if (!buffers_[n].empty()) std::memcpy(buffer, buffers_[n].data(), buffers_[n].size());
    *length = static_cast<unsigned>(buffers_[n].size());
    return true;
  }
  unsigned BufferLength(int record, int) override {
    const size_t n = static_cast<size_t>(record % 10);
    return n < buffers_.size() ? static_cast<unsigned>(buffers_[n].size()) : 0;
  }
  int reads = 0;

 private:
  std::vector<std::vector<uint8_t>> buffers_;
};

inline std::unique_ptr<PrintRecMgr> MemoryManager(std::vector<std::vector<uint8_t>> buffers,
                                                  int taxType = 1, int taxYear = 2020) {
  return std::make_unique<PrintRecMgr>(std::make_unique<MemoryQueue>(std::move(buffers)), nullptr,
                                       0, taxType, taxYear, false);
}

// Collects what the reader writes to standard output while it lives.
class CapturedOutput {
 public:
  CapturedOutput() : previous_(pq::SetOutputSink(&Collect)) { Text().clear(); }
  ~CapturedOutput() { pq::SetOutputSink(previous_); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  const std::string& text() const { return Text(); }

 private:
  static std::string& Text() {
    static std::string text;
    return text;
  }
  static void Collect(const char* text) { Text() += text; }
  pq::OutputSink previous_;
};

// Every element of the stream from where the manager stands.
struct Decoded {
  int code;
  int keyword;
  std::string text;
};
inline std::vector<Decoded> DecodeAll(PrintRecMgr& m) {
  std::vector<Decoded> out;
  PrintElem_t e{};
  while (m.NextElement(&e) && out.size() < 100000) out.push_back({e.code, e.keyword, e.text});
  return out;
}

}  // namespace kvw::testing
