// Counts in the command's sentences: "1 link", "2 links", "0 batches".
#ifndef VORN_TOOLS_COUNTED_H
#define VORN_TOOLS_COUNTED_H

#include <cstdint>
#include <string>

namespace vorn_tools {

// counted(count, singular, plural): `count` and the noun in the form it takes, the plural being
// the singular with an "s" unless given.
inline std::string counted(uint64_t count, const std::string& singular,
                           const std::string& plural = "") {
  return std::to_string(count) + " " +
         (count == 1       ? singular
          : plural.empty() ? singular + "s"
                           : plural);
}

}  // namespace vorn_tools

#endif  // VORN_TOOLS_COUNTED_H
