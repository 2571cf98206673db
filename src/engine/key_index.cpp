/*
 * Keeps the records of a file ordered by one key, in memory, and answers keyed gets from that
 * order. Entries added during a fill collect in a plain list; the first search sorts them, drawing
 * them from a waiting source if one is set, and builds a tree that later changes go into directly.
 * A map from record number to value finds a record's old entry and leads to its full text.
 * Comparing text entries reads that map, so map and tree must change in a fixed order. The cursor
 * remembers its entry by value and is located again after the tree changes.
 */
#include "engine/key_index.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/report.h"

using kvw::engine::kKeyBufferLimit;

namespace {

// The extra key's text area is sized from the record count; within reason.
constexpr size_t kMaxReservedText = size_t{16} << 20;

int32_t Signed(uint32_t v) { return static_cast<int32_t>(v); }

// Byte-wise comparison (unsigned) of two zero-terminated texts over at most n bytes.
int CompareTexts(const unsigned char* a, const unsigned char* b, int n) {
  for (int i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    if (a[i] == 0) return 0;
  }
  return 0;
}

// A zero byte in the prefix means the text ended within its first four bytes. Two equal prefixes
// of this kind are therefore equal texts, and reading past the fourth byte would run beyond the
// terminator.
bool PrefixHasZero(uint32_t p) {
  return (p & 0xFF000000u) == 0 || (p & 0x00FF0000u) == 0 || (p & 0x0000FF00u) == 0 ||
         (p & 0x000000FFu) == 0;
}

}  // namespace

CKeyIndex::CKeyIndex(CFastTrieve* owner, const FastTrieveKeySpec& descriptor,
                     const unsigned char* collatingTable, uint32_t capacityHint, bool multiple)
    : owner_(owner),
      descriptor_(descriptor),
      table_(collatingTable),
      keyLength_(descriptor.length > 0 ? descriptor.length : 0),
      binary_(kvw::engine::IsBinaryKey(descriptor)),
      signBias_(binary_ && kvw::engine::IsSignedKey(descriptor) ? 0x80000000u : 0u),
      multiple_(multiple),
      sorted_(multiple) {
  (void)owner_;
  // The extra key grows item by item; the others are sized when filled.
  if (multiple_) {
    // Twenty bytes a record, computed in 64 bits so that a large count cannot wrap: 1,000 records
    // reserve 20,000 bytes.
    Reserve(0,
            static_cast<size_t>(std::min<uint64_t>(uint64_t{capacityHint} * 20, kMaxReservedText)));
  }
}

void CKeyIndex::Reserve(size_t entries, size_t textBytes) {
  try {
    if (!sorted_) bulk_.reserve(entries);
    if (!IsBinary()) text_.reserve(textBytes);
  } catch (const std::bad_alloc&) {
    // Growth on demand takes over.
  }
}

// Packs the first four bytes with the first one highest, so comparing two prefixes as numbers
// orders them as the bytes would. Nothing is read after a zero byte or past the key length; the
// rest is filled with zeros: "AB" gives 0x41420000.
uint32_t CKeyIndex::PrefixOf(const unsigned char* text) const {
  uint32_t p = 0;
  bool ended = false;
  for (int i = 0; i < 4; ++i) {
    unsigned char b = 0;
    if (!ended && i < keyLength_) {
      b = text[i];
      ended = b == 0;
    }
    p = (p << 8) | b;
  }
  return p;
}

int CKeyIndex::CompareValue(const Entry& e, const Probe& p) const {
  if (IsBinary()) {
    // Flipping the sign bit makes an unsigned comparison order signed values: -1 becomes
    // 0x7FFFFFFF and 0 becomes 0x80000000, so -1 comes first. For unsigned keys the bias is 0 and
    // changes nothing.
    const uint32_t a = e.key ^ signBias_, b = p.key ^ signBias_;
    return a < b ? -1 : (a > b ? 1 : 0);
  }
  if (e.key != p.key) return e.key < p.key ? -1 : 1;
  if (keyLength_ <= 4 || PrefixHasZero(e.key)) return 0;
  return CompareTexts(TextOf(e) + 4, p.text + 4, keyLength_ - 4);
}

// Makes the order total: equal values follow by record number, so an exact entry can be found and
// erased among duplicates.
bool CKeyIndex::EntryLess(const Entry& a, const Entry& b) const {
  int c = CompareValue(a, ProbeOf(b));
  if (c != 0) return c < 0;
  const uint32_t sa = SeqOf(a), sb = SeqOf(b);
  if (sa != sb) return Signed(sa) < Signed(sb);
  return a.seq < b.seq;  // the extra key: one record's items in the order added
}

