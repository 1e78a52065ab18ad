// std_msgs::Header: the stamp and frame that open every stamped record.
//
// `stamp` says when the data was valid and `frame_id` names the coordinate frame it is expressed
// in; `seq` is a sequence number that the sender may count up. The record is plain data: it checks
// nothing and is copied member by member.

#ifndef STD_MSGS_HEADER_H
#define STD_MSGS_HEADER_H

#include <cstdint>
#include <string>

#include <robot/time.h>

namespace std_msgs {

// When, and in which frame, a stamped record holds.
struct Header {
  std::uint32_t seq = 0;  // a sequence number the sender may count up
  robot::Time stamp;      // when the data was valid; zero time (0 s, 0 ns) by default
  std::string frame_id;   // the frame the data is expressed in
};

}  // namespace std_msgs

#endif  // STD_MSGS_HEADER_H
