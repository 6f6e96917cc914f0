// SPDX-License-Identifier: MIT
// Image file check, image buffers and chunked reading.
#pragma once

#include <cstdint>

// The chunks a transfer sends: 20 for firmware family 3, otherwise 12.
int imageChunkCount();

void checkImageFile();
void fillImageBuffers(uint8_t value);
void checkBufferContinuity();
// " reading disk " and a dot per further chunk go to the current window
// unless showProgress is false.  A chunk that is sent and reads short ends
// the program with a run-time input/output error: the file shrank.
void readFirstBatch(bool showProgress = true);
void readNextBatch(int16_t last, bool showProgress = true);
void closeImage();
