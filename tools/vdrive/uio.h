// SPDX-License-Identifier: MIT
// The kernel's side of a ring: the uio device that the user-space backstore
// of the SCSI target registers (its name in sysfs is
// "tcm-user/HBA/DEVICE/CONFIG"), mapped into memory, with its interrupt count
// to wait on and its write to tell the kernel that answers are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vdrive {

// Where one backstore's uio device is.
struct UioLocation {
    std::string node;    // "/dev/uio0"
    std::string sysDir;  // "/sys/class/uio/uio0"
    std::string name;    // "tcm-user/1/drive4/tape"
    size_t mapSize = 0;  // bytes of map 0: mailbox, ring and data area
};

// The sysfs and /dev of this machine, or of a tree laid out like them under
// root (tests).
std::string uioClassDir(const std::string& root);

// Finds the uio device of a backstore: "user_N/NAME" (the target's HBA
// directory user_N and the device NAME in it), "NAME" (the only device of
// that name in any HBA) or the device node itself ("/dev/uioN").  false:
// error says what is not there.
bool findUio(const std::string& backstore, const std::string& root, UioLocation& out, std::string& error);

class UioPort {
public:
    UioPort() = default;
    UioPort(const UioPort&) = delete;
    UioPort& operator=(const UioPort&) = delete;
    ~UioPort();

    // Opens and maps the device.  false: error says why.
    bool open(const UioLocation& where, std::string& error);

    uint8_t* base() const { return base_; }
    size_t size() const { return size_; }
    // The descriptor to poll for the kernel's notifications; -1 when the
    // node is an ordinary file (tests), which is looked at on a timer.
    int pollFd() const { return events_ ? fd_ : -1; }

    // After poll reported the descriptor: takes the notification.  false:
    // the device has gone.
    bool takeEvent();
    // Tells the kernel that the tail moved.  false: the device has gone.
    bool kick();
    // The device is still registered under the same name.
    bool stillThere() const;

private:
    UioLocation where_;
    int fd_ = -1;
    bool events_ = false;
    uint8_t* base_ = nullptr;
    size_t size_ = 0;
};

}  // namespace vdrive
