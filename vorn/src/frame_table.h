// The buffer's frames: names to numbers and numbers to frames, readable while one writer adds.
//
// Lookups resolve names and reach histories through this table without taking a lock, while an
// insertion may register new frames or give a frame its history. Everything a reader may touch is
// either written once before it is published or is itself atomic:
//
//   - frames live in fixed chunks that never move; a frame's name and hash are written before its
//     number is published, and its history pointer is atomic;
//   - the chunk directory and the name index are replaced whole when they grow (the old ones are
//     retired to the epoch reclamation), and a slot of either is written once, before the store
//     that publishes what it refers to;
//   - a frame number reaches a reader only through a store made after the frame was published
//     (the name index, a history entry, the frame count), so a reader holding a number always
//     finds its chunk.
//
// Published pointers are stored and loaded sequentially consistent, as the reclamation needs.
//
// Readers run inside a `detail::ReadSection`; writers are serialised by the buffer. Frames are
// never removed.
#ifndef VORN_SRC_FRAME_TABLE_H
#define VORN_SRC_FRAME_TABLE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "epoch.h"
#include "vorn/time_cache.h"
#include "vorn/transform_storage.h"

namespace vorn {
namespace detail {

// A frame's history as readers load it, and which of the buffer's two kinds it is. Both go in one
// word, the pointer with its lowest bit set for a `StaticCache`, so a reader always knows the kind
// of the history it loaded, and can read the newest entry in place without a virtual call.
class HistorySlot {
 public:
  // The history, null when the frame has none.
  TimeCacheInterface* load() const { return pointer(word_.load()); }

  // The history when it is a `TimeCache`, null when the frame has none or a static one.
  const TimeCache* varying() const {
    const uintptr_t word = word_.load();
    return word & kStatic ? nullptr : static_cast<const TimeCache*>(pointer(word));
  }

  // store(history, is_static): publishes `history`, a `StaticCache` when `is_static` and a
  // `TimeCache` otherwise.
  void store(TimeCacheInterface* history, bool is_static) {
    word_.store(reinterpret_cast<uintptr_t>(history) | (is_static ? kStatic : 0));
  }

  // newest(stamp): the history's newest entry where it is held, and in `stamp` the time it
  // limits a zero-time lookup to: its own stamp, or zero for a static entry, which holds at every
  // time. Null when the frame has no history or the history no entry.
  const TransformStorage* newest(Time& stamp) const {
    const uintptr_t word = word_.load();
    if (word & kStatic) {
      stamp = Time();
      return static_cast<const StaticCache*>(pointer(word))->entryInPlace();
    }
    if (word == 0) return nullptr;
    const TransformStorage* entry = static_cast<const TimeCache*>(pointer(word))->newestInPlace();
    if (entry) stamp = entry->stamp;
    return entry;
  }

