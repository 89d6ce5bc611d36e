// Executive pool: tagged allocation from non-paged and paged pool, quota-charged allocation, free.
#pragma once
#include "nt_base.h"
