// Cyclone DDS's own log lines through console_bridge, the way the library's own lines go, so that
// a program's output handler (the vorn command's, Python's) sees them too.
//
// One sink serves the whole process; the first participant installs it. A sample that DDS
// refuses on arrival (it breaks the bounds the wire types carry, or it is damaged) is reported
// once per writer, not once per sample, so that a sender flooding such samples costs one error
// line; each refused sample still counts as a gap of its sender.
#ifndef VORN_DDS_SRC_CYCLONE_LOG_H
#define VORN_DDS_SRC_CYCLONE_LOG_H

namespace vorn::dds::detail {

// routeCycloneLog(): installs the sink, once per process.
void routeCycloneLog();

}  // namespace vorn::dds::detail

#endif  // VORN_DDS_SRC_CYCLONE_LOG_H