 private:
  static constexpr uintptr_t kStatic = 1;
  static TimeCacheInterface* pointer(uintptr_t word) {
    return reinterpret_cast<TimeCacheInterface*>(word & ~kStatic);
  }
  static_assert(alignof(StaticCache) > kStatic && alignof(TimeCache) > kStatic,
                "the kind takes a bit that no history's address uses");
  std::atomic<uintptr_t> word_{0};
};

// One registered frame.
struct FrameEntry {
  // Fixed once the frame is published.
  std::string name;
  size_t hash = 0;
  // The frame's history as a child, null until it has one; readers load it.
  HistorySlot history;
  // The rest belongs to the writer (and to reports, which run with the writer's lock): the
  // owning handle of the history, and the authority of the last accepted insertion.
  TimeCacheInterfacePtr owner;
  std::string authority;
  bool has_authority = false;
  // Whether a waiting request watches the frame: the buffer's request book sets and clears it
  // under its own lock, and insertions read it without that lock.
  std::atomic<bool> watched{false};
};

namespace name_bytes {

// Unaligned loads of a name's bytes, in memory order.
inline uint64_t load8(const char* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof(word));
  return word;
}
inline uint64_t load4(const char* bytes) {
  uint32_t word;
  std::memcpy(&word, bytes, sizeof(word));
  return word;
}

// The last one to eight bytes of a name of `size` >= 1 bytes as one number, taken in at most two
// loads that stay inside the name. With the size known, different tails give different numbers:
// eight bytes or more load the last eight; four to seven, the first and the last four (which
// overlap); one to three, the first, the middle and the last byte.
inline uint64_t tail(const char* bytes, size_t size) {
  if (size >= 8) return load8(bytes + size - 8);
  if (size >= 4) return load4(bytes) << 32 | load4(bytes + size - 4);
  return static_cast<uint64_t>(static_cast<unsigned char>(bytes[0])) << 16 |
         static_cast<uint64_t>(static_cast<unsigned char>(bytes[size / 2])) << 8 |
         static_cast<unsigned char>(bytes[size - 1]);
}

}  // namespace name_bytes

// nameHash(name): the size, then the name eight bytes at a time with its tail last, each mixed in
// by a multiply and a shift, then a final mix so that the low bits the index uses depend on every
// byte. Frame names are short, so most take one or two multiplies and no loop.
inline size_t nameHash(const std::string& name) {
  constexpr uint64_t kMultiplier = 0xD6E8FEB86659FD93ull;
  const char* const bytes = name.data();
  const size_t size = name.size();
  uint64_t hash = 14695981039346656037ull ^ size;
  const auto mix = [&hash](uint64_t word) {
    hash = (hash ^ word) * kMultiplier;
    hash ^= hash >> 32;
  };
  if (size != 0) {
    for (size_t at = 0; at + 8 < size; at += 8) mix(name_bytes::load8(bytes + at));
    mix(name_bytes::tail(bytes, size));
  }
  hash *= kMultiplier;
  hash ^= hash >> 32;
  return static_cast<size_t>(hash);
}

// sameName(a, b): whether two names are equal. Sizes first, then, for names of up to sixteen
// bytes (nearly all), two pairs of loads compared inline instead of a library call.
inline bool sameName(const std::string& a, const std::string& b) {
  const size_t size = a.size();
  if (size != b.size()) return false;
  if (size == 0) return true;
  const char* const p = a.data();
  const char* const q = b.data();
  if (size > 16) return std::memcmp(p, q, size) == 0;
  // Up to sixteen bytes are the first eight and the tail, which overlap; fewer are the tail.
  if (size > 8 && name_bytes::load8(p) != name_bytes::load8(q)) return false;
  return name_bytes::tail(p, size) == name_bytes::tail(q, size);
}

class FrameTable {
 public:
  // A table holding frame 0, `reserved_name`, which the name index never returns.
  explicit FrameTable(const std::string& reserved_name) {
    directory_.store(Directory::make(1, nullptr, 0), std::memory_order_relaxed);
    names_.store(Names::make(16), std::memory_order_relaxed);
    addFrame(reserved_name);
  }

  ~FrameTable() {
    Directory* directory = directory_.load(std::memory_order_relaxed);
    const size_t chunks =
        (count_.load(std::memory_order_relaxed) + kChunkFrames - 1) / kChunkFrames;
    for (size_t k = 0; k < chunks; ++k) delete[] directory->chunks()[k];
    Directory::destroy(directory);
    Names::destroy(names_.load(std::memory_order_relaxed));
  }

  FrameTable(const FrameTable&) = delete;
  FrameTable& operator=(const FrameTable&) = delete;

  // The number of published frames, frame 0 included.
  FrameNumber size() const { return count_.load(); }

  // frame(n): a published frame; `n` came from this table.
  const FrameEntry& frame(FrameNumber n) const {
    return directory_.load()->chunks()[n / kChunkFrames][n % kChunkFrames];
  }

  // find(name): the frame's number, 0 when the name is not registered (or is the reserved one).
  // Always inlined: a lookup resolves two names, and a call costs as much as the probe itself.
  __attribute__((always_inline)) FrameNumber find(const std::string& name) const {
    const size_t hash = nameHash(name);
    const Names* names = names_.load();
    for (size_t i = hash & names->mask;; i = (i + 1) & names->mask) {
      const FrameNumber n = names->slots()[i].load();
      if (n == 0) return 0;
      const FrameEntry& entry = frame(n);
      if (entry.hash == hash && sameName(entry.name, name)) return n;
    }
  }

  // Writer only.

