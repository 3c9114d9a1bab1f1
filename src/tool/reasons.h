// Why a run was refused: one line on standard error, before "Can't open"
// on standard output.
#pragma once

#include "refusal.h"

// Prints the line for why on standard error, ended by the error's text
// where a call failed; nothing for refusal::none, nor where standard error
// may share the target's storage.
void print_refusal(const fs_refusal &why);
