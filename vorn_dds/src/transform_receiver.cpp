#include "vorn_dds/transform_receiver.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "entity.h"
#include "intake.h"
#include "vorn_geometry_msgs/buffer.h"
#include "wire.h"

namespace vorn::dds {
namespace detail {

namespace {

// Samples taken from a reader at once; the deadline is looked at before each of them.
constexpr int32_t kTakeChunk = 64;

// How long a stopping thread goes on inserting what had already arrived; what is still queued
// after it is dropped with the readers.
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

  std::vector<SenderStats> senders() const { return intake_.book().senders(); }

  bool isReceivingThread() const { return receiving_thread_.load() == std::this_thread::get_id(); }

 private:
  // Samples taken from a reader and not yet handed to the intake, on loan from the reader: a
  // drain that ends in the middle of a take leaves the rest to the next one.
  struct Loan {
    void* samples[kTakeChunk] = {nullptr};
    dds_sample_info_t infos[kTakeChunk];
    int32_t count = 0;
    int32_t next = 0;
    int64_t receive_time_ns = 0;
  };
  struct Subscription {
    Entity topic;
    Entity reader;
    Loan loan;
  };

  Subscription subscribe(TopicKind kind, const std::string& prefix, const Delivery& delivery);
  void run();
  // What one take brought: every sample, and those carrying data.
  struct Taken {
    std::size_t samples = 0;
    std::size_t with_data = 0;
  };

  // Takes and inserts what the readers hold, until they are empty or `deadline` has passed (after
  // one sample of each reader at least); returns the number of samples with data.
  std::size_t drain(dds_time_t deadline);
  // Hands samples of one reader to the intake until the reader is empty or the time is up, one
  // sample at least.
  template <typename Sample>
  Taken takeChunk(Subscription& subscription, dds_time_t& deadline);
  static void returnLoan(Subscription& subscription);
  // timeIsUp(deadline): whether the drain ends before the next sample. A stop request brings
  // `deadline` forward to the end of the final drain.
  bool timeIsUp(dds_time_t& deadline) const;