// For a text key the offset comes from the map and not from the entry. An entry can be compared
// correctly only while the map still names the text it was made from.
uint32_t CKeyIndex::TextOffsetOf(const Entry& e) const {
  if (multiple_) return items_[e.seq].text;
  return bySeq_.ValueOfPresent(e.seq);  // a text key keeps its map: no identity
}

// Rebuilds a record's entry from its map value, which is the key itself for a binary key and an
// offset into the text area for a text key.
CKeyIndex::Entry CKeyIndex::EntryFor(uint32_t seq, uint32_t mapValue) const {
  if (IsBinary()) return Entry{mapValue, seq};
  return Entry{PrefixOf(text_.data() + mapValue), seq};
}

void CKeyIndex::PrepareSeqs(uint32_t maxSeq, size_t count) { MapPrepare(maxSeq, count); }

// The sequence key's value is its record's number: its map would only
// repeat the entries, so it keeps none while that holds, and looks a number
// up in the tree instead.
void CKeyIndex::SetSequenceKey() {
  if (IsBinary() && !multiple_ && Count() == 0 && bySeq_.size() == 0) identity_ = true;
}

bool CKeyIndex::MapFind(uint32_t seq, uint32_t* value) const {
  if (!identity_) return bySeq_.Find(seq, value);
  if (seq == 0 || tree_.empty()) return false;
  const Entry probe{seq, seq};
  // Value and number are the same here, so the entry sought is {seq, seq} and a tree search
  // replaces the map. Entries still waiting in the bulk list are not found this way.
  Tree::Pos pos = tree_.PartitionPoint([&](const Entry& x) { return EntryLess(x, probe); });
  if (pos.AtEnd() || tree_.At(pos).seq != seq) return false;
  *value = seq;
  return true;
}

bool CKeyIndex::MapPut(uint32_t seq, uint32_t value) {
  if (identity_) {
    if (value == seq) return true;
    if (!LeaveIdentity()) return false;
  }
  if (!bySeq_.Prepare(seq, bySeq_.size() + 1)) return false;
  bySeq_.Put(seq, value);
  return true;
}

void CKeyIndex::MapErase(uint32_t seq) {
  if (!identity_) bySeq_.Erase(seq);
}

bool CKeyIndex::MapPrepare(uint32_t maxSeq, size_t count) {
  return identity_ || bySeq_.Prepare(maxSeq, count);
}

// A value that is not its record's number: from now on the map keeps them all.
bool CKeyIndex::LeaveIdentity() {
  // Entries may stand in the tree or still in the bulk list, so both are scanned and copied. The
  // flag changes only once the map has room; if that fails, the index goes on without a map as
  // before.
  uint32_t highest = 0;
  tree_.ForEach([&](const Entry& e) { highest = std::max(highest, e.seq); });
  for (const Entry& e : bulk_) highest = std::max(highest, e.seq);
  if (!bySeq_.Prepare(highest, tree_.size() + bulk_.size())) return false;
  identity_ = false;
  tree_.ForEach([&](const Entry& e) { bySeq_.Put(e.seq, e.key); });
  for (const Entry& e : bulk_) bySeq_.Put(e.seq, e.key);
  return true;
}

// The extra key gives false for every record, since one record may own several items there and no
// single entry could be returned.
bool CKeyIndex::LookupSeq(uint32_t seq, Entry* e) const {
  uint32_t value = 0;
  if (multiple_ || !MapFind(seq, &value)) return false;
  *e = EntryFor(seq, value);
  return true;
}

// Sorts by value alone and relies on stable passes to keep equal values in record order, so it
// needs the list in strictly ascending record numbers. If it is not, or memory runs out, it
// returns false and Sort falls back to a comparison sort.
bool CKeyIndex::RadixSortBulk(kvw::engine::KeySource* lender) {
  const size_t n = bulk_.size();
  for (size_t i = 1; i < n; ++i) {
    if (Signed(bulk_[i - 1].seq) >= Signed(bulk_[i].seq)) return false;
  }
  std::vector<Entry> other;
  if (lender != nullptr) other.swap(lender->SortSpace(1));
  try {
    other.resize(n);
  } catch (const std::bad_alloc&) {
    if (lender != nullptr) lender->SortSpace(1).swap(other);
    return false;
  }
  // Least significant byte first (for a signed key with the sign bit flipped,
  // so that negative values come first); a byte that all values share needs
  // no pass.
  const uint32_t bias = signBias_;
  for (int shift = 0; shift < 32; shift += 8) {
    // Counts are stored one place up, so that the running sum turns them into start positions.
    // Digits 2, 0, 2 give a start of 0 for digit 0 and of 1 for digit 2.
    size_t counts[257] = {};
    auto digit = [shift, bias](const Entry& e) { return ((e.key ^ bias) >> shift) & 0xFFu; };
    for (const Entry& e : bulk_) ++counts[digit(e) + 1];
    if (std::any_of(counts + 1, counts + 257, [n](size_t c) { return c == n; })) continue;
    for (int d = 0; d < 256; ++d) counts[d + 1] += counts[d];
    for (const Entry& e : bulk_) other[counts[digit(e)]++] = e;
    bulk_.swap(other);
  }
  if (lender != nullptr) lender->SortSpace(1).swap(other);
  return true;
}

