// Senders and receivers within one process: bounds refused by the sender and skipped by the
// receiver, faults of one sender reported once, exceptions of observers, polling, prefixes,
// domain ids, many senders at once, and the intake fed samples directly.
#include <gtest/gtest.h>

#include <dds/dds.h>
#include <stdlib.h>
#include <boost/signals2/connection.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "dds_test_support.h"
#include "intake.h"
#include "vorn_dds/vorn_dds.h"
#include "vorn_geometry_msgs/vorn_geometry_msgs.h"
#include "vorn_transforms.h"
#include "wire.h"

namespace {

using namespace std::chrono_literals;
using vorn::TransformStampedMsg;
using vorn_dds_test::link;
using vorn_dds_test::testDomainId;
using vorn_dds_test::testPrefix;
using vorn_dds_test::waitUntil;

// Gives each test a fresh buffer that keeps ten seconds of transforms and a domain on this
// process's own id. Both are fixture members, so they outlive the senders, receivers and listeners
// that a test body creates on its stack.
class InProcess : public ::testing::Test {
 protected:
  vorn::BufferCore buffer{vorn::Duration(10.0)};
  vorn::dds::Domain domain{testDomainId()};

  vorn::dds::TransformReceiverOptions options(
      std::function<void(const vorn::dds::ReceivedBatch&)> on_batch = {}) const {
    // The second field asks for a receiver with a thread of its own; tests that call poll() pass
    // false there instead.
    return {testPrefix(), true, std::move(on_batch)};
  }

