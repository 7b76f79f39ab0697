// Test-only switches that make the file layer fail on purpose, so that tests
// can see what the engine leaves on the disk when a write fails: the n-th
// write from the moment a switch is set fails with the Windows error code
// given (112 for a full disk, say), and writes are counted, so that a test
// can learn how many writes an operation makes and fail each in turn.
//
// Nothing of the engine sets these; without a switch every call goes through.
#pragma once

#include <cstdint>

// The n-th write from now (n from 1) fails with the error code, writing
// nothing; the writes before and after it go through. Starts the count at 0.
void PLT_FailNthWrite(uint32_t n, uint32_t errorCode);

// The n-th write from now and everything after it that would change a file
// (every later write and every change of a file's length) fail with the error
// code: the disk stays as a process killed at that write leaves it. Starts
// the count at 0.
void PLT_FailWritesFrom(uint32_t n, uint32_t errorCode);

// No failure any more; the count starts at 0.
void PLT_ClearFaults();

// Writes made (or failed) since the count last started.
uint32_t PLT_GetWriteCount();

// For the file layer: counts one write and gives the error code it must fail
// with, 0 when it goes through.
uint32_t PLT_CheckWrite();
// For the file layer: the error code a change of a file's length must fail
// with, 0 when it goes through.
uint32_t PLT_CheckLengthChange();
