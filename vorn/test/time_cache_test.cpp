#include "vorn/time_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using vorn::Duration;
using vorn::FrameNumber;
using vorn::Quaternion;
using vorn::StaticCache;
using vorn::Time;
using vorn::TimeAndFrameID;
using vorn::TransformStorage;
using vorn::Vector3;

// Deleting through a pointer to the interface does not compile, so whoever owns a history has to
// destroy it as its concrete type.
static_assert(!std::is_destructible<vorn::TimeCacheInterface>::value,
              "a history must not be deletable through its interface");

constexpr double kPi = 3.14159265358979323846;

// Takes the stamp as a Time because a double cannot carry nanoseconds at the far end of the range:
// near 4294967295 seconds neighbouring doubles lie about 5e-7 s apart.
TransformStorage entryAt(Time stamp, FrameNumber parent = 1, Vector3 translation = {0, 0, 0},
                         Quaternion rotation = {0, 0, 0, 1}) {
  TransformStorage entry;
  entry.stamp = stamp;
  entry.frame_id = parent;
  entry.child_frame_id = 2;
  entry.translation = translation;
  entry.rotation = rotation;
  return entry;
}

TransformStorage entryAt(double sec, FrameNumber parent = 1, Vector3 translation = {0, 0, 0},
                         Quaternion rotation = {0, 0, 0, 1}) {
  return entryAt(Time::fromSec(sec), parent, translation, rotation);
}

// A ten-second history filled with entries at the given stamps, each translated by (stamp, 0, 0)
// so that a query's answer shows which entries it came from.
class TimeCache : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns from this helper only, so after a refused stamp the calling test goes on,
  // already marked as failed. Stamps more than ten seconds behind the newest one given so far
  // would be refused.
  void fill(const std::vector<double>& stamps) {
    for (double sec : stamps) {
      ASSERT_TRUE(cache_.insertData(entryAt(sec, 1, Vector3(sec, 0, 0)))) << "stamp " << sec;
    }
  }

  vorn::TimeCache cache_{Duration(10.0)};
};

// These texts are compared whole, so a change to the wording in the cache needs the same change
// here.
constexpr char kOldData[] =
    "VELK_OLD_DATA ignoring data from the past (Possible reasons are listed at "
    "README.md#history-window)";
constexpr char kRepeatedData[] = "VELK_REPEATED_DATA ignoring data with redundant timestamp";

TEST_F(TimeCache, KeepsEntriesNewestFirstWhateverTheInsertionOrder) {
  fill({1, 3, 2});

  EXPECT_EQ(cache_.getListLength(), 3u);
  EXPECT_EQ(cache_.getLatestTimestamp(), Time(3, 0));
  EXPECT_EQ(cache_.getOldestTimestamp(), Time(1, 0));
  EXPECT_EQ(cache_.getLatestTimeAndParent(), TimeAndFrameID(Time(3, 0), 1));

  const TransformStorage* one = nullptr;
  const TransformStorage* two = nullptr;
  // The return value is the number of neighbours found. With two, `one` is the older and `two` the
  // newer: 2.5 lies between the entries at 2 and 3. The last argument is the optional error text.
  ASSERT_EQ(cache_.findClosest(one, two, Time::fromSec(2.5), nullptr), 2);
  EXPECT_EQ(one->stamp, Time(2, 0));
  EXPECT_EQ(two->stamp, Time(3, 0));
  ASSERT_EQ(cache_.findClosest(one, two, Time::fromSec(1.5), nullptr), 2);
  EXPECT_EQ(one->stamp, Time(1, 0));
  EXPECT_EQ(two->stamp, Time(2, 0));
}

// A second entry for a held stamp is refused, not merged or overwritten. The translation of 99
// would show up in the reads below if it had replaced the first entry, either in the middle of the
// history (2) or at its newest end (3).
TEST_F(TimeCache, RefusesARepeatedStampAndKeepsTheFirstEntry) {
  fill({1, 3, 2});
  std::string error;

  EXPECT_FALSE(cache_.insertData(entryAt(2.0, 1, Vector3(99, 0, 0)), &error));
  EXPECT_EQ(error, kRepeatedData);
  EXPECT_FALSE(cache_.insertData(entryAt(3.0, 1, Vector3(99, 0, 0))));

  EXPECT_EQ(cache_.getListLength(), 3u);
  TransformStorage out;
  ASSERT_TRUE(cache_.getData(Time(2, 0), out));
  EXPECT_EQ(out.translation.x(), 2.0);
  ASSERT_TRUE(cache_.getData(Time(3, 0), out));
  EXPECT_EQ(out.translation.x(), 3.0);
}

