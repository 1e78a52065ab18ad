#include "vorn_dds/transform_receiver.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "entity.h"
#include "hand_off.h"
#include "intake.h"
#include "vorn_geometry_msgs/buffer.h"
#include "wire.h"

namespace vorn::dds {
namespace detail {

namespace {

// Samples taken from a reader at once, at most; the deadline is looked at before each of them.
constexpr int32_t kTakeChunk = 64;

// A receiver with threads of its own takes samples of about this many transforms at once (fewer
// samples when they are large), so that its inserting thread starts on the first of a run of large
// samples while its taking thread deserialises the next ones.
constexpr std::size_t kChunkTransforms = 4096;

// Chunks of samples taken and not yet inserted, at most: beyond its readers' histories, a
// receiver holds no more than this many chunks, plus one in each thread's hands.
constexpr std::size_t kQueuedChunks = 4;

// How long a stopping receiver goes on inserting what had already arrived; what is still queued
// after it is dropped with the readers.
constexpr dds_duration_t kFinalDrain = DDS_MSECS(50);

}  // namespace

// The readers of both topics, the waitset they wake, and the threads that take and insert.
//
// A receiver with threads of its own runs two: the taking thread sleeps on the waitset, takes
// samples from the readers (where DDS deserialises them, most of the cost of a sample) and hands
// them on in chunks, through a bounded hand-off, to the inserting thread, which gives them to the
// intake: the buffer and the callbacks. A lone sample that finds the inserting thread idle is
// inserted by the taking thread at once, sparing it the wake of another thread. One thread takes
// and the hand-off keeps the order of its chunks, so every sender's samples are inserted in the
// order they were taken; and exactly one thread is in the intake at a time.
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

  bool isReceivingThread() const {
    const std::thread::id self = std::this_thread::get_id();
    return receiving_thread_.load() == self || inserting_thread_.load() == self;
  }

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
    Loan loan;  // what the last poll left
  };
  // A loan the taking thread hands to the inserting thread, and the reader it came from.
  struct Chunk {
    Subscription* from = nullptr;
    Loan loan;
  };
  // What a run over samples on loan handled: every sample, and those carrying data.
  struct Taken {
    std::size_t samples = 0;
    std::size_t with_data = 0;
  };

  Subscription subscribe(TopicKind kind, const std::string& prefix, const Delivery& delivery);

  // The taking thread: waits, takes, and hands on until the destructor asks it to stop, then
  // closes the hand-off.
  void takeSamples();
  // Takes what the readers hold and hands it on, until they are empty or `deadline` has passed.
  void takeAll(dds_time_t deadline);
  // Inserts `chunk` now when it is a lone sample and nothing waits to be inserted, else queues it.
  void handOn(std::unique_ptr<Chunk> chunk, dds_time_t deadline);
  // The inserting thread: inserts the chunks handed on, in order, until the hand-off closes.
  void insertChunks();
  // Inserts the samples of `chunk` until the time is up, then returns the loan.
  void insertChunk(Chunk& chunk, dds_time_t deadline);
  std::unique_ptr<Chunk> spareChunk();
  void recycle(std::unique_ptr<Chunk> chunk);

  // Takes and inserts what the readers hold, until they are empty or `deadline` has passed (after
  // one sample of each reader at least); returns the number of samples with data. For `poll`.
  std::size_t drain(dds_time_t deadline);
  // Hands samples of one reader to the intake until the reader is empty or the time is up, one
  // sample at least. For `poll`.
  Taken takeChunk(Subscription& subscription, dds_time_t& deadline);

