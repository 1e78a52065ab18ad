// Whole-cloud doTransform of 10k, 100k and 1M points laid out as "xyz", "rgb" (32 bytes a point),
// into a fresh output cloud and into one reused from the previous call. The baseline copies the
// same byte block with memcpy and then moves the coordinates in place with a tight pointer loop
// of the same single-precision Eigen arithmetic, without iterators, fields or header.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <Eigen/Geometry>

#include <sensor_msgs/point_cloud2.h>
#include <sensor_msgs/point_cloud2_iterator.h>
#include <sensor_msgs/point_cloud2_modifier.h>

#include "ratio_table.h"
#include "suites.h"
#include "vorn_sensor_msgs/do_transform.h"

namespace vorn_bench {

namespace {

// A cloud of `points` random points in frame "sensor".
const sensor_msgs::PointCloud2& cloud(int64_t points) {
  static std::map<int64_t, std::unique_ptr<sensor_msgs::PointCloud2>> clouds;
  static std::mutex clouds_mutex;
  std::lock_guard<std::mutex> lock(clouds_mutex);
  std::unique_ptr<sensor_msgs::PointCloud2>& slot = clouds[points];
  if (!slot) {
    slot = std::make_unique<sensor_msgs::PointCloud2>();
    slot->header.frame_id = "sensor";
    sensor_msgs::PointCloud2Modifier modifier(*slot);
    modifier.setPointCloud2FieldsByString(2, "xyz", "rgb");
    modifier.resize(static_cast<uint64_t>(points));
    std::mt19937 random(3);
    std::uniform_real_distribution<float> coordinate(-50.0f, 50.0f);
    sensor_msgs::PointCloud2Iterator<float> x(*slot, "x");
    sensor_msgs::PointCloud2Iterator<float> y(*slot, "y");
    sensor_msgs::PointCloud2Iterator<float> z(*slot, "z");
    for (; x != x.end(); ++x, ++y, ++z) {
      *x = coordinate(random);
      *y = coordinate(random);
      *z = coordinate(random);
    }
  }
  return *slot;
}

// A turn of about 0.7 rad about a skew axis and a shift, sensor into world.
vorn::TransformStampedMsg sensorInWorld() {
  vorn::TransformStampedMsg record;
  record.header.seq = 0;
  record.header.stamp = vorn::Time(1000, 0);
  record.header.frame_id = "world";
  record.child_frame_id = "sensor";
  record.transform.translation = {1.5, -2.0, 0.25};
  record.transform.rotation = {0.1825, 0.0913, 0.2738, 0.9397};
  return record;
}

void runFresh(benchmark::State& state, int64_t points) {
  const sensor_msgs::PointCloud2& in = cloud(points);
  const vorn::TransformStampedMsg transform = sensorInWorld();
  for (auto _ : state) {
    sensor_msgs::PointCloud2 out;
    vorn::doTransform(in, out, transform);
    benchmark::DoNotOptimize(out.data.data());
    benchmark::ClobberMemory();
  }
}

void runReused(benchmark::State& state, int64_t points) {
  const sensor_msgs::PointCloud2& in = cloud(points);
  const vorn::TransformStampedMsg transform = sensorInWorld();
  sensor_msgs::PointCloud2 out;
  for (auto _ : state) {
    vorn::doTransform(in, out, transform);
    benchmark::DoNotOptimize(out.data.data());
    benchmark::ClobberMemory();
  }
}

void runPlain(benchmark::State& state, int64_t points) {
  const sensor_msgs::PointCloud2& in = cloud(points);
  const vorn::TransformStampedMsg transform = sensorInWorld();
  const auto& q = transform.transform.rotation;
  const auto& v = transform.transform.translation;
  const Eigen::Affine3f a = Eigen::Translation3f(static_cast<float>(v.x), static_cast<float>(v.y),
                                                 static_cast<float>(v.z)) *
                            Eigen::Quaternionf(static_cast<float>(q.w), static_cast<float>(q.x),
                                               static_cast<float>(q.y), static_cast<float>(q.z))
                                .toRotationMatrix();
  // Floats from the start, so the loop may walk the copied bytes as floats.
  const size_t floats_per_point = in.point_step / sizeof(float);
  std::vector<float> out(in.data.size() / sizeof(float));
  for (auto _ : state) {
    std::memcpy(out.data(), in.data.data(), in.data.size());
    for (float* p = out.data(); p != out.data() + out.size(); p += floats_per_point) {
      const Eigen::Vector3f moved = a * Eigen::Vector3f(p[0], p[1], p[2]);
      p[0] = moved.x();
      p[1] = moved.y();
      p[2] = moved.z();
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

}  // namespace

void registerCloudBenchmarks() {
  const std::pair<int64_t, const char*> sizes[] = {
      {10000, "10k"}, {100000, "100k"}, {1000000, "1M"}};
  for (const auto& [points, label] : sizes) {
    const std::string size = label;
    const int64_t n = points;
    add("plain/cloud/memcpy_and_loop/" + size,
        [n](benchmark::State& state) { runPlain(state, n); });
    add("cloud/do_transform/fresh_output/" + size,
        [n](benchmark::State& state) { runFresh(state, n); });
    add("cloud/do_transform/reused_output/" + size,
        [n](benchmark::State& state) { runReused(state, n); });
    compare("cloud/do_transform/fresh_output/" + size, "plain/cloud/memcpy_and_loop/" + size);
    compare("cloud/do_transform/reused_output/" + size, "plain/cloud/memcpy_and_loop/" + size, 1.2);
  }
}

}  // namespace vorn_bench
