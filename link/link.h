// The serial link: port set-up and restore, timed reads, paced writes,
// purges, break, the cancel sequence and the message pump. Every protocol
// reaches the line only through these operations.
#pragma once

#include "wendaris.h"

#include <cstdint>

extern int CommId;               // the line's descriptor, from HR_COMM_ID
extern DCB SavedDcb;             // the port's state as OpenPort found it
extern DWORD BaudRate;           // SavedDcb.BaudRate; 0: unknown (a fast line)
extern std::int16_t OutQueueSize;  // from HR_OUT_QUEUE_SIZE; 0 until asked

// ReadBlock time-outs above this select the take-what-is-there mode.
constexpr WORD kTakeWhatIsThere = 40000;

int OpenPort();
void RestorePort();
DWORD MakeDeadline(DWORD ms);
int DeadlinePassed(DWORD deadline);
int WaitMs(WORD ms);
int PumpMessages();
int ReadByte(WORD timeout);
int ReadBlock(BYTE* buffer, WORD count, WORD timeout);
int HasCancelRun(const BYTE* buffer, int n);
int WriteByte(WORD byte);
int WriteBlock(const BYTE* buffer, WORD n);
int InputPending();
// In the middle of a stream, before a read that would wait: when nothing
// has come in, gives a fast line a tenth of a millisecond to gather more
// (the task's inputs still end the pause at once).
void LetInputGather();
void WaitOutputEmpty();
void PurgeInput();
void PurgeOutput();
void DrainInput();
void SendCancel(std::int16_t skipFirstDrain);
void SetBreak(std::int16_t on);

// End of a run (Linux): after a run that ended well, let what was written
// reach the line before the transmit queue is discarded.
void FinishOutput();

// Tests: back to the state of a fresh process.
void ResetLinkState();
