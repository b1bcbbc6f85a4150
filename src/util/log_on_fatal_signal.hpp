#pragma once

namespace korvane {

// From now on a signal that ends the process, a crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) or a
// request to stop (SIGTERM, SIGINT), first writes the log lines not yet written, then does
// what it did before: the handler in place until now (a sanitizer's report, say) or the default
// action. A signal ignored until now stays ignored.
void write_log_batch_on_fatal_signals();

// From now on SIGTERM and SIGINT end the process at once, by their default action, once a line that
// says so and the log lines not yet written are out. For a relay that drains on the first signal.
void end_at_once_on_termination_signals();

}  // namespace korvane
