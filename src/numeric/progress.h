// numeric/progress.h: progress of the long phases on the error stream: the phase and a count
// that moves, redrawn at most four times a second and erased when the phase ends. Shown when
// runSettings.progress is 1, or when it is -1 (the default) and the error stream is a
// terminal; never when it is 0. The text is drawn after whatever standard output has shown
// on its line (standard output is flushed first) and erased with backspaces, so the line
// reads as before once the phase is over. Cheap enough to call per candidate or per
// likelihood evaluation: a call that draws nothing reads the clock at most. Call from the
// thread that runs the phase only. Relies on numeric/run_settings.h.
#ifndef NUMERIC_PROGRESS_H_
#define NUMERIC_PROGRESS_H_

#include <string>

// Begins a phase named name (or renames the current one); the count starts again at 0. The
// first count of a phase is drawn at once.
void progress_phase(const std::string& name);

// Puts text before the name of every phase begun from now on ("" for none): the phases of a
// part of the run, as "cross-validation fold 2 of 5: ".
void progress_prefix(const std::string& text);

// Shows "<name> <done> of <total>", or "<name> <done>" when total is 0, when it is due.
void progress_count(long done, long total);

// Shows text as the whole line, in place of "<name> <done>", when it differs from what is
// shown: the state of work that runs on other threads, drawn by the thread that waits for it.
void progress_show(const std::string& text);

// Counts one more (no total).
void progress_tick();

// Erases what is shown; the phase is over. Harmless when nothing is shown.
void progress_end();

#endif  // NUMERIC_PROGRESS_H_
