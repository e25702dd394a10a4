#pragma once
// The agent's stop: one request that every waiting thread hears at once, and
// the threads started for tests and relays, which the stop joins.
#include <chrono>

// Asks every thread that waits through WaitForStop to finish.
void RequestAgentStop();
bool AgentStopping();
// Waits up to the given time; true as soon as a stop is requested.
bool WaitForStop(std::chrono::milliseconds limit);
// Clears the request once the stop is complete (the process may start anew).
void ClearAgentStop();

// Starts function(argument) on a thread that JoinOwnedThreads will join.
// Prints "Error %d starting thread\n" and returns 0 when it cannot start, else 1.
int StartOwnedThread(void* (*function)(void*), void* argument);
// Joins every thread StartOwnedThread started (those still running first hear
// the stop request, if any). Returns how many were joined.
int JoinOwnedThreads();