  static void connect(const vorn::dds::TransformSender& sender,
                      const vorn::dds::TransformReceiver& receiver) {
    // Discovery runs separately in each direction: a sender may know the receiver before the
    // receiver knows it. Waiting for both means a sample sent next has a matched pair at both
    // ends.
    ASSERT_TRUE(sender.waitForReceivers(1, 5s));
    ASSERT_TRUE(receiver.waitForSenders(1, 5s));
  }
};

// Each case breaks one bound and leaves the rest of its input valid, so a refusal can come from
// that bound alone. The time-varying and the static sender must both refuse it with
// std::invalid_argument.
TEST_F(InProcess, SendersRefuseInputBeyondTheBoundsBeforeSending) {
  vorn::dds::TransformSender sender(domain, {testPrefix(), "bounds"});
  // One character more than the longest name allowed, so the test fails if the comparison is off
  // by one.
  const std::string long_name(vorn::dds::kMaxFrameIdLength + 1, 'a');
  TransformStampedMsg long_parent = link(long_name, "child", 1, 0.0);
  TransformStampedMsg long_child = link("parent", long_name, 1, 0.0);
  // The explicit length of 7 keeps the NUL and the three letters after it; built from the literal
  // alone, the string would end at "par".
  TransformStampedMsg with_nul = link(std::string("par\0ent", 7), "child", 1, 0.0);
  TransformStampedMsg no_time = link("parent", "child", 1, 0.0);
  // The first value out of range, since a second has nanoseconds 0 to 999999999.
  no_time.header.stamp.nsec = 1000000000;
  const std::vector<TransformStampedMsg> too_many(vorn::dds::kMaxTransformsPerBatch + 1,
                                                  link("a", "b", 1, 0.0));
  struct Case {
    const char* name;
    std::vector<TransformStampedMsg> batch;
  };
  // The first case puts a valid link before the bad one, so a sender that checked only the front
  // of a batch would be caught.
  const Case cases[] = {
      {"a parent name too long", {link("a", "b", 1, 0.0), long_parent}},
      {"a child name too long", {long_child}},
      {"a name holding a NUL byte", {with_nul}},
      {"a stamp of 1e9 nanoseconds", {no_time}},
      {"too many transforms", too_many},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(sender.send(c.batch), std::invalid_argument) << c.name;
    vorn::dds::StaticTransformSender fixed(domain, {testPrefix(), "bounds"});
    EXPECT_THROW(fixed.send(c.batch), std::invalid_argument) << c.name;
  }
  EXPECT_THROW(sender.send(long_child), std::invalid_argument);
  // A batch of exactly the maximum passes, which together with the case of one more above pins the
  // limit from both sides.
  EXPECT_NO_THROW(sender.send(
      std::vector<TransformStampedMsg>(vorn::dds::kMaxTransformsPerBatch, link("a", "b", 1, 0.0))));

  const std::string long_authority(vorn::dds::kMaxAuthorityLength + 1, 'x');
  EXPECT_THROW(vorn::dds::TransformSender(domain, {testPrefix(), long_authority}),
               std::invalid_argument);
  // A space, a hyphen and a letter outside ASCII: each makes the prefix invalid, for senders and
  // receivers alike, when the object is constructed.
  for (const char* prefix : {"robot 1", "robot-1", "r\xc3\xa9"}) {
    EXPECT_THROW(vorn::dds::TransformSender(domain, {prefix, ""}), std::invalid_argument) << prefix;
    EXPECT_THROW(vorn::dds::TransformReceiver(buffer, domain, {prefix, true, {}}),
                 std::invalid_argument)
        << prefix;
  }
}

TEST_F(InProcess, TopicNamesTakeThePrefixAsItIs) {
  EXPECT_EQ(vorn::dds::topicName("", vorn::dds::kTransformsTopic), "vorn_transforms");
  // The slash comes from the prefix itself: topicName() joins the two parts and puts no separator
  // between them.
  EXPECT_EQ(vorn::dds::topicName("robot1/", vorn::dds::kStaticTransformsTopic),
            "robot1/vorn_transforms_static");
  EXPECT_THROW(vorn::dds::topicName(std::string(vorn::dds::kMaxPrefixLength + 1, 'p'), "t"),
               std::invalid_argument);
}

TEST_F(InProcess, TheDefaultAuthorityNamesTheProcess) {
  vorn::dds::TransformSender sender(domain, {testPrefix(), ""});
  EXPECT_EQ(sender.authority(), vorn::dds::defaultAuthority());
  // The process id in the name tells apart two programs on one machine that both leave their
  // authority to the default.
  EXPECT_NE(sender.authority().find("-" + std::to_string(getpid())), std::string::npos);
}

// Two receivers share the domain and differ only in prefix, each with its own buffer. One tree is
// fed by a time-varying sender and the other by a static one, so both topics are checked for
// taking the prefix into account.
TEST_F(InProcess, PrefixedTreesStayApart) {
  vorn::BufferCore other{vorn::Duration(10.0)};
  vorn::dds::TransformReceiver left(buffer, domain, {testPrefix() + "left_", true, {}});
  vorn::dds::TransformReceiver right(other, domain, {testPrefix() + "right_", true, {}});
  vorn::dds::TransformSender to_left(domain, {testPrefix() + "left_", "left"});
  vorn::dds::StaticTransformSender to_right(domain, {testPrefix() + "right_", "right"});
  connect(to_left, left);
  to_left.send(link("map", "left_robot", 1, 1.0));
  // Nothing waits for this sender to be matched: the test counts on a static transform reaching a
  // receiver that is discovered after the send.
  to_right.send(link("map", "right_robot", 1, 2.0));
  ASSERT_TRUE(waitUntil([&] { return buffer._frameExists("left_robot"); }));
  ASSERT_TRUE(waitUntil([&] { return other._frameExists("right_robot"); }));
  // Checked only after both links have arrived; before that, a missing frame would prove nothing
  // about the separation.
  EXPECT_FALSE(buffer._frameExists("right_robot"));
  EXPECT_FALSE(other._frameExists("left_robot"));
}

TEST_F(InProcess, OneSendersRepeatedFaultIsLoggedOnceAndCostsTheOthersNothing) {
  // Declared before the receiver and so destroyed after it, as is the counter: the receiver's
  // callbacks and log lines use both while it lives.
  vorn_dds_test::LogCapture log;
  std::atomic<int> samples{0};
  vorn::dds::TransformReceiver receiver(
      buffer, domain, options([&](const vorn::dds::ReceivedBatch&) { ++samples; }));
  vorn::dds::TransformSender faulty(domain, {testPrefix(), "faulty"});
  connect(faulty, receiver);
  for (uint32_t sec = 1; sec <= 5; ++sec) {
    TransformStampedMsg nan = link("map", "nan", sec, 0.0);
    // One NaN in the rotation spoils this link alone; its names and stamp are valid.
    nan.transform.rotation.w = std::numeric_limits<double>::quiet_NaN();
    // Each of the five batches holds two bad links, the NaN and the frame that is its own parent,
    // with valid ones between and after them. A receiver that gave up a batch at its first fault
    // would lose "self_N" and "good".
    faulty.send({nan, link("map", "self_" + std::to_string(sec), sec, 0.0),
                 link("loop", "loop", sec, 0.0), link("map", "good", sec, sec)});
  }
  // The lookups below follow the fifth callback with no further wait, so they depend on a batch
  // being in the buffer before its observer is called.
  ASSERT_TRUE(waitUntil([&] { return samples == 5; }));
  for (uint32_t sec = 1; sec <= 5; ++sec) {
    EXPECT_TRUE(buffer.canTransform("map", "self_" + std::to_string(sec), vorn::Time(sec, 0)));
    EXPECT_DOUBLE_EQ(
        buffer.lookupTransform("map", "good", vorn::Time(sec, 0)).transform.translation.x, sec);
  }
  EXPECT_EQ(log.count("VELK_NAN_INPUT"), 1u);
  EXPECT_EQ(log.count("VELK_SELF_TRANSFORM"), 1u);
  // Every captured line must name the faulty sender: the lines that hold its quoted name are as
  // many as all lines together.
  EXPECT_EQ(log.count("\"faulty\""), log.lines().size());

  // Another sender's same fault is its own report.
  vorn::dds::TransformSender second(domain, {testPrefix(), "second"});
  ASSERT_TRUE(second.waitForReceivers(1, 5s));
  ASSERT_TRUE(receiver.waitForSenders(2, 5s));
  // The same fault from a new authority raises the count from 1 to 2, which shows that repeats are
  // suppressed per sender and not for the whole receiver.
  second.send(link("loop", "loop", 1, 0.0));
  ASSERT_TRUE(waitUntil([&] { return log.count("VELK_SELF_TRANSFORM") == 2; }));
}

// A writer of the time-varying topic bound by nothing of this library, as another
// implementation could write: it sets every field of the sample itself.
class RawWriter {
 public:
  // Takes only the id from the Domain and opens a participant of its own, so its samples pass
  // through none of the library's checks on sending.
  explicit RawWriter(const vorn::dds::Domain& domain)
      : participant_(dds_create_participant(domain.id(), nullptr, nullptr)) {
    // The topic name is built with the same prefix as the receivers in these tests; with another
    // one the two would never match.
    const dds_entity_t topic = dds_create_topic(
        participant_, &vorn_wire_TransformBatch_desc,
        vorn::dds::topicName(testPrefix(), vorn::dds::kTransformsTopic).c_str(), nullptr, nullptr);
    dds_qos_t* qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
    // Keeping every sample stops a later write from replacing an earlier one that is not yet
    // delivered; the tests count on each of them arriving.
    dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
    writer_ = dds_create_writer(participant_, topic, qos, nullptr);
    dds_delete_qos(qos);
  }
  // Deleting the participant also deletes the topic and the writer created under it.
  ~RawWriter() { dds_delete(participant_); }

