// The changes to a long history, a tree of blocks, and the nodes a history keeps for reuse.
//
// One change (Edit) builds new nodes and copies those it changes on one path. An entry among the
// held ones copies its leaf, split in two when full; appending and pruning keep to the two end
// leaves where they can, and otherwise link a new leaf, unlink the leaves the window left, or copy
// a tree grown short back into one block.
//
// What a change replaces is kept as a spare, taken again once no reader can still reach it
// (epoch.h), and handed to the reclamation when there are too many. The spares sit with the
// tree's changes, which take them at every step, so that taking one stays inlined there.
#include <algorithm>
#include <new>

#include <boost/container/small_vector.hpp>

#include "epoch.h"
#include "history_detail.h"
#include "history_tree.h"
#include "order_key.h"
#include "vorn/time_cache.h"

namespace vorn {

namespace {

// splice(entries, at, entry, from, count, out): copies the entries [from, from + count) of the
// sequence that `entries` make with `entry` put at index `at`.
void splice(const TransformStorage* entries, size_t at, const TransformStorage& entry, size_t from,
            size_t count, TransformStorage* out) {
  const size_t to = from + count;
  if (from < at) out = detail::copyEntries(entries + from, entries + std::min(at, to), out);
  if (from <= at && at < to) new (out++) TransformStorage(entry);
  if (to > at + 1) detail::copyEntries(entries + std::max(from, at + 1) - 1, entries + to - 1, out);
}

}  // namespace

// One change to a tree. It builds nodes, which it may go on writing until it publishes them, and
// copies any other node it changes (`writable`), noting the original as replaced; publishing
// stores the new root and hands what was replaced to the spares, stamped once for all of it.
class TimeCache::Edit {
 public:
  explicit Edit(TimeCache& history) : history_(history) {}
  Edit(const Edit&) = delete;
  Edit& operator=(const Edit&) = delete;

  Block* block(size_t room) {
    Block* const block = history_.takeBlock(room, &horizon_);
    built_.push_back(block);
    return block;
  }
  Inner* inner(uint32_t level) {
    void* const spare = history_.reuse(Kind::kInner, 0, &horizon_);
    Inner* const node = spare ? static_cast<Inner*>(spare) : new Inner;
    node->count = 0;
    node->level = level;
    built_.push_back(node);
    return node;
  }
  Tree* tree() {
    void* const spare = history_.reuse(Kind::kTree, 0, &horizon_);
    Tree* const tree = spare ? static_cast<Tree*>(spare) : new Tree;
    built_.push_back(tree);
    return tree;
  }

  // writable(node): `node` itself when this change built it, else a copy that replaces it.
  Inner* writable(Inner* node) {
    if (std::find(built_.begin(), built_.end(), node) != built_.end()) return node;
    Inner* const copy = inner(node->level);
    copy->count = node->count;
    std::copy(node->keys, node->keys + node->count, copy->keys);
    std::copy(node->children, node->children + node->count, copy->children);
    replaced(node, Kind::kInner, 0);
    return copy;
  }
  // replaced(node, kind, room): `node` leaves the tree; readers may still reach it until the new
  // root is published and some time after.
  void replaced(void* node, Kind kind, size_t room) {
    replaced_.push_back(Spare{node, 0, static_cast<uint32_t>(room), kind});
  }
  // dropped(subtree): an inner node that leaves the tree with everything under it.
  void dropped(Inner* subtree) { dropped_.push_back(subtree); }

  // A tree of one top node over `left` and `right`, a level higher, `key` being right's first.
  Inner* above(Inner* left, Inner* right, uint64_t key) {
    Inner* const top = inner(left->level + 1);
    top->count = 2;
    top->children[0] = left;
    top->children[1] = right;
    top->keys[1] = key;
    return top;
  }

