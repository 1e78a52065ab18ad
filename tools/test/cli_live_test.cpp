// The live commands of vorn against senders and receivers of this test process, on the loopback
// network with a domain and topic prefix of the process's own: record then play, static, echo,
// monitor and frames, each stopped by its duration or by a signal with exit status 0.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "recording.h"
#include "tool_test_support.h"
#include "vorn_dds/vorn_dds.h"

#ifdef __SANITIZE_THREAD__
// This process talks through the uninstrumented Cyclone DDS too (see tsan.supp).
extern "C" const char* __tsan_default_options() {
  // The path is joined from adjacent string literals at compile time, so VORN_TOOLS_TEST_DIR has
  // to expand to a string literal. The sanitizer's runtime calls this hook while it starts, ahead
  // of main, so it must not depend on anything the program sets up later.
  return "suppressions=" VORN_TOOLS_TEST_DIR "/tsan.supp";
}
#endif

namespace {

using namespace std::chrono_literals;
using vorn_tools_test::Outcome;
using vorn_tools_test::RunningProgram;

// A domain id and prefix of this process's own: ctest runs tests in parallel, and other DDS
// programs may run on this machine.
uint32_t testDomainId() { return 10 + static_cast<uint32_t>(getpid()) % 200; }
// Process 4321 gets domain 10 + 4321 % 200 = 131 and prefix "vc4321_". Two processes whose ids
// differ by a multiple of 200 share a domain, and then the prefix alone keeps their topics apart.
std::string testPrefix() { return "vc" + std::to_string(getpid()) + "_"; }

// Builds a link whose numbers show a loss of precision: 1.0 / 3.0 has no exact binary form, so a
// trip through a float or a shortened text would change it. The rotation is a unit quaternion
// (0.36 + 0.64 = 1) about z, by 2 * atan2(0.6, 0.8) = 73.7398 degrees; the echo test relies on
// that angle.
vorn::TransformStampedMsg link(const std::string& parent, const std::string& child,
                               vorn::Time stamp, double x) {
  vorn::TransformStampedMsg transform;
  transform.header.seq = 0;
  transform.header.stamp = stamp;
  transform.header.frame_id = parent;
  transform.child_frame_id = child;
  transform.transform.translation = {x, 1.0 / 3.0, -x * 1e-7};
  transform.transform.rotation = {0.0, 0.0, 0.6, 0.8};
  return transform;
}

// Compares with == and no tolerance, so a transform that lost a single bit on the network or in
// the database counts as different. `header.seq` is left out of the comparison.
bool sameTransform(const vorn::TransformStampedMsg& a, const vorn::TransformStampedMsg& b) {
  return a.header.frame_id == b.header.frame_id && a.child_frame_id == b.child_frame_id &&
         a.header.stamp == b.header.stamp &&
         a.transform.translation.x == b.transform.translation.x &&
         a.transform.translation.y == b.transform.translation.y &&
         a.transform.translation.z == b.transform.translation.z &&
         a.transform.rotation.x == b.transform.rotation.x &&
         a.transform.rotation.y == b.transform.rotation.y &&
         a.transform.rotation.z == b.transform.rotation.z &&
         a.transform.rotation.w == b.transform.rotation.w;
}

// Polls on the calling thread, so a condition that reads data filled by a receiver's callback must
// take the lock itself. The condition is tested before the deadline: one that already holds
// returns at once, and even a zero timeout gets one test.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  // The steady clock keeps the timeout right when the system's wall clock is set during a test.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Gives a test its scratch directory, domain and prefix, shared by the test's own senders and
// receivers and by the programs it starts. Those senders and receivers are locals of the test
// body, so they are destroyed before `domain_`, which they were made with.
class VornLive : public ::testing::Test {
 protected:
  // Returns while the program is still running; the caller ends it with a signal or a duration and
  // collects its result with wait(). The arguments are taken by value, so the changes below stay
  // out of the caller's list.
  std::unique_ptr<RunningProgram> start(std::vector<std::string> arguments,
                                        const std::string& name) {
    for (std::string& argument : arguments)
      argument = vorn_tools_test::inScratch(argument, scratch_);
    // Every command started here must accept --domain and --prefix. A program that needs another
    // prefix has to be started without this method, as the player in the first test is.
    for (const std::string& option :
         {std::string("--domain"), std::to_string(domain_.id()), std::string("--prefix"), prefix_})
      arguments.push_back(option);
    return std::make_unique<RunningProgram>(VORN_PROGRAM, arguments, scratch_, name);
  }