  // write(version, number, sec, nanosec): one sample of authority "raw" holding map -> ok.
  bool write(uint32_t version, uint64_t number, uint32_t sec, uint32_t nanosec = 0) {
    vorn_wire_Transform transform{{sec, nanosec}, 0, "map", "ok", {0, 0, 0}, {0, 0, 0, 1}};
    // The sequence has room for one element, holds one, and points at the local transform above;
    // false says that the sequence does not own that memory, so nothing tries to free it.
    vorn_wire_TransformBatch sample{version, "raw", number, {1, 1, &transform, false}};
    // A failed creation leaves a negative error code in writer_, which makes write() return false
    // instead of using it as a handle.
    return writer_ > 0 && dds_write(writer_, &sample) == DDS_RETCODE_OK;
  }

 private:
  dds_entity_t participant_;
  dds_entity_t writer_ = 0;
};

// Two samples of a later wire version come first and one of the current version last. As one
// reliable writer's samples arrive in order, seeing the third means the first two have already
// been dealt with.
TEST_F(InProcess, SamplesOfAnotherWireVersionAreSkippedWithOneErrorLine) {
  vorn_dds_test::LogCapture log;
  std::atomic<int> samples{0};
  vorn::dds::TransformReceiver receiver(
      buffer, domain, options([&](const vorn::dds::ReceivedBatch&) { ++samples; }));
  RawWriter raw(domain);
  ASSERT_TRUE(receiver.waitForSenders(1, 5s));
  ASSERT_TRUE(raw.write(vorn_wire_WIRE_VERSION + 1, 1, 1));
  ASSERT_TRUE(raw.write(vorn_wire_WIRE_VERSION + 1, 2, 2));
  ASSERT_TRUE(raw.write(vorn_wire_WIRE_VERSION, 3, 3));
  // The observer has run once for three samples written, so it is not called for a sample of
  // another version.
  ASSERT_TRUE(waitUntil([&] { return samples == 1; }));

  EXPECT_EQ(log.count("skipping samples from authority \"raw\" of wire version " +
                      std::to_string(vorn_wire_WIRE_VERSION + 1)),
            1u)
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(buffer.lookupTransform("map", "ok", vorn::Time()).header.stamp.sec, 3u);
  // Stamp 1 belonged to the first skipped sample; had it been inserted, the buffer could answer
  // here.
  EXPECT_FALSE(buffer.canTransform("map", "ok", vorn::Time(1, 0)));
}

// The raw writer sends nanoseconds that the library's own senders refuse. The three values are the
// largest a uint32_t holds, the first one out of range and the last one in range.
TEST_F(InProcess, TransformsStampedWithNoTimeAreDroppedWithOneErrorLine) {
  vorn_dds_test::LogCapture log;
  std::vector<std::size_t> sizes;
  std::mutex mutex;
  vorn::dds::TransformReceiver receiver(buffer, domain,
                                        options([&](const vorn::dds::ReceivedBatch& batch) {
                                          // The callback runs on the receiver's thread while the
                                          // test thread reads the vector, so both take the lock.
                                          std::lock_guard<std::mutex> lock(mutex);
                                          sizes.push_back(batch.transforms.size());
                                        }));
  RawWriter raw(domain);
  ASSERT_TRUE(receiver.waitForSenders(1, 5s));
  ASSERT_TRUE(raw.write(vorn_wire_WIRE_VERSION, 1, 1, 4294967295u));
  ASSERT_TRUE(raw.write(vorn_wire_WIRE_VERSION, 2, 5, 1000000000u));
  ASSERT_TRUE(raw.write(vorn_wire_WIRE_VERSION, 3, 7, 999999999u));
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return sizes.size() == 3;
  }));
  // A sample whose only transform was dropped still reaches the observer, with no transforms,
  // where a sample of another wire version does not.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 0, 1}));
  EXPECT_EQ(log.count("stamped with 1000000000 nanoseconds or more"), 1u);
  const vorn::Time newest = buffer.lookupTransform("map", "ok", vorn::Time()).header.stamp;
  EXPECT_EQ(newest.sec, 7u);
  EXPECT_EQ(newest.nsec, 999999999u);
  // Samples 1 and 2 lost their transforms but were received, so numbers 1 to 3 follow on without a
  // gap.
  EXPECT_EQ(receiver.senders().at(0).gaps, 0u);
}

