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

#include <signal.h>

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
// installing the handler on first use; does nothing while a
// SignalsLeftAlone lives on this thread. Called with the signals held.
void arm(int directory, const std::string& name);

// Forgets the recorded name: it is gone, or now OUTFILE's.
void disarm();

// While one lives on a thread, the OutputFile objects of that thread install
// no handler for the signals that end the process: the library's file calls
// leave the process's signals to the program they run in, which may handle
// them itself, and a temporary file named meanwhile may then stay behind.
class SignalsLeftAlone {
public:
    SignalsLeftAlone();
    ~SignalsLeftAlone();
    SignalsLeftAlone(const SignalsLeftAlone&) = delete;
    SignalsLeftAlone& operator=(const SignalsLeftAlone&) = delete;
    static bool active();
};

}  // namespace korvex::files