  vorn_tools_test::ScratchDirectory scratch_;
  // The programs are told `domain_.id()` and not a second call's result, so both sides use the
  // domain that was really opened.
  vorn::dds::Domain domain_{testDomainId()};
  std::string prefix_ = testPrefix();
};

// Sends known batches to a recorder, checks the file against them, plays the file to a receiver
// and makes the same check again. One lambda does both checks, so recording and playing are held
// to the same standard.
TEST_F(VornLive, RecordsWhatASenderSendsAndPlaysItBackIntoAReceiver) {
  auto recorder = start({"record", "$D/run.db"}, "record");
  vorn::dds::TransformSender sender(domain_, {prefix_, "odometry"});
  vorn::dds::StaticTransformSender mounts(domain_, {prefix_, "mounts"});
  // A moving batch sent before the recorder is connected could be missed, and the count of 81
  // below leaves no room for a lost one.
  ASSERT_TRUE(sender.waitForReceivers(1, 10s));
  ASSERT_TRUE(mounts.waitForReceivers(1, 10s));

  std::vector<std::vector<vorn::TransformStampedMsg>> sent;
  const vorn::TransformStampedMsg lidar = link("base", "lidar", vorn::Time(5, 0), 0.25);
  mounts.send(lidar);
  for (uint32_t k = 0; k < 40; ++k) {
    // For k = 23 the stamps are 12 s + 300000007 ns and 12 s + 300000009 ns. The odd last digits
    // make a stamp rounded to microseconds or milliseconds fail the comparison.
    sent.push_back({link("odom", "base", vorn::Time(10 + k / 10, (k % 10) * 100000000 + 7), k),
                    link("base", "arm", vorn::Time(10 + k / 10, (k % 10) * 100000000 + 9), -k)});
    sender.send(sent.back());
    // The pace gives the recording a span of about 39 * 20 ms = 780 ms, which the timing check at
    // the end needs; sent in a burst, the batches would leave nothing to measure.
    std::this_thread::sleep_for(20ms);
  }
  // Leaves time for the last batches to reach the recorder, since this test does not wait for
  // acknowledgements before it sends the signal.
  std::this_thread::sleep_for(500ms);
  recorder->signal(SIGINT);
  const Outcome recorded = recorder->wait();
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  // 40 batches of 2 links and 1 static link make 81 transforms; the senders are "odometry" and
  // "mounts".
  EXPECT_NE(recorded.out.find("recorded 81 transforms from 2 senders"), std::string::npos)
      << recorded.out;

  // The recording holds every batch as sent, with its sender. The two topics are read apart, so
  // the static link may come before or after any moving batch.
  std::vector<vorn_tools::RecordedBatch> batches;
  // The recorder has exited by now, so the file is read after its last write.
  vorn_tools::RecordingReader(scratch_ / "run.db").forEachBatch([&](const auto& batch) {
    batches.push_back(batch);
    return true;
  });
  // Splits the batches by kind, then compares the moving ones by position, so they must come in
  // the order sent. An ASSERT in here leaves only the lambda: the test goes on after it with the
  // failure recorded.
  const auto expectAsSent = [&](const std::vector<vorn::dds::ReceivedBatch>& got,
                                const char* where) {
    // Pointers into `got` avoid copying the batches and are used only while the lambda runs.
    std::vector<const vorn::dds::ReceivedBatch*> moving;
    std::size_t statics = 0;
    for (const vorn::dds::ReceivedBatch& batch : got) {
      if (!batch.is_static) {
        moving.push_back(&batch);
        continue;
      }
      ++statics;
      EXPECT_EQ(batch.authority, "mounts") << where;
      EXPECT_TRUE(sameTransform(batch.transforms.at(0), lidar)) << where;
    }
    EXPECT_EQ(statics, 1u) << where;
    ASSERT_EQ(moving.size(), sent.size()) << where;
    for (std::size_t k = 0; k < sent.size(); ++k) {
      EXPECT_EQ(moving[k]->authority, "odometry") << where;
      // Has to stop the lambda on a wrong size, because the next two lines index both links
      // without a check.
      ASSERT_EQ(moving[k]->transforms.size(), 2u) << where << ", batch " << k;
      EXPECT_TRUE(sameTransform(moving[k]->transforms[0], sent[k][0])) << where << ", batch " << k;
      EXPECT_TRUE(sameTransform(moving[k]->transforms[1], sent[k][1])) << where << ", batch " << k;
    }
  };
  expectAsSent(batches, "recorded");

  // Played into a receiver on another prefix, the same batches arrive from the same senders.
  vorn::BufferCore buffer(vorn::Duration(100.0));
  std::mutex mutex;
  std::vector<vorn::dds::ReceivedBatch> received;
  vorn::dds::TransformReceiverOptions options;
  // `sender` and `mounts` are still alive on `prefix_`. On the same prefix the receiver could also
  // be given the static link that `mounts` still offers, and the count would be off.
  options.prefix = prefix_ + "played_";
  options.on_batch = [&](const vorn::dds::ReceivedBatch& batch) {
    // The callback may run while the test's thread reads `received`, so both sides take this
    // mutex.
    std::lock_guard<std::mutex> lock(mutex);
    received.push_back(batch);
  };
  vorn::dds::TransformReceiver receiver(buffer, domain_, options);
  // Started directly, because start() would append `prefix_` where the player needs the receiver's
  // prefix.
  RunningProgram player(VORN_PROGRAM,
                        {"play", scratch_ / "run.db", "--rate", "4", "--wait", "5", "--domain",
                         std::to_string(domain_.id()), "--prefix", prefix_ + "played_"},
                        scratch_, "play");
  const Outcome played = player.wait();
  ASSERT_EQ(played.status, 0) << played.err;
  // The lock is taken anew for each poll and released between polls, so the callback can get in to
  // append.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size() == batches.size();
  }));
  // Held until the test ends, as `moving` below points into `received`. It is declared after
  // `receiver`, so it is released before the receiver is destroyed and a callback waiting for the
  // mutex can finish.
  std::lock_guard<std::mutex> lock(mutex);
  expectAsSent(received, "played");
  std::vector<const vorn::dds::ReceivedBatch*> moving;
  for (const vorn::dds::ReceivedBatch& batch : received)
    if (!batch.is_static) moving.push_back(&batch);
  // With its original timing at four times the speed: 40 batches 20 ms apart take about 200 ms,
  // where a burst takes a few. A player held up early catches up on its schedule, so a loaded
  // machine may show less than the whole span: a quarter of it is the bound.
  EXPECT_GT(moving.back()->receive_time_ns - moving.front()->receive_time_ns, 50'000'000);
}