  // addLast(node, child, key): `node` with `child`, whose first key is `key`, after its last
  // leaf (or, at level 1, as its last leaf). It gives back the node that replaces `node` and, when
  // `node` had no room, `node` unchanged and a new right sibling that holds the child.
  struct Grown {
    Inner* node;
    Inner* sibling;
  };
  Grown addLast(Inner* node, void* child, uint64_t key) {
    if (node->level > 1) {
      const Grown below = addLast(node->inner(node->count - 1), child, key);
      if (!below.sibling) {
        Inner* const copy = writable(node);
        copy->children[copy->count - 1] = below.node;
        return Grown{copy, nullptr};
      }
      child = below.sibling;
    }
    if (node->count < detail::kFanout) {
      Inner* const copy = writable(node);
      copy->keys[copy->count] = key;
      copy->children[copy->count++] = child;
      return Grown{copy, nullptr};
    }
    Inner* const sibling = inner(node->level);
    sibling->count = 1;
    sibling->keys[0] = key;
    sibling->children[0] = child;
    return Grown{node, sibling};
  }

  // insertAt(node, at, child, key): puts `child`, whose first key is `key`, at index `at` of the
  // writable `node`. When `node` is full it keeps the first half of the children and gives back a
  // new right sibling holding the rest, whose keys[0] is its first key.
  Inner* insertAt(Inner* node, size_t at, void* child, uint64_t key) {
    if (node->count < detail::kFanout) {
      std::copy_backward(node->keys + at, node->keys + node->count, node->keys + node->count + 1);
      std::copy_backward(node->children + at, node->children + node->count,
                         node->children + node->count + 1);
      node->keys[at] = key;
      node->children[at] = child;
      ++node->count;
      return nullptr;
    }
    constexpr size_t kAll = detail::kFanout + 1;
    constexpr size_t kKept = kAll / 2;
    Inner* const sibling = inner(node->level);
    for (size_t j = kKept; j < kAll; ++j) {
      sibling->keys[j - kKept] = j == at ? key : node->keys[j < at ? j : j - 1];
      sibling->children[j - kKept] = j == at ? child : node->children[j < at ? j : j - 1];
    }
    sibling->count = kAll - kKept;
    if (at < kKept) {
      std::copy_backward(node->keys + at, node->keys + kKept - 1, node->keys + kKept);
      std::copy_backward(node->children + at, node->children + kKept - 1, node->children + kKept);
      node->keys[at] = key;
      node->children[at] = child;
    }
    node->count = kKept;
    return sibling;
  }

  // cutBefore(node, key): `node` without the leaves whose entries all lie before the leaf whose
  // first key is `key`, which lies under it; so its first path leads to that leaf.
  Inner* cutBefore(Inner* node, uint64_t key) {
    size_t cut = 0;
    while (cut + 1 < node->count && node->keys[cut + 1] <= key) ++cut;
    Inner* const kept = writable(node);
    for (size_t i = 0; i < cut; ++i) {
      if (kept->level == 1) {
        replaced(kept->children[i], Kind::kBlock, kept->leaf(i)->room);
      } else if (kept->level == 2) {
        // A node of leaves, the usual case of a window that slides: kept for reuse with them.
        Inner* const leaves = kept->inner(i);
        for (size_t j = 0; j < leaves->count; ++j) {
          replaced(leaves->children[j], Kind::kBlock, leaves->leaf(j)->room);
        }
        replaced(leaves, Kind::kInner, 0);
      } else {
        dropped(kept->inner(i));
      }
    }
    std::copy(kept->keys + cut, kept->keys + kept->count, kept->keys);
    std::copy(kept->children + cut, kept->children + kept->count, kept->children);
    kept->count -= static_cast<uint32_t>(cut);
    if (kept->level > 1) kept->children[0] = cutBefore(kept->inner(0), key);
    return kept;
  }

  // lowered(top): `top` without the levels above its first that hold a single child.
  Inner* lowered(Inner* top) {
    while (top->count == 1 && top->level > 1) {
      Inner* const below = top->inner(0);
      const auto built = std::find(built_.begin(), built_.end(), top);
      if (built != built_.end()) {
        // Never published: reusable at once.
        built_.erase(built);
        history_.keep(Spare{top, 0, 0, Kind::kInner});
      } else {
        replaced(top, Kind::kInner, 0);
      }
      top = below;
    }
    return top;
  }

