// The POSIX communications driver: ttys (serial ports, pseudo-terminals) and
// stream sockets behind the communications functions.
#pragma once

#include "platform/driver.h"

#include <termios.h>

#include <memory>

namespace wendaris {

// A driver of its own, e.g. for a test that wants fresh line state.
std::unique_ptr<CommDriver> MakePosixCommDriver();

// Forgets what the default POSIX driver knows about descriptor `fd` (its
// buffers, its hang-up) and gives the descriptor its original file status
// flags back. For code that closes a line and may reuse its number.
void ForgetCommLine(int fd);

// Gives descriptor `fd` back as the driver found it: a tty's settings as
// first read, and the original file status flags (the driver sets
// O_NONBLOCK on a tty while it uses it, and the open file description is
// shared with the host control). The next use sets non-blocking mode again.
void ReleaseCommLine(int fd);

// The translation between a DCB and termios (rate, data bits, parity, stop
// bits, XON/XOFF both ways, hardware flow control). Apply changes only those
// fields; it fails for a rate that termios has no code for.
DCB DcbFromTermios(const termios& t);
bool ApplyDcbToTermios(const DCB& dcb, termios* t);
// What SetCommState adds on a tty: no line discipline (no canonical input,
// echo, CR/LF mapping, keyboard signals or output processing).
void MakeRaw(termios* t);

}  // namespace wendaris