// Gaps are counted per writer and not per authority, and only between numbers already heard. The
// raw writer's 5, 6, 9, 10, 14 give 2 for the first jump and 3 for the second, 5 in all; the four
// numbers before 5 do not count.
TEST_F(InProcess, EachSendersSamplesAndTheNumbersItSkippedAreCounted) {
  std::vector<uint64_t> numbers;
  std::mutex mutex;
  vorn::dds::TransformReceiver receiver(buffer, domain,
                                        options([&](const vorn::dds::ReceivedBatch& batch) {
                                          std::lock_guard<std::mutex> lock(mutex);
                                          numbers.push_back(batch.sample_number);
                                        }));
  RawWriter raw(domain);
  // Two senders of one authority number their samples each from 1: neither is a gap of the other.
  vorn::dds::TransformSender first(domain, {testPrefix(), "twin"});
  vorn::dds::TransformSender second(domain, {testPrefix(), "twin"});
  // The raw writer and the twins make three. A sender still unmatched when it starts could lose
  // its first samples and upset the totals below.
  ASSERT_TRUE(receiver.waitForSenders(3, 5s));
  ASSERT_TRUE(first.waitForReceivers(1, 5s) && second.waitForReceivers(1, 5s));
  // The raw writer skips 7 and 8, then 11 to 13; it starts at 5, as a sender discovered late does.
  for (const uint64_t number : {5, 6, 9, 10, 14}) {
    ASSERT_TRUE(raw.write(vorn_wire_WIRE_VERSION, number, static_cast<uint32_t>(number)));
  }
  for (uint32_t sec = 1; sec <= 3; ++sec) {
    first.send(link("map", "first", sec, 0.0));
    // Two links a sample against one from the first twin: after three samples the totals are 6 and
    // 3, the only thing that tells the two records of one authority apart.
    second.send({link("map", "second", sec, 0.0), link("map", "other", sec, 0.0)});
  }
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    // Five samples from the raw writer and three from each twin.
    return numbers.size() == 11;
  }));

  std::map<std::pair<std::string, uint64_t>, vorn::dds::SenderStats> heard;  // by authority, size
  for (const vorn::dds::SenderStats& sender : receiver.senders()) {
    heard.emplace(std::make_pair(sender.authority, sender.transforms), sender);
  }
  // emplace() keeps the first of two equal keys, so three entries mean that the twins were neither
  // merged nor given equal totals.
  ASSERT_EQ(heard.size(), 3u);
  struct Expected {
    std::string authority;
    uint64_t transforms, samples, gaps, last;
  };
  for (const Expected& e :
       {Expected{"raw", 5, 5, 5, 14}, Expected{"twin", 3, 3, 0, 3}, Expected{"twin", 6, 3, 0, 3}}) {
    const auto found = heard.find({e.authority, e.transforms});
    ASSERT_NE(found, heard.end()) << e.authority << " with " << e.transforms;
    const vorn::dds::SenderStats& got = found->second;
    EXPECT_EQ(got.samples, e.samples) << e.authority << " with " << e.transforms;
    EXPECT_EQ(got.gaps, e.gaps) << e.authority << " with " << e.transforms;
    EXPECT_EQ(got.last_sample_number, e.last) << e.authority << " with " << e.transforms;
    EXPECT_FALSE(got.is_static);
    EXPECT_GT(got.last_receive_time_ns, 0);
  }
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 14u), 1);
}