  // take(subscription, loan, most): at most `most` samples of the reader into `loan`, which holds
  // none; false when the reader had none.
  static bool take(Subscription& subscription, Loan& loan, int32_t most);
  // Hands the samples of `loan` from its next on to the intake, until none is left or the time is
  // up; one sample at least when `at_least_one`.
  Taken insertLoan(const Subscription& from, Loan& loan, dds_time_t& deadline, bool at_least_one);
  template <typename Sample>
  Taken insertSamples(Loan& loan, dds_time_t& deadline, bool at_least_one);
  // Returns the samples of `loan` to `from`'s reader, freeing their transforms first.
  void returnLoan(const Subscription& from, Loan& loan);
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
  // When the threads stop inserting: never, until the destructor asks them to stop.
  std::atomic<dds_time_t> stop_deadline_{DDS_NEVER};
  // The thread that takes (and may insert): the receiver's own, or the one inside `poll`; and the
  // receiver's inserting thread.
  std::atomic<std::thread::id> receiving_thread_{};
  std::atomic<std::thread::id> inserting_thread_{};
  // Samples of the time-varying topic the taking thread takes at once, from the size of the last
  // ones; the taking thread's own.
  int32_t take_most_ = kTakeChunk;
  HandOff<std::unique_ptr<Chunk>> hand_off_{kQueuedChunks};
  std::mutex spares_mutex_;
  std::vector<std::unique_ptr<Chunk>> spares_;  // chunks holding no loan, for the next take
  std::thread taker_;
  std::thread inserter_;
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
    inserter_ = std::thread([this] { insertChunks(); });
    try {
      taker_ = std::thread([this] { takeSamples(); });
    } catch (...) {
      // No thread may outlive a receiver that was never made.
      hand_off_.close();
      inserter_.join();
      throw;
    }
  }
}

Reception::~Reception() {
  if (taker_.joinable()) {
    stop_deadline_.store(dds_time() + kFinalDrain);
    dds_set_guardcondition(wake_.get(), true);
    // The taker closes the hand-off as it ends; the inserter then drops what the final drain
    // left queued, returning each loan.
    taker_.join();
    inserter_.join();
  }
  // What the last poll left on loan is dropped with the readers.
  returnLoan(transforms_, transforms_.loan);
  returnLoan(statics_, statics_.loan);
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

void Reception::takeSamples() {
  receiving_thread_.store(std::this_thread::get_id());
  // A stop request during a drain turns it into the final drain; one that comes while the
  // thread waits wakes it for the final drain.
  while (stop_deadline_.load() == DDS_NEVER) {
    if (dds_waitset_wait(waitset_.get(), nullptr, 0, DDS_INFINITY) < 0) break;
    takeAll(DDS_NEVER);
  }
  takeAll(stop_deadline_.load());
  hand_off_.close();
}

void Reception::takeAll(dds_time_t deadline) {
  for (;;) {
    bool took = false;
    // The time-varying topic first: its samples are the ones whose latency matters.
    for (Subscription* subscription : {&transforms_, &statics_}) {
      std::unique_ptr<Chunk> chunk = spareChunk();
      const int32_t most = subscription == &transforms_ ? take_most_ : kTakeChunk;
      if (!take(*subscription, chunk->loan, most)) {
        recycle(std::move(chunk));
        continue;
      }
      took = true;
      chunk->from = subscription;
      if (subscription == &transforms_) {
        std::size_t transforms = 0;
        for (int32_t i = 0; i < chunk->loan.count; ++i) {
          if (chunk->loan.infos[i].valid_data) {
            transforms += static_cast<const vorn_wire_TransformBatch*>(chunk->loan.samples[i])
                              ->transforms._length;
          }
        }
        const std::size_t per_sample = std::max<std::size_t>(1, transforms / chunk->loan.count);
        take_most_ = static_cast<int32_t>(
            std::clamp<std::size_t>(kChunkTransforms / per_sample, 1, kTakeChunk));
      }
      handOn(std::move(chunk), deadline);
      if (timeIsUp(deadline)) return;
    }
    if (!took) return;
  }
}

void Reception::handOn(std::unique_ptr<Chunk> chunk, dds_time_t deadline) {
  // What the inserting thread did before it went idle happened before this.
  if (chunk->loan.count == 1 && hand_off_.idle()) {
    insertChunk(*chunk, deadline);
    recycle(std::move(chunk));
    return;
  }
  hand_off_.push(std::move(chunk));
}

void Reception::insertChunks() {
  inserting_thread_.store(std::this_thread::get_id());
  std::unique_ptr<Chunk> chunk;
  while (hand_off_.pop(chunk)) {
    insertChunk(*chunk, DDS_NEVER);
    recycle(std::move(chunk));
    hand_off_.done();
  }
}

void Reception::insertChunk(Chunk& chunk, dds_time_t deadline) {
  // After a stop request's final drain, what is left goes back unread.
  insertLoan(*chunk.from, chunk.loan, deadline, false);
  returnLoan(*chunk.from, chunk.loan);
}

std::unique_ptr<Reception::Chunk> Reception::spareChunk() {
  {
    std::lock_guard<std::mutex> lock(spares_mutex_);
    if (!spares_.empty()) {
      std::unique_ptr<Chunk> chunk = std::move(spares_.back());
      spares_.pop_back();
      return chunk;
    }
  }
  return std::make_unique<Chunk>();
}

void Reception::recycle(std::unique_ptr<Chunk> chunk) {
  std::lock_guard<std::mutex> lock(spares_mutex_);
  spares_.push_back(std::move(chunk));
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
    const Taken transforms = takeChunk(transforms_, deadline);
    const Taken statics = takeChunk(statics_, deadline);
    if (statics.samples + transforms.samples == 0) break;
    inserted += statics.with_data + transforms.with_data;
    if (timeIsUp(deadline)) break;
  }
  return inserted;
}