  // findOrAdd(name): the frame's number, registering and publishing the name when it is new.
  FrameNumber findOrAdd(const std::string& name) {
    const FrameNumber found = find(name);
    return found != 0 ? found : addName(name);
  }

  FrameEntry& mutableFrame(FrameNumber n) { return const_cast<FrameEntry&>(frame(n)); }

 private:
  static constexpr size_t kChunkFrames = 64;

  // addName(name): registers a name that is not in the index and publishes it. Kept apart from
  // findOrAdd, so that an insertion between known frames inlines only the search.
  FrameNumber addName(const std::string& name) {
    const FrameNumber n = addFrame(name);
    Names* names = names_.load(std::memory_order_relaxed);
    if (2 * (names->used + 1) > names->mask + 1) {
      Names* grown = Names::make(2 * (names->mask + 1));
      for (size_t i = 0; i <= names->mask; ++i) {
        const FrameNumber m = names->slots()[i].load(std::memory_order_relaxed);
        if (m != 0) grown->place(m, frame(m).hash);
      }
      names_.store(grown);
      retire(names, &Names::destroy);
      names = grown;
    }
    names->place(n, frame(n).hash);
    return n;
  }

  // Chunk pointers; a slot is written before any frame of its chunk is published.
  struct Directory {
    static Directory* make(size_t capacity, const Directory* from, size_t chunks) {
      void* memory = ::operator new(sizeof(Directory) + capacity * sizeof(FrameEntry*));
      auto* directory = new (memory) Directory{capacity};
      for (size_t k = 0; k < capacity; ++k)
        directory->chunks()[k] = k < chunks ? from->chunks()[k] : nullptr;
      return directory;
    }
    static void destroy(void* directory) {
      static_cast<Directory*>(directory)->~Directory();
      ::operator delete(directory);
    }
    FrameEntry** chunks() { return reinterpret_cast<FrameEntry**>(this + 1); }
    FrameEntry* const* chunks() const { return reinterpret_cast<FrameEntry* const*>(this + 1); }
    const size_t capacity;
  };

  // Open addressing over frame numbers, 0 for an empty slot, at most half full.
  struct Names {
    static Names* make(size_t slots) {
      void* memory = ::operator new(sizeof(Names) + slots * sizeof(std::atomic<FrameNumber>));
      auto* names = new (memory) Names{slots - 1, 0};
      for (size_t i = 0; i < slots; ++i) new (names->slots() + i) std::atomic<FrameNumber>(0);
      return names;
    }
    static void destroy(void* names) {
      static_cast<Names*>(names)->~Names();
      ::operator delete(names);
    }
    std::atomic<FrameNumber>* slots() {
      return reinterpret_cast<std::atomic<FrameNumber>*>(this + 1);
    }
    const std::atomic<FrameNumber>* slots() const {
      return reinterpret_cast<const std::atomic<FrameNumber>*>(this + 1);
    }
    void place(FrameNumber n, size_t hash) {
      size_t i = hash & mask;
      while (slots()[i].load(std::memory_order_relaxed) != 0) i = (i + 1) & mask;
      slots()[i].store(n);
      ++used;
    }
    const size_t mask;
    size_t used;  // writer only
  };

  FrameNumber addFrame(const std::string& name) {
    const FrameNumber n = count_.load(std::memory_order_relaxed);
    Directory* directory = directory_.load(std::memory_order_relaxed);
    const size_t chunk = n / kChunkFrames;
    if (n % kChunkFrames == 0) {
      if (chunk == directory->capacity) {
        Directory* grown = Directory::make(2 * directory->capacity, directory, chunk);
        directory_.store(grown);
        retire(directory, &Directory::destroy);
        directory = grown;
      }
      directory->chunks()[chunk] = new FrameEntry[kChunkFrames];
    }
    FrameEntry& entry = directory->chunks()[chunk][n % kChunkFrames];
    entry.name = name;
    entry.hash = nameHash(name);
    count_.store(n + 1);
    return n;
  }

  std::atomic<Directory*> directory_{nullptr};
  std::atomic<Names*> names_{nullptr};
  std::atomic<FrameNumber> count_{0};
};

}  // namespace detail
}  // namespace vorn

#endif  // VORN_SRC_FRAME_TABLE_H
