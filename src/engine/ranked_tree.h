// An ordered set of fixed-size entries with positions: a B+tree whose
// inner nodes count the entries below each child, so that finding an entry,
// its rank and the entry at a rank, and inserting or erasing one, all take
// O(log n); stepping to the next or previous entry is O(1) through linked
// leaves. The ordering is supplied by each call (a strict weak order that must
// stay the same for the life of the contents).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace kvw::engine {

template <class Entry>
class RankedTree {
 public:
  static constexpr int kLeafCapacity = 128;
  static constexpr int kInnerCapacity = 64;

  struct Leaf;
  // A place in the tree: an entry (leaf, index) with its rank, or the end
  // (leaf null, rank == size). Valid until the next change of the tree.
  struct Pos {
    Leaf* leaf = nullptr;
    int index = 0;
    uint32_t rank = 0;
    bool AtEnd() const { return leaf == nullptr; }
  };

  RankedTree() = default;
  ~RankedTree() { Clear(); }
  RankedTree(const RankedTree&) = delete;
  RankedTree& operator=(const RankedTree&) = delete;

  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Changes with every insert, erase, build and clear: a Pos kept across calls
  // is still good while the version is unchanged.
  uint64_t version() const { return version_; }

  void Clear() {
    Free(root_);
    root_ = nullptr;
    first_ = last_ = nullptr;
    size_ = 0;
    ++version_;
  }

  // Replaces the contents with n distinct entries already in order. False
  // when memory runs out (the tree is then empty).
  bool Build(const Entry* sorted, size_t n) {
    Clear();
    if (n == 0) return true;
    // Leaves start full, which a large index needs to stay small (a change
    // splits one leaf); inner nodes 7/8 full, so that splits do not run up.
    constexpr size_t kFill = kLeafCapacity;
    constexpr size_t kInnerFill = kInnerCapacity * 7 / 8;
    std::vector<Node*> level, up;
    std::vector<uint32_t> counts, upCounts;
    std::vector<Entry> mins, upMins;
    level.reserve(n / kFill + 1);
    for (size_t at = 0; at < n;) {
      Leaf* leaf = new (std::nothrow) Leaf;
      if (leaf == nullptr) return FailBuild(level, up);
      size_t take = n - at < kFill ? n - at : kFill;
      for (size_t i = 0; i < take; ++i) leaf->entries[i] = sorted[at + i];
      leaf->n = static_cast<int>(take);
      leaf->prev = last_;
      if (last_ != nullptr) last_->next = leaf;
      if (first_ == nullptr) first_ = leaf;
      last_ = leaf;
      level.push_back(leaf);
      counts.push_back(static_cast<uint32_t>(take));
      mins.push_back(sorted[at]);
      at += take;
    }
    while (level.size() > 1) {
      up.clear();
      upCounts.clear();
      upMins.clear();
      for (size_t at = 0; at < level.size();) {
        Inner* inner = new (std::nothrow) Inner;
        if (inner == nullptr) return FailBuild(level, up);
        size_t take = level.size() - at < kInnerFill ? level.size() - at : kInnerFill;
        // Keep at least two children in the last node of a level.
        if (level.size() - at - take == 1) --take;
        uint32_t total = 0;
        for (size_t i = 0; i < take; ++i) {
          inner->child[i] = level[at + i];
          inner->count[i] = counts[at + i];
          inner->sep[i] = mins[at + i];
          total += counts[at + i];
        }
        inner->n = static_cast<int>(take);
        up.push_back(inner);
        upCounts.push_back(total);
        upMins.push_back(mins[at]);
        at += take;
      }
      level.swap(up);
      counts.swap(upCounts);
      mins.swap(upMins);
    }
    up.clear();
    root_ = level[0];
    size_ = static_cast<uint32_t>(n);
    ++version_;
    return true;
  }

