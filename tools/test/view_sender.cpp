// A sender of transforms for the tests of `vorn view`, driven line by line on stdin, so that a
// test in another language can say exactly what goes out on the network:
//
//   view_sender DOMAIN PREFIX
//   wait N                                      until N receivers are discovered, then "ready"
//   once PARENT CHILD SEC NSEC X Y Z QX QY QZ QW     sent once, with exactly this stamp
//   static PARENT CHILD X Y Z QX QY QZ QW             sent once as a static link
//   move PARENT CHILD X Y Z QX QY QZ QW               sent now and every 20 ms, stamped now
//   many PARENT NAME COUNT X     COUNT moving links PARENT -> NAME0.. at (X, i/100, 0), sent
//                                like `move`; COUNT 0 stops sending them
//   stall PORT                   a WebSocket client of the server on 127.0.0.1:PORT with the
//                                smallest receive window, which subscribes and never reads
//   quit
//
// Every command is answered with one line on stdout ("ready", "sent", "error: ...") once done.
// Numbers are read with strtod, so the shortest text that names a double gives that double.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "vorn_dds/vorn_dds.h"

namespace {

bool readTransform(std::istringstream& words, vorn::TransformStampedMsg& transform) {
  std::string numbers[7];
  for (std::string& number : numbers) words >> number;
  if (!words) return false;
  double values[7];
  for (int i = 0; i < 7; ++i) values[i] = std::strtod(numbers[i].c_str(), nullptr);
  transform.transform.translation = {values[0], values[1], values[2]};
  transform.transform.rotation = {values[3], values[4], values[5], values[6]};
  return true;
}

vorn::Time now() {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return vorn::Time(static_cast<uint32_t>(ns / 1000000000), static_cast<uint32_t>(ns % 1000000000));
}

// The senders, and the moving links they resend.
class Senders {
 public:
  Senders(vorn::dds::Domain& domain, const std::string& prefix)
      : sender_(domain, {prefix, "view_sender"}),
        fixed_(domain, {prefix, "view_sender_static"}),
        mover_([this] { resend(); }) {}
  ~Senders() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    mover_.join();
  }

  // run(command, words): does one command; its answer line.
  std::string run(const std::string& command, std::istringstream& words) {
    vorn::TransformStampedMsg transform;
    transform.header.seq = 0;
    if (command == "wait") {
      std::size_t count = 0;
      words >> count;
      const bool found = sender_.waitForReceivers(count, std::chrono::seconds(20)) &&
                         fixed_.waitForReceivers(count, std::chrono::seconds(20));
      return found ? "ready" : "error: no receiver discovered";
    }
    if (command == "once") {
      words >> transform.header.frame_id >> transform.child_frame_id >>
          transform.header.stamp.sec >> transform.header.stamp.nsec;
      if (!readTransform(words, transform))
        return "error: once PARENT CHILD SEC NSEC X Y Z QX QY QZ QW";
      std::lock_guard<std::mutex> lock(mutex_);
      sender_.send(transform);
      return "sent";
    }
    if (command == "static" || command == "move") {
      words >> transform.header.frame_id >> transform.child_frame_id;
      if (!readTransform(words, transform))
        return "error: " + command + " PARENT CHILD X Y Z QX QY QZ QW";
      transform.header.stamp = now();
      if (command == "static") {
        fixed_.send(transform);
        return "sent";
      }
      std::lock_guard<std::mutex> lock(mutex_);
      moving_[transform.child_frame_id] = transform;
      sender_.send(transform);
      return "sent";
    }
    if (command == "many") {
      std::string parent, name;
      int count = -1;
      double x = 0;
      words >> parent >> name >> count >> x;
      if (!words || count < 0) return "error: many PARENT NAME COUNT X";
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = moving_.begin(); it != moving_.end();)
        it = it->first.rfind(name, 0) == 0 ? moving_.erase(it) : std::next(it);
      for (int i = 0; i < count; ++i) {
        transform.header.frame_id = parent;
        transform.child_frame_id = name + std::to_string(i);
        transform.transform = {{x, i / 100.0, 0}, {0, 0, 0, 1}};
        moving_[transform.child_frame_id] = transform;
      }
      return "sent";
    }
    if (command == "stall") {
      int port = 0;
      words >> port;
      stalled_.push_back(stalledClient(static_cast<uint16_t>(port)));
      return "stalled";
    }
    return "error: unknown command '" + command + "'";
  }

 private:
  void resend() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_) return;
        std::vector<vorn::TransformStampedMsg> batch;
        for (auto& [child, transform] : moving_) {
          transform.header.stamp = now();
          batch.push_back(transform);
        }
        try {
          if (!batch.empty()) sender_.send(batch);
        } catch (const std::exception& e) {
          // A send the network refuses (a full reliable history, say) is tried again next time.
          std::fprintf(stderr, "view_sender: %s\n", e.what());
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // stalledClient(port): connected, subscribed, and left unread.
  std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> stalledClient(
      uint16_t port) {
    namespace websocket = boost::beast::websocket;
    using boost::asio::ip::tcp;
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io_);
    ws->next_layer().open(tcp::v4());
    // Set before connecting, so that the window the server may fill stays small.
    ws->next_layer().set_option(boost::asio::socket_base::receive_buffer_size(1));
    ws->next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws->set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(boost::beast::http::field::sec_websocket_protocol, "foxglove.websocket.v1");
    }));
    ws->handshake("127.0.0.1", "/");
    ws->write(boost::asio::buffer(
        std::string(R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":1}]})")));
    return ws;
  }

  boost::asio::io_context io_;
  std::vector<std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>>>
      stalled_;
  vorn::dds::TransformSender sender_;
  vorn::dds::StaticTransformSender fixed_;
  std::mutex mutex_;
  std::map<std::string, vorn::TransformStampedMsg> moving_;
  bool done_ = false;
  std::thread mover_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: view_sender DOMAIN PREFIX\n");
    return 2;
  }
  vorn::dds::Domain domain(static_cast<uint32_t>(std::atoi(argv[1])));
  Senders senders(domain, argv[2]);
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "quit") break;
    std::string answer;
    try {
      answer = senders.run(command, words);
    } catch (const std::exception& e) {
      answer = std::string("error: ") + e.what();
    }
    std::cout << answer << std::endl;
  }
  return 0;
}
