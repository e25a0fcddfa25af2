// The exact speed of a serial line (Linux termios2). Connection thread and tests.
#pragma once

// Sets input and output speed to `baud` bits per second, standard or not. False when the driver
// refuses it.
bool SetExactSerialSpeed(int fd, unsigned baud);
// The output speed the line is set to now, in bits per second (0 when it cannot be read).
unsigned SerialSpeedOf(int fd);