// Sorts copies that carry their text offsets, which spares a map lookup in each comparison. The
// bulk list gets the new order, and the map gets new offsets if the texts are laid out again.
bool CKeyIndex::SortTextBulk(kvw::engine::KeySource* lender) {
  using kvw::engine::TextSortEntry;
  std::vector<TextSortEntry> work;
  if (lender != nullptr) work.swap(lender->TextSortSpace());
  try {
    work.resize(bulk_.size());
  } catch (const std::bad_alloc&) {
    if (lender != nullptr) lender->TextSortSpace().swap(work);
    return false;
  }
  for (size_t i = 0; i < bulk_.size(); ++i) {
    work[i] = TextSortEntry{bulk_[i].key, bulk_[i].seq, TextOffsetOf(bulk_[i])};
  }
  // The order of EntryLess, with the texts read from the entries at hand.
  const unsigned char* texts = text_.data();
  const int n = keyLength_;
  std::sort(work.begin(), work.end(), [texts, n](const TextSortEntry& a, const TextSortEntry& b) {
    if (a.key != b.key) return a.key < b.key;
    if (n > 4 && !PrefixHasZero(a.key)) {
      const int c = CompareTexts(texts + a.text + 4, texts + b.text + 4, n - 4);
      if (c != 0) return c < 0;
    }
    return Signed(a.seq) < Signed(b.seq);
  });
  for (size_t i = 0; i < bulk_.size(); ++i) bulk_[i] = Entry{work[i].key, work[i].seq};
  // Lay the texts out again in key order, each text once however many
  // records share it (names repeat): less memory, and a search or a walk
  // along the key reads its texts side by side.
  std::vector<unsigned char> laid;
  size_t bytes = 0;
  // Equal texts are neighbours after the sort, so looking at the previous one is enough to count
  // each text once. Baker, Baker, Clark need 6 + 6 = 12 bytes, with both Bakers at offset 0 and
  // Clark at 6.
  for (size_t i = 0; i < work.size(); ++i) {
    if (i == 0 || CompareTexts(texts + work[i - 1].text, texts + work[i].text, n) != 0) {
      bytes += strnlen(reinterpret_cast<const char*>(texts + work[i].text), static_cast<size_t>(n)) + 1;
    }
  }
  try {
    laid.reserve(bytes);
  } catch (const std::bad_alloc&) {
    laid.clear();  // the texts stay where they are
  }
  // All the room is reserved by now, so the inserts below cannot fail halfway, when part of the
  // map already holds new offsets. The old texts must stay in place until the loop ends, because
  // it still reads them.
  if (laid.capacity() >= bytes && !work.empty()) {
    uint32_t at = 0;
    for (size_t i = 0; i < work.size(); ++i) {
      const unsigned char* t = texts + work[i].text;
      if (i == 0 || CompareTexts(texts + work[i - 1].text, t, n) != 0) {
        at = static_cast<uint32_t>(laid.size());
        laid.insert(laid.end(), t, t + strnlen(reinterpret_cast<const char*>(t), static_cast<size_t>(n)));
        laid.push_back(0);
      }
      bySeq_.Put(work[i].seq, at);
    }
    text_.swap(laid);
    std::vector<unsigned char>().swap(laid);
  }
  if (lender != nullptr) lender->TextSortSpace().swap(work);
  return true;
}