TEST_F(TimeCache, AcceptsDataUpToTheWindowEdgeBehindTheNewest) {
  struct Row {
    const char* name;
    Time stamp;
    bool accepted;
  };
  // The newest entry is at 20 and the window is 10 s wide, so the edge is at 10. It belongs to the
  // window: 10 + 10 is not less than 20, but 9.999999999 + 10 is.
  const Row rows[] = {
      {"exactly the window behind", Time(10, 0), true},
      {"one nanosecond past the window", Time(9, 999999999), false},
      {"a tenth of a second past the window", Time::fromSec(9.9), false},
      {"inside the window", Time(15, 0), true},
      {"newer than the newest", Time(25, 0), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vorn::TimeCache cache(Duration(10.0));
    ASSERT_TRUE(cache.insertData(entryAt(20.0)));
    std::string error = "untouched";

    EXPECT_EQ(cache.insertData(entryAt(row.stamp), &error), row.accepted);

    // The error text is written only on refusal; an accepted insertion leaves the caller's string
    // as it was.
    EXPECT_EQ(error, row.accepted ? "untouched" : kOldData);
    EXPECT_EQ(cache.getListLength(), row.accepted ? 2u : 1u);
    if (row.accepted) {
      TransformStorage out;
      EXPECT_TRUE(cache.getData(row.stamp, out));
    }
  }
}

// A window reaching past the last stamp must not wrap around and drop what it holds.
TEST_F(TimeCache, KeepsEntriesWhoseWindowEndsBeyondTheLastStamp) {
  // Adding the ten-second window to 4294967290 gives 4294967300, more than 32 bits of seconds can
  // hold. Wrapped around, it would become 4, which looks far older than the newest entry, and the
  // insertion would be refused.
  const Time last(4294967295u, 999999999u);
  ASSERT_TRUE(cache_.insertData(entryAt(last)));
  ASSERT_TRUE(cache_.insertData(entryAt(Time(4294967290u, 0))));
  EXPECT_EQ(cache_.getListLength(), 2u);
  TransformStorage out;
  EXPECT_TRUE(cache_.getData(last, out));
  EXPECT_EQ(out.stamp, last);
}

// The window's edge is `older + width < newer` as Time and Duration add and compare, in the
// refusal of old data and in pruning alike: at the end of time, with stamps whose nanoseconds
// hold a second or more (kept as built, compared field by field), and at the narrowest and the
// widest width.
TEST(TimeCacheWindow, DecidesTheEdgeAsTimeAndDurationDo) {
  struct Row {
    const char* name;
    Time older;
    Time newer;
    Duration width;
  };
  const Row rows[] = {
      {"exactly the width apart", Time(10, 0), Time(20, 0), Duration(10, 0)},
      {"one nanosecond more", Time(9, 999999999), Time(20, 0), Duration(10, 0)},
      {"the newest not normalised, the sum in its second", Time(10, 999999999),
       Time(20, 1500000000), Duration(10, 0)},
      {"the newest not normalised, the sum in the next second", Time(11, 0), Time(20, 1500000000),
       Duration(10, 0)},
      {"the older not normalised", Time(9, 1000000000), Time(20, 0), Duration(10, 0)},
      {"the older not normalised, past the edge", Time(9, 999999999), Time(19, 2999999999u),
       Duration(10, 0)},
      {"a window reaching past the last stamp", Time(4294967290u, 0), Time(4294967295u, 999999999),
       Duration(10, 0)},
      {"the last stamp not normalised", Time(4294967285u, 0), Time(4294967295u, 4294967295u),
       Duration(10, 0)},
      {"a width of nothing", Time(5, 0), Time(5, 1), Duration(0, 0)},
      {"the widest width", Time(0, 1), Time(4294967295u, 999999999),
       Duration(2147483647, 999999999)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A row whose stamps were equal or reversed would test repetition or ordering instead of the
    // edge.
    ASSERT_TRUE(row.older < row.newer);
    // The expected outcome comes from the operators of Time and Duration rather than from the
    // table, so the cache is held to agree with them even where a stamp is not normalised.
    const bool outside = row.older + row.width < row.newer;

    // Newest first: the older entry meets an existing window and is refused if it lies outside.
    vorn::TimeCache refusing(row.width);
    ASSERT_TRUE(refusing.insertData(entryAt(row.newer)));
    EXPECT_EQ(refusing.insertData(entryAt(row.older)), !outside);

    // Oldest first: both insertions succeed, and it is the arrival of the newer entry that pushes
    // the older one out, leaving one entry instead of two.
    vorn::TimeCache pruning(row.width);
    ASSERT_TRUE(pruning.insertData(entryAt(row.older)));
    ASSERT_TRUE(pruning.insertData(entryAt(row.newer)));
    EXPECT_EQ(pruning.getListLength(), outside ? 1u : 2u);
  }
}

// With 14 as the newest, 3 is refused because 3 + 10 < 14, while 5 stays because 5 + 10 is not. A
// refused insertion must leave the held entries alone, with or without an error string to fill.
TEST_F(TimeCache, RefusesOldDataWithoutPruning) {
  fill({5, 14});
  std::string error;
  EXPECT_FALSE(cache_.insertData(entryAt(3.0), &error));
  EXPECT_EQ(error, kOldData);
  EXPECT_FALSE(cache_.insertData(entryAt(3.0)));
  EXPECT_EQ(cache_.getListLength(), 2u);
  EXPECT_EQ(cache_.getOldestTimestamp(), Time(5, 0));
}

TEST_F(TimeCache, PrunesEntriesThatFallOutOfTheWindow) {
  struct Row {
    const char* name;
    std::vector<Time> inserted;
    Time oldest_kept;
    uint32_t length;
  };
  // An entry is dropped once its stamp plus 10 s is less than the newest stamp. In the row with
  // several, 13.5 removes 1, 2 and 3 (3 + 10 = 13) but keeps 4 (4 + 10 = 14), so two entries
  // remain.
  const Row rows[] = {
      {"more than the window behind", {Time(1, 0), Time(12, 0)}, Time(12, 0), 1},
      {"exactly the window behind", {Time(2, 0), Time(12, 0)}, Time(2, 0), 2},
      {"one nanosecond past the window", {Time(1, 999999999), Time(12, 0)}, Time(12, 0), 1},
      {"several at once",
       {Time(1, 0), Time(2, 0), Time(3, 0), Time(4, 0), Time::fromSec(13.5)},
       Time(4, 0),
       2},
      {"only after the newest moves", {Time(12, 0), Time(2, 0)}, Time(2, 0), 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vorn::TimeCache cache(Duration(10.0));
    for (Time stamp : row.inserted) ASSERT_TRUE(cache.insertData(entryAt(stamp)));

    EXPECT_EQ(cache.getListLength(), row.length);
    EXPECT_EQ(cache.getOldestTimestamp(), row.oldest_kept);
  }
}

TEST_F(TimeCache, InterpolatesBetweenNeighboursOfOneParent) {
  // A quarter turn about z: the quaternion holds the sine and cosine of half the angle, hence pi /
  // 4.
  const Quaternion quarter_turn(0, 0, std::sin(kPi / 4), std::cos(kPi / 4));
  TransformStorage older = entryAt(1.0, 4, Vector3(0, 0, 0));
  older.child_frame_id = 7;
  TransformStorage newer = entryAt(3.0, 4, Vector3(2, 4, 0), quarter_turn);
  newer.child_frame_id = 8;
  ASSERT_TRUE(cache_.insertData(older));
  ASSERT_TRUE(cache_.insertData(newer));

  // A quarter of the way from the older entry, so swapping the neighbours shows.
  TransformStorage out;
  ASSERT_TRUE(cache_.getData(Time::fromSec(1.5), out));

  // The ratio is (1.5 - 1) / (3 - 1) = 0.25, which takes (2, 4, 0) to (0.5, 1, 0). A quarter of
  // the 90 degree turn is 22.5 degrees, whose half angle is pi / 16.
  EXPECT_NEAR(out.translation.x(), 0.5, 1e-9);
  EXPECT_NEAR(out.translation.y(), 1.0, 1e-9);
  EXPECT_NEAR(out.translation.z(), 0.0, 1e-9);
  EXPECT_NEAR(out.rotation.x(), 0.0, 1e-9);
  EXPECT_NEAR(out.rotation.y(), 0.0, 1e-9);
  EXPECT_NEAR(out.rotation.z(), std::sin(kPi / 16), 1e-9);
  EXPECT_NEAR(out.rotation.w(), std::cos(kPi / 16), 1e-9);
  // An interpolated answer carries the time asked for, not the stamp of either neighbour; the
  // child number is taken from the older entry, 7 rather than 8.
  EXPECT_EQ(out.stamp, Time::fromSec(1.5));
  EXPECT_EQ(out.frame_id, 4u);
  EXPECT_EQ(out.child_frame_id, 7u);
}

// The newest entry at the last stamp, whose nanoseconds are far beyond a second: the ratio
// follows the real distances, so every answer lies between the neighbours.
TEST_F(TimeCache, InterpolatesBetweenNeighboursAtTheEndOfTime) {
  const Time older(4294967290u, 0);
  ASSERT_TRUE(cache_.insertData(entryAt(older, 1, Vector3(0, 0, 0))));
  ASSERT_TRUE(cache_.insertData(entryAt(Time::TIME_MAX(), 1, Vector3(1, 0, 0))));
  // The last stamp is 5 whole seconds after the older one, plus 4294967295 ns counted in full. The
  // two queries therefore land at about 5 / 9.295 = 0.538 and 6 / 9.295 = 0.646 of the way.
  const double span = 5.0 + 4.294967295;
  for (const Time query : {Time(4294967295u, 0), Time(4294967295u, 999999999)}) {
    SCOPED_TRACE(query.nsec);
    TransformStorage out;
    ASSERT_TRUE(cache_.getData(query, out));
    EXPECT_NEAR(out.translation.x(), vorn::secondsBetween(query, older) / span, 1e-12);
    EXPECT_LE(out.translation.x(), 1.0);
  }
}

// Translations given relative to different parents cannot be blended, so the older entry is
// returned as it stands, with its own stamp 1 instead of the requested 2. The new parent takes
// effect exactly at its own stamp, as getParent at 3 shows.
TEST_F(TimeCache, AnswersWithTheOlderEntryWhenTheParentChangesBetweenNeighbours) {
  ASSERT_TRUE(cache_.insertData(entryAt(1.0, 4, Vector3(0, 0, 0))));
  ASSERT_TRUE(cache_.insertData(entryAt(3.0, 5, Vector3(2, 4, 0))));

  TransformStorage out;
  ASSERT_TRUE(cache_.getData(Time(2, 0), out));

  EXPECT_EQ(out.stamp, Time(1, 0));
  EXPECT_EQ(out.frame_id, 4u);
  EXPECT_EQ(out.translation.x(), 0.0);
  EXPECT_EQ(out.translation.y(), 0.0);
  EXPECT_EQ(cache_.getParent(Time(2, 0)), 4u);
  EXPECT_EQ(cache_.getParent(Time(3, 0)), 5u);
}

// The oldest and newest stamps count as inside the held range, so asking for exactly 1 or 3 is no
// extrapolation.
TEST_F(TimeCache, AnswersAnExactStampWithThatEntry) {
  fill({1, 2, 3});
  for (double sec : {1.0, 2.0, 3.0}) {
    SCOPED_TRACE(sec);
    TransformStorage out;
    ASSERT_TRUE(cache_.getData(Time::fromSec(sec), out));
    EXPECT_EQ(out.translation.x(), sec);
    EXPECT_EQ(out.stamp, Time::fromSec(sec));
    EXPECT_NEAR(out.rotation.w(), 1.0, 1e-12);
  }
}

// A zero time means "the latest", not the start of time: the answer carries the stamp of the
// newest entry, so the caller learns how recent it is. With nothing held, newestInPlace returns
// null, which callers must check before reading through the pointer.
TEST_F(TimeCache, AnswersTheZeroTimeWithTheNewestEntryAndItsOwnStamp) {
  EXPECT_EQ(cache_.newestInPlace(), nullptr);
  fill({1, 3, 2});
  TransformStorage out;
  ASSERT_TRUE(cache_.getData(Time(), out));
  EXPECT_EQ(out.stamp, Time(3, 0));
  EXPECT_EQ(out.translation.x(), 3.0);
  EXPECT_EQ(cache_.getParent(Time()), 1u);
  // The same entry where the history holds it.
  const TransformStorage* held = cache_.newestInPlace();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->stamp, Time(3, 0));
  EXPECT_EQ(held->translation.x(), 3.0);
}

TEST_F(TimeCache, FindsTheNeighboursOfEveryGapByBisection) {
  // The fixture's ten-second window would leave only the stamps 30 to 40; 100 s keeps all forty.
  vorn::TimeCache cache(Duration(100.0));
  for (int sec = 1; sec <= 40; ++sec) {
    ASSERT_TRUE(cache.insertData(entryAt(static_cast<double>(sec), 1, Vector3(sec, 0, 0))));
  }
  for (int sec = 1; sec < 40; ++sec) {
    SCOPED_TRACE(sec);
    const TransformStorage* one = nullptr;
    const TransformStorage* two = nullptr;
    // A quarter past each second lies strictly inside the gap and off its middle, so exchanged
    // neighbours would give sec + 0.75 from the interpolation below.
    ASSERT_EQ(cache.findClosest(one, two, Time(sec, 250000000), nullptr), 2);
    EXPECT_EQ(one->stamp, Time(sec, 0));
    EXPECT_EQ(two->stamp, Time(sec + 1, 0));

    TransformStorage out;
    ASSERT_TRUE(cache.getData(Time(sec, 250000000), out));
    EXPECT_NEAR(out.translation.x(), sec + 0.25, 1e-9);
  }
}

// Entries arrive in order with a late one every third step, in a window that prunes as it goes,
// so the stored entries sit at every rotation of the storage and the late ones land across its
// seams. After every insertion the history must agree with a plain ordered model.
TEST(TimeCacheWindow, StaysOrderedAndBisectsCorrectlyWhileItSlides) {
  vorn::TimeCache cache(Duration(10.0));
  std::set<double> model;
  for (int step = 1; step <= 120; ++step) {
    std::vector<double> arrivals = {static_cast<double>(step)};
    // The late stamp falls on a half second, so it never repeats a whole one: step 9 adds 4.5 and
    // step 12 adds 7.5. Being 4.5 s behind the newest, it stays within the window. The lower bound
    // on the step keeps out step 3, which would give the negative stamp -1.5.
    if (step % 3 == 0 && step > 6) arrivals.push_back(step - 4.5);
    for (double sec : arrivals) {
      ASSERT_TRUE(cache.insertData(entryAt(sec, 1, Vector3(sec, 0, 0)))) << "stamp " << sec;
      // The model prunes by the same strict comparison as the cache. All stamps are multiples of
      // 0.5, which doubles hold exactly, so the model adds no rounding of its own.
      model.insert(sec);
      while (*model.begin() + 10.0 < *model.rbegin()) model.erase(model.begin());
    }
    SCOPED_TRACE(step);
    ASSERT_EQ(cache.getListLength(), model.size());
    EXPECT_EQ(cache.getOldestTimestamp(), Time::fromSec(*model.begin()));
    EXPECT_EQ(cache.getLatestTimestamp(), Time::fromSec(*model.rbegin()));
    for (auto older = model.begin(); std::next(older) != model.end(); ++older) {
      const double newer = *std::next(older);
      const TransformStorage* one = nullptr;
      const TransformStorage* two = nullptr;
      // The middle of two adjacent stamps never equals a stamp, so two neighbours must be found,
      // and their translations name them exactly.
      ASSERT_EQ(cache.findClosest(one, two, Time::fromSec((*older + newer) / 2), nullptr), 2)
          << "gap after " << *older;
      EXPECT_EQ(one->translation.x(), *older);
      EXPECT_EQ(two->translation.x(), newer);
    }
  }
}

// A history first guesses an entry's place from where the time lies between its oldest and newest
// stamps. Uneven stamps put that guess far off, or, with nanoseconds beyond a second, outside the
// history or nowhere at all; every gap must still find its two neighbours.
TEST(TimeCacheSearch, FindsTheNeighboursOfEveryGapWhereverTheGuessLands) {
  // Powers of two, from 1 to 536870912 ns. The entry at 32768 ns is number 15 of 30, yet in time
  // it lies almost at the start, so a proportional guess points near entry 0.
  const auto geometric = [] {
    std::vector<Time> stamps;
    for (uint32_t k = 0, ns = 1; k < 30; ++k, ns *= 2) stamps.push_back(Time(1, ns));
    return stamps;
  };
  // Twenty stamps a nanosecond apart, then twenty a second apart. Second 900 is entry 20, but 899
  // / 918 of the time span suggests an entry near 38.
  const auto clustered = [] {
    std::vector<Time> stamps;
    for (uint32_t k = 0; k < 20; ++k) stamps.push_back(Time(1, k));
    for (uint32_t k = 0; k < 20; ++k) stamps.push_back(Time(900 + k, 0));
    return stamps;
  };
  // Seconds 10 to 29, then 80 to 99: evenly spaced on either side of a gap of 51 s, which shifts
  // the guess for everything around it.
  const auto steady_with_a_hole = [] {
    std::vector<Time> stamps;
    for (uint32_t k = 0; k < 40; ++k) stamps.push_back(Time(10 + (k < 20 ? k : k + 50), 0));
    return stamps;
  };
  // Ordered by seconds first, so 1.5e9 nanoseconds sort before the next second but count past it.
  const auto unnormalised = [] {
    // Counted in full, 1 s plus 4000000000 ns is 5 s, later than the newest stamp at 3 s, although
    // the ordering puts it before 2 s.
    return std::vector<Time>{Time(1, 0), Time(1, 1500000000), Time(1, 4000000000u),
                             Time(2, 0), Time(2, 1),          Time(3, 0)};
  };
  const struct {
    const char* name;
    std::vector<Time> stamps;
  } rows[] = {{"geometric", geometric()},
              {"clustered", clustered()},
              {"steady with a hole", steady_with_a_hole()},
              {"unnormalised nanoseconds", unnormalised()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The widest row spans 918 s, so a window of 10000 s keeps every entry and index k in the
    // table stays entry k in the history.
    vorn::TimeCache cache(Duration(10000.0));
    for (size_t k = 0; k < row.stamps.size(); ++k) {
      ASSERT_TRUE(
          cache.insertData(entryAt(row.stamps[k], 1, Vector3(static_cast<double>(k), 0, 0))));
    }
    for (size_t k = 0; k + 1 < row.stamps.size(); ++k) {
      // Just after the older stamp, and just before the newer one.
      for (const Time inside : {Time(row.stamps[k].sec, row.stamps[k].nsec + 1),
                                Time(row.stamps[k + 1].sec, row.stamps[k + 1].nsec - 1)}) {
        // Drops probes that are not strictly inside the gap. Between stamps one nanosecond apart
        // both probes hit a neighbour, and subtracting 1 from zero nanoseconds wraps to
        // 4294967295, which sorts after the newer stamp.
        if (!(row.stamps[k] < inside && inside < row.stamps[k + 1])) continue;
        const TransformStorage* one = nullptr;
        const TransformStorage* two = nullptr;
        ASSERT_EQ(cache.findClosest(one, two, inside, nullptr), 2) << "gap " << k;
        EXPECT_EQ(one->translation.x(), static_cast<double>(k)) << "gap " << k;
        EXPECT_EQ(two->translation.x(), static_cast<double>(k + 1)) << "gap " << k;
      }
    }
  }
}

// A history beside a plain ordered model of the stamps it must hold, in nanoseconds, each entry
// translated along x by its stamp in milliseconds so that an answer shows which entry it is.
class Modelled {
 public:
  explicit Modelled(int64_t window_ns)
      : cache(Duration(static_cast<int32_t>(window_ns / kBillion),
                       static_cast<int32_t>(window_ns % kBillion))),
        window_(window_ns) {}

  static Time stampOf(int64_t ns) {
    return Time(static_cast<uint32_t>(ns / kBillion), static_cast<uint32_t>(ns % kBillion));
  }

  // insert(ns): inserts into both and expects the history to accept, or refuse with the text,
  // exactly as the model says.
  void insert(int64_t ns) {
    const bool old = !stamps_.empty() && *stamps_.rbegin() > ns + window_;
    const bool repeated = !old && stamps_.count(ns) != 0;
    std::string error = "untouched";
    const bool accepted =
        cache.insertData(entryAt(stampOf(ns), 1, Vector3(ns * 1e-6, 0, 0)), &error);
    ASSERT_EQ(accepted, !old && !repeated) << "stamp " << ns;
    EXPECT_EQ(error, old ? kOldData : repeated ? kRepeatedData : "untouched") << "stamp " << ns;
    if (!accepted) return;
    stamps_.insert(ns);
    while (*stamps_.begin() + window_ < *stamps_.rbegin()) stamps_.erase(stamps_.begin());
  }

  // Every query answers as the model says: the ends, every held stamp, the two neighbours of
  // every gap, and the times just outside.
  void expectAgrees() const {
    ASSERT_EQ(cache.getListLength(), stamps_.size());
    if (stamps_.empty()) return;
    EXPECT_EQ(cache.getOldestTimestamp(), stampOf(*stamps_.begin()));
    EXPECT_EQ(cache.getLatestTimestamp(), stampOf(*stamps_.rbegin()));
    EXPECT_EQ(cache.newestInPlace()->stamp, stampOf(*stamps_.rbegin()));
    TransformStorage out;
    EXPECT_FALSE(cache.getData(stampOf(*stamps_.rbegin() + 1), out));
    if (*stamps_.begin() > 0) {
      EXPECT_FALSE(cache.getData(stampOf(*stamps_.begin() - 1), out));
    }
    for (auto older = stamps_.begin(); older != stamps_.end(); ++older) {
      ASSERT_TRUE(cache.getData(stampOf(*older), out)) << "stamp " << *older;
      EXPECT_EQ(out.translation.x(), *older * 1e-6) << "stamp " << *older;
      // A held stamp starts the pair it answers from, so that a change of parent at that stamp
      // holds from it on.
      const TransformStorage* at = nullptr;
      const TransformStorage* after = nullptr;
      ASSERT_NE(cache.findClosest(at, after, stampOf(*older), nullptr), 0) << "stamp " << *older;
      EXPECT_EQ(at->stamp, stampOf(*older)) << "stamp " << *older;
      const auto newer = std::next(older);
      if (newer == stamps_.end() || *newer - *older < 2) continue;
      // The middle of the gap, and its two ends, where an estimate of the place is off by one.
      for (const int64_t inside : {*older + (*newer - *older) / 2, *older + 1, *newer - 1}) {
        const TransformStorage* one = nullptr;
        const TransformStorage* two = nullptr;
        ASSERT_EQ(cache.findClosest(one, two, stampOf(inside), nullptr), 2) << "at " << inside;
        EXPECT_EQ(one->stamp, stampOf(*older)) << "at " << inside;
        EXPECT_EQ(two->stamp, stampOf(*newer)) << "at " << inside;
      }
    }
  }

  const std::set<int64_t>& stamps() const { return stamps_; }

  vorn::TimeCache cache;

 private:
  static constexpr int64_t kBillion = 1000000000;
  std::set<int64_t> stamps_;
  int64_t window_;
};

constexpr int64_t kMs = 1000000;

// Insertion at every place of histories long and short: deep among thousands of entries, before
// the oldest, between the newest and its neighbour, in reverse, with repeats and refusals, and
// while the window slides a history from one block into a tree of leaves and back. The history
// must agree with the model throughout.
TEST(TimeCacheModel, AgreesWithAnOrderedSetWhereverEntriesArrive) {
  struct Row {
    const char* name;
    int64_t window_ns;
    // The stamps to insert, in this order; the model is checked every `check_every` of them.
    std::vector<int64_t> stamps;
    size_t check_every;
  };
  std::mt19937_64 random(7);
  const auto deep = [&] {
    // 3,000 entries 2 ms apart, then every gap among them filled in random order, so that
    // leaves and inner nodes split all over, with a repeat of some held stamp after each tenth.
    std::vector<int64_t> stamps;
    for (int64_t i = 0; i < 3000; ++i) stamps.push_back(1000 * kMs + 2 * i * kMs);
    std::vector<int64_t> gaps;
    for (int64_t i = 0; i < 2999; ++i) gaps.push_back(1000 * kMs + 2 * i * kMs + kMs);
    std::shuffle(gaps.begin(), gaps.end(), random);
    for (size_t k = 0; k < gaps.size(); ++k) {
      stamps.push_back(gaps[k]);
      if (k % 10 == 0) stamps.push_back(gaps[random() % (k + 1)]);
    }
    return stamps;
  };
  const auto gaps_in_order = [] {
    // The same, the gaps filled from the oldest on: the splits move along every leaf in turn.
    std::vector<int64_t> stamps;
    for (int64_t i = 0; i < 3000; ++i) stamps.push_back(1000 * kMs + 2 * i * kMs);
    for (int64_t i = 0; i < 2999; ++i) stamps.push_back(1000 * kMs + 2 * i * kMs + kMs);
    return stamps;
  };
  const auto reversed = [] {
    std::vector<int64_t> stamps;
    for (int64_t i = 1500; i > 0; --i) stamps.push_back(1000 * kMs + i * kMs);
    return stamps;
  };
  const auto both_ends = [] {
    // Alternately newer than the newest and older than the oldest, and just before the newest.
    std::vector<int64_t> stamps;
    for (int64_t i = 0; i < 800; ++i) {
      stamps.push_back(5000 * kMs + 3 * i * kMs);
      stamps.push_back(5000 * kMs - 3 * i * kMs - kMs);
      if (i > 0) stamps.push_back(5000 * kMs + 3 * i * kMs - 1);
    }
    return stamps;
  };
  const auto sliding = [&] {
    // A 100 ms window: 1 ms steps with late entries fill a tree; 20 ms steps thin it to a block;
    // then dense again, and a jump that empties the window of everything but the newest.
    std::vector<int64_t> stamps;
    int64_t at = 1000 * kMs;
    for (const int64_t step : {1, 20, 1, 7, 1}) {
      for (int k = 0; k < 400; ++k) {
        at += step * kMs;
        stamps.push_back(at);
        if (k % 3 == 0) stamps.push_back(at - static_cast<int64_t>(random() % 90) * kMs - 1);
      }
      at += step == 7 ? 500 * kMs : 0;
    }
    return stamps;
  };
  const auto appended = [&](int64_t window_ms) {
    // Appended only, as most histories are: a tree of full leaves whose window slides, in which a
    // lookup finds an entry's leaf from its stamp where the stamps are even; steady, then uneven,
    // then after a hole of a third of the window.
    std::vector<int64_t> stamps;
    int64_t at = 1000 * kMs;
    for (int64_t k = 0; k < 5 * window_ms / 2; ++k) stamps.push_back(at += kMs);
    for (int64_t k = 0; k < 3 * window_ms / 2; ++k) {
      stamps.push_back(at += kMs / 2 + static_cast<int64_t>(random() % kMs));
    }
    at += window_ms / 3 * kMs;
    for (int64_t k = 0; k < 3 * window_ms / 2; ++k) stamps.push_back(at += kMs);
    return stamps;
  };
  const Row rows[] = {
      {"appended, steady then uneven", 1000 * kMs, appended(1000), 250},
      {"appended under two levels of inner nodes", 4000 * kMs, appended(4000), 1900},
      {"deep among thousands", 100000 * kMs, deep(), 700},
      {"every gap from the oldest on", 100000 * kMs, gaps_in_order(), 1000},
      {"each older than the oldest", 100000 * kMs, reversed(), 100},
      {"at both ends and beside the newest", 100000 * kMs, both_ends(), 200},
      {"sliding between a block and a tree", 100 * kMs, sliding(), 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Modelled history(row.window_ns);
    for (size_t k = 0; k < row.stamps.size(); ++k) {
      ASSERT_NO_FATAL_FAILURE(history.insert(row.stamps[k]));
      if ((k + 1) % row.check_every == 0 || k + 1 == row.stamps.size()) {
        SCOPED_TRACE("after " + std::to_string(k + 1) + " insertions");
        ASSERT_NO_FATAL_FAILURE(history.expectAgrees());
      }
    }
    // Clearing a long history leaves an empty one that fills again.
    history.cache.clearList();
    EXPECT_EQ(history.cache.getListLength(), 0u);
    EXPECT_EQ(history.cache.newestInPlace(), nullptr);
    EXPECT_TRUE(history.cache.insertData(entryAt(Time(1, 0))));
    ASSERT_NE(history.cache.newestInPlace(), nullptr);
    EXPECT_EQ(history.cache.newestInPlace()->stamp, Time(1, 0));
  }
}

// Appending fills leaves and inner nodes to the brim, so the first entry among the held ones
// splits its leaf and the full node above it. Wherever that leaf lies, every entry must stay.
TEST(TimeCacheModel, ASplitOfAFullNodeKeepsEveryEntryWhereverItHappens) {
  for (int64_t at = 1; at < 2100; at += 41) {
    SCOPED_TRACE("among the first at entry " + std::to_string(at));
    Modelled history(100000 * kMs);
    for (int64_t i = 1; i <= 2100; ++i) ASSERT_NO_FATAL_FAILURE(history.insert(2 * i * kMs));
    ASSERT_NO_FATAL_FAILURE(history.insert(2 * at * kMs - kMs));
    ASSERT_NO_FATAL_FAILURE(history.expectAgrees());
  }
}

// Histories filled in step, as a robot's links are in one batch, grow from one entry through a
// block into trees and slide on; each reaches its leaf boundaries at its own insertions, and every
// one of them must hold what the model holds.
TEST(TimeCacheModel, HistoriesFilledInStepEachHoldTheirWindow) {
  std::vector<std::unique_ptr<Modelled>> histories;
  for (int k = 0; k < 40; ++k) histories.push_back(std::make_unique<Modelled>(500 * kMs));
  for (int64_t i = 1; i <= 1200; ++i) {
    for (auto& history : histories) ASSERT_NO_FATAL_FAILURE(history->insert(i * 10 * kMs + 1));
    if (i % 97 == 0 || i == 1200) {
      SCOPED_TRACE("step " + std::to_string(i));
      for (auto& history : histories) ASSERT_NO_FATAL_FAILURE(history->expectAgrees());
    }
  }
}

TEST_F(TimeCache, ExplainsQueriesOutsideTheHeldRange) {
  struct Row {
    const char* name;
    std::vector<double> stamps;
    Time query;
    const char* message;
  };
  // A single entry gives the same wording for queries on either side of it. With several, the text
  // names the direction, the distance to the nearer end and that end's stamp: 3.5 against 3 is 0.5
  // s into the future, 0.5 against 1 is 0.5 s into the past.
  const Row rows[] = {
      {"only entry, later query",
       {5},
       Time(6, 0),
       "Lookup would require extrapolation at time 6.000000000, but only time 5.000000000 is in "
       "the buffer"},
      {"only entry, earlier query",
       {5},
       Time(4, 0),
       "Lookup would require extrapolation at time 4.000000000, but only time 5.000000000 is in "
       "the buffer"},
      {"future",
       {1, 2, 3},
       Time(4, 0),
       "Lookup would require extrapolation 1.000000000s into the future.  Requested time "
       "4.000000000 but the latest data is at time 3.000000000"},
      {"future by a fraction",
       {1, 2, 3},
       Time::fromSec(3.5),
       "Lookup would require extrapolation 0.500000000s into the future.  Requested time "
       "3.500000000 but the latest data is at time 3.000000000"},
      {"past",
       {1, 2, 3},
       Time::fromSec(0.5),
       "Lookup would require extrapolation 0.500000000s into the past.  Requested time "
       "0.500000000 but the earliest data is at time 1.000000000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vorn::TimeCache cache(Duration(10.0));
    for (double sec : row.stamps) ASSERT_TRUE(cache.insertData(entryAt(sec, 3)));

    // Both outputs start with recognisable contents: on failure the entry must keep its stamp 42
    // and parent 9, while the stale text must be replaced whole, not appended to.
    TransformStorage out = entryAt(42.0, 9);
    std::string error = "stale text";
    EXPECT_FALSE(cache.getData(row.query, out, &error));
    EXPECT_EQ(error, row.message);
    EXPECT_EQ(out.stamp, Time(42, 0));
    EXPECT_EQ(out.frame_id, 9u);

    std::string parent_error;
    // Frame number 0 stands for "no parent", so a failed getParent can be told from the real
    // parent 3 without reading the error.
    EXPECT_EQ(cache.getParent(row.query, &parent_error), 0u);
    EXPECT_EQ(parent_error, row.message);
    EXPECT_FALSE(cache.getData(row.query, out));
  }
}

// With one entry there are no two neighbours to interpolate between, so only its own stamp or the
// zero time can be answered.
TEST_F(TimeCache, AnswersTheOnlyEntryAtItsOwnStamp) {
  fill({5});
  TransformStorage out;
  ASSERT_TRUE(cache_.getData(Time(5, 0), out));
  EXPECT_EQ(out.translation.x(), 5.0);
  EXPECT_EQ(cache_.getParent(Time(5, 0)), 1u);
}

// An empty history fails without giving a reason: the error string stays untouched, so a caller
// that wants to report something has to supply its own text. The stamps read as zero and the
// parent as 0.
TEST_F(TimeCache, StaysSilentWhenEmpty) {
  std::string error = "untouched";
  TransformStorage out;
  EXPECT_FALSE(cache_.getData(Time(1, 0), out, &error));
  EXPECT_FALSE(cache_.getData(Time(), out, &error));
  EXPECT_EQ(cache_.getParent(Time(1, 0), &error), 0u);
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(cache_.getLatestTimeAndParent(), TimeAndFrameID(Time(), 0));
  EXPECT_TRUE(cache_.getLatestTimestamp().isZero());
  EXPECT_TRUE(cache_.getOldestTimestamp().isZero());
  EXPECT_EQ(cache_.getListLength(), 0u);
}

TEST_F(TimeCache, ForgetsEverythingOnClearButKeepsItsWindow) {
  fill({20, 25});
  cache_.clearList();

  EXPECT_EQ(cache_.getListLength(), 0u);
  EXPECT_TRUE(cache_.getLatestTimestamp().isZero());

  // Older than anything held before: an empty history has no window to refuse it.
  ASSERT_TRUE(cache_.insertData(entryAt(1.0)));
  // The width of the window survives clearing: 1 + 10 < 12, so this insertion pushes out the entry
  // at 1 and leaves one.
  ASSERT_TRUE(cache_.insertData(entryAt(12.0)));
  EXPECT_EQ(cache_.getListLength(), 1u);
  EXPECT_EQ(cache_.getOldestTimestamp(), Time(12, 0));
}

// The single entry answers every query, and the result carries the time asked for, even zero,
// instead of the stamp 5 it was inserted with. No query can fall outside a range, so the error
// text is never written here.
TEST(StaticCache, HoldsOneEntryAtEveryTime) {
  const vorn::TimeCacheInterfacePtr cache(new StaticCache());
  std::string error = "untouched";
  ASSERT_TRUE(cache->insertData(entryAt(5.0, 3, Vector3(1, 2, 3)), &error));

  TransformStorage out;
  ASSERT_TRUE(cache->getData(Time(100, 0), out, &error));
  EXPECT_EQ(out.stamp, Time(100, 0));
  EXPECT_EQ(out.frame_id, 3u);
  EXPECT_EQ(out.translation.z(), 3.0);
  ASSERT_TRUE(cache->getData(Time(), out));
  EXPECT_TRUE(out.stamp.isZero());
  EXPECT_EQ(error, "untouched");

  EXPECT_EQ(cache->getParent(Time()), 3u);
  EXPECT_EQ(cache->getParent(Time(1, 0)), 3u);
  EXPECT_EQ(cache->getLatestTimeAndParent(), TimeAndFrameID(Time(), 3));
  EXPECT_TRUE(cache->getLatestTimestamp().isZero());
  EXPECT_TRUE(cache->getOldestTimestamp().isZero());
  EXPECT_EQ(cache->getListLength(), 1u);

  // Clearing has no effect on this kind of history: parent and length stay as they were.
  cache->clearList();
  EXPECT_EQ(cache->getParent(Time()), 3u);
  EXPECT_EQ(cache->getListLength(), 1u);

  // A new entry replaces the held one whatever its stamp; here 1 follows 5, which is not refused
  // as old data.
  ASSERT_TRUE(cache->insertData(entryAt(1.0, 6, Vector3(7, 8, 9))));
  ASSERT_TRUE(cache->getData(Time(50, 0), out));
  EXPECT_EQ(out.frame_id, 6u);
  EXPECT_EQ(out.translation.x(), 7.0);
}

// Before the first insertion the history still answers successfully, with w = 0 instead of the
// identity's 1. The output starts filled with nines to prove that each field is really
// overwritten. Parent 0 is what tells a caller that nothing has been inserted.
TEST(StaticCache, StartsWithAnAllZeroEntry) {
  const StaticCache cache;
  TransformStorage out = entryAt(9.0, 9, Vector3(9, 9, 9), Quaternion(9, 9, 9, 9));
  out.child_frame_id = 9;
  ASSERT_TRUE(cache.getData(Time(), out));
  EXPECT_EQ(out.frame_id, 0u);
  EXPECT_EQ(out.child_frame_id, 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out.translation[i], 0.0) << "component " << i;
  EXPECT_EQ(out.rotation.x(), 0.0);
  EXPECT_EQ(out.rotation.y(), 0.0);
  EXPECT_EQ(out.rotation.z(), 0.0);
  EXPECT_EQ(out.rotation.w(), 0.0);
}

TEST(ExtrapolationMessages, ReplaceTheTextWholeAndFitTenDigitStamps) {
  struct Row {
    const char* name;
    void (*create)(Time, Time, std::string*);
    Time t0;
    Time t1;
    const char* message;
  };
  // In each row t0 is the requested time and t1 the held one. Distances may exceed 2147483647 s,
  // the most that signed 32-bit seconds can hold: 4294967290 - 1 = 4294967289 has to be printed in
  // full and without a sign. The sub-second row borrows across the second: 2.25 - 1.5 = 0.75.
  const Row rows[] = {
      {"only time", vorn::cache::createExtrapolationException1, Time(4294967295u, 0),
       Time(4294967294u, 0),
       "Lookup would require extrapolation at time 4294967295.000000000, but only time "
       "4294967294.000000000 is in the buffer"},
      {"future", vorn::cache::createExtrapolationException2, Time(4294967295u, 0),
       Time(2147483648u, 0),
       "Lookup would require extrapolation 2147483647.000000000s into the future.  Requested "
       "time 4294967295.000000000 but the latest data is at time 2147483648.000000000"},
      {"past", vorn::cache::createExtrapolationException3, Time(2147483648u, 0),
       Time(4294967295u, 0),
       "Lookup would require extrapolation 2147483647.000000000s into the past.  Requested "
       "time 2147483648.000000000 but the earliest data is at time 4294967295.000000000"},
      {"past, more than 2^31 s away", vorn::cache::createExtrapolationException3, Time(1, 0),
       Time(4294967290u, 0),
       "Lookup would require extrapolation 4294967289.000000000s into the past.  Requested "
       "time 1.000000000 but the earliest data is at time 4294967290.000000000"},
      {"future, 2^31 s away", vorn::cache::createExtrapolationException2, Time(2147483651u, 0),
       Time(3, 0),
       "Lookup would require extrapolation 2147483648.000000000s into the future.  Requested "
       "time 2147483651.000000000 but the latest data is at time 3.000000000"},
      {"sub-second future", vorn::cache::createExtrapolationException2, Time(2, 250000000),
       Time(1, 500000000),
       "Lookup would require extrapolation 0.750000000s into the future.  Requested time "
       "2.250000000 but the latest data is at time 1.500000000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text = "a previous explanation that must disappear";
    row.create(row.t0, row.t1, &text);
    EXPECT_EQ(text, row.message);
    // Callers may pass null when they do not want the text, so each function must accept it.
    row.create(row.t0, row.t1, nullptr);
  }
}

}  // namespace
