#pragma once
// Writes to a pipe or socket whose reader has gone raise SIGPIPE, which ends
// the process by default. While a SigpipeBlock lives, SIGPIPE is blocked on
// the calling thread so such a write fails with EPIPE instead; when it goes,
// a SIGPIPE raised meanwhile is taken off the thread before the old mask
// returns, so it is never delivered late.

#include <signal.h>

namespace installer_commons::base {

class SigpipeBlock {
public:
    // when_noted: only a SIGPIPE the owner reported with note_raised() is
    // taken off (the owner sees each EPIPE itself). always: whatever is
    // pending is taken off (the writes happen inside a library).
    enum class Drain { when_noted, always };

    explicit SigpipeBlock(Drain drain = Drain::when_noted);
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

    // A write failed with EPIPE, so a SIGPIPE is pending on this thread.
    void note_raised() { raised_ = true; }

private:
    sigset_t old_;
    bool raised_;
};

}  // namespace installer_commons::base