// Does the postponed work of a fill and must succeed before the tree is used. Callers that find it
// false report a failure or no match.
bool CKeyIndex::Sort() {
  if (sorted_) return true;
  kvw::engine::KeySource* source = source_;
  if (source != nullptr) {
    // The source is taken off while it fills this index and put back if the fill fails. The
    // partial entries, map values and texts are dropped then, so the next call starts the fill
    // afresh.
    source_ = nullptr;
    bulk_.swap(source->SortSpace(0));  // bulk_ is empty: a Clear came first
    bulk_.clear();
    if (source->Fill(*this) != 0) {
      bulk_.clear();
      bulk_.swap(source->SortSpace(0));
      bySeq_.Clear();
      text_.clear();
      source_ = source;
      return false;
    }
  }
  Less less{this};
  const bool sorted = IsBinary() ? RadixSortBulk(source) : SortTextBulk(source);
  if (!sorted) std::sort(bulk_.begin(), bulk_.end(), less);
  uint32_t highest = 0;
  for (const Entry& e : bulk_) highest = std::max(highest, e.seq);
  if (!MapPrepare(highest, bulk_.size())) return false;
  // The map already holds every entry's value (text keys compared by it).
  if (!tree_.Build(bulk_.data(), bulk_.size())) return false;
  bulk_.clear();
  // Storage borrowed from the source goes back to it for further use; storage of the index's own
  // is freed, because the tree holds the entries now.
  if (source != nullptr) {
    bulk_.swap(source->SortSpace(0));
    source->Drawn();
  } else {
    std::vector<Entry>().swap(bulk_);
  }
  sorted_ = true;
  return true;
}

int CKeyIndex::ExtendItems() {
  if (sorted_) return 0;  // the tree grows node by node
  size_t capacity = bulk_.capacity();
  try {
    bulk_.reserve(capacity == 0 ? 1000 : capacity * 2);
  } catch (const std::bad_alloc&) {
    kvw::engine::ReportCode(0, static_cast<int>(capacity), "ExtendItems failed");
    return -1;
  }
  return 0;
}

int CKeyIndex::ExtendText() {
  size_t size = text_.capacity();
  try {
    // Doubles the capacity and rounds up to a multiple of 4096 above that: 0 gives 4096, 4096
    // gives 12288. The result is larger each time, so the loop in StoreText comes to an end.
    text_.reserve((size * 2) / 4096 * 4096 + 4096);
  } catch (const std::bad_alloc&) {
    kvw::engine::ReportCode(0, static_cast<int>(size), "ExtendText failed");
    return -1;
  }
  return 0;
}

// Appends at most the key length and a zero byte, and returns where the text begins. Offsets have
// 32 bits, so a text that would pass that range is refused. The text must not lie in this text
// area itself, since growth can move it.
int CKeyIndex::StoreText(const unsigned char* text, uint32_t* offset) {
  size_t n = strnlen(reinterpret_cast<const char*>(text), static_cast<size_t>(keyLength_));
  if (text_.size() + n + 1 > 0xFFFFFFFFu) return -1;
  while (text_.size() + n + 1 > text_.capacity()) {
    if (ExtendText() != 0) return -1;
  }
  *offset = static_cast<uint32_t>(text_.size());
  text_.insert(text_.end(), text, text + n);
  text_.push_back(0);
  return 0;
}

