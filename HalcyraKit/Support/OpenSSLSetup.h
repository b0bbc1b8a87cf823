#pragma once

// OpenSSL, set up once per process by the library's first use of it, without
// its clean-up at exit.
//
// OpenSSL keeps state per thread (its error queue, its random generators) and
// frees it when the thread ends. Its clean-up at exit frees the shared state
// and, with it, that duty for every thread still running: a thread that ends
// later in the process's exit (a pool's worker whose idle time runs out then,
// a thread joined by an object destroyed at exit) leaves its state behind.
// Without the clean-up, each thread's state goes with the thread and the
// shared state with the process.
//
// Only the first setting up of OpenSSL in a process decides, so every path of
// the library into OpenSSL calls this before anything else of OpenSSL: random
// bytes, the EVP layer and the P-256 keys, and libcurl's set-up.

namespace hc {

void setUpOpenSSL();

}  // namespace hc
