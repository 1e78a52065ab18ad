// Writes the C++ source of the JSON schema of foxglove.FrameTransforms, as the npm package
// @foxglove/schemas gives it, for the server to advertise: node schema-source.cjs OUT.cpp
const fs = require("fs");
const { FrameTransforms } = require("@foxglove/schemas/jsonschema");

const schema = JSON.stringify(FrameTransforms);
if (schema.includes(")schema\"")) throw new Error("the schema holds the raw string's delimiter");
fs.writeFileSync(
  process.argv[2],
  `// Written by tools/web/schema-source.cjs from @foxglove/schemas: do not edit.\n` +
    `#include "view_schema.h"\n\nnamespace vorn_tools {\n\n` +
    `const char* const kFrameTransformsSchema = R"schema(${schema})schema";\n\n}  // namespace vorn_tools\n`,
);
