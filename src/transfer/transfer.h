// SPDX-License-Identifier: MIT
// Cartridge wait, reprogramming-tape image, download by SCSI and the
// firmware changer loop.
#pragma once

void waitForCartridge();
void writeTapeImage();
void downloadImage();
void runFirmwareChanger();
void showReprogramWarning();
void writeResultReport();