// Exceptions come from both places where the receiver runs foreign code, the batch observer and
// the buffer's change listener. Neither may end the receiving thread or keep the batch out of the
// buffer.
TEST_F(InProcess, ThrowingObserversAreLoggedAndReceptionGoesOn) {
  vorn_dds_test::LogCapture log;
  std::atomic<int> samples{0};
  vorn::dds::TransformReceiver receiver(buffer, domain,
                                        options([&](const vorn::dds::ReceivedBatch&) {
                                          // Counted before the throw, so the number tells how
                                          // often the observer was called and not how often it
                                          // succeeded.
                                          ++samples;
                                          throw std::runtime_error("observer fails");
                                        }));
  const auto listener =
      buffer._addTransformsChangedListener([] { throw std::runtime_error("listener fails"); });
  vorn::dds::TransformSender sender(domain, {testPrefix(), "sender"});
  connect(sender, receiver);
  sender.send({link("map", "a", 1, 0.0), link("map", "b", 1, 0.0)});
  sender.send(link("map", "c", 1, 0.0));
  ASSERT_TRUE(waitUntil([&] { return samples == 2; }));
  EXPECT_TRUE(buffer._frameExists("b"));
  EXPECT_TRUE(buffer._frameExists("c"));
  EXPECT_EQ(log.count("observer fails"), 2u);
  // The listeners run once per received batch, not once per transform.
  EXPECT_EQ(log.count("listener fails"), 2u);
  // The buffer belongs to the fixture and outlives this body, so the throwing listener is taken
  // off again.
  buffer._removeTransformsChangedListener(listener);
}

TEST_F(InProcess, WithoutItsOwnThreadTheReceiverInsertsOnlyWhenPolled) {
  vorn::dds::TransformReceiver receiver(buffer, domain, {testPrefix(), false, {}});
  vorn::dds::TransformSender sender(domain, {testPrefix(), "sender"});
  vorn::dds::StaticTransformSender fixed(domain, {testPrefix(), "fixed"});
  ASSERT_TRUE(receiver.waitForSenders(2, 5s));
  ASSERT_TRUE(sender.waitForReceivers(1, 5s));
  // Both senders are matched but nothing has been sent, so the poll runs out its time and reports
  // no samples.
  EXPECT_EQ(receiver.poll(1ms), 0u);
  sender.send({link("map", "a", 1, 0.0), link("map", "b", 1, 0.0)});
  fixed.send({link("b", "c", 1, 0.0), link("b", "d", 1, 0.0)});
  // poll() counts samples, not links: the time-varying sender packs its two links into one sample,
  // while the static sender makes one of each link, so 1 + 2 = 3. They may arrive over several
  // polls, hence the running sum.
  std::size_t taken = 0;
  ASSERT_TRUE(waitUntil([&] {
    taken += receiver.poll(100ms);
    return taken == 3;
  }));
  // The path needs links from both topics: map -> b from the time-varying batch and b -> d from
  // the static samples.
  EXPECT_TRUE(buffer.canTransform("map", "d", vorn::Time(1, 0)));

  vorn::dds::TransformReceiver threaded(buffer, domain, options());
  // With a thread of its own taking the samples, a poll from outside is a misuse and is refused at
  // once.
  EXPECT_THROW(threaded.poll(1ms), std::logic_error);
}

TEST_F(InProcess, APollFromInsideItsOwnCallbackThrowsInsteadOfWaitingForItself) {
  std::atomic<int> refused{0};
  // The callback needs the receiver that is still being constructed around it, so it goes through
  // a pointer. That is set before the first poll, and without a thread of its own the receiver
  // runs callbacks only inside poll().
  vorn::dds::TransformReceiver* self = nullptr;
  vorn::dds::TransformReceiver receiver(buffer, domain,
                                        {testPrefix(), false, [&](const vorn::dds::ReceivedBatch&) {
                                           EXPECT_TRUE(self->isReceivingThread());
                                           try {
                                             self->poll(0ms);
                                           } catch (const std::logic_error&) {
                                             ++refused;
                                           }
                                         }});
  self = &receiver;
  // The same thread gets both answers: false here, outside any poll, and true inside the callback,
  // while poll() is running on it.
  EXPECT_FALSE(receiver.isReceivingThread());
  vorn::dds::TransformSender sender(domain, {testPrefix(), "sender"});
  connect(sender, receiver);
  sender.send(link("map", "a", 1, 0.0));
  ASSERT_TRUE(waitUntil([&] {
    receiver.poll(10ms);
    return refused == 1;
  }));
}

