// The frame's own messages, in one place for the frame that raises them and
// for the build step's damaged tables whose refusals name them.
#pragma once

namespace tarninfra::messages {

inline constexpr char decompression_failed[] = "LZSS string data decompression failed";
inline constexpr char interpreter_change[] =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";
// Cut at 100 bytes, the dotted name keeps the text below the 200 that the formatting buffer holds.
inline constexpr char version_warning[] =
    "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d";
// The RuntimeError of a second module object, the module's short name between the two.
inline constexpr char reexecution_before[] = "Module '";
inline constexpr char reexecution_after[] = "' has already been imported. Re-initialisation is not supported.";

}  // namespace tarninfra::messages
