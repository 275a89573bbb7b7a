#include "lib/files/signals.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>

namespace korvex::files {

namespace {

// The named temporary file a signal handler must remove. `armed` is set only
// once the name is complete, since the handler may run at any instruction.
struct PendingName {
    std::atomic<bool> armed{false};
    int directory = -1;
    char name[32] = {};
};
PendingName pending;
bool handlers_installed = false;

// The signals whose default action ends the process and that a program may
// catch, but for SIGPIPE and SIGXFSZ, which main() ignores so that their
// failures are reported as write failures. SIGKILL and SIGSTOP cannot be
// caught.
constexpr std::array<int, 10> fixed_ending_signals{SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGALRM,
                                                   SIGXCPU, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2};

// The real-time signals are numbered at run time.
template <typename F>
void for_each_ending_signal(F f) {
    for (const int signal : fixed_ending_signals) {
        f(signal);
    }
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        f(signal);
    }
}

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for_each_ending_signal([&set](int signal) { sigaddset(&set, signal); });
    return set;
}

extern "C" void remove_pending_and_end(int signal) {
    if (pending.armed.load()) {
        ::unlinkat(pending.directory, pending.name, 0);
    }
    // The handler was reset to the default on entry, and the signal stays
    // blocked until it returns: then it ends the process as it would have.
    static_cast<void>(::raise(signal));
}

// Installs the handler for the signals that would end the process, except
// those the caller chose to ignore (nohup, a background job).
void install_handlers() {
    if (handlers_installed) {
        return;
    }
    handlers_installed = true;
    struct sigaction action {};
    action.sa_handler = remove_pending_and_end;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    action.sa_mask = ending_signals();
    for_each_ending_signal([&action](int signal) {
        struct sigaction old {};
        if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            static_cast<void>(::sigaction(signal, &action, nullptr));
        }
    });
}

}  // namespace

SignalsHeld::SignalsHeld() {
    const sigset_t set = ending_signals();
    ::sigprocmask(SIG_BLOCK, &set, &old_);
}

SignalsHeld::~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

void arm(int directory, const std::string& name) {
    install_handlers();
    pending.directory = directory;
    std::copy_n(name.c_str(), name.size() + 1, pending.name);
    pending.armed.store(true);
}

void disarm() { pending.armed.store(false); }

}  // namespace korvex::files