  // Inserts e, which must differ from every entry present. False when memory
  // runs out (the tree is unchanged).
  template <class Less>
  bool Insert(const Entry& e, const Less& less) {
    if (root_ == nullptr) {
      Leaf* leaf = new (std::nothrow) Leaf;
      if (leaf == nullptr) return false;
      leaf->entries[0] = e;
      leaf->n = 1;
      root_ = first_ = last_ = leaf;
      size_ = 1;
      ++version_;
      return true;
    }
    PathStep path[kMaxDepth];
    int depth = 0;
    Leaf* leaf = Descend(e, less, path, &depth);
    // Every node that splits needs a new sibling, the root one more node:
    // allocate them all first so that a failure changes nothing.
    int splits = 0;
    if (leaf->n == kLeafCapacity) {
      splits = 1;
      for (int d = depth - 1; d >= 0 && path[d].inner->n == kInnerCapacity; --d) ++splits;
    }
    Spare spare;
    if (splits > 0) {
      spare.leaf = new (std::nothrow) Leaf;
      if (spare.leaf == nullptr) return false;
      for (int i = 1; i < splits; ++i) {
        if (!spare.AddInner()) return false;
      }
      if (splits == depth + 1 && !spare.AddInner()) return false;  // the root splits too
    }

    int at = UpperIndex(leaf, e, less);
    Node* newSibling = nullptr;
    Entry separator{};
    if (leaf->n < kLeafCapacity) {
      InsertInLeaf(leaf, at, e);
    } else {
      Leaf* right = spare.TakeLeaf();
      SplitLeaf(leaf, right);
      if (at <= leaf->n) {
        InsertInLeaf(leaf, at, e);
      } else {
        InsertInLeaf(right, at - leaf->n, e);
      }
      newSibling = right;
      separator = right->entries[0];
    }
    for (int d = depth - 1; d >= 0; --d) {
      Inner* inner = path[d].inner;
      int j = path[d].index;
      if (newSibling == nullptr) {
        ++inner->count[j];
        continue;
      }
      inner->count[j] = Total(inner->child[j]);
      uint32_t rightCount = Total(newSibling);
      if (inner->n < kInnerCapacity) {
        InsertChild(inner, j + 1, newSibling, rightCount, separator);
        newSibling = nullptr;
        continue;
      }
      Inner* right = spare.TakeInner();
      SplitInner(inner, right);
      if (j + 1 <= inner->n) {
        InsertChild(inner, j + 1, newSibling, rightCount, separator);
      } else {
        InsertChild(right, j + 1 - inner->n, newSibling, rightCount, separator);
      }
      newSibling = right;
      separator = right->sep[0];
    }
    if (newSibling != nullptr) {
      Inner* top = spare.TakeInner();
      top->n = 2;
      top->child[0] = root_;
      top->count[0] = Total(root_);
      top->sep[0] = separator;  // never compared: the first child has no lower bound
      top->child[1] = newSibling;
      top->count[1] = Total(newSibling);
      top->sep[1] = separator;
      root_ = top;
    }
    ++size_;
    ++version_;
    return true;
  }

  // Erases the entry equal to e. False when there is none.
  template <class Less>
  bool Erase(const Entry& e, const Less& less) {
    if (root_ == nullptr) return false;
    PathStep path[kMaxDepth];
    int depth = 0;
    Leaf* leaf = Descend(e, less, path, &depth);
    int at = LowerIndex(leaf, e, less);
    if (at >= leaf->n || less(e, leaf->entries[at])) return false;
    // A separator on the way down that is this entry (it was the first of
    // its subtree) becomes the entry after it, which bounds the subtree as
    // well: separators stay entries that are in the tree, so an ordering that
    // looks part of an entry up elsewhere (by its identity) still holds for them.
    const Entry* next = at + 1 < leaf->n ? &leaf->entries[at + 1]
                        : leaf->next != nullptr ? &leaf->next->entries[0]
                                                : nullptr;
    if (next != nullptr) {
      const Entry successor = *next;
      for (int d = 0; d < depth; ++d) {
        Entry& sep = path[d].inner->sep[path[d].index];
        if (!less(sep, e) && !less(e, sep)) sep = successor;
      }
    }
    for (int i = at; i + 1 < leaf->n; ++i) leaf->entries[i] = leaf->entries[i + 1];
    --leaf->n;
    for (int d = 0; d < depth; ++d) --path[d].inner->count[path[d].index];
    --size_;
    ++version_;
    if (size_ == 0) {
      Clear();
      return true;
    }
    if (depth == 0) return true;
    Inner* parent = path[depth - 1].inner;
    int j = path[depth - 1].index;
    if (leaf->n == 0) {
      UnlinkLeaf(leaf);
      delete leaf;
      RemoveChild(path, depth - 1, j);
    } else if (leaf->n < kLeafCapacity / 4) {
      MergeSmallLeaf(path, depth - 1, parent, j);
    }
    CollapseRoot();
    return true;
  }