// Sends 2000 batches of 100 links as fast as the sender can, stops the recorder once they are
// acknowledged, and expects all 200000 transforms both in its message and in the file.
TEST_F(VornLive, OnAStopRecordStoresWhatWasDeliveredAndSaysSo) {
  auto recorder = start({"record", "$D/burst.db"}, "record");
  // A burst faster than a recorder stores it, and the stop right behind its delivery. The sender
  // keeps the whole burst for the recorder, so that all of it is delivered however fast it is
  // sent.
  constexpr uint32_t kBatches = 2000;
  constexpr uint32_t kLinks = 100;
  vorn::dds::TransformSender sender(domain_, {prefix_, "burst", kBatches});
  ASSERT_TRUE(sender.waitForReceivers(1, 10s));
  for (uint32_t k = 0; k < kBatches; ++k) {
    std::vector<vorn::TransformStampedMsg> batch;
    for (uint32_t l = 0; l < kLinks; ++l)
      batch.push_back(link("odom", "l" + std::to_string(l), vorn::Time(10 + k, 0), l));
    sender.send(batch);
  }
  // The acknowledgements show that the burst has reached the recorder's side before the signal
  // goes out. Without this wait, a short count could mean late delivery and not a loss on
  // stopping.
  ASSERT_TRUE(sender.waitForAcknowledgements(10s));
  recorder->signal(SIGINT);
  const Outcome recorded = recorder->wait();
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_NE(recorded.out.find("recorded 200000 transforms from 1 sender into"), std::string::npos)
      << recorded.out;
  // Counts in the file itself, so a message that reports transforms received but not stored would
  // be caught.
  EXPECT_EQ(vorn_tools::RecordingReader(scratch_ / "burst.db").transformCount(), 200000u);
}