Reception::Taken Reception::takeChunk(Subscription& subscription, dds_time_t& deadline) {
  Loan& loan = subscription.loan;
  if (loan.next == loan.count) {
    returnLoan(subscription, loan);
    if (!take(subscription, loan, kTakeChunk)) return {};
  }
  // The deadline is looked at between samples, since one sample may cost a lot: every call
  // handles one sample at least, so that it makes progress.
  const Taken taken = insertLoan(subscription, loan, deadline, true);
  if (loan.next == loan.count) returnLoan(subscription, loan);
  return taken;
}

bool Reception::take(Subscription& subscription, Loan& loan, int32_t most) {
  loan.count = dds_take(subscription.reader.get(), loan.samples, loan.infos, kTakeChunk, most);
  if (loan.count <= 0) {
    loan.count = 0;
    return false;
  }
  loan.receive_time_ns = wallClockNanoseconds();
  return true;
}

Reception::Taken Reception::insertLoan(const Subscription& from, Loan& loan, dds_time_t& deadline,
                                       bool at_least_one) {
  return &from == &statics_ ? insertSamples<vorn_wire_StaticTransform>(loan, deadline, at_least_one)
                            : insertSamples<vorn_wire_TransformBatch>(loan, deadline, at_least_one);
}

template <typename Sample>
Reception::Taken Reception::insertSamples(Loan& loan, dds_time_t& deadline, bool at_least_one) {
  Taken taken;
  while (loan.next < loan.count && ((at_least_one && taken.samples == 0) || !timeIsUp(deadline))) {
    const int32_t i = loan.next++;
    ++taken.samples;
    // Samples without data only tell that a writer left or an instance was disposed.
    if (!loan.infos[i].valid_data) continue;
    intake_.take(*static_cast<const Sample*>(loan.samples[i]),
                 Arrival{loan.receive_time_ns, loan.infos[i].publication_handle});
    ++taken.with_data;
  }
  return taken;
}

void Reception::returnLoan(const Subscription& from, Loan& loan) {
  if (&from == &transforms_) {
    for (int32_t i = 0; i < loan.count; ++i) {
      releaseTransforms(*static_cast<vorn_wire_TransformBatch*>(loan.samples[i]));
    }
  }
  if (loan.count > 0) dds_return_loan(from.reader.get(), loan.samples, loan.count);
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