  // The first entry for which pred is false, where pred is true for a leading
  // run of the entries in order and false for the rest (a partition point).
  template <class Pred>
  Pos PartitionPoint(const Pred& pred) const {
    Pos pos;
    if (root_ == nullptr) return pos;
    uint32_t rank = 0;
    const Node* node = root_;
    while (!node->leaf) {
      const Inner* inner = static_cast<const Inner*>(node);
      int j = ChildFor(inner, pred);
      for (int i = 0; i < j; ++i) rank += inner->count[i];
      node = inner->child[j];
    }
    Leaf* leaf = const_cast<Leaf*>(static_cast<const Leaf*>(node));
    int lo = 0, hi = leaf->n;
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      if (pred(leaf->entries[mid])) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    pos.rank = rank + static_cast<uint32_t>(lo);
    if (lo < leaf->n) {
      pos.leaf = leaf;
      pos.index = lo;
    } else if (leaf->next != nullptr) {
      pos.leaf = leaf->next;  // its first entry is the answer: separators bound it
      pos.index = 0;
    }
    return pos;
  }

  // The entry at a rank (the end for rank >= size).
  Pos Select(uint32_t rank) const {
    Pos pos;
    if (rank >= size_) {
      pos.rank = size_;
      return pos;
    }
    pos.rank = rank;
    const Node* node = root_;
    while (!node->leaf) {
      const Inner* inner = static_cast<const Inner*>(node);
      int j = 0;
      while (j + 1 < inner->n && rank >= inner->count[j]) rank -= inner->count[j++];
      node = inner->child[j];
    }
    pos.leaf = const_cast<Leaf*>(static_cast<const Leaf*>(node));
    pos.index = static_cast<int>(rank);
    return pos;
  }

  Pos First() const {
    Pos pos;
    if (first_ != nullptr) pos.leaf = first_;
    return pos;
  }

  Pos Last() const {
    Pos pos;
    if (last_ == nullptr) return pos;
    pos.leaf = last_;
    pos.index = last_->n - 1;
    pos.rank = size_ - 1;
    return pos;
  }

  // Steps to the next entry (or the end). False at the end already.
  bool Next(Pos* pos) const {
    if (pos->leaf == nullptr) return false;
    ++pos->rank;
    if (++pos->index >= pos->leaf->n) {
      pos->leaf = pos->leaf->next;
      pos->index = 0;
    }
    return true;
  }

  // Steps to the previous entry; from the end to the last one. False (pos
  // unchanged) before the first entry.
  bool Prev(Pos* pos) const {
    if (pos->leaf == nullptr) {
      if (last_ == nullptr) return false;
      *pos = Last();
      return true;
    }
    if (pos->index > 0) {
      --pos->index;
    } else {
      if (pos->leaf->prev == nullptr) return false;
      pos->leaf = pos->leaf->prev;
      pos->index = pos->leaf->n - 1;
    }
    --pos->rank;
    return true;
  }

  const Entry& At(const Pos& pos) const { return pos.leaf->entries[pos.index]; }

  // Calls f for every entry in order (tests and checks).
  template <class F>
  void ForEach(const F& f) const {
    for (const Leaf* leaf = first_; leaf != nullptr; leaf = leaf->next) {
      for (int i = 0; i < leaf->n; ++i) f(leaf->entries[i]);
    }
  }

  // Checks every count, link and ordering invariant (tests).
  template <class Less>
  bool CheckInvariants(const Less& less) const {
    if (root_ == nullptr) return size_ == 0 && first_ == nullptr && last_ == nullptr;
    const Leaf* expectNext = first_;
    const Leaf* prev = nullptr;
    uint32_t total = 0;
    if (!CheckNode(root_, nullptr, nullptr, less, &expectNext, &prev, &total)) return false;
    return total == size_ && expectNext == nullptr && prev == last_;
  }

 private:
  // 64-way nodes: 12 levels hold far more than 2^32 entries.
  static constexpr int kMaxDepth = 12;

  struct Node {
    bool leaf;
    int n = 0;
    explicit Node(bool isLeaf) : leaf(isLeaf) {}
  };
  struct Inner : Node {
    Inner() : Node(false) {}
    Node* child[kInnerCapacity];
    uint32_t count[kInnerCapacity];
    // sep[i] bounds child i from below: every entry under child i - 1 is less
    // than sep[i], and no entry under child i is. sep[0] is carried along for
    // the parent and never compared.
    Entry sep[kInnerCapacity];
  };

