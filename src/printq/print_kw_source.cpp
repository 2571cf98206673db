/*
 * Looks up the text of a keyword in two records of a family member, the permanent one first and
 * the yearly one after it. A plain search takes keyword and instance packed in one number; a
 * qualified one follows group, sub-group and target through the entries with a set of flags.
 * Load() fetches the records on first use, a Walk steps through one of them, and Deliver() copies
 * the hit out. The sign of the position names the record: positive for permanent, negative for
 * yearly, and 0 when no entry was found or a fixed field answered.
 */
#include "printq/print_kw_source.h"

#include <climits>
#include <cstring>

#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "member/mem_rec_perm.h"
#include "printq/print_queue_format.h"

namespace {

// 201234 splits into keyword 1234 and instance 2. Instance 0 accepts any entry of the keyword.
constexpr int kInstanceFactor = 100000;
constexpr unsigned kCloseGroup = 9999;
constexpr unsigned kCloseSubGroup = 9989;
// The index of a sub-entry is its keyword minus 9950, so 9952 has index 2.
constexpr unsigned kFirstSubEntry = 9950;
constexpr unsigned kLastSubEntry = 9970;

// Entries hold the keyword in a signed short, so one above 32767 arrives negative. The cast
// restores it: -25536 becomes 40000.
bool IsKeyword(short entry, int wanted) {
  return wanted >= 0 && wanted <= 0xFFFF && static_cast<uint16_t>(entry) == wanted;
}

// The decimal number at p, when it is a whole one: digits up to the end of
// the text or a blank.
bool WholeNumberAt(const char* p, int n) {
  if (*p < '0' || *p > '9') return false;
  // A long long has room for INT_MAX * 10 + 9, so the check after each digit ends the loop before
  // the value can overflow.
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT_MAX) return false;
  }
  // The digits are read to their end before comparing, so "23" is not instance 2, and neither is
  // "2x".
  return (*p == '\0' || *p == ' ') && value == n;
}

void Empty(char* out, int length) {
  if (out != nullptr && length > 0) out[0] = '\0';
}

}  // namespace

PrintKwSource::PrintKwSource(CFamMemAllData* member, int selector, int taxType)
    : member_(member), selector_(selector), taxType_(taxType) {}

PrintKwSource::PrintKwSource(CMemRecPerm* permanent, CMemRec* yearly)
    : permanent_(permanent), yearly_(yearly) {}

// The number has to follow the first blank: "31-12-2021 17 extra" has instance 17, and a text
// without a blank has none.
bool PrintKwSource::HasInstance(const char* text, int n) {
  const char* blank = text != nullptr ? std::strchr(text, ' ') : nullptr;
  return blank != nullptr && WholeNumberAt(blank + 1, n);
}

bool PrintKwSource::Walk::First() {
  return record != nullptr &&
         record->GetFirstKw(&keyword, text.data(), static_cast<unsigned>(text.size()), &position);
}

bool PrintKwSource::Walk::Next() {
  return record != nullptr &&
         record->GetNextKw(&keyword, text.data(), static_cast<unsigned>(text.size()), &position);
}

// The body runs once. Later calls repeat the result, so a record that failed to load is not tried
// again by this object. One usable record is enough for true.
bool PrintKwSource::Load() {
  if (loaded_) return permWalk_.record != nullptr || yearWalk_.record != nullptr;
  loaded_ = true;
  if (member_ != nullptr) {
    permanent_ = member_->GetPermRec();
    yearly_ = selector_ == 8 ? member_->GetRec(24, 0)
                             : member_->GetRec(22, kvw::pq::PlaceOfSelector(selector_).plan);
  }
  unsigned got = 0;
  // A null buffer makes the reads stop once the records are loaded (the
  // permanent record built from the client record when none is stored).
  if (permanent_ != nullptr) permanent_->Get(nullptr, 0, &got);
  if (yearly_ != nullptr) yearly_->Get(nullptr, 0, &got, true);
  // Entries are read whole, each into room for the whole record, so a long
  // value is never cut and read on as if it were entries.
  auto prepare = [](Walk& walk, CMemRec* record) {
    if (record == nullptr || !record->IsLoaded() || record->IsLoadFailed()) return;
    try {
      walk.text.assign(record->GetRecLen() + 1u, '\0');
    } catch (const std::bad_alloc&) {
      return;
    }
    // Set last, when the buffer exists: a null record is what makes the searches skip this walk.
    walk.record = record;
  };
  prepare(permWalk_, permanent_);
  prepare(yearWalk_, yearly_);
  return permWalk_.record != nullptr || yearWalk_.record != nullptr;
}

