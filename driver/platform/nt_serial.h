// Serial port requests: the IOCTL_SERIAL_* codes and the SERIAL_* structures, laid out as on the platform.
#pragma once
#include "nt_base.h"