 public:
  struct Leaf : Node {
    Leaf() : Node(true) {}
    Leaf* prev = nullptr;
    Leaf* next = nullptr;
    Entry entries[kLeafCapacity];
  };

 private:
  struct PathStep {
    Inner* inner;
    int index;
  };

  // New nodes taken before an insert changes anything; unused ones are freed.
  struct Spare {
    Leaf* leaf = nullptr;
    Inner* inner[kMaxDepth + 1] = {};
    int inners = 0;
    ~Spare() {
      delete leaf;
      for (int i = 0; i < inners; ++i) delete inner[i];
    }
    bool AddInner() {
      Inner* node = new (std::nothrow) Inner;
      if (node == nullptr) return false;
      inner[inners++] = node;
      return true;
    }
    Leaf* TakeLeaf() {
      Leaf* l = leaf;
      leaf = nullptr;
      return l;
    }
    Inner* TakeInner() { return inner[--inners]; }
  };

  // The child to descend into: the number of separators after the first for
  // which goRight holds (goRight is true for a leading run).
  template <class GoRight>
  static int ChildFor(const Inner* inner, const GoRight& goRight) {
    int lo = 1, hi = inner->n;
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      if (goRight(inner->sep[mid])) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo - 1;
  }

  // The leaf where e is or belongs, with the inner nodes on the way there.
  template <class Less>
  Leaf* Descend(const Entry& e, const Less& less, PathStep* path, int* depth) const {
    Node* node = root_;
    while (!node->leaf) {
      Inner* inner = static_cast<Inner*>(node);
      int j = ChildFor(inner, [&](const Entry& s) { return !less(e, s); });
      path[(*depth)++] = PathStep{inner, j};
      node = inner->child[j];
    }
    return static_cast<Leaf*>(node);
  }