  std::shared_ptr<Participant> participant_;
  const bool own_thread_;
  Intake intake_;
  std::mutex intake_mutex_;  // one poll at a time
  Subscription transforms_;
  Subscription statics_;
  Entity waitset_;
  Entity wake_;  // guard condition: set to stop the thread
  // When the thread stops inserting: never, until the destructor asks it to stop.
  std::atomic<dds_time_t> stop_deadline_{DDS_NEVER};
  // The thread that inserts and calls back now: the receiver's own, or the one inside `poll`.
  std::atomic<std::thread::id> receiving_thread_{};
  std::thread thread_;
};

Reception::Reception(BufferCore& buffer, std::shared_ptr<Participant> participant,
                     TransformReceiverOptions options)
    : participant_(std::move(participant)),
      own_thread_(options.own_thread),
      intake_(buffer, std::move(options.on_batch)) {
  const Delivery delivery{options.depth, options.best_effort};
  transforms_ = subscribe(TopicKind::kTransforms, options.prefix, delivery);
  statics_ = subscribe(TopicKind::kStatic, options.prefix, delivery);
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
    stop_deadline_.store(dds_time() + kFinalDrain);
    dds_set_guardcondition(wake_.get(), true);
    thread_.join();
  }
  // What the final drain left on loan is dropped with the readers.
  returnLoan(transforms_);
  returnLoan(statics_);
  // The waitset goes before the readers whose conditions it holds.
  waitset_.reset();
}

Reception::Subscription Reception::subscribe(TopicKind kind, const std::string& prefix,
                                             const Delivery& delivery) {
  Subscription subscription;
  subscription.topic = createTopic(*participant_, kind, prefix);
  const Qos qos = readerQos(kind, delivery);
  subscription.reader = Entity(checked(
      dds_create_reader(participant_->handle(), subscription.topic.get(), qos.get(), nullptr),
      "creating a reader"));
  return subscription;
}

void Reception::run() {
  receiving_thread_.store(std::this_thread::get_id());
  // A stop request during a drain turns it into the final drain; one that comes while the
  // thread waits wakes it for the final drain.
  while (stop_deadline_.load() == DDS_NEVER) {
    if (dds_waitset_wait(waitset_.get(), nullptr, 0, DDS_INFINITY) < 0) break;
    drain(DDS_NEVER);
  }
  drain(stop_deadline_.load());
}

std::size_t Reception::poll(std::chrono::nanoseconds timeout) {
  if (own_thread_) {
    throw std::logic_error(
        "vorn_dds: poll() drives a receiver made with own_thread = false; this one runs its own "
        "thread");
  }
  if (isReceivingThread()) {
    throw std::logic_error(
        "vorn_dds: poll() from inside one of this receiver's callbacks (on_batch, a request "
        "callback or a change listener) would wait for itself; return from the callback first");
  }
  std::lock_guard<std::mutex> lock(intake_mutex_);
  receiving_thread_.store(std::this_thread::get_id());
  struct Leave {
    std::atomic<std::thread::id>& thread;
    ~Leave() { thread.store(std::thread::id()); }
  } leave{receiving_thread_};
  const dds_duration_t wait =
      timeout.count() > 0 ? static_cast<dds_duration_t>(timeout.count()) : 0;
  const dds_time_t deadline = dds_time() + wait;
  // Samples left on loan by the last poll are ready now; the waitset knows only the readers.
  const auto pending = [](const Subscription& s) { return s.loan.next < s.loan.count; };
  if (!pending(transforms_) && !pending(statics_)) {
    checked(dds_waitset_wait_until(waitset_.get(), nullptr, 0, deadline), "waiting for samples");
  }
  // Bounded by the same deadline, so that senders faster than the buffer cannot keep a poll
  // from returning.
  return drain(deadline);
}

bool Reception::timeIsUp(dds_time_t& deadline) const {
  deadline = std::min(deadline, stop_deadline_.load());
  return deadline != DDS_NEVER && dds_time() >= deadline;
}

std::size_t Reception::drain(dds_time_t deadline) {
  std::size_t inserted = 0;
  for (;;) {
    // The time-varying topic first: its samples are the ones whose latency matters.
    const Taken transforms = takeChunk<vorn_wire_TransformBatch>(transforms_, deadline);
    const Taken statics = takeChunk<vorn_wire_StaticTransform>(statics_, deadline);
    if (statics.samples + transforms.samples == 0) break;
    inserted += statics.with_data + transforms.with_data;
    if (timeIsUp(deadline)) break;
  }
  return inserted;
}

template <typename Sample>
Reception::Taken Reception::takeChunk(Subscription& subscription, dds_time_t& deadline) {
  Loan& loan = subscription.loan;
  if (loan.next == loan.count) {
    returnLoan(subscription);
    loan.count =
        dds_take(subscription.reader.get(), loan.samples, loan.infos, kTakeChunk, kTakeChunk);
    if (loan.count <= 0) {
      loan.count = 0;
      return {};
    }
    loan.receive_time_ns = wallClockNanoseconds();
  }
  Taken taken;
  // The deadline is looked at between samples, since one sample may cost a lot: every call
  // handles one sample at least, so that it makes progress.
  while (loan.next < loan.count && (taken.samples == 0 || !timeIsUp(deadline))) {
    const int32_t i = loan.next++;
    ++taken.samples;
    // Samples without data only tell that a writer left or an instance was disposed.
    if (!loan.infos[i].valid_data) continue;
    intake_.take(*static_cast<const Sample*>(loan.samples[i]),
                 Arrival{loan.receive_time_ns, loan.infos[i].publication_handle});
    ++taken.with_data;
  }
  if (loan.next == loan.count) returnLoan(subscription);
  return taken;
}

void Reception::returnLoan(Subscription& subscription) {
  Loan& loan = subscription.loan;
  if (loan.count > 0) dds_return_loan(subscription.reader.get(), loan.samples, loan.count);
  loan.count = 0;
  loan.next = 0;
}

}  // namespace detail

TransformReceiver::TransformReceiver(BufferCore& buffer, Domain& domain,
                                     TransformReceiverOptions options)
    : reception_(
          std::make_unique<detail::Reception>(buffer, domain.participant(), std::move(options))) {}

TransformReceiver::TransformReceiver(Buffer& buffer, Domain& domain,
                                     TransformReceiverOptions options)
    : TransformReceiver(buffer.core(), domain, std::move(options)) {}

TransformReceiver::~TransformReceiver() = default;

std::size_t TransformReceiver::poll(std::chrono::nanoseconds timeout) {
  return reception_->poll(timeout);
}

bool TransformReceiver::waitForSenders(std::size_t count, std::chrono::nanoseconds timeout) const {
  return reception_->waitForWriters(count, timeout);
}

std::vector<SenderStats> TransformReceiver::senders() const { return reception_->senders(); }

bool TransformReceiver::isReceivingThread() const { return reception_->isReceivingThread(); }

}  // namespace vorn::dds
