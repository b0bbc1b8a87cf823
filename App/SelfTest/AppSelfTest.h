#pragma once

// `halcyra --app-selftest`: the application checked end to end against a
// development service, without windows and without a user.
//
// The script signs up a throwaway account by playing the browser of the
// browser sign-in, then checks the recovery-key step, folder and file
// uploads, search, pausing, the automatic pause for Low Data Mode, Free Up
// Space (only when HC_FREEUP_DIRS names a scratch folder), a share link, and
// a second computer that signs in with an e-mailed code, is refused a wrong
// recovery key, unlocks with the right one, sees the same files and signs
// out. It drives the application's own objects (the model in snapshot mode,
// the onboarding and Free Up Space controllers, the model's engine) the way
// the panel and the windows would.
//
// Environment, read once at the start:
//   HC_SERVER       the development service's base address (required; it must
//                   run in development mode, which hands sign-in codes out)
//   HC_HOME         must be present: the first computer's data folder
//   HC_FREEUP_DIRS  colon-separated folders; Free Up Space runs when one is
//                   named and writes its samples into the first
// The Trash that Free Up Space moves to is the one under XDG_DATA_HOME.
//
// Output, one line each on standard output: "App self test against
// <server>", then "  ok  <label>" per passed check, and at the end an empty
// line and "All <n> app checks passed." (exit 0). The first failed check, or
// step that cannot go on, prints "  FAILED  <what>" and ends the run with
// exit 1; a wait that runs out prints "  FAILED  timed out waiting for:
// <label>". A missing HC_SERVER or HC_HOME prints only "Set HC_SERVER and
// HC_HOME." (exit 2). The process always ends through _exit after flushing.
//
// Threads: the script runs on a thread of its own. Models and controllers
// live on the main thread, which runs the event loop; the script reaches
// them only through blocking hops to it, so their own work (requests, polls,
// uploads, scans) goes on between the script's looks. Waits look every 0.2 s.
// Engine calls that block (sync, share links) run on the script's thread.

#include <atomic>
#include <string>

namespace hc::app::AppSelfTest {

// The checks that passed so far.
extern std::atomic<int> passed;

// Starts the script on its own thread and runs the application's event loop;
// the script ends the process. Call with the application object built.
int start();

// The whole script; never returns.
[[noreturn]] void run();

// True: counts the check and prints "  ok  <label>". False: prints
// "  FAILED  <label>" and ends the process with exit code 1.
void check(bool ok, const std::string& label);

}  // namespace hc::app::AppSelfTest