  template <class Less>
  static int LowerIndex(const Leaf* leaf, const Entry& e, const Less& less) {
    int lo = 0, hi = leaf->n;
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      if (less(leaf->entries[mid], e)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  template <class Less>
  static int UpperIndex(const Leaf* leaf, const Entry& e, const Less& less) {
    int lo = 0, hi = leaf->n;
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      if (!less(e, leaf->entries[mid])) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  static uint32_t Total(const Node* node) {
    if (node->leaf) return static_cast<uint32_t>(node->n);
    const Inner* inner = static_cast<const Inner*>(node);
    uint32_t total = 0;
    for (int i = 0; i < inner->n; ++i) total += inner->count[i];
    return total;
  }

  static void InsertInLeaf(Leaf* leaf, int at, const Entry& e) {
    for (int i = leaf->n; i > at; --i) leaf->entries[i] = leaf->entries[i - 1];
    leaf->entries[at] = e;
    ++leaf->n;
  }

  void SplitLeaf(Leaf* leaf, Leaf* right) {
    int keep = leaf->n / 2;
    for (int i = keep; i < leaf->n; ++i) right->entries[i - keep] = leaf->entries[i];
    right->n = leaf->n - keep;
    leaf->n = keep;
    right->next = leaf->next;
    right->prev = leaf;
    if (leaf->next != nullptr) {
      leaf->next->prev = right;
    } else {
      last_ = right;
    }
    leaf->next = right;
  }

  static void InsertChild(Inner* inner, int at, Node* child, uint32_t count, const Entry& sep) {
    for (int i = inner->n; i > at; --i) {
      inner->child[i] = inner->child[i - 1];
      inner->count[i] = inner->count[i - 1];
      inner->sep[i] = inner->sep[i - 1];
    }
    inner->child[at] = child;
    inner->count[at] = count;
    inner->sep[at] = sep;
    ++inner->n;
  }

  static void SplitInner(Inner* inner, Inner* right) {
    int keep = inner->n / 2;
    for (int i = keep; i < inner->n; ++i) {
      right->child[i - keep] = inner->child[i];
      right->count[i - keep] = inner->count[i];
      right->sep[i - keep] = inner->sep[i];
    }
    right->n = inner->n - keep;
    inner->n = keep;
  }

  void UnlinkLeaf(Leaf* leaf) {
    if (leaf->prev != nullptr) {
      leaf->prev->next = leaf->next;
    } else {
      first_ = leaf->next;
    }
    if (leaf->next != nullptr) {
      leaf->next->prev = leaf->prev;
    } else {
      last_ = leaf->prev;
    }
  }

  // Removes child j of path[d] (already freed), and empty ancestors with it.
  void RemoveChild(PathStep* path, int d, int j) {
    for (;;) {
      Inner* inner = path[d].inner;
      for (int i = j; i + 1 < inner->n; ++i) {
        inner->child[i] = inner->child[i + 1];
        inner->count[i] = inner->count[i + 1];
        inner->sep[i] = inner->sep[i + 1];
      }
      --inner->n;
      if (inner->n > 0 || d == 0) return;
      delete inner;
      j = path[d - 1].index;
      --d;
    }
  }

  // Joins a leaf that fell below a quarter with a sibling under the same
  // parent when both fit in three quarters of a leaf.
  void MergeSmallLeaf(PathStep* path, int d, Inner* parent, int j) {
    constexpr int kJoin = kLeafCapacity * 3 / 4;
    Leaf* leaf = static_cast<Leaf*>(parent->child[j]);
    int left = -1;
    if (j + 1 < parent->n && leaf->n + parent->child[j + 1]->n <= kJoin) {
      left = j;
    } else if (j > 0 && leaf->n + parent->child[j - 1]->n <= kJoin) {
      left = j - 1;
    }
    if (left < 0) return;
    Leaf* into = static_cast<Leaf*>(parent->child[left]);
    Leaf* from = static_cast<Leaf*>(parent->child[left + 1]);
    for (int i = 0; i < from->n; ++i) into->entries[into->n + i] = from->entries[i];
    into->n += from->n;
    parent->count[left] += parent->count[left + 1];
    UnlinkLeaf(from);
    delete from;
    RemoveChild(path, d, left + 1);
  }

  void CollapseRoot() {
    while (root_ != nullptr && !root_->leaf && root_->n == 1) {
      Inner* old = static_cast<Inner*>(root_);
      root_ = old->child[0];
      delete old;
    }
  }

  // Undoes a Build that ran out of memory: level holds the nodes of the last
  // finished level (each owning what is below it), up those of the level being
  // made (whose children are in level).
  bool FailBuild(std::vector<Node*>& level, std::vector<Node*>& up) {
    for (Node* node : up) delete static_cast<Inner*>(node);
    for (Node* node : level) Free(node);
    first_ = last_ = nullptr;
    size_ = 0;
    ++version_;
    return false;
  }

  static void Free(Node* node) {
    if (node == nullptr) return;
    if (node->leaf) {
      delete static_cast<Leaf*>(node);
      return;
    }
    Inner* inner = static_cast<Inner*>(node);
    for (int i = 0; i < inner->n; ++i) Free(inner->child[i]);
    delete inner;
  }

  template <class Less>
  bool CheckNode(const Node* node, const Entry* low, const Entry* high, const Less& less,
                 const Leaf** expectNext, const Leaf** prev, uint32_t* total) const {
    if (node->n <= 0) return false;
    if (node->leaf) {
      const Leaf* leaf = static_cast<const Leaf*>(node);
      if (leaf != *expectNext || leaf->prev != *prev) return false;
      for (int i = 0; i < leaf->n; ++i) {
        if (low != nullptr && less(leaf->entries[i], *low)) return false;
        if (high != nullptr && !less(leaf->entries[i], *high)) return false;
        if (i > 0 && less(leaf->entries[i], leaf->entries[i - 1])) return false;
      }
      *expectNext = leaf->next;
      *prev = leaf;
      *total += static_cast<uint32_t>(leaf->n);
      return true;
    }
    const Inner* inner = static_cast<const Inner*>(node);
    for (int i = 0; i < inner->n; ++i) {
      const Entry* lo = i == 0 ? low : &inner->sep[i];
      const Entry* hi = i + 1 < inner->n ? &inner->sep[i + 1] : high;
      uint32_t sub = 0;
      if (!CheckNode(inner->child[i], lo, hi, less, expectNext, prev, &sub)) return false;
      if (sub != inner->count[i]) return false;
      *total += sub;
    }
    return true;
  }

  Node* root_ = nullptr;
  Leaf* first_ = nullptr;
  Leaf* last_ = nullptr;
  uint32_t size_ = 0;
  uint64_t version_ = 0;
};

}  // namespace kvw::engine
