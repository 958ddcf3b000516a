#pragma once

namespace aiservice {

// The two shapes of an ndc document the service can write.
enum class NdcLayout {
    Wrapped, // "version" "1.0.0", "doc" {"prop", "tree"}, runs directly under a block's "runs"
    Plain,   // "prop" and "tree" at the top level, runs under a block's "para"."runs"
};

} // namespace aiservice