// Starts a second recorder on a file in use, once plainly and once with --force, then shows that
// the first one still records and finishes properly.
TEST_F(VornLive, ASecondRecorderOfOneFileIsRefusedAndForceTakesNoFileInUse) {
  auto first = start({"record", "$D/run.db"}, "first");
  vorn::dds::TransformSender sender(domain_, {prefix_, "odometry"});
  // The first recorder must be at work before the second starts, or the second could get the file.
  // A matched receiver is the sign the test goes by.
  ASSERT_TRUE(sender.waitForReceivers(1, 10s));
  // The empty string stands for the pass without the option: `*force` is then the terminating
  // zero, and nothing is added.
  for (const char* force : {"", "--force"}) {
    // The short duration ends a recorder that was let in by mistake, so the test fails on its
    // status and does not hang.
    std::vector<std::string> arguments = {"record", "$D/run.db", "--duration", "0.1"};
    if (*force) arguments.push_back(force);
    const Outcome second = start(arguments, "second")->wait();
    EXPECT_EQ(second.status, 1) << force << ": " << second.err;
    // The / binds tighter than the +, so the path is formed first and the text is appended to it.
    EXPECT_NE(second.err.find(scratch_ / "run.db" + " is being written by another process"),
              std::string::npos)
        << force << ": " << second.err;
  }
  // Sent after both refusals, so the count of 1 below also shows that --force did not disturb the
  // file being written.
  sender.send(link("odom", "base", vorn::Time(1, 0), 1));
  std::this_thread::sleep_for(300ms);
  first->signal(SIGINT);
  const Outcome recorded = first->wait();
  EXPECT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_NE(recorded.out.find("recorded 1 transform from 1 sender into"), std::string::npos)
      << recorded.out;
  EXPECT_EQ(vorn_tools::RecordingReader(scratch_ / "run.db").transformCount(), 1u);
}

