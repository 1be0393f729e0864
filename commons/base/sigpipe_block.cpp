/*
 * Blocks SIGPIPE for the calling thread, then discards a pending one before restoring the saved
 * mask.
 */
#include "commons/base/sigpipe_block.h"

#include <pthread.h>
#include <time.h>

namespace installer_commons::base {

SigpipeBlock::SigpipeBlock(Drain drain) : raised_(drain == Drain::always) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SigpipeBlock::~SigpipeBlock() {
    if (raised_) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        timespec zero{};
        // The zero timeout makes this a poll: with nothing pending it returns -1 and the loop
        // ends.
        while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace installer_commons::base
