// Transforms crossing from a peer process into this process's buffer: exact values, batches
// with a refused member, static links for a late receiver and their replacement, a request
// answered by arrival, several sender processes at once, a sender that dies mid-stream and a
// receiver destroyed while data flows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "dds_test_support.h"
#include "vorn_dds/vorn_dds.h"

namespace {

using namespace std::chrono_literals;
using vorn_dds_test::Peer;
using vorn_dds_test::testDomainId;
using vorn_dds_test::testPrefix;
using vorn_dds_test::waitUntil;

// Compares bytes, not values: 0.0 and -0.0 differ here although == calls them equal, and a NaN
// matches its own copy.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Each test gets a fresh buffer and domain. Receivers and senders are locals of the test bodies,
// so they are gone before the domain and buffer they refer to.
class CrossProcess : public ::testing::Test {
 protected:
  vorn::BufferCore buffer{vorn::Duration(10.0)};
  vorn::dds::Domain domain{testDomainId()};

  // A peer running `script` once it and `receiver` have found each other both ways.
  static void handshake(Peer& peer, vorn::dds::TransformReceiver& receiver) {
    ASSERT_EQ(peer.readLine(), "ready");
    ASSERT_TRUE(receiver.waitForSenders(1, 5s));
  }
};

TEST_F(CrossProcess, ATransformSentIsLookedUpToTheBit) {
  vorn::dds::TransformReceiver receiver(buffer, domain, {testPrefix(), true, {}});
  Peer peer(domain.id(), testPrefix(), "exact");
  handshake(peer, receiver);
  peer.say("go");
  // A default Time asks for the newest transform, so this waits for arrival without depending on
  // the stamp; the lookup below then asks for the exact stamp.
  ASSERT_TRUE(waitUntil([&] { return buffer.canTransform("odom", "base_link", vorn::Time()); }));

  const vorn::TransformStampedMsg sent = vorn_dds_test::exactTransform();
  const vorn::TransformStampedMsg got =
      buffer.lookupTransform("odom", "base_link", sent.header.stamp);
  EXPECT_EQ(got.header.stamp.sec, sent.header.stamp.sec);
  EXPECT_EQ(got.header.stamp.nsec, sent.header.stamp.nsec);
  EXPECT_TRUE(sameBits(got.transform.translation.x, sent.transform.translation.x));
  EXPECT_TRUE(sameBits(got.transform.translation.y, sent.transform.translation.y));
  EXPECT_TRUE(sameBits(got.transform.translation.z, sent.transform.translation.z));
  EXPECT_TRUE(sameBits(got.transform.rotation.x, sent.transform.rotation.x));
  EXPECT_TRUE(sameBits(got.transform.rotation.y, sent.transform.rotation.y));
  EXPECT_TRUE(sameBits(got.transform.rotation.z, sent.transform.rotation.z));
  EXPECT_TRUE(sameBits(got.transform.rotation.w, sent.transform.rotation.w));
  // The sender's authority crosses the wire as well and is kept with the frame.
  EXPECT_NE(buffer.allFramesAsYAML().find("peer-exact"), std::string::npos)
      << buffer.allFramesAsYAML();
  peer.say("quit");
  EXPECT_EQ(peer.exitStatus(), 0);
}

TEST_F(CrossProcess, ARefusedTransformLeavesTheRestOfItsBatchStored) {
  // Declared before the receiver, so it is still there while the receiver shuts down.
  vorn_dds_test::LogCapture log;
  std::vector<vorn::dds::ReceivedBatch> batches;
  // The observer runs on the receiving thread, so the test reads batches under this lock too.
  std::mutex mutex;
  vorn::dds::TransformReceiver receiver(
      buffer, domain, {testPrefix(), true, [&](const vorn::dds::ReceivedBatch& batch) {
                         std::lock_guard<std::mutex> lock(mutex);
                         batches.push_back(batch);
                       }});
  Peer peer(domain.id(), testPrefix(), "batch");
  handshake(peer, receiver);
  peer.say("go");
  // The buffer is read as soon as the observer has been called, so the checks below also need a
  // batch to be stored before it is reported.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !batches.empty();
  }));

  EXPECT_TRUE(buffer.canTransform("map", "first", vorn::Time(3, 0)));
  EXPECT_TRUE(buffer.canTransform("map", "second", vorn::Time(3, 0)));
  // A refused transform must not even leave its frame name behind.
  EXPECT_FALSE(buffer._frameExists("broken"));
  EXPECT_EQ(log.count("VELK_NAN_INPUT"), 1u);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].authority, "peer-batch");
  EXPECT_FALSE(batches[0].is_static);
  // The observer is given the batch as sent: all three transforms, with the refused one still in
  // its place at index 1.
  ASSERT_EQ(batches[0].transforms.size(), 3u);
  EXPECT_EQ(batches[0].transforms[1].child_frame_id, "broken");
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LE(batches[0].receive_time_ns, now);
  // A window of one minute is enough to catch a wrong unit or a clock with another epoch. The
  // int64_t matters: 60 * 1000000000 does not fit a 32-bit int.
  EXPECT_GT(batches[0].receive_time_ns, now - int64_t{60} * 1000000000);
}

