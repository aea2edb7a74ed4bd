#pragma once
// The process as a whole: how it is set up before anything runs, and how
// it ends.

namespace reelkite {

/// What every start of the program does first, before any thread: broken
/// pipes ignored, one heap for all threads, as many descriptors as the
/// system allows, libcurl set up.
void setUpProcess();

/// Ends the process at once with the given status: streams flushed, no
/// destructors run, other threads cut off.
[[noreturn]] void endProcess(int status);

/// A peer that went away must never end the process.
void ignoreBrokenPipe();

/// Lets the process hold as many descriptors as the system allows it (the
/// soft open-file limit raised to the hard one, on Linux): a server without
/// time limits keeps one per idle connection.
void raiseOpenFileLimit();

/// Has every thread allocate from one heap (glibc; elsewhere nothing). glibc
/// gives threads that allocate at the same time heaps of their own, and what
/// a connection's thread frees stays in its heap for the threads that happen
/// to use it next: each new relay would fault in fresh pages while the
/// memory an ended one freed sat elsewhere.
void shareOneHeap();

}  // namespace reelkite