bool CKeyIndex::InsertSorted(const Entry& e, uint32_t mapValue) {
  Less less{this};
  if (multiple_) {
    try {
      std::vector<uint32_t>& items = extraBySeq_[items_[e.seq].seq];
      // Room in the record's item list is made before the tree changes, so the push after the
      // insert cannot fail and leave an entry that the list does not know.
      items.reserve(items.size() + 1);
      if (!tree_.Insert(e, less)) return false;
      items.push_back(e.seq);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  uint32_t oldValue = 0;
  if (MapFind(e.seq, &oldValue)) {
    // One entry per record: a second add of the same record replaces it. The
    // map tells a text entry's text, so the old entry goes while it still
    // names the old text, and the new one comes once it names the new.
    if (oldValue == mapValue) return true;
    const Entry old = EntryFor(e.seq, oldValue);
    if (!MapPut(e.seq, oldValue)) return false;  // room for the change, before any
    tree_.Erase(old, less);
    MapPut(e.seq, mapValue);
    if (!tree_.Insert(e, less)) {
      // Undo in the same order: the map names the old text again before the old entry is compared
      // on its way back into the tree.
      MapPut(e.seq, oldValue);
      tree_.Insert(old, less);
      return false;
    }
    return true;
  }
  // The map comes first, because placing a text entry compares it with others through its map
  // value.
  if (!MapPut(e.seq, mapValue)) return false;
  if (!tree_.Insert(e, less)) {
    MapErase(e.seq);
    return false;
  }
  return true;
}

int CKeyIndex::Add(const Entry& e, uint32_t mapValue) {
  if (!multiple_ && e.seq == 0) return -1;  // 0 is never a record
  if (!sorted_) {
    // Grows while one place is still free, so the push below does not have to allocate after the
    // map has taken the value. This stage does not look for an earlier entry of the same record,
    // so a fill must add each record once.
    if (bulk_.size() + 1 >= bulk_.capacity() && ExtendItems() != 0) return -1;
    if (!MapPut(e.seq, mapValue)) return -1;
    bulk_.push_back(e);
    return 0;
  }
  return InsertSorted(e, mapValue) ? 0 : -1;
}

int CKeyIndex::AddBinary(int32_t seq, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  return Add(Entry{v, static_cast<uint32_t>(seq)}, v);
}

// Stores the bytes as they are given, while Find collates its search key; the text must arrive
// collated or searches will miss it.
int CKeyIndex::AddText(int32_t seq, const unsigned char* text) {
  if (text == nullptr) return -1;
  uint32_t offset = 0;
  if (StoreText(text, &offset) != 0) return -1;
  const uint32_t prefix = PrefixOf(text_.data() + offset);
  if (!multiple_) return Add(Entry{prefix, static_cast<uint32_t>(seq)}, offset);
  try {
    // An extra key's entry carries the item's number instead of the record's. The item must exist
    // before Add, since comparisons look up its record and text by that number.
    items_.push_back(kvw::engine::ExtraItem{static_cast<uint32_t>(seq), offset});
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (Add(Entry{prefix, static_cast<uint32_t>(items_.size() - 1)}, 0) != 0) {
    items_.pop_back();
    return -1;
  }
  return 0;
}

int CKeyIndex::SetBinary(int32_t seq, int32_t value) {
  // The lookup needs a finished tree when the index keeps no map. An unchanged value then returns
  // early and leaves the tree, and with it the cursor's stored position, untouched.
  if (!Sort()) return -1;
  Entry old;
  if (!LookupSeq(static_cast<uint32_t>(seq), &old)) return AddBinary(seq, value);
  const uint32_t v = static_cast<uint32_t>(value);
  if (old.key == v) return 0;
  return InsertSorted(Entry{v, static_cast<uint32_t>(seq)}, v) ? 0 : -1;
}

int CKeyIndex::SetText(int32_t seq, const unsigned char* text) {
  if (text == nullptr || !Sort()) return -1;
  Entry old;
  if (!LookupSeq(static_cast<uint32_t>(seq), &old)) return AddText(seq, text);
  // Only the bytes within the key length count, so a text that differs beyond them is no change.
  if (CompareTexts(TextOf(old), text, keyLength_) == 0) return 0;
  return AddText(seq, text);  // replaces the record's entry; the old text stays unused
}

// Takes out a record's entry, or all its items for the extra key. A record that has none gives 0
// as well.
int CKeyIndex::Remove(int32_t seq) {
  if (!Sort()) return -1;
  Less less{this};
  const uint32_t s = static_cast<uint32_t>(seq);
  if (multiple_) {
    auto it = extraBySeq_.find(s);
    if (it == extraBySeq_.end()) return 0;
    for (uint32_t item : it->second) tree_.Erase(ItemEntry(item), less);
    extraBySeq_.erase(it);
    return 0;
  }
  Entry old;
  if (LookupSeq(s, &old)) {
    // The tree goes first, because erasing a text entry still reads its text through the map. The
    // text itself stays in the text area, where a cursor left behind by this entry can still
    // compare with it.
    tree_.Erase(old, less);
    MapErase(s);
  }
  return 0;
}

void CKeyIndex::Clear() {
  source_ = nullptr;
  // A detached cursor already owns a copy of its text. Copying again would use an offset into
  // texts that an earlier Clear threw away.
  if (cursor_.set && !cursor_.detached) {
    // Keep the cursor's value: the texts go, and the next build has other offsets.
    Entry now;
    if (sorted_ && LookupSeq(cursor_.entry.seq, &now)) {
      cursor_.entry = now;
      if (!IsBinary()) cursor_.text = TextOffsetOf(now);
    }
    if (!IsBinary()) {
      const unsigned char* t = text_.data() + cursor_.text;
      cursor_.detachedText.assign(
          reinterpret_cast<const char*>(t),
          strnlen(reinterpret_cast<const char*>(t), static_cast<size_t>(keyLength_)));
      cursor_.detached = true;
    }
  }
  tree_.Clear();
  bySeq_.Clear();
  extraBySeq_.clear();
  items_.clear();
  bulk_.clear();
  text_.clear();
  // The extra key takes new items straight into its tree again; other keys go back to collecting a
  // bulk list.
  sorted_ = multiple_;
  cursor_.version = ~uint64_t{0};
}

// Gives the cursor's place in the present tree. The stored position serves while the tree version
// is unchanged; otherwise the entry is looked up again, and a record whose key changed takes the
// cursor along to its new place. The flag is false if the entry is gone.
CKeyIndex::Tree::Pos CKeyIndex::ResolveCursor(bool* onEntry) {
  if (!cursor_.set) {
    *onEntry = true;  // a cursor never set stands on the first entry
    return tree_.First();
  }
  if (cursor_.version == tree_.version()) {
    *onEntry = cursor_.onEntry;
    return cursor_.pos;
  }
  Entry now = cursor_.entry;
  bool exists = false;
  if (!multiple_) {
    exists = LookupSeq(cursor_.entry.seq, &now);
  } else if (!cursor_.detached) {
    auto it = extraBySeq_.find(cursor_.record);
    exists = it != extraBySeq_.end() && std::find(it->second.begin(), it->second.end(),
                                                  cursor_.entry.seq) != it->second.end();
  }
  Tree::Pos pos;
  if (exists) {
    pos = tree_.PartitionPoint([&](const Entry& x) { return EntryLess(x, now); });
    cursor_.entry = now;
    if (!IsBinary()) cursor_.text = TextOffsetOf(now);
    cursor_.detached = false;
  } else {
    // The entry went: the cursor stands between its neighbours, before the
    // first entry that would follow it.
    Probe p{cursor_.entry.key, IsBinary() ? nullptr : text_.data() + cursor_.text};
    std::vector<unsigned char> detached;
    if (cursor_.detached) {
      detached.assign(cursor_.detachedText.begin(), cursor_.detachedText.end());
      detached.resize(static_cast<size_t>(keyLength_) + 1, 0);
      p = Probe{PrefixOf(detached.data()), detached.data()};
    }
    const uint32_t goneSeq = cursor_.record;
    const uint32_t goneItem = cursor_.entry.seq;
    // Item numbers start again after a Clear, so a detached cursor cannot compare by them. It
    // stands before the record's first item with the same text.
    const bool byItem = multiple_ && !cursor_.detached;
    // With 200 deleted from 100, 200, 300, this finds 300 and the flag is false. Get Next then
    // returns 300 without stepping, and Get Previous steps back to 100.
    pos = tree_.PartitionPoint([&](const Entry& x) {
      int c = CompareValue(x, p);
      if (c != 0) return c < 0;
      const uint32_t sx = SeqOf(x);
      if (sx != goneSeq) return Signed(sx) < Signed(goneSeq);
      return byItem && x.seq < goneItem;
    });
  }
  cursor_.pos = pos;
  cursor_.onEntry = exists;
  cursor_.version = tree_.version();
  *onEntry = exists;
  return pos;
}

void CKeyIndex::SetCursor(const Tree::Pos& pos) {
  cursor_.set = true;
  cursor_.entry = tree_.At(pos);
  cursor_.record = SeqOf(cursor_.entry);
  cursor_.text = IsBinary() ? 0 : TextOffsetOf(cursor_.entry);
  cursor_.detached = false;
  cursor_.detachedText.clear();
  cursor_.pos = pos;
  cursor_.onEntry = true;
  cursor_.version = tree_.version();
}

// Stops at a zero byte or at the limit, so a key that fills its buffer needs no terminator. The
// output must have room for one byte more than the limit.
void CKeyIndex::CollateSearchKey(const void* keyBuffer, unsigned char* out) const {
  const auto* in = static_cast<const unsigned char*>(keyBuffer);
  const int limit = std::min(keyLength_, kKeyBufferLimit);
  int i = 0;
  for (; i < limit && in[i] != 0; ++i) out[i] = table_[in[i]];
  out[i] = 0;
}

void CKeyIndex::CopyKey(const Entry& e, void* keyBuffer) const {
  if (keyBuffer == nullptr) return;
  if (IsBinary()) {
    std::memcpy(keyBuffer, &e.key, sizeof e.key);
    return;
  }
  // The collated text with its zero byte, no more than the key holds.
  const unsigned char* t = TextOf(e);
  // With a key length of 20, BAKER is copied as 6 bytes including its zero; with a length of 5 it
  // fills the key and gets no zero byte.
  size_t n = strnlen(reinterpret_cast<const char*>(t), static_cast<size_t>(keyLength_));
  size_t width =
      std::min({n + 1, static_cast<size_t>(keyLength_), static_cast<size_t>(kKeyBufferLimit)});
  std::memcpy(keyBuffer, t, width);
}

// Finds the place for an operation without setting the cursor there. Returns 0 when there is one,
// 4 or 9 when there is none, and -1 for an operation it does not know.
int CKeyIndex::Position(int operation, const Probe& probe, Tree::Pos* pos) {
  const bool empty = tree_.empty();
  switch (operation) {
    case kvw::engine::kOpGetEqual:
    case kvw::engine::kOpGetGreaterOrEqual:
    case kvw::engine::kOpGetLessOrEqual: {
      if (empty) {
        // On an empty index a text key answers 4 to all three searches, a binary key only to Get
        // Equal.
        if (!IsBinary()) return 4;
        return operation == kvw::engine::kOpGetEqual ? 4 : 9;
      }
      auto below = [&](const Entry& x) { return CompareValue(x, probe) < 0; };
      if (operation == kvw::engine::kOpGetLessOrEqual) {
        *pos = tree_.PartitionPoint([&](const Entry& x) { return CompareValue(x, probe) <= 0; });
        // The place found is just past the last entry not above the key, so one step back gives
        // the answer. Among 100, 200, 300 a search for 150 stops at 200 and steps back to 100;
        // among equal keys the highest record number wins.
        return tree_.Prev(pos) ? 0 : 9;
      }
      *pos = tree_.PartitionPoint(below);
      if (operation == kvw::engine::kOpGetEqual) {
        return !pos->AtEnd() && CompareValue(tree_.At(*pos), probe) == 0 ? 0 : 4;
      }
      return pos->AtEnd() ? 9 : 0;
    }
    case kvw::engine::kOpGetFirst:
      if (empty) return 9;
      *pos = tree_.First();
      return 0;
    case kvw::engine::kOpGetLast:
      if (empty) return 9;
      *pos = tree_.Last();
      return 0;
    case kvw::engine::kOpGetNext: {
      if (empty) return 9;
      bool onEntry = false;
      *pos = ResolveCursor(&onEntry);
      // If the entry is gone, the place already holds its successor, and stepping would skip a
      // record. A cursor never set counts as on the first entry, so Get Next gives the second.
      if (onEntry) tree_.Next(pos);
      return pos->AtEnd() ? 9 : 0;
    }
    case kvw::engine::kOpGetPrevious: {
      if (empty) return 9;
      bool onEntry = false;
      *pos = ResolveCursor(&onEntry);
      return tree_.Prev(pos) ? 0 : 9;
    }
    default:
      return -1;
  }
}

void CKeyIndex::CopyCursorKey(void* keyBuffer) {
  // The buffer stays as it is when there is no cursor, when its entry is gone or when the tree has
  // not been built yet.
  if (!cursor_.set || tree_.empty()) return;
  bool onEntry = false;
  Tree::Pos pos = ResolveCursor(&onEntry);
  if (onEntry && !pos.AtEnd()) CopyKey(tree_.At(pos), keyBuffer);
}

// Moves the cursor and writes the record number and key only on success; after another status they
// are as before. For Get Direct and Get by Percentage the number is also the input.
int CKeyIndex::Find(int operation, void* keyBuffer, int32_t* seq, bool copyKey) {
  if (seq == nullptr || !Sort()) return -1;
  Tree::Pos pos;
  int status = 0;
  Less less{this};
  switch (operation) {
    case kvw::engine::kOpGetEqual:
    case kvw::engine::kOpGetGreaterOrEqual:
    case kvw::engine::kOpGetLessOrEqual: {
      if (keyBuffer == nullptr) return -1;
      Probe probe{0, nullptr};
      std::vector<unsigned char> text;
      if (IsBinary()) {
        std::memcpy(&probe.key, keyBuffer, sizeof probe.key);
      } else {
        text.assign(static_cast<size_t>(keyLength_) + 1, 0);
        CollateSearchKey(keyBuffer, text.data());
        probe = Probe{PrefixOf(text.data()), text.data()};
      }
      status = Position(operation, probe, &pos);
      break;
    }
    case kvw::engine::kOpGetDirect: {
      const uint32_t wanted = static_cast<uint32_t>(*seq);
      bool onEntry = false;
      if (!tree_.empty()) {
        Tree::Pos at = ResolveCursor(&onEntry);
        // If the cursor already stands on the wanted record it stays there. For the extra key this
        // keeps the current item instead of jumping to the record's lowest one.
        if (onEntry && !at.AtEnd() && SeqOf(tree_.At(at)) == wanted) {
          pos = at;
          break;
        }
      }
      Entry e;
      if (multiple_) {
        auto it = extraBySeq_.find(wanted);
        if (it == extraBySeq_.end() || it->second.empty()) return 8;
        e = ItemEntry(it->second[0]);
        for (uint32_t item : it->second) {
          Entry other = ItemEntry(item);
          if (less(other, e)) e = other;
        }
      } else if (!LookupSeq(wanted, &e)) {
        return 8;
      }
      pos = tree_.PartitionPoint([&](const Entry& x) { return less(x, e); });
      break;
    }
    case kvw::engine::kOpGetByPercentage: {
      const uint64_t n = tree_.size();
      if (n == 0) return 9;
      // The input is in hundredths of a percent and is held within 0 to 10000. With 3 entries,
      // 6700 gives 6700 * 3 / 10000 = 2, the third entry; 10000 gives 3, past the end, which the
      // code below turns into the last one.
      int64_t percent = *seq < 0 ? 0 : std::min<int64_t>(*seq, 10000);
      pos = tree_.Select(static_cast<uint32_t>(static_cast<uint64_t>(percent) * n / 10000));
      while (!pos.AtEnd() && SeqOf(tree_.At(pos)) == 0) tree_.Next(&pos);
      if (pos.AtEnd()) {
        pos = tree_.Last();
        while (SeqOf(tree_.At(pos)) == 0) {
          if (!tree_.Prev(&pos)) return 9;
        }
      }
      break;
    }
    default:
      status = Position(operation, Probe{0, nullptr}, &pos);
      break;
  }
  if (status != 0) return status;
  SetCursor(pos);
  const Entry& e = tree_.At(pos);
  *seq = Signed(SeqOf(e));
  if (copyKey) CopyKey(e, keyBuffer);
  return 0;
}

// Looks for the value without touching the cursor. False can also mean that the index could not be
// built.
bool CKeyIndex::ContainsBinary(int32_t value) {
  if (!Sort()) return false;
  Probe p{static_cast<uint32_t>(value), nullptr};
  Tree::Pos pos = tree_.PartitionPoint([&](const Entry& x) { return CompareValue(x, p) < 0; });
  return !pos.AtEnd() && CompareValue(tree_.At(pos), p) == 0;
}

bool CKeyIndex::ContainsText(const unsigned char* collated) {
  if (!Sort()) return false;
  Probe p{PrefixOf(collated), collated};
  Tree::Pos pos = tree_.PartitionPoint([&](const Entry& x) { return CompareValue(x, p) < 0; });
  return !pos.AtEnd() && CompareValue(tree_.At(pos), p) == 0;
}

bool CKeyIndex::HasOtherBinary(int32_t value, int32_t seq) {
  if (!Sort()) return false;
  Probe p{static_cast<uint32_t>(value), nullptr};
  Tree::Pos pos = tree_.PartitionPoint([&](const Entry& x) { return CompareValue(x, p) < 0; });
  // Two looks are enough: a record has one entry, so if the first equal entry is its own, a second
  // must belong to another. With 777 held by record 3 alone, asking for record 2 gives true and
  // for record 3 false.
  for (int i = 0; i < 2 && !pos.AtEnd() && CompareValue(tree_.At(pos), p) == 0; ++i) {
    if (tree_.At(pos).seq != static_cast<uint32_t>(seq)) return true;
    tree_.Next(&pos);  // equal values follow in sequence order: the record itself, then others
  }
  return false;
}

// Gives the record with the highest key, which is the highest record number only on a key ordered
// by that number.
bool CKeyIndex::LastSeq(int32_t* seq) {
  if (!Sort() || tree_.empty()) return false;
  *seq = Signed(SeqOf(tree_.At(tree_.Last())));
  return true;
}

// Counts from 0. A cursor whose entry is gone gives the rank of the entry after it, and 0 also
// stands for an empty or unbuilt index.
uint32_t CKeyIndex::CursorIndex() {
  if (!Sort() || tree_.empty()) return 0;
  bool onEntry = false;
  return ResolveCursor(&onEntry).rank;
}

bool CKeyIndex::CheckConsistency() {
  if (!Sort()) return false;
  Less less{this};
  if (!tree_.CheckInvariants(less)) return false;
  bool ok = true;
  size_t entries = 0;
  tree_.ForEach([&](const Entry& e) {
    ++entries;
    if (multiple_) {
      auto it = extraBySeq_.find(SeqOf(e));
      ok = ok && it != extraBySeq_.end() &&
           std::find(it->second.begin(), it->second.end(), e.seq) != it->second.end();
    } else {
      Entry mapped;
      ok = ok && LookupSeq(e.seq, &mapped) && mapped.key == e.key;
    }
  });
  // Each entry was found in the map above; equal counts also rule out map values that have no
  // entry. Without a map there is nothing to count.
  if (!multiple_ && !identity_) ok = ok && entries == bySeq_.size();
  bool onEntry = false;
  if (cursor_.set && !tree_.empty()) {
    // An impossible version makes the cursor search the tree again, so the check tests that search
    // and not the stored position.
    cursor_.version = ~uint64_t{0};
    Tree::Pos pos = ResolveCursor(&onEntry);
    if (onEntry) ok = ok && !pos.AtEnd() && tree_.At(pos).seq == cursor_.entry.seq;
  }
  return ok;
}