TEST_F(CrossProcess, ALateReceiverGetsEveryStaticLinkAndItsReplacement) {
  Peer peer(domain.id(), testPrefix(), "static");
  // The links are out before the receiver exists, so they can reach it only because the static
  // topic is transient-local; building the receiver earlier would leave that untested.
  ASSERT_EQ(peer.readLine(), "offered");
  vorn::dds::TransformReceiver receiver(buffer, domain, {testPrefix(), true, {}});
  std::vector<std::string> names;
  ASSERT_TRUE(waitUntil([&] {
    buffer._getFrameStrings(names);
    return names.size() == 201;  // base and its 200 children
  })) << names.size();
  // Static links hold at any time.
  EXPECT_DOUBLE_EQ(
      buffer.lookupTransform("base", "link_199", vorn::Time(99, 0)).transform.translation.x, 199.0);

  peer.say("replace");
  ASSERT_EQ(peer.readLine(), "replaced");
  // The peer's answer says that the replacement was written, not that it has arrived, hence the
  // wait. Link 7 moves from x = 7 to x = 70.
  EXPECT_TRUE(waitUntil([&] {
    return buffer.lookupTransform("base", "link_7", vorn::Time()).transform.translation.x == 70.0;
  }));
  // The history keeps one sample per child, so replacing link 7 must leave link 8 at its own
  // value.
  EXPECT_DOUBLE_EQ(buffer.lookupTransform("base", "link_8", vorn::Time()).transform.translation.x,
                   8.0);
  EXPECT_NE(buffer.allFramesAsYAML().find("peer-static"), std::string::npos);
}

TEST_F(CrossProcess, ARequestCallbackFiresWhenItsTransformArrives) {
  vorn::dds::TransformReceiver receiver(buffer, domain, {testPrefix(), true, {}});
  std::promise<vorn::TransformableResult> answered;
  // set_value throws when called twice, so the callback may fire only once.
  const uint32_t callback = buffer.addTransformableCallback(
      [&](uint64_t, const std::string&, const std::string&, vorn::Time,
          vorn::TransformableResult result) { answered.set_value(result); });
  const vorn::Time stamp = vorn_dds_test::exactTransform().header.stamp;
  // Made before the peer is started, so that the answer can come only from a transform that
  // arrives later.
  ASSERT_GT(buffer.addTransformableRequest(callback, "odom", "base_link", stamp), 0u);

  Peer peer(domain.id(), testPrefix(), "exact");
  handshake(peer, receiver);
  peer.say("go");
  // Taking the future after "go" loses nothing: the promise keeps a result that was set earlier.
  std::future<vorn::TransformableResult> result = answered.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), vorn::Available);
}

TEST_F(CrossProcess, ASenderKilledMidStreamLeavesTheReceiverWorking) {
  vorn::dds::TransformReceiver receiver(buffer, domain, {testPrefix(), true, {}});
  {
    Peer peer(domain.id(), testPrefix(), "stream");
    handshake(peer, receiver);
    // Seeing s9 shows that the stream is flowing, so the kill falls in the middle of it.
    ASSERT_TRUE(waitUntil([&] { return buffer.canTransform("map", "s9", vorn::Time()); }));
    peer.kill();
    // A killed peer reports -1, where one that was told to quit reports 0.
    EXPECT_EQ(peer.exitStatus(), -1);
  }
  // The receiver still hears a sender that comes after. It may count the killed sender's writer
  // until that one's lease runs out, so waiting for one sender does not say that it has
  // discovered this one, and what is sent before it has is not received: the link is sent again,
  // a second later each time, until it arrives.
  vorn::dds::TransformSender sender(domain, {testPrefix(), "after"});
  ASSERT_TRUE(sender.waitForReceivers(1, 5s));
  uint32_t second = 0;
  EXPECT_TRUE(waitUntil([&] {
    sender.send(vorn_dds_test::link("map", "after", ++second, 1.0));
    return buffer.canTransform("map", "after", vorn::Time());
  }));
}