// Cuts "b 23" to "b" when asked to stop at the blank, then to length - 1 characters so that the
// terminator fits.
void PrintKwSource::Deliver(const char* text, bool cutAtBlank, char* out, int length) {
  if (out == nullptr || length <= 0) return;
  size_t n = std::strlen(text);
  if (cutAtBlank) {
    const char* blank = std::strchr(text, ' ');
    if (blank != nullptr) n = static_cast<size_t>(blank - text);
  }
  if (n > static_cast<size_t>(length - 1)) n = static_cast<size_t>(length - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// A fixed field is not cut at a blank, and it sets no position.
bool PrintKwSource::Fixed(int code, char* out, int length) {
  if (permWalk_.record == nullptr || permanent_ == nullptr) return false;
  char field[81];
  if (!permanent_->GetFixedLengthFieldData(code, field, sizeof field)) return false;
  Deliver(field, false, out, length);
  return true;
}

// ----- plain search

bool PrintKwSource::PlainFrom(Walk& walk, int keyword, int instance, int start, char* out,
                              int length, int* position, bool negate) {
  if (walk.record == nullptr) return false;
  bool ok = false;
  if (start == 0) {
    ok = walk.First();
  } else {
    // Next() goes on behind the entry at this position, so the earlier hit is not returned again.
    walk.position = start;
    ok = walk.Next();
  }
  for (; ok; ok = walk.Next()) {
    if (!IsKeyword(walk.keyword, keyword)) continue;
    if (instance != 0 && !HasInstance(walk.text.data(), instance)) continue;
    Deliver(walk.text.data(), instance != 0, out, length);
    *position = negate ? -walk.position : walk.position;
    return true;
  }
  return false;
}

bool PrintKwSource::GetKeywordDataFirst(int k, char* out, int length, int* position) {
  Empty(out, length);
  if (out == nullptr || length <= 0 || position == nullptr) return false;
  *position = 0;
  const int keyword = k % kInstanceFactor;
  const int instance = k / kInstanceFactor;
  if (k <= 0 || keyword == 0 || !Load()) return false;
  // The instance plays no part here: 200102 is answered by fixed field 102 as well.
  if (Fixed(keyword, out, length)) return true;
  return PlainFrom(permWalk_, keyword, instance, 0, out, length, position, false) ||
         PlainFrom(yearWalk_, keyword, instance, 0, out, length, position, true);
}

bool PrintKwSource::GetKeywordDataNext(int k, char* out, int length, int* position) {
  Empty(out, length);
  if (out == nullptr || length <= 0 || position == nullptr) return false;
  const int keyword = k % kInstanceFactor;
  const int instance = k / kInstanceFactor;
  if (k <= 0 || keyword == 0 || !Load()) return false;
  const int from = *position;
  if (from < 0) {
    // INT_MIN is turned away because its negation does not fit an int.
    return from != INT_MIN &&
           PlainFrom(yearWalk_, keyword, instance, -from, out, length, position, true);
  }
  // An entry of the permanent record continues there only.
  if (from > 0) return PlainFrom(permWalk_, keyword, instance, from, out, length, position, false);
  // Position 0 searches the entries of both records from the start, but not the fixed fields.
  return PlainFrom(permWalk_, keyword, instance, 0, out, length, position, false) ||
         PlainFrom(yearWalk_, keyword, instance, 0, out, length, position, true);
}

// ----- qualified search

bool PrintKwSource::Step(const PrintKwQuery_t& q, int keyword, const char* text, Flags* f) {
  // Takes the entries one at a time in record order and returns true for the one to deliver. An
  // entry that opens the wanted group or sub-group is used up by that and is not tested as the
  // target.
  const unsigned k = static_cast<uint16_t>(keyword);
  const auto is = [k](int32_t wanted) { return wanted >= 0 && static_cast<int64_t>(k) == wanted; };
  if (q.group != 0) {
    if (!f->inGroup) {
      f->inGroup = is(q.group) && (q.groupInstance == 0 || HasInstance(text, q.groupInstance));
      return false;
    }
    // The close clears sub-group and target too, so a later group has to open them anew.
    if (k == kCloseGroup) {
      *f = Flags{};
      return false;
    }
  }
  if (q.subGroup != 0) {
    if (!f->inSubGroup) {
      // The instance of a sub-group may follow a blank, as in "sub 2", or be the whole text, "2".
      const bool blank = std::strchr(text, ' ') != nullptr;
      f->inSubGroup = is(q.subGroup) && (q.subGroupInstance == 0 ||
                                         (blank ? HasInstance(text, q.subGroupInstance)
                                                : WholeNumberAt(text, q.subGroupInstance)));
      return false;
    }
    // 9999 gets this far only when the query names no group; otherwise the branch above has taken
    // it.
    if (k == kCloseGroup || k == kCloseSubGroup) {
      f->inSubGroup = false;
      f->inTarget = false;
      return false;
    }
  }
  if (is(q.target)) {
    // A target entry of another instance starts a target that is not wanted.
    f->inTarget = q.targetInstance == 0 || HasInstance(text, q.targetInstance);
    return f->inTarget && q.subIndex == 0;
  }
  if (k >= kFirstSubEntry && k <= kLastSubEntry) {
    return f->inTarget && (q.subIndex == 0 || q.subIndex == static_cast<int>(k - kFirstSubEntry));
  }
  // Any other entry ends the target, so sub-entries count only while they follow it directly.
  f->inTarget = false;
  return false;
}

bool PrintKwSource::QualifiedFrom(Walk& walk, const PrintKwQuery_t& q, Flags* flags, int start,
                                  char* out, int length, int* position, bool negate) {
  if (walk.record == nullptr) return false;
  bool ok = false;
  if (start == 0) {
    ok = walk.First();
  } else {
    walk.position = start;
    ok = walk.Next();
  }
  for (; ok; ok = walk.Next()) {
    if (!Step(q, walk.keyword, walk.text.data(), flags)) continue;
    Deliver(walk.text.data(), q.targetInstance != 0, out, length);
    if (position != nullptr) *position = negate ? -walk.position : walk.position;
    return true;
  }
  return false;
}

bool PrintKwSource::GetQKeywordDataFirst(const PrintKwQuery_t* query, char* out, int length,
                                         int* position) {
  Empty(out, length);
  if (out == nullptr || length <= 0 || query == nullptr) return false;
  if (position != nullptr) *position = 0;
  if (query->target == 0 || !Load()) return false;
  if (Fixed(query->target, out, length)) return true;
  // One set of flags for both records: a group may open in the permanent
  // record and go on in the yearly one.
  Flags flags;
  return QualifiedFrom(permWalk_, *query, &flags, 0, out, length, position, false) ||
         QualifiedFrom(yearWalk_, *query, &flags, 0, out, length, position, true);
}

bool PrintKwSource::GetKeywordData(const PrintKwQuery_t* query, char* out, int length) {
  return GetQKeywordDataFirst(query, out, length, nullptr);
}

// Needs the position of an earlier hit among the entries. 0, which a fixed field leaves behind,
// finds nothing here, unlike in the plain search.
bool PrintKwSource::GetQKeywordDataNext(const PrintKwQuery_t* query, char* out, int length,
                                        int* position) {
  Empty(out, length);
  if (out == nullptr || length <= 0 || query == nullptr || position == nullptr) return false;
  if (query->target == 0 || !Load()) return false;
  const int from = *position;
  // The flags start empty, so whatever the query names has to open again behind the position
  // before an entry counts.
  Flags flags;
  if (from > 0) return QualifiedFrom(permWalk_, *query, &flags, from, out, length, position, false);
  if (from < 0 && from != INT_MIN) {
    return QualifiedFrom(yearWalk_, *query, &flags, -from, out, length, position, true);
  }
  return false;
}