// Plays a recording of three batches 0.1 s apart, first from a point inside it and then in a loop,
// and compares the exact stamps that arrive.
TEST_F(VornLive, PlayStartsLateOrLoopsWithItsStampsShiftedOnUntilStopped) {
  {
    vorn_tools::RecordingWriter writer(scratch_ / "three.db", vorn_tools::Durability::Bulk, "test");
    // A mount recorded at the start, and an older version of it before.
    writer.append({"mounts", true, 1'000'000'000, {link("base", "lidar", vorn::Time(0, 0), 9)}});
    // Has the same receive time as the version before it, so the order of appending decides which
    // is newer: x = 1 must win over x = 9.
    writer.append({"mounts", true, 1'000'000'000, {link("base", "lidar", vorn::Time(0, 0), 1)}});
    for (int64_t k = 0; k < 3; ++k)
      writer.append({"odometry",
                     false,
                     1'000'000'000 + k * 100'000'000,
                     {link("odom", "base", vorn::Time(1, static_cast<uint32_t>(k * 100000000)),
                           static_cast<double>(k))}});
    // The recording is finished, and the writer gone at the end of this block, before another
    // process opens the file.
    writer.finish();
  }
  vorn::BufferCore buffer(vorn::Duration(100.0));
  std::mutex mutex;
  std::vector<vorn::Time> stamps;
  std::vector<double> mounts;  // the x of each static link received
  vorn::dds::TransformReceiverOptions options;
  options.prefix = prefix_;
  // Sorts what arrives into the two lists, static links by their x and moving ones by their stamp;
  // the mutex guards both.
  options.on_batch = [&](const vorn::dds::ReceivedBatch& batch) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const vorn::TransformStampedMsg& transform : batch.transforms) {
      if (batch.is_static)
        mounts.push_back(transform.transform.translation.x);
      else
        stamps.push_back(transform.header.stamp);
    }
  };
  vorn::dds::TransformReceiver receiver(buffer, domain_, options);

  // From 0.15 s into the recording: the mount as it stood then, and the last batch alone.
  ASSERT_EQ(start({"play", "$D/three.db", "--start", "0.15", "--wait", "5"}, "late")->wait().status,
            0);
  // The start lies at 1 s + 0.15 s = 1.15 s, so the batches received at 1.0 and 1.1 s are skipped
  // and the one at 1.2 s is sent.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !stamps.empty();
  }));
  // The wait above ends at the first stamp. This pause gives batches that should not have been
  // sent the time to arrive and be noticed.
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(stamps, std::vector<vorn::Time>{vorn::Time(1, 200000000)});
    EXPECT_EQ(mounts, std::vector<double>{1.0}) << "the mount recorded before the start";
    // The looped run is compared from its first stamp on, so the stamp of the late start must be
    // gone.
    stamps.clear();
  }

  // Looped: each pass 0.2 s + 1 ms later in its stamps than the one before, until SIGTERM.
  auto looping = start({"play", "$D/three.db", "--loop", "--rate", "4", "--wait", "5"}, "loop");
  // Seven stamps are two whole passes of three and the start of a third, enough to see the shift
  // applied twice.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return stamps.size() >= 7;
  }));
  looping->signal(SIGTERM);
  const Outcome stopped = looping->wait();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  std::lock_guard<std::mutex> lock(mutex);
  // A pass shifts by 200 ms + 1 ms on top of the one before, so the first stamp of 1.000 s becomes
  // 1.201 s and then 1.402 s. The extra millisecond keeps the first stamp of a pass later than the
  // last one of the pass before.
  const std::vector<vorn::Time> expected = {vorn::Time(1, 0),         vorn::Time(1, 100000000),
                                            vorn::Time(1, 200000000), vorn::Time(1, 201000000),
                                            vorn::Time(1, 301000000), vorn::Time(1, 401000000),
                                            vorn::Time(1, 402000000)};
  // At least and not exactly seven, since the player may send more before the signal reaches it.
  ASSERT_GE(stamps.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k)
    EXPECT_EQ(stamps[k], expected[k]) << "transform " << k;
  // The receiving buffer took every pass as new data.
  EXPECT_TRUE(buffer.canTransform("odom", "base", vorn::Time(1, 402000000)));
}

