// The fatal error reporter shared by the programs and the threaded engine.
#pragma once

// Writes the message and a newline to standard error and ends the process with exit
// status 1. Never returns.
[[noreturn]] void Error(const char* message);
