// Signal cleanup for OUTFILE's named temporary files.
//
// A temporary file that has a name (where the file system cannot make an
// unnamed one, or once it is linked for the rename) is recorded, and a
// handler for every signal whose default action ends the process removes
// it before the process ends as it would have. The handler may run at any
// instruction, so the record is armed only once complete, and the ending
// signals are held back while a name is created or removed. SIGKILL leaves
// the file behind: nothing can catch it.
#pragma once

#include <csignal>

#include <string>

namespace korvex::files {

// Holds back the ending signals while a name is created or removed, so that
// the handler's record and the folder never disagree, and while an OUTFILE
// written in place is neither its old content nor its new.
class SignalsHeld {
public:
    SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    ~SignalsHeld();

private:
    sigset_t old_{};
};

// Records `name` in the folder `directory` as the file the handler removes,
// installing the handler on first use. Called with the signals held.
void arm(int directory, const std::string& name);

// Forgets the recorded name: it is gone, or now OUTFILE's.
void disarm();

}  // namespace korvex::files
