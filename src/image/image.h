// Image file check, image buffers and chunked reading.
#pragma once

#include <cstdint>

void checkImageFile();
void fillImageBuffers(uint8_t value);
void checkBufferContinuity();
void readFirstBatch();
void readNextBatch(int16_t last);
void closeImage();