// Senders in the process deliver into the receiver's history at once, and the first sample's
// observer keeps the receiver busy meanwhile: what queues up behind it is taken in chunks and
// handed from the taking thread to the inserting one while a reader looks the links up. Nothing
// is lost, every sender's samples are inserted in the order sent, and the callbacks run on a
// thread the receiver calls its own.
TEST_F(InProcess, ManySendersAtOnceLoseNothingAndKeepEachSendersOrder) {
  constexpr int kSenders = 6;
  constexpr uint32_t kBatches = 50;
  std::mutex mutex;
  int transforms = 0;
  std::map<std::string, uint64_t> last_number;
  std::vector<std::string> faults;
  std::atomic<const vorn::dds::TransformReceiver*> self{nullptr};
  vorn::dds::TransformReceiverOptions burst = options([&](const vorn::dds::ReceivedBatch& batch) {
    // A unique_lock, because the first callback gives up the mutex while it sleeps; only that one
    // finds the transform count still at zero.
    std::unique_lock<std::mutex> lock(mutex);
    if (transforms == 0) {
      lock.unlock();
      std::this_thread::sleep_for(50ms);
      lock.lock();
    }
    const vorn::dds::TransformReceiver* receiver = self.load();
    // The pointer is null until the constructor has returned and the test has stored it; a
    // callback before that skips the check.
    if (receiver != nullptr && !receiver->isReceivingThread()) {
      faults.push_back("a callback on a thread that is not the receiver's");
    }
    uint64_t& last = last_number[batch.authority];
    // Numbers start at 1 and the map's default is 0, so a first sample passes. A jump forward is
    // no fault here: lost samples show in the total that the test waits for.
    if (batch.sample_number <= last) {
      faults.push_back(batch.authority + ": sample " + std::to_string(batch.sample_number) +
                       " after " + std::to_string(last));
    }
    last = batch.sample_number;
    transforms += static_cast<int>(batch.transforms.size());
  });
  // Room for all 6 * 50 = 300 samples, so even if every one is sent during the first callback's
  // sleep, none pushes another out of the history.
  burst.depth = kSenders * kBatches;
  vorn::dds::TransformReceiver receiver(buffer, domain, burst);
  self = &receiver;
  // Every sender discovered before any sends: what a sender sends before the receiver has
  // discovered it is not received.
  std::vector<std::unique_ptr<vorn::dds::TransformSender>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(std::make_unique<vorn::dds::TransformSender>(
        domain, vorn::dds::TransformSenderOptions{testPrefix(), "sender" + std::to_string(s)}));
    ASSERT_TRUE(senders.back()->waitForReceivers(1, 5s));
  }
  ASSERT_TRUE(receiver.waitForSenders(kSenders, 5s));
  std::atomic<bool> sending{true};
  // This thread only adds contention: its results are ignored, and it keeps reading the buffer
  // while batches are inserted, until the flag is cleared.
  std::thread reader([&] {
    while (sending) {
      // The links may change between any two calls, so a lookup may fail for want of data.
      try {
        buffer.lookupTransform("r0", "r1", vorn::Time());
      } catch (const vorn::TransformException&) {
      }
    }
  });
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (uint32_t b = 1; b <= kBatches; ++b) {
        // Every sender has a frame of its own and also writes the shared "q", so insertions into
        // one frame come from all six in mixed order.
        senders[s]->send({link("map", "r" + std::to_string(s), b, b), link("map", "q", b, b)});
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Kept in a variable instead of asserted here: a fatal failure would return with the reader
  // still joinable, and destroying such a thread ends the program.
  const bool arrived = waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    // 6 senders times 50 batches times 2 links, 600 transforms; one lost sample leaves the count
    // short until the wait times out.
    return transforms == kSenders * kBatches * 2;
  });
  sending = false;
  reader.join();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_TRUE(arrived) << transforms;
  EXPECT_EQ(faults, std::vector<std::string>());
  EXPECT_EQ(last_number.size(), static_cast<std::size_t>(kSenders));
  for (int s = 0; s < kSenders; ++s) {
    // The newest stamp must be 50 s, that of the last batch, for each sender's own frame.
    EXPECT_EQ(buffer.lookupTransform("map", "r" + std::to_string(s), vorn::Time()).header.stamp.sec,
              kBatches);
  }
}

