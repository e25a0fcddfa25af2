// Any line speed, set exactly: Linux takes a speed in bits per second through termios2 (BOTHER).
//
// Kept apart from the rest of the serial transport because the kernel's termios2 header and the C
// library's <termios.h> declare the same names and cannot meet in one file.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include "connect/serial_speed.h"

extern "C" int ioctl(int fd, unsigned long request, ...);

bool SetExactSerialSpeed(int fd, unsigned baud) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    return ioctl(fd, TCSETS2, &t) == 0;
}

unsigned SerialSpeedOf(int fd) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return 0;
    return t.c_ospeed;
}
