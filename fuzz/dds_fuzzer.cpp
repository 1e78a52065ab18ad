// Feeds bytes to the receiver's path as a serialized sample of either transform topic: Cyclone's
// own checking of the received bytes against the type (the normalisation a reader applies to
// every sample from the network, which enforces the bounds the types carry), its deserialisation,
// then the receiver's intake, which checks the version and the stamps and inserts into a buffer.
// The first byte chooses the topic, whether the bytes are byte-swapped, whether an insertion's
// listener throws, and the encoding version. Beyond the sanitizers it checks the intake's promises:
// it never throws, the observer sees a sample at most once and with every transform it carried
// whose stamp names a time, the same again when the same writer sends the sample a second time,
// and the buffer stays usable.
#include <console_bridge/console.h>
#include <dds/ddsi/ddsi_cdrstream.h>

#include <boost/signals2/connection.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "intake.h"
#include "vorn/buffer_core.h"
#include "vorn_transforms.h"

namespace {

using vorn_fuzz::check;

class SilentOutput : public console_bridge::OutputHandler {
 public:
  void log(const std::string&, console_bridge::LogLevel, const char*, int) override {}
};

// A sample of `descriptor`'s type read from `bytes`, or nothing when Cyclone refuses the bytes,
// as a reader would; freed with the sample's own free function.
struct Sample {
  const dds_topic_descriptor_t& descriptor;
  void* data = nullptr;
  ~Sample() {
    if (data != nullptr) {
      dds_stream_free_sample(data, descriptor.m_ops);
      std::free(data);
    }
  }
};

bool readSample(Sample& sample, std::vector<unsigned char>& bytes, bool swap, uint32_t version) {
  uint32_t offset = 0;
  if (bytes.empty() || dds_stream_normalize_data(reinterpret_cast<char*>(bytes.data()), &offset,
                                                 static_cast<uint32_t>(bytes.size()), swap, version,
                                                 sample.descriptor.m_ops) == nullptr) {
    return false;
  }
  sample.data = std::calloc(1, sample.descriptor.m_size);
  dds_istream_t in;
  dds_istream_init(&in, offset, bytes.data(), version);
  dds_stream_read(&in, static_cast<char*>(sample.data), sample.descriptor.m_ops);
  dds_istream_fini(&in);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SilentOutput silent;
  static const bool installed = (console_bridge::useOutputHandler(&silent), true);
  (void)installed;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const bool is_static = (mode & 1) != 0;
  const bool swap = (mode & 2) != 0;
  const bool listener_throws = (mode & 4) != 0;
  const uint32_t version = (mode & 8) != 0 ? 2 : 1;
  // Normalisation swaps in place, so it works on a copy; a vector keeps the copy aligned for
  // every field it reads.
  std::vector<unsigned char> bytes(data + 1, data + size);

  vorn::BufferCore buffer(vorn::Duration(10.0));
  const boost::signals2::connection listener = buffer._addTransformsChangedListener([&] {
    if (listener_throws) throw std::runtime_error("listener fails");
  });
  int observed = 0;
  std::size_t carried = 0;
  vorn::dds::detail::Intake intake(buffer, [&](const vorn::dds::ReceivedBatch& batch) {
    ++observed;
    check(batch.is_static == is_static, "observer told the wrong topic");
    check(!is_static || batch.transforms.size() == 1, "a static sample of several transforms");
    carried = batch.transforms.size();
  });

  Sample sample{is_static ? vorn_wire_StaticTransform_desc : vorn_wire_TransformBatch_desc};
  if (!readSample(sample, bytes, swap, version)) return 0;
  // Taken twice from the same writer: the second time its links reach the buffer with the frame
  // numbers the first gave their names, and must be judged and observed as the first time.
  for (int round = 0; round < 2; ++round) {
    const int observed_before = observed;
    try {
      if (is_static) {
        intake.take(*static_cast<const vorn_wire_StaticTransform*>(sample.data), {1, 7});
      } else {
        const auto& batch = *static_cast<const vorn_wire_TransformBatch*>(sample.data);
        intake.take(batch, {1, 7});
        // Every transform whose stamp names a time reaches the observer; the others are dropped.
        std::size_t timed = 0;
        for (uint32_t i = 0; i < batch.transforms._length; ++i) {
          timed += batch.transforms._buffer[i].stamp.nanosec < 1000000000u ? 1 : 0;
        }
        check(observed == observed_before || carried == timed, "observer lost transforms");
      }
    } catch (...) {
      vorn_fuzz::finding("the intake threw");
    }
    check(observed - observed_before <= 1, "observer called more than once for one sample");
    check(round == 0 || observed - observed_before == observed_before,
          "a sample observed once but not again");
  }
  std::vector<std::string> frames;
  buffer._getFrameStrings(frames);
  buffer.allFramesAsYAML();
  buffer._removeTransformsChangedListener(listener);
  return 0;
}