  // publish(tree): makes `tree` the history, then keeps what the change replaced.
  void publish(Tree* tree) {
    history_.root_.store(reinterpret_cast<uintptr_t>(tree) | kTree);
    history_.showNewest();
    if (!replaced_.empty()) {
      const uint64_t stamp = detail::unlinked();
      for (Spare spare : replaced_) {
        spare.stamp = stamp;
        history_.keep(spare);
      }
    }
    for (Inner* subtree : dropped_) detail::retire(subtree, &Inner::destroyAll);
  }

 private:
  TimeCache& history_;
  uint64_t horizon_ = 0;  // read when a spare is first considered
  // Bounded by the nodes on a few paths; kept inline, so an edit allocates nothing of its own.
  boost::container::small_vector<void*, 2 * detail::kMaxHeight + 4> built_;
  boost::container::small_vector<Spare, 2 * detail::kMaxHeight + 4> replaced_;
  boost::container::small_vector<Inner*, 4> dropped_;
};

TimeCache::Tree* TimeCache::treeFrom(Block* block) {
  Edit edit(*this);
  Inner* const top = edit.inner(1);
  top->count = 1;
  top->children[0] = block;
  Tree* const tree = edit.tree();
  const Range held = block->held();
  tree->head = block;
  tree->tail = block;
  tree->top = top;
  tree->head_end = held.end;
  tree->before_tail = 0;
  tree->range.store(held.begin, held.end);
  edit.publish(tree);
  return tree;
}

bool TimeCache::insertIntoTree(Tree* tree, const TransformStorage& new_data,
                               std::string* error_str) {
  const Range held = tree->ends();
  const TransformStorage& newest = tree->tail->slots()[held.end - 1];
  if (detail::WindowEdge(newest.stamp, max_storage_time_).excludes(new_data.stamp)) {
    detail::setMessage(error_str, detail::kOldDataMessage);
    return false;
  }
  if (newest.stamp < new_data.stamp) {
    settleTree(tree, &new_data);
    return true;
  }

  // Among the held entries: down to the leaf under which the stamp falls, noting the path.
  Inner* path[detail::kMaxHeight];
  size_t index[detail::kMaxHeight];
  size_t depth = 0;
  for (Inner* node = tree->top;; node = node->inner(index[depth - 1])) {
    path[depth] = node;
    index[depth++] = node->childFor(new_data.stamp);
    if (node->level == 1) break;
  }
  Block* const leaf = path[depth - 1]->leaf(index[depth - 1]);
  const Range slots = tree->heldIn(leaf, held);
  const size_t begin = slots.begin;
  const size_t end = slots.end;
  const TransformStorage* const entries = leaf->slots() + begin;
  const size_t count = end - begin;
  const size_t at =
      detail::atOrBefore([entries](size_t i) { return entries[i].stamp; }, count, new_data.stamp);
  if (at != 0 && entries[at - 1].stamp == new_data.stamp) {
    detail::setMessage(error_str, detail::kRepeatedDataMessage);
    return false;
  }

  // The leaf's entries with the new one among them go to a new leaf of the same room or, when
  // they overflow it, to two, each half full; the path above is copied to lead to them.
  Edit edit(*this);
  const size_t all = count + 1;
  const size_t first_count = all <= leaf->room ? all : all / 2;
  Block* const first = edit.block(leaf->room);
  splice(entries, at, new_data, 0, first_count, first->slots());
  first->publish(0, first_count);
  Block* second = nullptr;
  if (first_count < all) {
    second = edit.block(leaf->room);
    splice(entries, at, new_data, first_count, all - first_count, second->slots());
    second->publish(0, all - first_count);
  }
  edit.replaced(leaf, Kind::kBlock, leaf->room);

  void* lower = first;
  Inner* sibling = nullptr;
  void* extra = second;
  uint64_t extra_key = second ? detail::orderKey(second->slots()[0].stamp) : 0;
  for (size_t d = depth; d-- > 0;) {
    Inner* const node = edit.writable(path[d]);
    node->children[index[d]] = lower;
    sibling = extra ? edit.insertAt(node, index[d] + 1, extra, extra_key) : nullptr;
    lower = node;
    extra = sibling;
    if (sibling) extra_key = sibling->keys[0];
  }

  Tree* const changed = edit.tree();
  changed->top = sibling ? edit.above(static_cast<Inner*>(lower), sibling, extra_key)
                         : static_cast<Inner*>(lower);
  changed->head = leaf == tree->head ? first : tree->head;
  changed->tail = leaf == tree->tail ? (second ? second : first) : tree->tail;
  changed->head_end = leaf == tree->head ? first_count : tree->head_end;
  const size_t new_begin = leaf == tree->head ? 0 : held.begin;
  const size_t new_end = leaf == tree->tail ? (second ? all - first_count : first_count) : held.end;
  changed->before_tail = tree->size(held) + 1 - new_end + new_begin;
  changed->range.store(new_begin, new_end);
  edit.replaced(tree, Kind::kTree, 0);
  edit.publish(changed);
  return true;
}

void TimeCache::settleTree(Tree* tree, const TransformStorage* appended) {
  const Range held = tree->ends();
  Block* const tail = tree->tail;
  const bool in_place = appended && held.end < tail->room;
  if (in_place) new (tail->slots() + held.end) TransformStorage(*appended);
  const size_t tail_end = held.end + (in_place ? 1 : 0);
  const detail::WindowEdge edge(appended ? appended->stamp : tail->slots()[held.end - 1].stamp,
                                max_storage_time_);

  // The leaves in order from the head, along a path of first children.
  struct Leaves {
    Block* next() {
      size_t d = depth;
      while (index[d - 1] + 1 == path[d - 1]->count) --d;
      ++index[d - 1];
      Inner* node = path[d - 1];
      for (; node->level > 1; ++d) {
        node = node->inner(index[d - 1]);
        path[d] = node;
        index[d] = 0;
      }
      return node->leaf(index[depth - 1]);
    }
    Inner* path[detail::kMaxHeight];
    size_t index[detail::kMaxHeight];
    size_t depth = 0;
  } leaves;
  for (Inner* node = tree->top;; node = node->inner(0)) {
    leaves.path[leaves.depth] = node;
    leaves.index[leaves.depth++] = 0;
    if (node->level == 1) break;
  }
  const auto endOf = [&](const Block* leaf) {
    return tree->heldIn(leaf, Range{held.begin, tail_end}).end;
  };

  // Where the window now starts: past the entries it excludes, from the oldest on.
  Block* leaf = tree->head;
  size_t position = held.begin;
  size_t dropped = 0;
  for (;;) {
    const size_t end = endOf(leaf);
    const size_t start = position;
    while (position < end && edge.excludes(leaf->slots()[position].stamp)) ++position;
    dropped += position - start;
    if (position < end || leaf == tail) break;
    leaf = leaves.next();
    position = 0;
  }
  // An entry that does not fit the tail starts a new leaf, unless the window excludes it too.
  const bool behind = appended && !in_place &&
                      !(leaf == tail && position == tail_end && edge.excludes(appended->stamp));
  const size_t size = tree->size(held) + (in_place ? 1 : 0) + (behind ? 1 : 0) - dropped;

  if (size < detail::kSmallestTree) {
    // Few enough to copy: back to one block.
    Block* const block = takeBlock(detail::roomFor(size));
    TransformStorage* out = block->slots();
    for (;; leaf = leaves.next(), position = 0) {
      out = detail::copyEntries(leaf->slots() + position, leaf->slots() + endOf(leaf), out);
      if (leaf == tail) break;
    }
    if (behind) new (out) TransformStorage(*appended);
    block->publish(0, size);
    const uintptr_t replaced = root_.exchange(reinterpret_cast<uintptr_t>(block));
    showNewest();
    retireRoot(replaced);
    dropSpares();
    return;
  }

  if (leaf == tree->head && !behind) {
    // Within the two end leaves: one store shows the new entry and hides the pruned ones.
    if (in_place || position != held.begin) tree->range.store(position, tail_end);
    if (in_place) showNewest();
    return;
  }

  Edit edit(*this);
  Inner* top = tree->top;
  if (leaf != tree->head) top = edit.cutBefore(top, detail::orderKey(leaf->slots()[0].stamp));
  Block* last = tail;
  size_t last_end = tail_end;
  if (behind) {
    Block* const fresh = edit.block(leaf_room_);
    new (fresh->slots()) TransformStorage(*appended);
    fresh->publish(0, 1);
    // The old tail now lies between the ends, where readers take its end from its range.
    if (tail != leaf) tail->publish(0, tail_end);
    const Edit::Grown grown = edit.addLast(top, fresh, detail::orderKey(appended->stamp));
    top = grown.sibling ? edit.above(grown.node, grown.sibling, detail::orderKey(appended->stamp))
                        : grown.node;
    last = fresh;
    last_end = 1;
  }
  Tree* const changed = edit.tree();
  changed->top = edit.lowered(top);
  changed->head = leaf;
  changed->tail = last;
  changed->head_end = endOf(leaf);
  changed->before_tail = size - last_end + position;
  changed->range.store(position, last_end);
  edit.replaced(tree, Kind::kTree, 0);
  edit.publish(changed);
}

TimeCache::Spare::Destroy TimeCache::Spare::destroyer() const {
  switch (kind) {
    case Kind::kBlock:
      return &Block::destroy;
    case Kind::kInner:
      return &Inner::destroy;
    case Kind::kTree:
      break;
  }
  return &Tree::destroy;
}

TimeCache::Block* TimeCache::takeBlock(size_t room, uint64_t* horizon) {
  uint64_t own = 0;
  if (void* const spare = reuse(Kind::kBlock, room, horizon ? horizon : &own)) {
    // No reader can reach it any more, so its slots may be written again.
    Block* const reused = static_cast<Block*>(spare);
    reused->publish(0, 0);
    return reused;
  }
  return Block::make(room);
}

void* TimeCache::reuse(Kind kind, size_t room, uint64_t* horizon) {
  for (size_t i = 0; i < spare_count_; ++i) {
    const Spare& spare = spares_[i];
    if (spare.kind != kind || (kind == Kind::kBlock && spare.room != room)) continue;
    if (*horizon == 0) *horizon = detail::readHorizon();
    if (spare.stamp >= *horizon) continue;
    void* const node = spare.node;
    std::copy(spares_ + i + 1, spares_ + spare_count_, spares_ + i);
    --spare_count_;
    return node;
  }
  return nullptr;
}

void TimeCache::keep(const Spare& spare) {
  // A short history keeps one block, as two of the same room serve a window that slides through
  // them. A tree keeps, of each kind, what its changes take in turn: a leaf emptied by the window
  // for the next new leaf, the nodes of a path (one more while its height changes) and a root.
  // Beyond that the oldest of the kind goes to the reclamation.
  const bool tree = root_.load(std::memory_order_relaxed) & kTree;
  const size_t most = !tree ? 1 : spare.kind == Kind::kInner ? kSpares / 2 : kSpares / 4;
  size_t same = 0;
  for (size_t i = 0; i < spare_count_; ++i) same += spares_[i].kind == spare.kind ? 1 : 0;
  for (size_t i = 0; same >= most && i < spare_count_;) {
    if (spares_[i].kind != spare.kind) {
      ++i;
      continue;
    }
    detail::retire(spares_[i].node, spares_[i].destroyer());
    std::copy(spares_ + i + 1, spares_ + spare_count_, spares_ + i);
    --spare_count_;
    --same;
  }
  spares_[spare_count_++] = spare;
}

void TimeCache::dropSpares() {
  for (size_t i = 0; i < spare_count_; ++i) detail::retire(spares_[i].node, spares_[i].destroyer());
  spare_count_ = 0;
}

void TimeCache::retireRoot(uintptr_t root) {
  if (root & kTree) {
    detail::retire(treeOf(root)->top, &Inner::destroyAll);
    detail::retire(treeOf(root), &Tree::destroy);
  } else if (root) {
    detail::retire(blockOf(root), &Block::destroy);
  }
}

}  // namespace vorn