TEST_F(InProcess, MessageRecordsTravelIntoAnApplicationBufferWhoseWaitsWake) {
  const auto message = [](const std::string& parent, const std::string& child, robot::Time stamp,
                          double x) {
    // link() takes whole seconds only, so it is given 0 and the stamp with its nanoseconds is set
    // on the converted record afterwards.
    geometry_msgs::TransformStamped record =
        vorn::convertToTransformStamped(link(parent, child, 0, x));
    record.header.stamp = stamp;
    return record;
  };
  vorn::Buffer application;
  vorn::dds::TransformReceiver receiver(application, domain, options());
  vorn::dds::TransformSender sender(domain, {testPrefix(), "odometry"});
  vorn::dds::StaticTransformSender mounts(domain, {testPrefix(), "mounts"});
  connect(sender, receiver);
  // The mounts are sent once as a single record and once as a vector, as are the odometry links
  // below, so both forms of send() are covered for both kinds of sender.
  mounts.send(message("base", "lidar", robot::Time(), 0.5));
  mounts.send(
      std::vector<geometry_msgs::TransformStamped>{message("base", "camera", robot::Time(), 0.25)});
  sender.send(message("odom", "base", robot::Time(5, 123456789), 1.0));
  sender.send(
      std::vector<geometry_msgs::TransformStamped>{message("odom", "base", robot::Time(6, 7), 2.0),
                                                   message("odom", "arm", robot::Time(6, 7), 3.0)});

  // The application buffer's wait wakes as the samples arrive.
  EXPECT_TRUE(application.canTransform("odom", "lidar", robot::Time(6, 7), robot::Duration(5, 0)));
  // "arm" is the second record of its vector, so this fails if only the front of a vector were
  // sent.
  EXPECT_TRUE(application.canTransform("odom", "arm", robot::Time(6, 7), robot::Duration(5, 0)));
  EXPECT_TRUE(application.canTransform("odom", "camera", robot::Time(6, 7), robot::Duration(5, 0)));
  // No wait is needed: this sample was sent before the one at 6 s by the same sender, and that one
  // has already answered. The exact stamp must give back the record itself, with x = 1 and not a
  // value blended with the later 2.
  const geometry_msgs::TransformStamped first =
      application.lookupTransform("odom", "base", robot::Time(5, 123456789));
  EXPECT_EQ(first.header.stamp, robot::Time(5, 123456789));
  EXPECT_EQ(first.transform.translation.x, 1.0);
  // Base lies at 2.0 in odom at that time and the lidar at 0.5 in base, so the sum is 2.5. The
  // mount's stamp of zero does not matter, as a static link holds at any time.
  EXPECT_EQ(application.lookupTransform("odom", "lidar", robot::Time(6, 7)).transform.translation.x,
            2.5);
}

