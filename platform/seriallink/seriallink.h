// The serial-link devices "/dev/seriallink%d": every open gives a descriptor
// of its own that becomes readable with each 16-bit sensor-unit header (host
// byte order) the link sends, and an ioctl restarts the link.
//
//   int fd = seriallink_open("/dev/seriallink0", O_RDONLY);
//   poll fd; uint16_t header; seriallink_read(fd, &header, 2);
//   seriallink_close(fd);
//
// This stand-in simulates link N with the file DEVICE_ROOT/sim/seriallink/N:
//   N missing                 the device does not exist (ENOENT)
//   N empty                   present, no header sent yet
//   N with lines              one header a line (decimal or 0x hex); an open
//                             gets the last one, then each line appended later
//   N.open-error, N.read-error, N.ioctl-error
//                             hold an errno number: opens, reads or ioctls fail with it
//   N.ioctl                   every ioctl request is appended as "0x%08lx %d\n"
// Every descriptor is fed on its own, so several readers of one link (in one
// process or several) each see every header.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// A descriptor, or -1 with errno.
int seriallink_open(const char* path, int flags);
// read(2) on a link descriptor.
ssize_t seriallink_read(int fd, void* buffer, size_t size);
// ioctl(2) with one integer argument on a link descriptor.
int seriallink_ioctl(int fd, unsigned long request, int argument);
int seriallink_close(int fd);

#ifdef __cplusplus
}
#endif