TEST_F(CrossProcess, SeveralSenderProcessesAtOnceLoseNothing) {
  std::mutex mutex;
  std::map<std::string, std::size_t> received;  // transforms per authority
  // A history that holds the three bursts at once, however late the receiving thread runs.
  vorn::dds::TransformReceiver receiver(buffer, domain,
                                        {testPrefix(), true,
                                         [&](const vorn::dds::ReceivedBatch& batch) {
                                           std::lock_guard<std::mutex> lock(mutex);
                                           received[batch.authority] += batch.transforms.size();
                                         },
                                         300});
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<Peer>(domain.id(), testPrefix(), "burst"));
  }
  // Every peer must be ready and matched before the first "go", as the topic is volatile: a sample
  // written before the match would not be delivered, and the bursts should overlap.
  for (auto& peer : peers) ASSERT_EQ(peer->readLine(), "ready");
  ASSERT_TRUE(receiver.waitForSenders(3, 5s));
  for (auto& peer : peers) peer->say("go");
  for (auto& peer : peers) EXPECT_EQ(peer->readLine(), "sent");
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t total = 0;
    for (const auto& [authority, count] : received) total += count;
    // The total must be exact: a single lost transform leaves it at 2999 and the wait fails.
    return total == 3 * 1000;
  }));
  std::lock_guard<std::mutex> lock(mutex);
  // The three peers run the same script, so three entries also show that their authorities differ.
  ASSERT_EQ(received.size(), 3u);
  for (const auto& [authority, count] : received) EXPECT_EQ(count, 1000u) << authority;
  std::vector<std::string> frames;
  buffer._getFrameStrings(frames);
  // One parent shared by all, and ten children from each of the three processes: 31 frames.
  EXPECT_EQ(frames.size(), 1u + 3 * 10);
}

TEST_F(CrossProcess, AStoppedReceiverNeverMakesASenderWaitAndCountsItsLossWhenResumed) {
  vorn::dds::TransformSender sender(domain, {testPrefix(), "steady"});
  vorn::dds::StaticTransformSender fixed(domain, {testPrefix(), "mounts"});
  Peer peer(domain.id(), testPrefix(), "receive");
  ASSERT_EQ(peer.readLine(), "ready");
  // Both matches must be made before the stop, since a stopped process can discover nobody.
  ASSERT_TRUE(sender.waitForReceivers(1, 5s));
  ASSERT_TRUE(fixed.waitForReceivers(1, 5s));
  // SIGSTOP freezes the peer without ending it: its readers stay matched but acknowledge nothing.
  peer.signal(SIGSTOP);

  // Many times what the sender's history holds, and than the writer used to take unacknowledged
  // before it waited a second for the stopped receiver and then threw.
  constexpr uint32_t kSamples = 2000;
  std::vector<vorn::TransformStampedMsg> batch;
  for (int i = 0; i < 50; ++i)
    batch.push_back(vorn_dds_test::link("map", "l" + std::to_string(i), 1, i));
  std::chrono::steady_clock::duration slowest{};
  for (uint32_t sample = 1; sample <= kSamples; ++sample) {
    // The stamp's second equals the sample's number, so every batch carries newer data than the
    // last.
    for (vorn::TransformStampedMsg& transform : batch) transform.header.stamp.sec = sample;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NO_THROW(sender.send(batch)) << "sample " << sample;
    // The maximum is kept because an average would hide one long wait: a single second spread over
    // 2000 sends is only 0.5 ms each.
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  }
  std::vector<vorn::TransformStampedMsg> mounts;
  // As many links as checkOutgoing lets through in one call. writeEach makes a separate sample of
  // each, so this is also the longest run of static writes one send can cause.
  for (std::size_t i = 0; i < vorn::dds::kMaxTransformsPerBatch; ++i)
    mounts.push_back(vorn_dds_test::link("base", "m" + std::to_string(i), 1, i));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_NO_THROW(fixed.send(mounts));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_LT(slowest, 500ms);

  // Resumed, the receiver gets the newest sample and counts the ones it never received.
  peer.signal(SIGCONT);
  std::string line;
  ASSERT_TRUE(waitUntil(
      [&] {
        // Asked again on each try, since the resumed peer catches up in its own time. The reply is
        // a line per sender, closed by "done".
        peer.say("senders");
        std::string heard;
        // An empty line ends the loop as well, so a peer that has gone away cannot keep it
        // spinning.
        for (std::string next; (next = peer.readLine()) != "done" && !next.empty();) {
          if (next.rfind("steady ", 0) == 0) heard = next;
        }
        line = heard;
        // The last field is the newest sample number heard. Numbering starts at 1 and this sender
        // sent kSamples batches, so 2000 means the final one arrived.
        return !heard.empty() && heard.substr(heard.rfind(' ') + 1) == std::to_string(kSamples);
      },
      10s))
      << line;
  // Starts after the authority: "steady 150 1850 2000" would give samples 150, gaps 1850 and last
  // 2000.
  std::istringstream fields(line.substr(line.find(' ')));
  uint64_t samples = 0, gaps = 0, last = 0;
  fields >> samples >> gaps >> last;
  EXPECT_GT(gaps, 0u) << line;
  // An upper bound, not an equality: the test demands that nothing is counted twice, not that each
  // missing sample is counted.
  EXPECT_LE(samples + gaps, kSamples) << line;
  peer.say("quit");
  EXPECT_EQ(peer.exitStatus(), 0);
}

