// Dispatcher objects and deferred work: events, waits, fast mutexes, DPCs, timers, system time, system threads and work items.
#pragma once
#include "nt_base.h"