// The intake keeps each writer's last record between samples, with the frame numbers of its
// links, so that a steady sender costs no allocation and no lookup of its names: each sample must
// still reach the observer and the buffer as it was sent, whatever the samples before it held
// (more transforms, longer names, another authority, the other topic, another writer, or more
// writers than the intake remembers, whose records pass from one writer to the next).
TEST(Intake, EverySampleIsObservedAndStoredAsSentWhateverCameBefore) {
  // One sample to feed in: `what` labels it in failure messages, and `writer` is the identity
  // under which the intake remembers its record, apart from the authority, which is only text.
  struct Row {
    std::string what;
    uint64_t writer;
    std::string authority;
    bool is_static;
    std::vector<TransformStampedMsg> transforms;
  };
  const std::string long_name(200, 'n');
  // The order of the rows is the test: each differs from what its writer, or the writers before
  // it, left behind. The second row has fewer links with the names in swapped roles, the fifth
  // shortens a name of 200 characters to its first 100, where a leftover tail would show, and the
  // sixth must leave no link over.
  std::vector<Row> rows = {
      {"three links",
       1,
       "robot",
       false,
       {link("map", "a", 1, 1.0), link("a", long_name, 1, 2.0), link("a", "c", 1, 3.0)}},
      {"fewer links, names swapped",
       1,
       "robot",
       false,
       {link("map", long_name, 2, 4.0), link(long_name, "a", 2, 5.0)}},
      {"a static link of another authority", 2, long_name, true, {link("map", "s", 3, 6.0)}},
      {"the same names in other places",
       1,
       "robot",
       false,
       {link("a", "c", 4, 7.0), link("map", "a", 4, 8.0), link("a", long_name, 4, 9.0)}},
      {"names cut short",
       3,
       "r",
       false,
       {link("map", "a", 5, 10.0), link("a", "b", 5, 11.0),
        link("a", long_name.substr(0, 100), 5, 12.0)}},
      {"no links", 1, "robot", false, {}},
  };
  // More writers than are remembered, each twice with its links in another order: the second
  // round finds every record handed to another writer.
  const std::size_t writers = vorn::dds::detail::Intake::kRememberedLinks + 2;
  // The first round gives each writer a record and runs past the number remembered, so records
  // change hands; the second returns to writers whose records have since gone to others.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t w = 0; w < writers; ++w) {
      // Grows by one with each row, starting at 7 after the six rows above. Frame "c" moves to
      // another parent in every row, and the separate stamps let each lookup find the link just
      // sent.
      const uint32_t stamp = static_cast<uint32_t>(rows.size() + 1);
      const std::string own = "w" + std::to_string(w);
      std::vector<TransformStampedMsg> links = {link("map", own, stamp, 20.0 + w),
                                                link(own, "c", stamp, 40.0 + w)};
      // With the links in the other order, a frame number kept for a position in the batch no
      // longer fits the name found there.
      if (round == 1) std::swap(links[0], links[1]);
      rows.push_back(
          {"round " + std::to_string(round) + " of writer " + own, 10 + w, own, false, links});
    }
  }
  rows.push_back({"the first writer again",
                  1,
                  "robot",
                  false,
                  {link("a", "c", 99, 13.0), link("map", "a", 99, 14.0)}});

  // A cache of 1000 seconds keeps a stamp of 1 valid beside one of 99.
  vorn::BufferCore buffer(vorn::Duration(1000.0));
  std::vector<vorn::dds::ReceivedBatch> observed;
  vorn::dds::detail::Intake intake(
      buffer, [&](const vorn::dds::ReceivedBatch& batch) { observed.push_back(batch); });
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    // The first value is the same for all rows; only the writer's identity changes from one
    // arrival to the next.
    const vorn::dds::detail::Arrival arrival{1, row.writer};
    if (row.is_static) {
      vorn_wire_StaticTransform wire{};
      vorn::dds::detail::toStaticWire(row.transforms.at(0), row.authority, wire);
      intake.take(wire, arrival);
    } else {
      // Must stay alive until take() returns, since the wire sample only points into this vector.
      std::vector<vorn_wire_Transform> links(row.transforms.size());
      for (std::size_t i = 0; i < links.size(); ++i) {
        vorn::dds::detail::toWire(row.transforms[i], links[i]);
      }
      vorn_wire_TransformBatch wire{};
      wire.version = vorn_wire_WIRE_VERSION;
      vorn::dds::detail::copyName(row.authority, wire.authority);
      // The row's position, counted from 1, so a number left over from an earlier sample would be
      // noticed.
      wire.sample_number = r + 1;
      wire.transforms._length = static_cast<uint32_t>(links.size());
      wire.transforms._maximum = wire.transforms._length;
      wire.transforms._buffer = links.data();
      intake.take(wire, arrival);
    }
    // take() calls the observer before it returns, so each row adds exactly one batch by now, the
    // row without links included.
    ASSERT_EQ(observed.size(), r + 1) << row.what;
    const vorn::dds::ReceivedBatch& batch = observed.back();
    EXPECT_EQ(batch.authority, row.authority) << row.what;
    EXPECT_EQ(batch.is_static, row.is_static) << row.what;
    // Static samples carry no number on the wire, and the observer sees 0 for them.
    EXPECT_EQ(batch.sample_number, row.is_static ? 0u : r + 1) << row.what;
    ASSERT_EQ(batch.transforms.size(), row.transforms.size()) << row.what;
    for (std::size_t i = 0; i < row.transforms.size(); ++i) {
      const TransformStampedMsg& sent = row.transforms[i];
      const TransformStampedMsg& got = batch.transforms[i];
      EXPECT_EQ(got.header.frame_id, sent.header.frame_id) << row.what << ", link " << i;
      EXPECT_EQ(got.child_frame_id, sent.child_frame_id) << row.what << ", link " << i;
      EXPECT_EQ(got.header.stamp, sent.header.stamp) << row.what << ", link " << i;
      EXPECT_EQ(got.transform.translation.x, sent.transform.translation.x)
          << row.what << ", link " << i;
      // The buffer got the same, under the frames the link names.
      EXPECT_EQ(buffer.lookupTransform(sent.header.frame_id, sent.child_frame_id, sent.header.stamp)
                    .transform.translation.x,
                sent.transform.translation.x)
          << row.what << ", link " << i;
    }
  }
}

// The environment is shared by the whole process, so the variable is set, overwritten and removed
// again within this test.
TEST(Domain, TakesItsIdFromTheConstructorElseTheEnvironmentElseZero) {
  const uint32_t id = testDomainId();
  setenv("VORN_DOMAIN_ID", std::to_string(id).c_str(), 1);
  EXPECT_EQ(vorn::dds::Domain().id(), id);
  // The variable still holds `id` here, so getting id + 1 shows that the constructor's argument
  // wins.
  EXPECT_EQ(vorn::dds::Domain(id + 1).id(), id + 1);
  // Only plain decimal digits within range are taken: a letter, a sign, a trailing space, a
  // hexadecimal prefix, a number too large for a domain and one beyond 64 bits must each throw,
  // not fall back to a default.
  for (const char* bad : {"x", "-1", "7 ", "0x7", "231", "99999999999999999999"}) {
    setenv("VORN_DOMAIN_ID", bad, 1);
    EXPECT_THROW(vorn::dds::Domain(), std::invalid_argument) << bad;
  }
  EXPECT_THROW(vorn::dds::Domain(vorn::dds::kMaxDomainId + 1), std::invalid_argument);
  unsetenv("VORN_DOMAIN_ID");
  // An id passed to the constructor works without the variable being set at all.
  EXPECT_EQ(vorn::dds::Domain(id).id(), id);
}

}  // namespace