TEST_F(CrossProcess, SamplesBeyondTheBoundsAreRefusedOnArrivalWithOneLineAndCountedAsGaps) {
  vorn_dds_test::LogCapture log;
  // Atomic because the receiving thread counts while the test's thread polls.
  std::atomic<int> batches{0};
  vorn::dds::TransformReceiver receiver(
      buffer, domain, {testPrefix(), true, [&](const vorn::dds::ReceivedBatch&) { ++batches; }});
  // 3e6 transforms would be about 1.8 GB on the wire; one more than the bound shows the refusal.
  Peer hostile(Peer::hostileWriter(domain.id(),
                                   vorn::dds::topicName(testPrefix(), vorn::dds::kTransformsTopic),
                                   vorn::dds::kMaxTransformsPerBatch + 1));
  ASSERT_EQ(hostile.readLine(), "sent");
  // Only the samples within the bounds reach the observer.
  ASSERT_TRUE(waitUntil([&] { return batches == 2; }));
  const std::vector<vorn::dds::SenderStats> senders = receiver.senders();
  ASSERT_EQ(senders.size(), 1u);
  EXPECT_EQ(senders[0].authority, "hostile");
  EXPECT_EQ(senders[0].samples, 2u);
  // The refused samples are never read, yet the jump in sample numbers gives them away: two heard
  // and two missing.
  EXPECT_EQ(senders[0].gaps, 2u);
  EXPECT_EQ(buffer.lookupTransform("map", "good", vorn::Time()).header.stamp.sec, 4u);
  EXPECT_FALSE(buffer._frameExists("many"));
  // Two samples were refused but one line is logged, so a sender that keeps going cannot flood the
  // log.
  EXPECT_EQ(log.count("DDS refused samples of writer"), 1u)
      << ::testing::PrintToString(log.lines());
  hostile.say("quit");
  EXPECT_EQ(hostile.exitStatus(), 0);
}

TEST_F(CrossProcess, AReceiverDestroyedWhileDataFlowsStopsPromptly) {
  // Gives 0 while s9 is still unknown, so the first round can compare against it like the later
  // ones.
  const auto newestSecond = [&] {
    return buffer.canTransform("map", "s9", vorn::Time())
               ? buffer.lookupTransform("map", "s9", vorn::Time()).header.stamp.sec
               : 0u;
  };
  // One peer streams through all four rounds, and only the receiver is replaced.
  Peer peer(domain.id(), testPrefix(), "stream");
  // Rounds 1 and 3 with an observer that takes 5 ms a sample: the stop is looked at between
  // samples, not after a round of them.
  const std::function<void(const vorn::dds::ReceivedBatch&)> slow =
      [](const vorn::dds::ReceivedBatch&) { std::this_thread::sleep_for(5ms); };
  for (int round = 0; round < 4; ++round) {
    auto receiver = std::make_unique<vorn::dds::TransformReceiver>(
        buffer, domain,
        vorn::dds::TransformReceiverOptions{testPrefix(), true, round % 2 == 1 ? slow : nullptr});
    // The peer announces itself once, so later rounds have no such line to read.
    if (round == 0) {
      ASSERT_EQ(peer.readLine(), "ready");
    }
    ASSERT_TRUE(receiver->waitForSenders(1, 5s));
    const uint32_t before = newestSecond();
    // The buffer still holds what earlier rounds stored, so only a later second proves that this
    // round's receiver is delivering.
    ASSERT_TRUE(waitUntil([&] { return newestSecond() > before; })) << "round " << round;
    const auto start = std::chrono::steady_clock::now();
    // Runs the destructor, which is what the clock measures. With the slow observer, working off
    // 100 waiting samples first would take 500 ms, twice the limit.
    receiver.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms) << "round " << round;
  }
}

}  // namespace
