#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane {

// The most the process holds back of the lines of loop turns that have not ended (see
// log_batch.hpp).
inline constexpr std::size_t log_batch_bytes = 64 * 1024;

// The most the process keeps of lines handed over to its writer thread and not yet written. Enough
// for a few full batches of every runtime while the writer waits for its turn on a busy machine,
// so that a reader that keeps up loses nothing; small and fixed, so that a reader that stops reading
// costs the process nothing more than this.
inline constexpr std::size_t log_buffer_bytes = 1024 * 1024;

// Standard error is written by a thread of its own, so that a reader that stops reading holds up
// nobody but that thread. What is handed over to it goes out in order, in one write for what it
// finds waiting. What is handed over is kept only when it fits in the buffer: otherwise its whole
// lines that do not fit are dropped and counted, and once there is room again a line
// "[relay] N log lines dropped: ..." marks the place where they are missing. A line larger than the
// whole buffer never fits, so it is always dropped; lines are a few KB at most.

// Holds a whole line back among the lines of loop turns that have not ended; false when the
// batch has no room for it.
bool hold_back_log_line(std::string_view line);
// Hands the lines held back over to the writer, as one piece.
void hand_over_held_log_lines();
// Hands whole lines over to the writer.
void hand_over_log_lines(std::string_view lines);

// The lines dropped since the process started.
std::uint64_t log_lines_dropped();

// Returns once everything handed over until now is written (or dropped). For tests: with a
// standard error nobody reads, it does not return.
void wait_until_log_lines_written();

// Writes what was handed over and not yet taken by the writer, then the lines held back, without
// taking a lock, for the handler of a signal that ends the process. The line that another thread
// is adding at that moment may be missing; so is what the writer is writing if it never gets
// through. It gives up when standard error takes nothing for a second.
void write_unwritten_log_lines_in_signal_handler();
// Writes text straight to standard error, as that function writes, for a signal handler's own line.
void write_log_text_in_signal_handler(const char* text, std::size_t size);

}  // namespace korvane
