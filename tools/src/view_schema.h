// The JSON schema of `foxglove.FrameTransforms`, as the npm package @foxglove/schemas gives it,
// compiled in when the program is built (tools/web/schema-source.cjs).
#ifndef VORN_TOOLS_VIEW_SCHEMA_H
#define VORN_TOOLS_VIEW_SCHEMA_H

namespace vorn_tools {

extern const char* const kFrameTransformsSchema;

}  // namespace vorn_tools

#endif  // VORN_TOOLS_VIEW_SCHEMA_H
