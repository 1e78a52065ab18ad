#include "vorn_dds/transform_receiver.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "entity.h"
#include "intake.h"
#include "wire.h"

namespace vorn::dds {
namespace detail {

namespace {

// Samples taken from a reader at once; between two takes the thread looks whether it must stop.
constexpr int32_t kTakeChunk = 64;

// How long a stopping thread goes on inserting what had already arrived.
constexpr dds_duration_t kFinalDrain = DDS_MSECS(50);

}  // namespace

// The readers of both topics, the waitset they wake, and the thread that waits on it.
class Reception {
 public:
  Reception(BufferCore& buffer, std::shared_ptr<Participant> participant,
            TransformReceiverOptions options);
  ~Reception();

  std::size_t poll(std::chrono::nanoseconds timeout);

  bool waitForWriters(std::size_t count, std::chrono::nanoseconds timeout) const {
    return waitForMatches(*participant_, {transforms_.reader.get(), statics_.reader.get()}, false,
                          count, timeout);
  }

 private:
  struct Subscription {
    Entity topic;
    Entity reader;
  };

  Subscription subscribe(TopicKind kind, const std::string& prefix);
  void run();
  // What one take brought: every sample, and those carrying data.
  struct Taken {
    std::size_t samples = 0;
    std::size_t with_data = 0;
  };

  // Takes and inserts what the readers hold, until they are empty, `deadline` has passed (after
  // one round at least) or the thread is told to stop; returns the number of samples with data.
  std::size_t drain(dds_time_t deadline, bool until_stopped);
  template <typename Sample>
  Taken takeChunk(const Subscription& subscription);

  std::shared_ptr<Participant> participant_;
  const bool own_thread_;
  Intake intake_;
  std::mutex intake_mutex_;  // one poll at a time
  Subscription transforms_;
  Subscription statics_;
  Entity waitset_;
  Entity wake_;  // guard condition: set to stop the thread
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

Reception::Reception(BufferCore& buffer, std::shared_ptr<Participant> participant,
                     TransformReceiverOptions options)
    : participant_(std::move(participant)),
      own_thread_(options.own_thread),
      intake_(buffer, std::move(options.on_batch)) {
  transforms_ = subscribe(TopicKind::kTransforms, options.prefix);
  statics_ = subscribe(TopicKind::kStatic, options.prefix);
  waitset_ = Entity(checked(dds_create_waitset(participant_->handle()), "creating a waitset"));
  wake_ = Entity(
      checked(dds_create_guardcondition(participant_->handle()), "creating a guard condition"));
  checked(dds_waitset_attach(waitset_.get(), wake_.get(), 0), "attaching the guard condition");
  for (const Subscription* subscription : {&transforms_, &statics_}) {
    const dds_entity_t readable =
        checked(dds_create_readcondition(subscription->reader.get(), DDS_ANY_STATE),
                "creating a condition");
    checked(dds_waitset_attach(waitset_.get(), readable, 0), "attaching a read condition");
  }
  if (own_thread_) {
    buffer.setUsingDedicatedThread(true);
    thread_ = std::thread([this] { run(); });
  }
}

Reception::~Reception() {
  if (thread_.joinable()) {
    stopping_.store(true);
    dds_set_guardcondition(wake_.get(), true);
    thread_.join();
  }
  // The waitset goes before the readers whose conditions it holds.
  waitset_.reset();
}

Reception::Subscription Reception::subscribe(TopicKind kind, const std::string& prefix) {
  Subscription subscription;
  subscription.topic = createTopic(*participant_, kind, prefix);
  const Qos qos = topicQos(kind);
  subscription.reader = Entity(checked(
      dds_create_reader(participant_->handle(), subscription.topic.get(), qos.get(), nullptr),
      "creating a reader"));
  return subscription;
}

void Reception::run() {
  while (!stopping_.load()) {
    if (dds_waitset_wait(waitset_.get(), nullptr, 0, DDS_INFINITY) < 0) break;
    drain(DDS_NEVER, true);
  }
  // Whatever arrived before the stop is inserted, for a bounded time.
  drain(dds_time() + kFinalDrain, false);
}

std::size_t Reception::poll(std::chrono::nanoseconds timeout) {
  if (own_thread_) {
    throw std::logic_error(
        "vorn_dds: poll() drives a receiver made with own_thread = false; this one runs its own "
        "thread");
  }
  std::lock_guard<std::mutex> lock(intake_mutex_);
  const dds_duration_t wait =
      timeout.count() > 0 ? static_cast<dds_duration_t>(timeout.count()) : 0;
  const dds_time_t deadline = dds_time() + wait;
  checked(dds_waitset_wait_until(waitset_.get(), nullptr, 0, deadline), "waiting for samples");
  // Bounded by the same deadline, so that senders faster than the buffer cannot keep a poll
  // from returning.
  return drain(deadline, false);
}

std::size_t Reception::drain(dds_time_t deadline, bool until_stopped) {
  std::size_t inserted = 0;
  // At least one round, whatever the deadline, so that every call makes progress.
  for (;;) {
    if (until_stopped && stopping_.load()) break;
    // The time-varying topic first: its samples are the ones whose latency matters.
    const Taken transforms = takeChunk<vorn_wire_TransformBatch>(transforms_);
    const Taken statics = takeChunk<vorn_wire_StaticTransform>(statics_);
    if (statics.samples + transforms.samples == 0) break;
    inserted += statics.with_data + transforms.with_data;
    if (deadline != DDS_NEVER && dds_time() >= deadline) break;
  }
  return inserted;
}

template <typename Sample>
Reception::Taken Reception::takeChunk(const Subscription& subscription) {
  void* samples[kTakeChunk] = {nullptr};
  dds_sample_info_t infos[kTakeChunk];
  const int32_t count = dds_take(subscription.reader.get(), samples, infos, kTakeChunk, kTakeChunk);
  if (count <= 0) return {};
  // The loan goes back however the intake leaves.
  struct Loan {
    dds_entity_t reader;
    void** samples;
    int32_t count;
    ~Loan() { dds_return_loan(reader, samples, count); }
  } loan{subscription.reader.get(), samples, count};
  const int64_t receive_time_ns = wallClockNanoseconds();
  Taken taken{static_cast<std::size_t>(count), 0};
  for (int32_t i = 0; i < count; ++i) {
    // Samples without data only tell that a writer left or an instance was disposed.
    if (!infos[i].valid_data) continue;
    intake_.take(*static_cast<const Sample*>(samples[i]), receive_time_ns);
    ++taken.with_data;
  }
  return taken;
}

}  // namespace detail

TransformReceiver::TransformReceiver(BufferCore& buffer, Domain& domain,
                                     TransformReceiverOptions options)
    : reception_(
          std::make_unique<detail::Reception>(buffer, domain.participant(), std::move(options))) {}

TransformReceiver::~TransformReceiver() = default;

std::size_t TransformReceiver::poll(std::chrono::nanoseconds timeout) {
  return reception_->poll(timeout);
}

bool TransformReceiver::waitForSenders(std::size_t count, std::chrono::nanoseconds timeout) const {
  return reception_->waitForWriters(count, timeout);
}

}  // namespace vorn::dds
