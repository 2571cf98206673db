// A writer that dies at any write, truncate or sync of an insert, update,
// delete, growth or log append: afterwards a process that had the file open
// all along and one that opens it anew see the same records, no unique key is
// doubled, nothing committed is lost, and the change is either there for both
// or for neither (never there when the write reported a failure).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine_fixtures.h"
#include "engine/engine_test_support.h"
#include "platform/fault_env.h"
#include "testing/file_util.h"
#include "testing/temp_dir.h"

namespace kvw::engine {
namespace {

using platform::FaultOp;
using platform::FaultRule;
using testing::Db;
using Record = std::vector<unsigned char>;

constexpr int kL = fixtures::kClientRecordLength;
constexpr int kKeys = 9;

Record Rec(int32_t clientId, const char* name, uint32_t seq) {
  fixtures::Client c;
  c.clientId = clientId;
  c.name = name;
  c.fileId = clientId;
  c.sin = 100000000 + clientId;
  c.keyDate = 19700101 + static_cast<int32_t>(seq);
  c.seq = seq;
  return fixtures::ClientRecord(c);
}

// Everything a process sees: the records along every key, and a step walk.
struct View {
  std::vector<std::vector<Record>> byKey;
  std::vector<Record> steps;
  int16_t stepEnd = 0;
  bool operator==(const View&) const = default;
};

View Look(Db& db) {
  View v;
  for (int16_t k = 0; k < kKeys; ++k) {
    std::vector<Record> records;
    for (int16_t rc = db.Get(12, k); rc == 0; rc = db.Get(6, k)) {
      records.emplace_back(db.out.begin(), db.out.begin() + kL);
    }
    v.byKey.push_back(records);
  }
  int16_t rc = db.Get(33, 0);
  for (; rc == 0; rc = db.Get(24, 0)) v.steps.emplace_back(db.out.begin(), db.out.begin() + kL);
  v.stepEnd = rc;
  return v;
}

bool Holds(const View& v, const Record& r) {
  for (const Record& x : v.byKey[0]) {
    if (x == r) return true;
  }
  return false;
}

// One changing operation: what it does with the writer's handle, and the
// record it puts in (for a delete, the one it takes out).
struct Operation {
  const char* name;
  Record record;
  std::function<int16_t(Db&)> run;
  bool removes = false;
  bool tornEntryFirst = false;  // a writer died before, halfway through its entry
};

// The records every run starts with: seq 1-5, client numbers 100-500.
const std::vector<Record>& Committed() {
  static const std::vector<Record> records = {Rec(100, "Adams", 1), Rec(200, "Baker", 2),
                                              Rec(300, "Clark", 3), Rec(400, "Dunn", 4),
                                              Rec(500, "Evans", 5)};
  return records;
}

std::vector<Operation> Operations() {
  auto insert = [](Record r) { return [r](Db& db) { return db.Insert(r); }; };
  std::vector<Operation> ops;
  ops.push_back({"insert", Rec(600, "Fox", 6), insert(Rec(600, "Fox", 6))});
  // Far past the end: the growth fills several pieces of zeros first.
  ops.push_back({"insert with growth", Rec(700, "Gray", 30000), insert(Rec(700, "Gray", 30000))});
  const Record changed = Rec(300, "Clarkson", 3);
  ops.push_back({"update", changed, [changed](Db& db) { return db.Update(changed); }});
  ops.push_back({"delete", Committed()[1],
                 [](Db& db) {
                   int16_t rc = db.Get(5, 0, 200);
                   return rc != 0 ? rc : db.Call(4, nullptr, nullptr, nullptr, 0);
                 },
                 true});
  ops.push_back({"insert after a torn entry", Rec(800, "Hill", 7), insert(Rec(800, "Hill", 7)),
                 false, true});
  return ops;
}

struct Fault {
  const char* name;
  FaultOp op;
  size_t shortWrite;  // bytes of the failing write that still land (of a longer one)
  const char* only;   // only calls on paths containing this
};

class EngineCrashTest : public ::testing::Test {
 protected:
  platform::FaultEnv env_;
  platform::ScopedEnv scoped_{&env_};
  testing::ScopedMessages messages_;
};

TEST_F(EngineCrashTest, EveryProcessAgreesAfterACrashAtAnyPoint) {
  // A write dying part way: a change entry after 2 of its bytes, a growth
  // piece after a few slots and a part of one (a slot itself is written in
  // one piece far smaller than a page, which a dying process does not cut).
  const Fault faults[] = {{"write", FaultOp::kWrite, 0, ""},
                          {"torn log write", FaultOp::kWrite, 2, ".lck"},
                          {"torn write", FaultOp::kWrite, 3 * kL + 2, ""},
                          {"truncate", FaultOp::kTruncate, 0, ""},
                          {"sync", FaultOp::kSync, 0, ""}};
  int crashes = 0;
  for (const Operation& op : Operations()) {
    for (const Fault& fault : faults) {
      for (uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE(std::string(op.name) + ", " + fault.name + " " + std::to_string(nth));
        env_.Reset();
        kvw::testing::TempDir dir;
        const std::string path = dir.Sub("KV1DB");
        ASSERT_TRUE(testing::MakeEngineFile(path, fixtures::ClientCreateBuffer()));
        Db before;  // had the file open all along
        ASSERT_EQ(before.Open(path), 0);
        for (const Record& r : Committed()) ASSERT_EQ(before.Insert(r), 0);
        if (op.tornEntryFirst) {
          std::vector<uint8_t> log = kvw::testing::ReadFileBytes(path + ".lck");
          log.push_back(0x07);
          log.push_back(0x00);
          ASSERT_TRUE(kvw::testing::WriteFileBytes(path + ".lck", log));
        }
        const View old = Look(before);
        Db writer;
        ASSERT_EQ(writer.Open(path), 0);

        FaultRule rule;
        rule.op = fault.op;
        rule.nth = nth;
        rule.crash = true;
        rule.short_write = fault.shortWrite;
        rule.path_contains = fault.only;
        env_.AddRule(rule);
        const int16_t status = op.run(writer);
        const bool crashed = env_.crashed();
        writer.Close();  // the writer's process ends: its files close, its locks go
        env_.Reset();
        if (!crashed) {
          ASSERT_EQ(status, 0);
          break;  // the operation made fewer calls of this kind
        }
        ++crashes;

        Db fresh;
        ASSERT_EQ(fresh.Open(path), 0);
        const View seen = Look(before);
        const View opened = Look(fresh);
        ASSERT_EQ(seen, opened);
        EXPECT_EQ(seen.stepEnd, 9);
        std::vector<int32_t> ids;
        for (const Record& r : seen.byKey[0]) ids.push_back(fixtures::Int32At(r.data(), 0));
        EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end());
        for (const Record& r : Committed()) {
          if (r == op.record || fixtures::Int32At(r.data(), 0) == 300) continue;
          EXPECT_TRUE(Holds(seen, r)) << fixtures::Int32At(r.data(), 0);
        }
        if (std::string(op.name) == "update") {
          EXPECT_TRUE(Holds(seen, Committed()[2]) != Holds(seen, op.record));
        }
        const bool visible = Holds(seen, op.record) != op.removes;
        if (status != 0) {
          EXPECT_FALSE(visible) << status;
        }
        if (!visible) {
          EXPECT_EQ(seen, old);
        }

        // Both go on writing and still agree: the new one repeats the insert
        // (a duplicate when the first one landed), the other adds one more.
        if (!op.removes && std::string(op.name) != "update") {
          EXPECT_EQ(fresh.Insert(op.record), visible ? 5 : 0);
          ASSERT_EQ(Look(before), Look(fresh));
          EXPECT_TRUE(Holds(Look(before), op.record));
        }
        ASSERT_EQ(before.Insert(Rec(900, "Ives", 9)), 0);
        ASSERT_EQ(Look(before), Look(fresh));
        ASSERT_EQ(fresh.Close(), 0);
        ASSERT_EQ(before.Close(), 0);
      }
    }
  }
  // Each operation crashed at its entry and at its slot at least.
  EXPECT_GE(crashes, 20);
}

}  // namespace
}  // namespace kvw::engine
