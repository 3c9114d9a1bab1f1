// Why --fix, or a stream that is the image, refused a run: one line on
// standard error, before "Can't open" on standard output.
#pragma once

#include "refusal.h"

// Prints the line for why on standard error; nothing for refusal::none,
// nor where standard error is the image itself.
void print_refusal(const fs_refusal &why);