// A recording of one batch spans no time, so a loop over it gets no pause from the recorded
// timing. The test counts the batches that arrive in a second.
TEST_F(VornLive, ALoopedRecordingOfOneBatchIsSentAtAPace) {
  {
    vorn_tools::RecordingWriter writer(scratch_ / "one.db", vorn_tools::Durability::Bulk, "test");
    writer.append({"odometry", false, 1'000'000'000, {link("odom", "base", vorn::Time(1, 0), 1)}});
    writer.finish();
  }
  vorn::BufferCore buffer(vorn::Duration(100.0));
  std::atomic<int> batches{0};
  vorn::dds::TransformReceiverOptions options;
  options.prefix = prefix_;
  options.on_batch = [&](const vorn::dds::ReceivedBatch&) { ++batches; };
  vorn::dds::TransformReceiver receiver(buffer, domain_, options);
  auto looping = start({"play", "$D/one.db", "--loop", "--wait", "5"}, "loop");
  // The second is measured from the first batch, so the time the player takes to start does not
  // lower the count.
  ASSERT_TRUE(waitUntil([&] { return batches > 0; }));
  std::this_thread::sleep_for(1s);
  looping->signal(SIGTERM);
  EXPECT_EQ(looping->wait().status, 0);
  // A pass of one batch lasts 0.1 s: about ten in a second, not thousands.
  EXPECT_LE(batches.load(), 15);
  // About 11 batches are expected: the first, and one for each 0.1 s after it. The lower bound of
  // 5 allows for a slow machine and still fails a loop that stops early.
  EXPECT_GE(batches.load(), 5);
}

// The receiver is created after the offer, so it can have the link only if static links reach
// receivers that join late.
TEST_F(VornLive, StaticOffersOneLinkToALateReceiverUntilStopped) {
  auto offer =
      start({"static", "base", "lidar", "1", "-2", "3", "90", "0", "0", "--degrees"}, "static");
  std::this_thread::sleep_for(500ms);
  vorn::BufferCore buffer(vorn::Duration(10.0));
  vorn::dds::TransformReceiver receiver(buffer, domain_, {prefix_, true, nullptr});
  // `vorn::Time()` is the zero time, which asks for the newest transform available.
  ASSERT_TRUE(waitUntil([&] { return buffer.canTransform("base", "lidar", vorn::Time()); }));
  const vorn::TransformStampedMsg found = buffer.lookupTransform("base", "lidar", vorn::Time());
  EXPECT_EQ(found.transform.translation.y, -2.0);
  // A yaw of 90 degrees has z = sin(45°) and w = cos(45°), both the square root of 0.5. Taken as
  // radians, the 90 would give other numbers, so this also checks --degrees.
  EXPECT_NEAR(found.transform.rotation.z, std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(found.transform.rotation.w, std::sqrt(0.5), 1e-12);
  // No --authority was given, so the link carries the option's default name.
  EXPECT_NE(buffer.allFramesAsYAML().find("broadcaster: 'vorn static'"), std::string::npos);
  offer->signal(SIGTERM);
  const Outcome stopped = offer->wait();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_NE(stopped.out.find("offering base -> lidar"), std::string::npos);
}

// Sends odom -> base from two senders, and base -> camera, at about 50 Hz until stopped.
class BusyNetwork {
 public:
  // The thread is started in the constructor's body, after all members are initialised, so its
  // loop can use both senders and `stop_` from its first round.
  BusyNetwork(vorn::dds::Domain& domain, const std::string& prefix)
      : first_(domain, {prefix, "wheels"}), second_(domain, {prefix, "visual"}) {
    thread_ = std::thread([this] {
      // Odd rounds send odom -> base from "wheels" and even rounds from "visual", about 25 times a
      // second each. Both links of a round share one stamp, so odom and camera have a common time.
      for (uint32_t k = 1; !stop_; ++k) {
        const vorn::Time now = vorn::Time::fromSec(
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        (k % 2 ? first_ : second_).send(link("odom", "base", now, k));
        first_.send(link("base", "camera", now, 0.5));
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // The thread must be joined before the members go: it uses both senders, and destroying a
  // joinable std::thread terminates the program. The wait is about one 20 ms sleep at the longest,
  // beyond a send in progress.
  ~BusyNetwork() {
    stop_ = true;
    thread_.join();
  }

 private:
  vorn::dds::TransformSender first_;
  vorn::dds::TransformSender second_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The echo runs for a second with nobody sending, which draws the waiting message, then for two
// more with data, which draws the transform.
TEST_F(VornLive, EchoExplainsWhatIsMissingThenPrintsTheTransform) {
  auto echo = start({"echo", "odom", "camera", "--rate", "10", "--duration", "3"}, "echo");
  std::this_thread::sleep_for(1s);
  BusyNetwork network(domain_, prefix_);
  const Outcome printed = echo->wait();
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_NE(printed.err.find("waiting: canTransform: target_frame odom does not exist."),
            std::string::npos)
      << printed.err;
  EXPECT_NE(printed.out.find("odom <- camera at "), std::string::npos) << printed.out;
  // Both links turn by 73.7398 degrees about z, so the chain turns by 2 * 73.7398 = 147.4796. The
  // x of the first link changes all the time, and the test leaves the translation unchecked.
  EXPECT_NE(printed.out.find("  roll pitch yaw   0.0000 0.0000 147.4796 degrees"),
            std::string::npos)
      << printed.out;
}

TEST_F(VornLive, EchoPrintsAtOnceAndNamesTheFramesHeardWhenItCannot) {
  BusyNetwork network(domain_, prefix_);
  // At one print every 4 s, a first print within 3 s comes only from printing at once.
  auto echo = start({"echo", "odom", "camera", "--rate", "0.25", "--duration", "3"}, "echo");
  // Has one wrong name and one with a leading slash. The message below must name the camera
  // without its slash.
  auto misspelled = start({"echo", "odm", "/camera", "--duration", "2"}, "misspelled");
  const Outcome printed = echo->wait();
  EXPECT_EQ(printed.status, 0) << printed.err;
  std::size_t prints = 0;
  // Moving on by one character after a match keeps find() from returning the same match for ever.
  for (std::size_t at = 0; (at = printed.out.find("odom <- camera at ", at)) != std::string::npos;
       ++at)
    ++prints;
  // The second print would be due 4 s after the first, past the 3 s duration.
  EXPECT_EQ(prints, 1u) << printed.out;

  const Outcome failed = misspelled->wait();
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_NE(failed.err.find("vorn: error: cannot give camera in odm within 2 s: canTransform: "
                            "target_frame odm does not exist. Frames heard: base, camera, odom\n"),
            std::string::npos)
      << failed.err;
}

TEST_F(VornLive, WrongCallsAndSilenceFailWithWhatToCheck) {
  // Stops after the opening quote of the CYCLONEDDS_URI value, because that value depends on the
  // environment the test runs in.
  const std::string silence = "heard nothing on domain " + std::to_string(domain_.id()) +
                              " with prefix '" + prefix_ + "' (CYCLONEDDS_URI '";
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  const Row rows[] = {
      {"degrees with a quaternion",
       {"static", "a", "b", "1", "2", "3", "0", "0", "0", "1", "--degrees", "--duration", "0.2"},
       2,
       "vorn: error: --degrees is for YAW PITCH ROLL; a quaternion QX QY QZ QW has no unit"},
      // Listening until stopped: only a check before listening returns.
      {"unwritable picture",
       {"frames", "--out", "$D/no/f.svg", "--duration", "0"},
       1,
       "vorn: error: cannot write $D/no/f.svg: No such file or directory\n"},
      {"picture of nothing",
       {"frames", "--out", "$D/f.svg", "--duration", "0.5"},
       1,
       "vorn: error: no picture: " + silence},
      {"echo of nothing",
       {"echo", "a", "b", "--duration", "0.5"},
       1,
       "vorn: error: cannot give b in a within 0.5 s: " + silence},
  };
  // The rows run one after another, so their durations add up; they are kept at half a second or
  // less.
  for (const Row& row : rows) {
    const Outcome outcome = start(row.arguments, "row")->wait();
    const std::string message = vorn_tools_test::inScratch(row.message, scratch_);
    EXPECT_EQ(outcome.status, row.status) << row.name << ": " << outcome.err;
    EXPECT_NE(outcome.err.find(message), std::string::npos) << row.name << ": " << outcome.err;
    EXPECT_FALSE(vorn_tools_test::fileExists(scratch_ / "f.svg")) << row.name;
  }
}

// The monitor and frames commands listen side by side to the same senders, so neither may take
// messages from the other.
TEST_F(VornLive, MonitorFlagsTwoSendersOfOneLinkAndFramesDrawsTheTree) {
  BusyNetwork network(domain_, prefix_);
  auto monitor = start({"monitor", "odom", "camera", "--duration", "3"}, "monitor");
  auto frames = start({"frames", "--out", "$D/live.svg", "--duration", "2"}, "frames");
  const Outcome table = monitor->wait();
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("2 senders of base in the last second"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("chain odom <- camera: newest common stamp"), std::string::npos)
      << table.out;
  // The rows are matched with their padding, so a changed column width fails here. The senders of
  // base are expected in alphabetical order, whichever was heard first.
  for (const char* row : {"odom             base             visual,wheels",
                          "base             camera           wheels"})
    EXPECT_NE(table.out.find(row), std::string::npos) << row << "\n" << table.out;

  const Outcome drawn = frames->wait();
  EXPECT_EQ(drawn.status, 0) << drawn.err;
  const std::string svg = vorn_tools_test::readFile(scratch_ / "live.svg");
  // With the > in front and the closing tag behind, the name must be the whole of the text and not
  // a part of a longer one.
  for (const char* frame : {"odom", "base", "camera"})
    EXPECT_NE(svg.find(std::string(">") + frame + "</text>"), std::string::npos) << frame;
}

// Stops the monitor's process while a sender goes on, so that the monitor misses samples it must
// report as lost. A second sender has control characters in its name, which must not reach the
// terminal raw.
TEST_F(VornLive, MonitorShowsEachSendersLossAndSilenceWithNamesEscaped) {
  auto monitor = start({"monitor", "--duration", "5"}, "monitor");
  vorn::dds::TransformSender steady(domain_, {prefix_, "steady"});
  // The name holds an escape character and the rest of the terminal sequence that clears the
  // screen, and ends in a backslash.
  vorn::dds::TransformSender hostile(domain_, {prefix_, "evil\x1b[2J\\"});
  ASSERT_TRUE(steady.waitForReceivers(1, 10s));
  ASSERT_TRUE(hostile.waitForReceivers(1, 10s));
  hostile.send(link("map", "bell\x07", vorn::Time(1, 0), 0.0));
  // Captured by reference below, so the stamps run on over the calls: 2 to 11 s, 12 to 1011 s,
  // then 1012 to 1021 s. None is used twice.
  uint32_t sec = 1;
  // Samples of 50 links: a thousand of them are more than the stopped monitor's socket holds.
  const auto sendSome = [&](int count) {
    for (int i = 0; i < count; ++i) {
      std::vector<vorn::TransformStampedMsg> batch;
      ++sec;
      for (int k = 0; k < 50; ++k)
        batch.push_back(link("robot", "part" + std::to_string(k), vorn::Time(sec, 0), k));
      steady.send(batch);
    }
  };
  sendSome(10);
  // Stopped, the monitor falls more samples behind than its history holds: it loses the oldest.
  std::this_thread::sleep_for(300ms);
  // SIGSTOP cannot be caught or ignored: the whole process halts, its receiving threads included,
  // while the sender goes on.
  monitor->signal(SIGSTOP);
  sendSome(1000);
  std::this_thread::sleep_for(200ms);
  monitor->signal(SIGCONT);
  // Samples that arrive after the gap let the monitor see that earlier ones are missing.
  sendSome(10);
  // Then the sender goes silent for the rest of the monitor's duration.
  const Outcome table = monitor->wait();
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out.find('\x1b'), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find('\x07'), std::string::npos) << table.out;
  // The escape byte appears as the four characters \x1b and the backslash as two. The space that
  // follows shows that the name ends there.
  EXPECT_NE(table.out.find("evil\\x1b[2J\\\\ "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("bell\\x07"), std::string::npos) << table.out;

  // The last occurrence is the row of the final table. The newline in front ties the name to the
  // start of a line.
  const std::size_t row = table.out.rfind("\nsteady ");
  ASSERT_NE(row, std::string::npos) << table.out;
  // The search for the row's end starts one past `row`, as the character at `row` is itself a
  // newline. Extraction skips that newline along with the column padding.
  std::istringstream fields(table.out.substr(row, table.out.find('\n', row + 1) - row));
  std::string name, kind;
  uint64_t samples = 0, lost = 0;
  fields >> name >> kind >> samples >> lost;
  EXPECT_EQ(kind, "moving");
  EXPECT_GT(lost, 0u) << table.out;
  // 10 + 1000 + 10 = 1020 samples were sent, so a larger sum would mean that some were counted
  // both as received and as lost.
  EXPECT_LE(samples + lost, 1020u) << table.out;
  EXPECT_NE(table.out.find("silent for", row), std::string::npos) << table.out;
}

}  // namespace
