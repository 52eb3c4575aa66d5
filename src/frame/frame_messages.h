// The frame's own messages, in one place for the frame that raises them and
// for the build step's damaged tables whose refusals name them.
#pragma once

namespace tarninfra::messages {

inline constexpr char decompression_failed[] = "LZSS string data decompression failed";
// The RuntimeError of a second module object, the module's short name between the two.
inline constexpr char reexecution_before[] = "Module '";
inline constexpr char reexecution_after[] = "' has already been imported. Re-initialisation is not supported.";

}  // namespace tarninfra::messages
